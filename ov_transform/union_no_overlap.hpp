#pragma once
// Merging two event lists into one without overlaps, where the first list takes precedence.
#include <utility>

#include "ov_transform/events.hpp"

namespace ov_transform {

// When `instant` lies strictly inside the event's period, two new events: the first keeps the
// timestamp and lasts up to `instant`, the second begins at `instant` (its timestamp cut to the
// millisecond, as every event timestamp is) and lasts up to the old end. Otherwise the event
// itself (the same pointer) and nullptr.
std::pair<EventPtr, EventPtr> split_event(const EventPtr& event, TimePoint instant);

// Both lists merged into one in which the events of `events1` stay whole and the parts of
// `events2` that lie under them are cut away. Each list must be in time order without overlaps
// among its own events; neither is sorted here. Returns new events; the caller's lists and
// events are not changed.
EventList union_no_overlap(const EventList& events1, const EventList& events2);

}  // namespace ov_transform
