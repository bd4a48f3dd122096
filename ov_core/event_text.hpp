#pragma once
// The texts of an event's timestamp and duration, appended to a string in place: the same
// bytes as format_iso8601(), format_timestamp() and append_float(duration_seconds()), without
// their temporary strings. For code that writes many events at once (a server's answers).
#include <string>

#include "ov_core/models.hpp"

namespace ov_core {

void append_iso8601(std::string& out, const DateTime& time);
void append_timestamp(std::string& out, Timestamp timestamp);
void append_duration(std::string& out, Duration duration);

}  // namespace ov_core
