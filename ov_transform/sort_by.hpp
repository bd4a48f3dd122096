#pragma once
// Sorting, cutting, summing and joining event lists. Every operation returns a new list of the
// caller's events (or a sum) and changes no event. Sorts are stable.
#include <cstddef>

#include "ov_transform/events.hpp"

namespace ov_transform {

// Ascending by timestamp.
EventList sort_by_timestamp(const EventList& events);

// Descending by duration; events of equal duration keep their input order.
EventList sort_by_duration(const EventList& events);

// The first `count` events (all of them when `count` exceeds the size); a negative `count`
// leaves out that many events at the end.
EventList limit_events(const EventList& events, std::ptrdiff_t count);

// The durations added as floating seconds in list order, then rounded to the nearest
// microsecond (halves to even). Zero for an empty list.
Duration sum_durations(const EventList& events);

// `events1` followed by `events2`.
EventList concat(const EventList& events1, const EventList& events2);

}  // namespace ov_transform
