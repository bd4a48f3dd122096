#pragma once
// Shared steps of the period operations and flood: an event's period, a stable ordering of
// one or more event lists that leaves the caller's lists as they are, and pieces of events.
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
        for (const EventPtr& e : *list) {
            ov_core::Meter::step();
            entries.push_back({key(*e), &e});
        }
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

// One list in stable timestamp order, read in place when it is in order already (the usual
// case for stored history), so that a long list needs no second array of pointers.
class TimeOrdered {
  public:
    explicit TimeOrdered(const EventList& list) : list_(list) {
        const auto earlier = [](const EventPtr& a, const EventPtr& b) {
            return a->timestamp() < b->timestamp();
        };
        if (!std::is_sorted(list.begin(), list.end(), earlier)) {
            order_ = stable_order({&list}, timestamp_key);
        }
    }
    std::size_t size() const { return list_.size(); }
    const EventPtr& operator[](std::size_t i) const {
        return order_.empty() ? list_[i] : *order_[i];
    }

  private:
    const EventList& list_;
    std::vector<const EventPtr*> order_;
};

// An event-to-be: the period of a copy of `source` as an operation reshapes it. Operations
// that return new events work on pieces and copy only the pieces they keep, so that parts cut
// away or emptied never cost an allocation. Setting the start cuts it to the millisecond, as
// an event's own timestamp assignment does.
struct Piece {
    const Event* source;
    ov_core::Timestamp start;
    Duration duration;

    static Piece whole(const Event& event) { return {&event, event.timestamp(), event.duration()}; }

    TimePoint begin() const { return TimePoint{start}; }
    TimePoint end() const { return ov_core::saturating_add(begin(), duration); }
    Timeslot period() const { return Timeslot(begin(), end()); }

    void set_start(TimePoint t) { start = std::chrono::floor<std::chrono::milliseconds>(t); }
    // Starts at `from` (cut to the millisecond) and lasts exactly until `to`.
    void set_period(TimePoint from, TimePoint to) {
        set_start(from);
        duration = to - from;
    }

    // The new event: a full copy of the source with this period.
    EventPtr make() const {
        EventPtr event = copy_event(*source);
        event->set_timestamp(start);
        event->set_duration(duration);
        return event;
    }
};

}  // namespace ov_transform::detail
