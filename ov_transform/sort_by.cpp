/*
 * Sorts, cuts and joins new lists of the caller's event pointers, leaving the events themselves
 * shared. The comparators use a strict ordering, so stable_sort keeps the input order among equal
 * keys.
 */
#include "ov_transform/sort_by.hpp"

#include <algorithm>

namespace ov_transform {

EventList sort_by_timestamp(const EventList& events) {
    EventList out = events;
    std::stable_sort(out.begin(), out.end(), [](const EventPtr& a, const EventPtr& b) {
        return a->timestamp() < b->timestamp();
    });
    return out;
}

EventList sort_by_duration(const EventList& events) {
    EventList out = events;
    std::stable_sort(out.begin(), out.end(), [](const EventPtr& a, const EventPtr& b) {
        // Greater-than puts the longest event first.
        return a->duration() > b->duration();
    });
    return out;
}

EventList limit_events(const EventList& events, std::ptrdiff_t count) {
    const auto size = static_cast<std::ptrdiff_t>(events.size());
    // With 5 events, count 3 gives end 3, count 10 gives 5, count -2 gives 3 and count -9 gives 0,
    // so the slice always stays inside the list.
    const std::ptrdiff_t end =
        count >= 0 ? std::min(count, size) : std::max<std::ptrdiff_t>(0, size + count);
    return EventList(events.begin(), events.begin() + end);
}

Duration sum_durations(const EventList& events) {
    // Floating seconds on purpose: the sum is defined that way, with its rounding.
    double seconds = 0.0;
    for (const EventPtr& event : events) {
        ov_core::Meter::step();
        seconds += ov_core::duration_seconds(event->duration());
    }
    return ov_core::DurationArg(seconds).value();
}

EventList concat(const EventList& events1, const EventList& events2) {
    EventList out;
    out.reserve(events1.size() + events2.size());
    // The first list's pointers come first, then the second's, with no merging by time.
    out.insert(out.end(), events1.begin(), events1.end());
    out.insert(out.end(), events2.begin(), events2.end());
    return out;
}

}  // namespace ov_transform
