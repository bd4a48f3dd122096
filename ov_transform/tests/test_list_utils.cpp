// Filtering, grouping, chunking, sorting, summing and title simplification.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ov_transform/chunk_events_by_key.hpp"
#include "ov_transform/filter_keyvals.hpp"
#include "ov_transform/filter_period_intersect.hpp"
#include "ov_transform/flood.hpp"
#include "ov_transform/merge_events_by_keys.hpp"
#include "ov_transform/simplify.hpp"
#include "ov_transform/sort_by.hpp"

namespace test_list_utils {

using namespace std::chrono_literals;
using ov_transform::Duration;
using ov_transform::EventList;
using ov_transform::EventPtr;
using ov_transform::Json;

// Base instant; ev cuts its offset to whole milliseconds with duration_cast, which truncates
// toward zero rather than rounding.
const ov_core::Timestamp t0{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};

// An event `at` seconds after t0.
EventPtr ev(double at, double seconds, Json data = Json::object(), ov_core::EventId id = {}) {
    const auto offset =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(at));
    return std::make_shared<ov_core::Event>(std::move(id), t0 + offset, seconds, std::move(data));
}

// Keeps events whose key holds one of vals under JSON value equality, so integer 1 matches 1.0. An
// event without the key is dropped when keeping and kept when the last argument inverts the
// filter.
TEST(ListFilterKeyvals, KeepsOrDropsByValueInInputOrder) {
    const EventList events{ev(0, 1, {{"app", "a"}}), ev(1, 1, {{"app", "b"}}),
                           ev(2, 1, {{"title", "no app"}}), ev(3, 1, {{"app", 1}})};
    const std::vector<Json> vals{"a", 1.0};  // numbers compare by value

    EXPECT_EQ(ov_transform::filter_keyvals(events, "app", vals), (EventList{events[0], events[3]}));
    EXPECT_EQ(ov_transform::filter_keyvals(events, "app", vals, true),
              (EventList{events[1], events[2]}));
}

// The pattern is searched for anywhere in the text, and case matters: "fox$" matches both
// spellings, "^fire" only the lower-case one.
TEST(ListFilterKeyvalsRegex, KeepsEventsWhoseTextContainsAMatch) {
    const EventList events{ev(0, 1, {{"app", "firefox"}}), ev(1, 1, {{"app", "Firefox"}}),
                           ev(2, 1, {{"app", "terminal"}})};

    EXPECT_EQ(ov_transform::filter_keyvals_regex(events, "app", "fox$"),
              (EventList{events[0], events[1]}));
    EXPECT_EQ(ov_transform::filter_keyvals_regex(events, "app", "^fire"), EventList{events[0]});
    // A pattern that matches empty text lets everything through.
    EXPECT_EQ(ov_transform::filter_keyvals_regex(events, "app", "x*"), events);
}

// An event that lacks the key or holds a non-string fails the whole call rather than being
// skipped. A bad pattern raises RegexError even on the list that would raise KeyError, so the
// pattern is checked before any event is.
TEST(ListFilterKeyvalsRegex, OneUnfitEventFailsTheWholeCall) {
    const EventList missing{ev(0, 1, {{"app", "a"}}), ev(1, 1, {{"title", "t"}})};
    EXPECT_THROW(ov_transform::filter_keyvals_regex(missing, "app", ".*"), ov_transform::KeyError);
    const EventList number{ev(0, 1, {{"app", "a"}}), ev(1, 1, {{"app", 3}})};
    EXPECT_THROW(ov_transform::filter_keyvals_regex(number, "app", "a"), ov_core::TypeError);
    EXPECT_THROW(ov_transform::filter_keyvals_regex(missing, "app", "[a-"),
                 ov_transform::RegexError);
}

// There is one result per distinct value of the keys, in order of first appearance. Its timestamp
// is the first member's, its duration the members' sum (1 + 3 = 4), its data only the grouping
// keys, and it has no id. Results are new objects, and the inputs keep their durations.
TEST(ListMergeEventsByKeys, SumsDurationsPerGroupInFirstOccurrenceOrder) {
    const EventList events{ev(0, 1, {{"app", "a"}, {"title", "x"}}, 11),
                           ev(1, 2, {{"app", "b"}}, 12), ev(3, 3, {{"app", "a"}, {"title", "y"}})};

    const EventList merged = ov_transform::merge_events_by_keys(events, {"app"});

    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(*merged[0], ov_core::Event({}, t0, 4, {{"app", "a"}}));
    EXPECT_EQ(*merged[1], ov_core::Event({}, t0 + 1s, 2, {{"app", "b"}}));
    EXPECT_FALSE(merged[0]->has_id());
    EXPECT_FALSE(merged[1]->has_id());
    EXPECT_NE(merged[0], events[0]) << "the caller's event was reused";
    EXPECT_EQ(events[0]->duration(), 1s) << "the caller's event was changed";
}

TEST(ListMergeEventsByKeys, GroupKeyIsTheSequenceOfPresentValues) {
    // The key names are not part of the group key.
    const EventList names{ev(0, 1, {{"a", 1}}), ev(1, 2, {{"b", 1}})};
    // {"a": 1} and {"b": 1} both give the group key [1], so they form one group that carries the
    // first event's data.
    const EventList by_names = ov_transform::merge_events_by_keys(names, {"a", "b"});
    ASSERT_EQ(by_names.size(), 1u);
    EXPECT_EQ(*by_names[0], ov_core::Event({}, t0, 3, {{"a", 1}}));

    // Array values group by content: [x, 2] twice gives 1 + 2 = 3 s, and [x] stands apart.
    const EventList lists{ev(0, 1, {{"tags", {"x", 2}}}), ev(1, 2, {{"tags", {"x", 2}}}),
                          ev(2, 4, {{"tags", {"x"}}})};
    const EventList by_lists = ov_transform::merge_events_by_keys(lists, {"tags"});
    ASSERT_EQ(by_lists.size(), 2u);
    EXPECT_EQ(*by_lists[0], ov_core::Event({}, t0, 3, {{"tags", {"x", 2}}}));
    EXPECT_EQ(*by_lists[1], ov_core::Event({}, t0 + 2s, 4, {{"tags", {"x"}}}));
}

TEST(ListMergeEventsByKeys, EmptyKeysAndUngroupableValues) {
    const EventList events{ev(0, 1, {{"app", "a"}}), ev(1, 1, {{"app", "a"}})};
    // With no keys at all, the input list comes back as it is.
    EXPECT_EQ(ov_transform::merge_events_by_keys(events, {}), events);

    // An object value, or an array holding an array, cannot form a group key and throws.
    EXPECT_THROW(ov_transform::merge_events_by_keys({ev(0, 1, {{"app", {{"k", 1}}}})}, {"app"}),
                 ov_core::TypeError);
    EXPECT_THROW(ov_transform::merge_events_by_keys({ev(0, 1, {{"app", {1, {2}}}})}, {"app"}),
                 ov_core::TypeError);
}

// Events join the running chunk while the key's value stays equal and the gap before the next
// event is under the pulse time, 5 s here; a chunk's duration is the sum of its members'
// durations. The first event lacking the key ends the whole walk, so later events give no chunk.
TEST(ListChunkEventsByKey, JoinsRunsWithinThePulseTime) {
    struct Case {
        const char* name;
        EventList events;
        // Per chunk: value, duration in seconds, number of members.
        std::vector<std::tuple<Json, double, std::size_t>> chunks;
    };
    const Case cases[] = {
        {"gap of 18 s starts a new chunk",
         {ev(0, 1, {{"app", "a"}}), ev(1, 1, {{"app", "a"}}), ev(20, 1, {{"app", "a"}})},
         {{"a", 2, 2}, {"a", 1, 1}}},
        {"value changes",
         {ev(0, 1, {{"app", "a"}}), ev(1, 1, {{"app", "a"}}), ev(2, 1, {{"app", "b"}}),
          ev(3, 1, {{"app", "a"}})},
         {{"a", 2, 2}, {"b", 1, 1}, {"a", 1, 1}}},
        {"stops at the first event without the key",
         {ev(0, 1, {{"app", "a"}}), ev(1, 1, {{"title", "t"}}), ev(2, 1, {{"app", "a"}})},
         {{"a", 1, 1}}},
        {"a gap of exactly the pulse time is too long",
         {ev(0, 1, {{"app", "a"}}), ev(6, 1, {{"app", "a"}})},
         {{"a", 1, 1}, {"a", 1, 1}}},
        {"a gap just under the pulse time joins; duration is the sum, not the span",
         {ev(0, 1, {{"app", "a"}}), ev(5.999, 1, {{"app", "a"}})},
         {{"a", 2, 2}}},
        {"an overlap joins", {ev(0, 10, {{"app", "a"}}), ev(2, 1, {{"app", "a"}})}, {{"a", 11, 2}}},
        {"values compare by value", {ev(0, 1, {{"n", 1}}), ev(1, 1, {{"n", 1.0}})}, {{1, 2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is read from the first event's first data entry, so each case's first event must
        // hold the key.
        const std::string key = c.events[0]->data().begin().key();
        const auto chunks = ov_transform::chunk_events_by_key(c.events, key, 5.0);
        ASSERT_EQ(chunks.size(), c.chunks.size());
        // member walks the input in step with the chunks: each chunk must start at its first
        // member's timestamp and list the caller's own events, in order, as subevents.
        std::size_t member = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const auto& [value, seconds, members] = c.chunks[i];
            const ov_core::Event& first = *c.events[member];
            EXPECT_EQ(*chunks[i].event,
                      ov_core::Event({}, first.timestamp(), seconds, {{key, value}}));
            ASSERT_EQ(chunks[i].subevents.size(), members);
            for (const EventPtr& sub : chunks[i].subevents) EXPECT_EQ(sub, c.events[member++]);
        }
    }
}

// to_event gives an id-less event with the chunk's summed duration. Its data add a "subevents"
// array of each member's to_json_dict to the key's value, while the caller's event data gain
// nothing.
TEST(ListChunkEventsByKey, EventFormHoldsTheMembersAsSubevents) {
    const EventList events{ev(0, 1, {{"app", "a"}}, 7), ev(1, 2, {{"app", "a"}})};
    const auto chunks = ov_transform::chunk_events_by_key(events, "app");
    ASSERT_EQ(chunks.size(), 1u);

    const EventPtr event = chunks[0].to_event();

    EXPECT_FALSE(event->has_id());
    EXPECT_EQ(event->duration(), 3s);
    EXPECT_EQ(event->data(),
              (Json{{"app", "a"},
                    {"subevents", {events[0]->to_json_dict(), events[1]->to_json_dict()}}}));
    EXPECT_EQ(events[0]->data(), (Json{{"app", "a"}})) << "the caller's event was changed";
}

// Both sorts are stable: events[0] and events[2] share a timestamp and keep their order, and
// events[1] and events[2] share a 3 s duration and keep theirs. Durations run from longest to
// shortest.
TEST(ListSort, StableSortsByTimestampAndByDurationDescending) {
    const EventList events{ev(2, 1), ev(0, 3), ev(2, 3), ev(1, 2)};

    EXPECT_EQ(ov_transform::sort_by_timestamp(events),
              (EventList{events[1], events[3], events[0], events[2]}));
    EXPECT_EQ(ov_transform::sort_by_duration(events),
              (EventList{events[1], events[2], events[3], events[0]}));
}

TEST(ListLimitEvents, CutsFromTheFrontOrLeavesOutAtTheEnd) {
    EventList events;
    for (int i = 0; i < 5; ++i) events.push_back(ev(i, 1));
    const auto first = [&](std::size_t n) { return EventList(events.begin(), events.begin() + n); };
    // A non-negative count keeps that many from the front, capped at the size. A negative count
    // leaves that many out at the end, down to none: -2 of 5 keeps 3, and -10 keeps 0.
    const std::pair<std::ptrdiff_t, std::size_t> cases[] = {{2, 2},  {10, 5}, {0, 0},  {5, 5},
                                                            {-2, 3}, {-5, 0}, {-10, 0}};
    for (const auto& [count, kept] : cases) {
        EXPECT_EQ(ov_transform::limit_events(events, count), first(kept)) << "count " << count;
    }
}

TEST(ListSumDurations, AddsFloatingSecondsAndRoundsToMicroseconds) {
    EXPECT_EQ(ov_transform::sum_durations({}), Duration{0});
    // Negative durations subtract: 1.5 + 2.25 - 0.5 = 3.25 s.
    EXPECT_EQ(ov_transform::sum_durations({ev(0, 1.5), ev(1, 2.25), ev(2, -0.5)}), 3.25s);
    // 0.7 + 0.1 is 0.7999999999999999 in floating point: rounding, not cutting, gives 0.8.
    EXPECT_EQ(ov_transform::sum_durations({ev(0, 0.7), ev(1, 0.1)}), 800ms);
}

TEST(ListConcat, JoinsWithoutCopying) {
    const EventList a{ev(0, 1), ev(1, 1)};
    const EventList b{ev(2, 1)};
    // The result holds the very pointers of a and then of b.
    EXPECT_EQ(ov_transform::concat(a, b), (EventList{a[0], a[1], b[0]}));
    EXPECT_EQ(ov_transform::concat({}, b), b);
}

TEST(ListSimplifyString, RewritesCountsCountersAndMarkersInOrder) {
    struct Case {
        const char* key;
        bool with_app;
        std::string text;
        std::string expected;
    };
    // The rules the table shows: a leading "(n)" and the whitespace after it go for any key, while
    // a trailing count stays. "FPS: number" becomes "FPS: ...", and a leading marker before a file
    // name is removed, only when the event has an "app"; the marker rule also needs the key to be
    // "title".
    const Case cases[] = {
        {"title", false, "(3) Inbox", "Inbox"},
        {"title", true, "(3) Inbox", "Inbox"},
        {"name", false, "(12)\t Inbox", "Inbox"},
        {"title", false, "(3)Inbox", "Inbox"},
        {"title", false, "Inbox (3)", "Inbox (3)"},
        {"title", true, "Game FPS: 59.9 | FPS:  60", "Game FPS: ... | FPS: ..."},
        {"title", false, "Game FPS: 59.9", "Game FPS: 59.9"},
        {"title", true, "\u25CF main.cpp", "main.cpp"},
        {"title", true, "* notes.txt", "notes.txt"},
        {"title", false, "\u25CF main.cpp", "\u25CF main.cpp"},
        {"name", true, "\u25CF main.cpp", "\u25CF main.cpp"},
        // The count goes only when it stands first, before the marker is removed.
        {"title", true, "\u25CF (3) Inbox", "(3) Inbox"},
        {"title", true, "(3) \u25CF Inbox", "Inbox"},
    };
    for (const Case& c : cases) {
        Json data{{c.key, c.text}};
        if (c.with_app) data["app"] = "x";
        const EventList events{ev(0, 1, data)};

        const EventList result = ov_transform::simplify_string(events, c.key);

        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0]->data()[c.key], c.expected) << c.key << ": " << c.text;
        // Each result is a new event, and the caller's text is unchanged.
        EXPECT_NE(result[0], events[0]);
        EXPECT_EQ(events[0]->data()[c.key], c.text) << "the caller's event was changed";
    }
}

TEST(ListSimplifyString, UnfitEventFailsAndLeavesTheCallerUnchanged) {
    const EventList missing{ev(0, 1, {{"title", "(1) a"}}), ev(1, 1, {{"app", "x"}})};
    // The second event lacks "title", the key used when none is given. The call throws, and the
    // first event keeps its text though it comes earlier in the list.
    EXPECT_THROW(ov_transform::simplify_string(missing), ov_transform::KeyError);
    EXPECT_EQ(missing[0]->data()["title"], "(1) a");
    // A number under the key raises TypeError instead.
    EXPECT_THROW(ov_transform::simplify_string({ev(0, 1, {{"title", 5}})}), ov_core::TypeError);
}

// An event's duration may be negative (the store keeps it as sent). Each operation takes one
// without failing: sums and groups count it as it is, flood drops it like any event left
// without a positive duration, and a period filter covering its timestamp keeps it unchanged.
TEST(NegativeDurations, EveryOperationTakesThem) {
    const EventList events = {ev(0, 10, {{"app", "a"}}), ev(20, -5, {{"app", "n"}}),
                              ev(30, 10, {{"app", "a"}})};
    const auto durations = [](const EventList& list) {
        std::vector<Duration> out;
        for (const EventPtr& e : list) out.push_back(e->duration());
        return out;
    };
    // 10 - 5 + 10.
    EXPECT_EQ(ov_transform::sum_durations(events), 15s);
    EXPECT_EQ(ov_transform::sort_by_duration(events).back(), events[1]);
    EXPECT_EQ(durations(ov_transform::merge_events_by_keys(events, {"app"})),
              (std::vector<Duration>{20s, -5s}));
    // flood drops the negative event and leaves the two "a" events as they were, since their 20 s
    // gap exceeds the 5 s pulse time.
    const EventList flooded = ov_transform::flood(events, 5);
    ASSERT_EQ(flooded.size(), 2u);
    EXPECT_EQ(*flooded[0], *events[0]);
    EXPECT_EQ(*flooded[1], *events[2]);
    // A filter over [0, 40] keeps every event with its own duration, the negative one included.
    EXPECT_EQ(durations(ov_transform::filter_period_intersect(events, {ev(0, 40)})),
              (std::vector<Duration>{10s, -5s, 10s}));
    // With an empty second list, period_union keeps each duration.
    EXPECT_EQ(durations(ov_transform::period_union(events, {})),
              (std::vector<Duration>{10s, -5s, 10s}));
}

}  // namespace test_list_utils
