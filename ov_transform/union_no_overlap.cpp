#include "ov_transform/union_no_overlap.hpp"

#include "ov_transform/sorted_events.hpp"

namespace ov_transform {

namespace {

bool strictly_inside(const Event& event, TimePoint instant) {
    return TimePoint{event.timestamp()} < instant && instant < event.end();
}

// Makes `event` the part from `instant` to its old end.
void keep_after(Event& event, TimePoint instant) {
    const TimePoint end = event.end();
    event.set_timestamp(instant);
    event.set_duration(end - instant);
}

// A copy of `event` lasting from its timestamp up to `instant`.
EventPtr copy_before(const Event& event, TimePoint instant) {
    EventPtr first = copy_event(event);
    first->set_duration(instant - TimePoint{event.timestamp()});
    return first;
}

}  // namespace

std::pair<EventPtr, EventPtr> split_event(const EventPtr& event, TimePoint instant) {
    if (!strictly_inside(*event, instant)) return {event, nullptr};
    EventPtr second = copy_event(*event);
    keep_after(*second, instant);
    return {copy_before(*event, instant), std::move(second)};
}

EventList union_no_overlap(const EventList& events1, const EventList& events2) {
    EventList result;
    result.reserve(events1.size() + events2.size());
    std::size_t i = 0;
    std::size_t j = 0;
    // Events are copied only when they go into the result or get cut, so parts that are cut
    // away cost nothing. `cut` is our own, already cut version of events2[j], if there is one.
    EventPtr cut;
    const auto current2 = [&]() -> const Event& { return cut ? *cut : *events2[j]; };
    const auto take2 = [&]() {
        result.push_back(cut ? std::move(cut) : copy_event(*events2[j]));
        cut.reset();
        ++j;
    };
    while (i < events1.size() && j < events2.size()) {
        const Event& e1 = *events1[i];
        const Event& e2 = current2();
        if (!detail::event_period(e1).intersects(detail::event_period(e2))) {
            if (e1.timestamp() <= e2.timestamp()) {
                result.push_back(copy_event(e1));
                ++i;
            } else {
                take2();
            }
            continue;
        }
        if (e1.timestamp() <= e2.timestamp()) {
            // e1 stays whole; what is left of e2 after it stays current, or e2 is gone.
            result.push_back(copy_event(e1));
            ++i;
            const TimePoint instant = e1.end();
            if (strictly_inside(e2, instant)) {
                if (!cut) cut = copy_event(e2);
                keep_after(*cut, instant);
            } else {
                cut.reset();
                ++j;
            }
        } else {
            // e2 began earlier: its part before e1 goes out, the rest is compared next.
            const TimePoint instant{e1.timestamp()};
            if (strictly_inside(e2, instant)) {
                result.push_back(copy_before(e2, instant));
                if (!cut) cut = copy_event(e2);
                keep_after(*cut, instant);
            } else {
                take2();
            }
        }
    }
    for (; i < events1.size(); ++i) result.push_back(copy_event(*events1[i]));
    while (j < events2.size()) take2();
    return result;
}

}  // namespace ov_transform
