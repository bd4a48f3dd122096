#pragma once
// Operations that treat events as periods of time (timestamp to timestamp + duration) and
// combine two lists by their periods. Sorting is always stable and by timestamp; the caller's
// lists are never reordered.
#include <functional>
#include <vector>

#include "ov_transform/events.hpp"
#include "ov_transform/timeslot.hpp"

namespace ov_transform {

struct EventPair {
    EventPtr first;   // from the first list
    EventPtr second;  // from the second list
    Timeslot intersection;
};

// The pairs (a from `a`, b from `b`) whose periods intersect, with the intersection, found by
// one forward walk over both lists sorted by timestamp. The walk never goes back: where the
// events of one list overlap each other, pairs it has already passed are not reported.
// Touching periods do not intersect; a zero-length period at an end or inside does.
std::vector<EventPair> intersecting_eventpairs(const EventList& a, const EventList& b);

// Each event cut down to the time covered by the filter events: one new event (copy of the
// event, id and data kept) per intersecting pair, in walk order. Filter data is not used.
EventList filter_period_intersect(const EventList& events, const EventList& filterevents);
// The same for a list the caller gives up (left empty): an event that only this list holds is
// cut in place for its last intersection and returned as itself rather than copied, so the
// events need not be held twice.
EventList filter_period_intersect(EventList&& events, const EventList& filterevents);

// The fewest events covering the same time as both lists, all with empty data. Touching or
// overlapping events form one group, represented by a new event with the id of its first
// event. An event that stands alone is returned as the caller's own object, and its data is
// emptied in place; events merged into a group are left as they were.
EventList period_union(const EventList& events1, const EventList& events2);

// Both lists merged in order of (timestamp, duration), each event the caller's own object.
// Where two equal events (timestamp, duration, data; not id) meet in the walk, only the one
// from `events1` is kept; duplicates within one list stay. The operation is called `union` in
// the suite's documentation; that name is a C++ keyword.
EventList union_events(const EventList& events1, const EventList& events2);

}  // namespace ov_transform
