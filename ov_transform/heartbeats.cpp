#include "ov_transform/heartbeats.hpp"

#include <algorithm>

#include "ov_core/log.hpp"

namespace ov_transform {

namespace {

ov_core::log::Logger& heartbeats_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_transform.heartbeats");
    return l;
}

}  // namespace

Event* heartbeat_merge(Event& last_event, const Event& heartbeat, double pulsetime) {
    if (!ov_core::json_equal(last_event.data(), heartbeat.data())) return nullptr;

    const TimePoint start{last_event.timestamp()};
    // Saturated: a window reaching past the last representable instant has no end.
    const TimePoint window_end =
        ov_core::saturating_add(last_event.end(), ov_core::DurationArg(pulsetime).value());
    const TimePoint beat{heartbeat.timestamp()};
    if (beat < start || window_end < beat) return nullptr;

    // Checked: a merged event must still have an end that a time point can hold.
    Duration::rep merged_count;
    TimePoint::rep merged_end;
    const bool unrepresentable =
        __builtin_add_overflow((beat - start).count(), heartbeat.duration().count(),
                               &merged_count) ||
        __builtin_add_overflow(start.time_since_epoch().count(), merged_count, &merged_end);
    const Duration merged{merged_count};
    // The stored duration is tested, not the merged one: a negative span means the pending
    // event is already broken, and extending it would hide that.
    if (last_event.duration() < Duration{0}) {
        heartbeats_log().warning(
            "Merging heartbeats would result in a negative duration, refusing to merge.");
        return nullptr;
    }
    if (unrepresentable) return nullptr;
    last_event.set_duration(std::max(last_event.duration(), merged));
    return &last_event;
}

EventList heartbeat_reduce(EventList& events, double pulsetime) {
    EventList reduced;
    if (events.empty()) return reduced;
    reduced.push_back(events.front());
    events.erase(events.begin());
    for (const EventPtr& heartbeat : events) {
        ov_core::Meter::step();
        if (!heartbeat_merge(*reduced.back(), *heartbeat, pulsetime)) reduced.push_back(heartbeat);
    }
    return reduced;
}

}  // namespace ov_transform
