#pragma once
// Event lists as the transforms see them.
//
// Several operations hand back the caller's own event objects rather than copies, or change
// them in place (heartbeat_reduce grows the caller's events; period_union empties the data of
// events that stand alone; the classifiers add keys to each event's data). So lists hold events
// by shared pointer: an operation that "returns the caller's event" returns the same pointer,
// and a change through it is seen by every holder. Operations documented as returning new
// events allocate fresh ones and never touch the caller's.
#include <memory>
#include <vector>

#include "ov_core/models.hpp"

namespace ov_transform {

using ov_core::Duration;
using ov_core::Event;
using ov_core::Json;
using ov_core::TimePoint;

using EventPtr = std::shared_ptr<Event>;
using EventList = std::vector<EventPtr>;

// A new event object holding a full copy of `event` (id, timestamp, duration, data).
inline EventPtr copy_event(const Event& event) {
    return std::make_shared<Event>(event);
}

}  // namespace ov_transform
