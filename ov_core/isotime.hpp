#pragma once
// ISO 8601 date-time texts: the reader for event timestamps and time arguments, and the writer
// for both (UTC "+00:00" for events, the caller's own offset for query arguments).
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ov_core {

using Microseconds = std::chrono::microseconds;
using TimePoint = std::chrono::sys_time<Microseconds>;

// A point in time as a text gave it: the instant (UTC) and, when the text had one, its UTC
// offset. Without an offset the time has no zone and `instant` holds the clock reading as UTC.
struct DateTime {
    TimePoint instant;
    std::optional<std::chrono::minutes> offset;

    // The same instant in the given offset.
    static DateTime at_offset(TimePoint instant, std::chrono::minutes offset) {
        return {instant, offset};
    }
    static DateTime utc(TimePoint instant) { return {instant, std::chrono::minutes{0}}; }
};

class IsoParseError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Reads "YYYY-MM-DD", then optionally "T" or a blank and "HH:MM[:SS[.fraction]]", then
// optionally "Z" or an offset "±HH:MM", "±HHMM" or "±HH". The fraction may have any length; it
// is cut to microseconds. The time in UTC must lie in the years 0000 to 9999, as the writer
// writes it. Throws IsoParseError naming the text.
DateTime parse_iso8601(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]±HH:MM": the wall-clock reading at the offset, six fraction
// digits only when the microseconds are not zero. No offset is written for a zone-less time.
std::string format_iso8601(const DateTime& time);

// "YYYY-MM-DD HH:MM:SS[.ffffff]": the clock reading alone, as in log messages.
std::string format_clock_reading(TimePoint reading);

}  // namespace ov_core
