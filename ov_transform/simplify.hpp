#pragma once
// Tidying window titles so that titles which differ only in counters compare equal.
#include <string_view>

#include "ov_transform/errors.hpp"
#include "ov_transform/events.hpp"

namespace ov_transform {

// Full copies of the events (in input order) with the text under `key` rewritten: a leading
// "(N)" count and the white space after it is removed; when `key` is "title" and the event has
// an "app" entry, every "FPS: <number>" becomes "FPS: ..." and then a leading "●" or "*" with
// the white space after it is removed. Every event must carry `key` with a text value, else
// KeyError or ov_core::TypeError; the caller's events are never changed.
EventList simplify_string(const EventList& events, std::string_view key = "title");

}  // namespace ov_transform
