/*
 * Checks the operations on the periods of event lists. filter_period_intersect and
 * intersecting_eventpairs cut events to where they overlap filter events, period_union joins
 * overlapping or touching periods of two lists into groups, and union_events merges two lists into
 * one order. union_no_overlap keeps the first list whole and fits the second around it, and
 * split_event cuts one event at an instant. ev gives each event its name as both id and data, so
 * spans can report a result by id and period, and the data checks show whose data a piece carries.
 * snapshot with expect_unchanged shows that the caller's events keep their values, and
 * expect_all_new that results are new objects.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ov_transform/filter_period_intersect.hpp"
#include "ov_transform/union_no_overlap.hpp"

namespace test_period_ops {

using namespace std::chrono;
using ov_transform::Event;
using ov_transform::EventList;
using ov_transform::EventPtr;
using ov_transform::Json;
using ov_transform::TimePoint;

const sys_time<milliseconds> t0 = sys_days{2026y / March / 4} + 9h;

// An event over [start, end] seconds after 09:00 with the id `name` and the data {"of": name}.
EventPtr ev(const std::string& name, double start, double end) {
    // Start and end are rounded to whole microseconds, and the length is their difference; the
    // name becomes both the id and the data.
    const auto from = round<microseconds>(duration<double>(start));
    return std::make_shared<Event>(ov_core::EventId{name}, t0 + from,
                                   round<microseconds>(duration<double>(end)) - from,
                                   Json{{"of", name}});
}

// What a result event is: its period in seconds and its id.
struct Span {
    std::string id;
    double start;
    double end;
    bool operator==(const Span&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Span& s) {
        return out << s.id << "[" << s.start << ", " << s.end << "]";
    }
};

double seconds_since_t0(TimePoint t) {
    return static_cast<double>((t - TimePoint{t0}).count()) / 1e6;
}

std::vector<Span> spans(const EventList& events) {
    std::vector<Span> out;
    for (const EventPtr& e : events) {
        // The id is read as a string; every event built by ev carries its name as its id, and
        // results are expected to keep it.
        out.push_back({std::get<std::string>(e->id()), seconds_since_t0(TimePoint{e->timestamp()}),
                       seconds_since_t0(e->end())});
    }
    return out;
}

// Deep copies, to show later that the caller's events were not changed.
std::vector<Event> snapshot(const EventList& events) {
    // Copies by value, so later changes to the shared events show up as differences.
    std::vector<Event> out;
    for (const EventPtr& e : events) out.push_back(*e);
    return out;
}

// The id is compared apart from the value because Event equality ignores ids: in PeriodSplitEvent
// the first part equals an id-less event yet keeps id 7.
void expect_unchanged(const EventList& events, const std::vector<Event>& before) {
    ASSERT_EQ(events.size(), before.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(*events[k], before[k]) << "event " << k;
        EXPECT_EQ(events[k]->id(), before[k].id()) << "event " << k;
    }
}

// None of `result` is an object of `given`.
void expect_all_new(const EventList& result, const EventList& given) {
    // Compares pointers, so an equal value does not count, only the same object.
    for (const EventPtr& r : result) {
        for (const EventPtr& g : given) EXPECT_NE(r, g);
    }
}

TEST(PeriodIntersect, FilterCases) {
    struct Case {
        const char* what;
        EventList events;
        EventList filters;
        std::vector<Span> expected;
    };
    // Each result is the overlap of one event with one filter, with the event's id and data:
    // a[0,10] against f1[2,4] and f2[6,22] gives a[2,4] and a[6,10]. Touching periods give
    // nothing, and a zero-length filter inside an event gives a zero-length piece. Both lists are
    // walked once in time order, so a filter already passed is not met again.
    const Case cases[] = {
        {"several filters per event, zero-length filter",
         {ev("a", 0, 10), ev("b", 20, 30)},
         {ev("f1", 2, 4), ev("f2", 6, 22), ev("f3", 25, 25)},
         {{"a", 2, 4}, {"a", 6, 10}, {"b", 20, 22}, {"b", 25, 25}}},
        {"no filters", {ev("a", 0, 10)}, {}, {}},
        {"touching periods do not intersect",
         {ev("a", 0, 10), ev("b", 12, 14)},
         {ev("f", 10, 20)},
         {{"b", 12, 14}}},
        // The walk has passed the filter event when it reaches b: [5, 6] is not reported.
        {"the walk never goes back",
         {ev("a", 0, 10), ev("b", 4, 6)},
         {ev("f", 5, 7)},
         {{"a", 5, 7}}},
        // On equal ends the walk moves on in the events, so b still meets f.
        {"equal ends",
         {ev("a", 0, 10), ev("b", 10, 10)},
         {ev("f", 5, 10)},
         {{"a", 5, 10}, {"b", 10, 10}}},
        {"unsorted input is walked in time order",
         {ev("b", 20, 30), ev("a", 0, 10)},
         {ev("f2", 25, 40), ev("f1", 5, 8)},
         {{"a", 5, 8}, {"b", 25, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto events_before = snapshot(c.events);
        const auto filters_before = snapshot(c.filters);
        const EventList given_order = c.events;

        const EventList result = ov_transform::filter_period_intersect(c.events, c.filters);

        EXPECT_EQ(spans(result), c.expected);
        for (const EventPtr& r : result) {
            // Each piece carries the data of the event it was cut from, never the filter's.
            EXPECT_EQ(r->data(), (Json{{"of", std::get<std::string>(r->id())}}));
        }
        expect_all_new(result, c.events);
        expect_unchanged(c.events, events_before);
        expect_unchanged(c.filters, filters_before);
        // The caller's list keeps its unsorted order.
        EXPECT_EQ(c.events, given_order);

        // Handed over, with its first event also held elsewhere: the same result, and the
        // event held elsewhere is not changed.
        EventList handed;
        // Fresh copies, so the list handed over owns objects that the case's lists do not share.
        for (const EventPtr& e : c.events) handed.push_back(std::make_shared<Event>(*e));
        const EventPtr kept = handed.front();
        const Event kept_before = *kept;
        // The rvalue overload must give the same pieces, each a new object apart from kept, which
        // still shares the first event.
        const EventList moved = ov_transform::filter_period_intersect(std::move(handed), c.filters);
        EXPECT_EQ(spans(moved), c.expected);
        for (const EventPtr& r : moved) {
            EXPECT_EQ(r->data(), (Json{{"of", std::get<std::string>(r->id())}}));
            EXPECT_NE(r, kept);
        }
        // Handing the list over does not let the call change an event that is also held elsewhere,
        // and the moved-from list is left empty.
        EXPECT_EQ(*kept, kept_before);
        EXPECT_TRUE(handed.empty());
    }
}

TEST(PeriodIntersect, PairsCarryBothEvents) {
    const EventList a{ev("a", 0, 10)};
    const EventList b{ev("f1", 2, 4), ev("f2", 8, 12)};
    // Each pair holds the event of the first list, the event of the second and their overlap as a
    // Timeslot: a[0,10] with f2[8,12] overlaps over [8,10].
    const auto pairs = ov_transform::intersecting_eventpairs(a, b);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, a[0]);
    EXPECT_EQ(pairs[0].second, b[0]);
    EXPECT_EQ(pairs[1].second, b[1]);
    EXPECT_EQ(pairs[1].intersection,
              ov_transform::Timeslot(TimePoint{t0 + 8s}, TimePoint{t0 + 10s}));
}

TEST(PeriodUnion, Groups) {
    struct Case {
        const char* what;
        EventList first;
        EventList second;
        std::vector<Span> expected;
    };
    // Groups form in time order over both lists, and an event starting at or before the group's
    // end joins it, so touching periods join and any gap splits. A group carries its earliest
    // event's id (the first list's on equal starts), spans from its earliest start to its latest
    // end, and has empty data.
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"touching events join", {ev("a", 0, 5)}, {ev("b", 5, 8)}, {{"a", 0, 8}}},
        {"a gap keeps them apart", {ev("a", 0, 5)}, {ev("b", 6, 8)}, {{"a", 0, 5}, {"b", 6, 8}}},
        {"a group grows over several events",
         {ev("a", 0, 5), ev("c", 9, 12), ev("e", 20, 21)},
         {ev("b", 3, 9), ev("d", 10, 11)},
         {{"a", 0, 12}, {"e", 20, 21}}},
        // Equal timestamps: the first list's event opens the group.
        {"ties go to the first list", {ev("a", 0, 2)}, {ev("b", 0, 5)}, {{"a", 0, 5}}},
        {"unsorted input",
         {ev("c", 7, 9), ev("a", 0, 2)},
         {ev("b", 1, 3)},
         {{"a", 0, 3}, {"c", 7, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EventList result = ov_transform::period_union(c.first, c.second);
        EXPECT_EQ(spans(result), c.expected);
        for (const EventPtr& r : result) EXPECT_EQ(r->data(), Json::object());
    }
}

// An event that overlaps nothing comes back as the caller's own object with its data emptied, so
// the caller's a and b lose their data. Groups are new events, and their members keep their own
// periods and data.
TEST(PeriodUnion, StandaloneEventsAreTheCallersAndLoseTheirData) {
    const EventList first{ev("g", 0, 4), ev("a", 10, 15), ev("c", 20, 25)};
    const EventList second{ev("h", 3, 5), ev("b", 16, 18), ev("d", 24, 30)};

    const EventList result = ov_transform::period_union(first, second);

    EXPECT_EQ(spans(result),
              (std::vector<Span>{{"g", 0, 5}, {"a", 10, 15}, {"b", 16, 18}, {"c", 20, 30}}));
    EXPECT_EQ(result[1], first[1]);
    EXPECT_EQ(result[2], second[1]);
    EXPECT_EQ(first[1]->data(), Json::object());
    EXPECT_EQ(second[1]->data(), Json::object());
    // Groups are new events; their members keep their data and periods.
    expect_all_new({result[0], result[3]}, first);
    expect_all_new({result[0], result[3]}, second);
    for (const EventList* list : {&first, &second}) {
        for (const std::size_t k : {0u, 2u}) {
            const EventPtr& member = (*list)[k];
            EXPECT_EQ(member->data(), (Json{{"of", std::get<std::string>(member->id())}}));
        }
    }
    EXPECT_EQ(spans({first[0], second[0], first[2], second[2]}),
              (std::vector<Span>{{"g", 0, 4}, {"h", 3, 5}, {"c", 20, 25}, {"d", 24, 30}}));
}

TEST(PeriodUnionEvents, WalkOrderAndEqualPairs) {
    const EventPtr a = ev("a", 0, 5);
    const EventPtr a_other_id = ev("a2", 0, 5);
    // Matching data, so a and a_other_id differ only in id, which Event equality ignores.
    a_other_id->data() = a->data();
    const EventPtr a_again = std::make_shared<Event>(*a);
    const EventPtr long_b = ev("b", 10, 20);
    const EventPtr short_c = ev("c", 10, 12);
    const EventPtr d = ev("d", 30, 31);
    const EventPtr d_other_data = ev("d2", 30, 31);

    struct Case {
        const char* what;
        EventList first;
        EventList second;
        EventList expected;
    };
    // The two lists merge into one ordered by start, then by length. On an equal start and length
    // the second list's event comes first, unless the two events are equal, in which case only the
    // first list's is kept. Equal events within one list are both kept.
    const Case cases[] = {
        {"an equal pair collapses to the first list's event", {a}, {a_other_id}, {a}},
        {"same start: the shorter first", {long_b}, {short_c}, {short_c, long_b}},
        {"same start and length, other data: the second list's first",
         {d},
         {d_other_data},
         {d_other_data, d}},
        {"duplicates within one list stay", {a, a_again}, {a_other_id}, {a, a_again}},
        {"each list sorted by start, then length",
         {d, long_b, short_c},
         {a},
         {a, short_c, long_b, d}},
        {"one list empty", {}, {long_b, a}, {a, long_b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ov_transform::union_events(c.first, c.second), c.expected);
    }
}

TEST(PeriodUnionNoOverlap, FirstListStaysWhole) {
    struct Case {
        const char* what;
        EventList first;
        EventList second;
        std::vector<Span> expected;
    };
    // Each first-list event appears whole, and second-list events are cut where first-list events
    // cover them, the pieces keeping their id and data: P[0,10] around A[2,4] gives P[0,2], A and
    // P[4,10]. A fully covered second-list event disappears. No zero-length piece is made, so a
    // zero-length event at P's start or end leaves P whole.
    const Case cases[] = {
        {"interleaved lists",
         {ev("A", 0, 3), ev("B", 7, 9), ev("C", 14, 17)},
         {ev("P", 1, 5), ev("Q", 10, 16), ev("R", 19, 21)},
         {{"A", 0, 3}, {"P", 3, 5}, {"B", 7, 9}, {"Q", 10, 14}, {"C", 14, 17}, {"R", 19, 21}}},
        {"an event inside a longer one of the second list",
         {ev("A", 2, 4)},
         {ev("P", 0, 10)},
         {{"P", 0, 2}, {"A", 2, 4}, {"P", 4, 10}}},
        {"one event of the second list cut several times",
         {ev("A", 2, 4), ev("B", 6, 8)},
         {ev("P", 0, 10)},
         {{"P", 0, 2}, {"A", 2, 4}, {"P", 4, 6}, {"B", 6, 8}, {"P", 8, 10}}},
        {"an event under one of the first list is dropped",
         {ev("A", 0, 10)},
         {ev("P", 2, 4), ev("Q", 10, 12)},
         {{"A", 0, 10}, {"Q", 10, 12}}},
        {"an event over the end of one and the start of the next",
         {ev("A", 3, 9)},
         {ev("P", 0, 5), ev("Q", 7, 12)},
         {{"P", 0, 3}, {"A", 3, 9}, {"Q", 9, 12}}},
        {"an event over two, and one more after",
         {ev("A", 3, 9), ev("B", 20, 21)},
         {ev("P", 0, 5), ev("Q", 7, 12), ev("R", 13, 14)},
         {{"P", 0, 3}, {"A", 3, 9}, {"Q", 9, 12}, {"R", 13, 14}, {"B", 20, 21}}},
        {"same start", {ev("A", 0, 4)}, {ev("P", 0, 6)}, {{"A", 0, 4}, {"P", 4, 6}}},
        {"second list empty", {ev("A", 0, 1), ev("B", 1, 2)}, {}, {{"A", 0, 1}, {"B", 1, 2}}},
        {"first list empty", {}, {ev("P", 0, 1)}, {{"P", 0, 1}}},
        // A zero-length event cuts the second list at its instant and takes no time away.
        {"zero-length event inside",
         {ev("A", 5, 5)},
         {ev("P", 0, 10)},
         {{"P", 0, 5}, {"A", 5, 5}, {"P", 5, 10}}},
        {"zero-length event at the start",
         {ev("A", 0, 0)},
         {ev("P", 0, 10)},
         {{"A", 0, 0}, {"P", 0, 10}}},
        {"zero-length event at the end",
         {ev("A", 10, 10)},
         {ev("P", 0, 10)},
         {{"P", 0, 10}, {"A", 10, 10}}},
        {"zero-length event between two cuts",
         {ev("A", 2, 4), ev("B", 6, 6)},
         {ev("P", 0, 10)},
         {{"P", 0, 2}, {"A", 2, 4}, {"P", 4, 6}, {"B", 6, 6}, {"P", 6, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first_before = snapshot(c.first);
        const auto second_before = snapshot(c.second);

        const EventList result = ov_transform::union_no_overlap(c.first, c.second);

        EXPECT_EQ(spans(result), c.expected);
        for (const EventPtr& r : result) {
            EXPECT_EQ(r->data(), (Json{{"of", std::get<std::string>(r->id())}}));
        }
        // Even events that were not cut come back as new objects.
        expect_all_new(result, c.first);
        expect_all_new(result, c.second);
        expect_unchanged(c.first, first_before);
        expect_unchanged(c.second, second_before);
    }
}

// An instant strictly inside the event gives two new events, the first keeping the id; at either
// end or outside, the call returns the same event and nullptr. The original keeps its value.
TEST(PeriodSplitEvent, CutsOnlyStrictlyInside) {
    const sys_time<milliseconds> midnight = sys_days{2018y / January / 1};
    const EventPtr event =
        std::make_shared<Event>(ov_core::EventId{7}, midnight, 2h, Json{{"app", "x"}});
    const Event before = *event;

    const auto [first, second] = ov_transform::split_event(event, TimePoint{midnight + 1h});

    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, event);
    EXPECT_EQ(*first, Event({}, midnight, 1h, Json{{"app", "x"}}));
    EXPECT_EQ(*second, Event({}, midnight + 1h, 1h, Json{{"app", "x"}}));
    // The first part keeps id 7, though the equality check above ignored it.
    EXPECT_EQ(first->id(), before.id());
    EXPECT_EQ(*event, before);

    for (const TimePoint instant : {TimePoint{midnight}, TimePoint{midnight + 2h},
                                    TimePoint{midnight - 1s}, TimePoint{midnight + 3h}}) {
        const auto [whole, none] = ov_transform::split_event(event, instant);
        EXPECT_EQ(whole, event);
        EXPECT_EQ(none, nullptr);
    }
}

TEST(PeriodSplitEvent, SecondPartStartsOnTheMillisecond) {
    // Event timestamps hold whole milliseconds; the second part's length is still measured
    // from the exact instant.
    const sys_time<milliseconds> start = t0;
    const EventPtr event = std::make_shared<Event>(ov_core::EventId{}, start, 2s);
    // Cut 500.5 ms in: the first part lasts 500500 µs, and the second starts at 500 ms, cut to the
    // millisecond, but lasts 2 s - 500500 µs = 1499500 µs, so the parts still add up to 2 s.
    const auto [first, second] = ov_transform::split_event(event, TimePoint{start} + 500500us);
    EXPECT_EQ(first->duration(), 500500us);
    EXPECT_EQ(second->timestamp(), start + 500ms);
    EXPECT_EQ(second->duration(), 1499500us);
}

}  // namespace test_period_ops
