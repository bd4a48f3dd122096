#pragma once
// Folding heartbeats: consecutive reports of the same state become one event whose duration
// grows to cover them. The client's queued heartbeat pre-merges with heartbeat_merge.
#include "ov_transform/events.hpp"

namespace ov_transform {

// Folds `heartbeat` into `last_event` when their data are equal and the heartbeat's timestamp
// lies in [last start, last start + last duration + pulsetime] (both ends inclusive).
// On success lengthens `last_event` in place (its duration never shrinks) and returns
// &last_event, so the caller can read the merged duration from its own pending event.
// Returns nullptr, leaving both untouched, otherwise; also (with a warning) when `last_event`
// already has a negative duration, and (without one) when the merged event would end beyond
// the last representable instant. A pulse window reaching past that instant has no end.
// `pulsetime` is in seconds, rounded to the microsecond (ties to even). The heartbeat is never
// modified.
Event* heartbeat_merge(Event& last_event, const Event& heartbeat, double pulsetime);

// Folds a time-ordered list of heartbeats in one pass (the list is not sorted first).
// The result holds the caller's own event objects: each result event is the first of a run of
// merged heartbeats, grown in place. The caller's list changes: its first element is removed
// (it opens the result); every other element stays, including those merged away.
// Elements must not be null.
EventList heartbeat_reduce(EventList& events, double pulsetime);

}  // namespace ov_transform
