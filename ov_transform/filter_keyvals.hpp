#pragma once
// Filtering events by the value under one data key. Both return a new list of the caller's
// events in input order; the events themselves are not changed.
#include <string>
#include <string_view>
#include <vector>

#include "ov_transform/errors.hpp"
#include "ov_transform/events.hpp"

namespace ov_transform {

// The events whose data has `key` with a value equal (by value) to one of `vals`; with
// `exclude`, all other events instead, those without the key included.
EventList filter_keyvals(const EventList& events, std::string_view key,
                         const std::vector<Json>& vals, bool exclude = false);

// The events whose text under `key` contains a match of `regex` (case-sensitive). Every event
// must carry `key` with a text value: otherwise the call fails with KeyError or
// ov_core::TypeError, and a pattern that does not compile fails with RegexError.
EventList filter_keyvals_regex(const EventList& events, std::string_view key,
                               std::string_view regex);

}  // namespace ov_transform
