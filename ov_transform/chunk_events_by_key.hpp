#pragma once
// Joining runs of consecutive events that carry the same value under one data key.
#include <string>
#include <string_view>
#include <vector>

#include "ov_transform/events.hpp"

namespace ov_transform {

// One run. The members are the caller's own events, unchanged. They are kept beside the chunk
// event rather than inside its data because event data is JSON and holds no event objects;
// to_event() gives the JSON form with "subevents" for callers that need a plain event.
struct Chunk {
    // New event without id: the first member's timestamp, the sum of the members' durations
    // (not the span they cover), and the data {key: value}.
    EventPtr event;
    // The members in input order.
    EventList subevents;

    // A new event like `event` whose data also holds "subevents": the members' JSON forms.
    EventPtr to_event() const;
};

// Walks `events` in their given order (it does not sort). An event joins the last chunk when
// its value under `key` equals the chunk's and it starts less than `pulsetime` seconds after
// the chunk's end (timestamp + summed duration; an overlap always qualifies); otherwise it
// starts a new chunk. The walk stops at the first event without `key`: later events are not
// looked at.
std::vector<Chunk> chunk_events_by_key(const EventList& events, std::string_view key,
                                       double pulsetime = 5.0);

}  // namespace ov_transform
