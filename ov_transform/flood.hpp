#pragma once
// Filling short pauses between neighbouring events, so that they do not show up as untracked
// time.
#include "ov_transform/events.hpp"

namespace ov_transform {

// Copies and stably sorts the events by timestamp, then walks the neighbouring pairs (e1, e2)
// with gap = e2 start - e1 end:
// - overlapping neighbours with equal data are folded into e1 (warns once per call);
// - a gap above -0.1 s and at most `pulsetime` seconds is taken by the longer neighbour (e1 on
//   a tie): with equal data it absorbs the other, with different data only the boundary moves;
// - an overlap beyond 0.1 s between different data is left alone (warns once per call).
// Finally drops every event whose duration is not above zero. Returns new events; the caller's
// list and events are not changed.
EventList flood(const EventList& events, double pulsetime = 5);

}  // namespace ov_transform
