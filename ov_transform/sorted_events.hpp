#pragma once
// Shared steps of the period operations and flood: an event's period, and a stable ordering of
// one or more event lists that leaves the caller's lists as they are.
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "ov_transform/events.hpp"
#include "ov_transform/timeslot.hpp"

namespace ov_transform::detail {

// From the event's timestamp to its timestamp plus its duration.
inline Timeslot event_period(const Event& event) {
    return Timeslot(TimePoint{event.timestamp()}, event.end());
}

inline auto timestamp_key(const Event& e) {
    return e.timestamp();
}

// The elements of `lists`, joined in order and stably sorted by key(event). Points into the
// caller's lists, which must outlive the result. The keys are gathered into one contiguous
// array so the sort does not chase pointers, and input already in order (the usual case for
// stored history) is not sorted again.
template <class KeyFn>
std::vector<const EventPtr*> stable_order(std::initializer_list<const EventList*> lists,
                                          KeyFn key) {
    using Key = decltype(key(std::declval<const Event&>()));
    struct Entry {
        Key key;
        const EventPtr* event;
    };
    std::size_t total = 0;
    for (const EventList* list : lists) total += list->size();
    std::vector<Entry> entries;
    entries.reserve(total);
    for (const EventList* list : lists) {
        for (const EventPtr& e : *list) entries.push_back({key(*e), &e});
    }
    const auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
        std::stable_sort(entries.begin(), entries.end(), by_key);
    }
    std::vector<const EventPtr*> order;
    order.reserve(total);
    for (const Entry& entry : entries) order.push_back(entry.event);
    return order;
}

}  // namespace ov_transform::detail
