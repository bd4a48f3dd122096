#include "ov_transform/filter_period_intersect.hpp"

#include <tuple>

#include "ov_transform/sorted_events.hpp"

namespace ov_transform {

namespace {

using detail::event_period;
using detail::stable_order;
using detail::timestamp_key;

// Calls report(a, b, intersection, last) for each intersecting pair, walking both lists forward
// once; `last` when the walk is done with `a` after this pair.
template <class Report>
void walk_intersecting_pairs(const EventList& a, const EventList& b, Report report) {
    const detail::TimeOrdered sorted_a(a);
    const detail::TimeOrdered sorted_b(b);
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < sorted_a.size() && j < sorted_b.size()) {
        ov_core::Meter::step();
        const EventPtr& ea = sorted_a[i];
        const EventPtr& eb = sorted_b[j];
        const Timeslot p = event_period(*ea);
        const Timeslot q = event_period(*eb);
        if (const auto common = p.intersection(q)) {
            report(ea, eb, *common, p.end <= q.end);
            if (p.end <= q.end) {
                ++i;
            } else {
                ++j;
            }
        } else if (p.end <= q.start) {
            ++i;
        } else {
            ++j;
        }
    }
}

// A copy of the event (id and data kept) spanning `period`.
EventPtr replace_event_period(const Event& event, const Timeslot& period) {
    EventPtr copy = copy_event(event);
    copy->set_timestamp(period.start);
    copy->set_duration(period.duration());
    return copy;
}

}  // namespace

std::vector<EventPair> intersecting_eventpairs(const EventList& a, const EventList& b) {
    std::vector<EventPair> pairs;
    walk_intersecting_pairs(a, b,
                            [&](const EventPtr& x, const EventPtr& y, const Timeslot& s, bool) {
                                pairs.push_back({x, y, s});
                            });
    return pairs;
}

EventList filter_period_intersect(const EventList& events, const EventList& filterevents) {
    EventList result;
    walk_intersecting_pairs(events, filterevents,
                            [&](const EventPtr& event, const EventPtr&, const Timeslot& common,
                                bool) { result.push_back(replace_event_period(*event, common)); });
    return result;
}

EventList filter_period_intersect(EventList&& events, const EventList& filterevents) {
    EventList result;
    // Usually about one piece per event: reserved, the list does not grow by doubling on top
    // of the input it replaces.
    result.reserve(events.size());
    walk_intersecting_pairs(
        events, filterevents,
        [&](const EventPtr& event, const EventPtr&, const Timeslot& common, bool last) {
            // Only this list holds the event and the walk is past it: no one can see it change.
            if (last && event.use_count() == 1) {
                event->set_timestamp(common.start);
                event->set_duration(common.duration());
                result.push_back(event);
            } else {
                result.push_back(replace_event_period(*event, common));
            }
        });
    events = {};
    if (result.size() < result.capacity() / 2) result.shrink_to_fit();
    return result;
}

EventList period_union(const EventList& events1, const EventList& events2) {
    EventList result;
    // True while the last result event is a group copy of our own, which may then grow in
    // place instead of being copied again for every member.
    bool last_is_group = false;
    for (const EventPtr* next : stable_order({&events1, &events2}, timestamp_key)) {
        ov_core::Meter::step();
        if (result.empty()) {
            result.push_back(*next);
            continue;
        }
        const Timeslot last = event_period(*result.back());
        const Timeslot period = event_period(**next);
        if (last.gap(period)) {
            result.push_back(*next);
            last_is_group = false;
            continue;
        }
        const Timeslot joined = last.union_with(period);
        if (!last_is_group) {
            // The data is emptied below anyway, so the group copy starts without it.
            result.back() =
                std::make_shared<Event>(result.back()->id(), ov_core::TimestampArg(joined.start),
                                        joined.duration(), Json::object());
            last_is_group = true;
        } else {
            result.back()->set_timestamp(joined.start);
            result.back()->set_duration(joined.duration());
        }
    }
    for (const EventPtr& event : result) event->set_data(Json::object());
    return result;
}

EventList union_events(const EventList& events1, const EventList& events2) {
    const auto by_start_then_length = [](const Event& e) {
        return std::make_pair(e.timestamp(), e.duration());
    };
    const auto sorted1 = stable_order({&events1}, by_start_then_length);
    const auto sorted2 = stable_order({&events2}, by_start_then_length);
    EventList result;
    result.reserve(sorted1.size() + sorted2.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < sorted1.size() && j < sorted2.size()) {
        ov_core::Meter::step();
        const EventPtr& e1 = *sorted1[i];
        const EventPtr& e2 = *sorted2[j];
        if (*e1 == *e2) {
            result.push_back(e1);
            ++i;
            ++j;
        } else if (e1->timestamp() < e2->timestamp()) {
            result.push_back(e1);
            ++i;
        } else if (e2->timestamp() < e1->timestamp()) {
            result.push_back(e2);
            ++j;
        } else if (e1->duration() < e2->duration()) {
            result.push_back(e1);
            ++i;
        } else {
            result.push_back(e2);
            ++j;
        }
    }
    for (; i < sorted1.size(); ++i) result.push_back(*sorted1[i]);
    for (; j < sorted2.size(); ++j) result.push_back(*sorted2[j]);
    return result;
}

}  // namespace ov_transform
