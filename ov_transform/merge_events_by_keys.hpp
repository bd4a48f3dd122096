#pragma once
// Grouping events by the values under some data keys, summing their durations.
#include <string>
#include <vector>

#include "ov_transform/events.hpp"

namespace ov_transform {

// One new event (no id) per group of events that share their values under `keys`, in the order
// in which the groups first occur. The group key is the sequence of the values of those `keys`
// that an event carries (the key names are not part of it, so {a: 1} and {b: 1} fall into one
// group); a list value stands for the sequence of its elements. The group's event takes the
// timestamp and duration of its first member and the data of its first member restricted to
// `keys`; later members add their durations. Returns `events` itself when `keys` is empty.
// A map value, or a list holding a list or a map, fails with ov_core::TypeError.
EventList merge_events_by_keys(const EventList& events, const std::vector<std::string>& keys);

}  // namespace ov_transform
