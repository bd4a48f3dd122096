/*
 * Checks heartbeat_merge, which folds a heartbeat into the previous event, and heartbeat_reduce,
 * which applies that fold along a list. A table pins the edges of the merge window and the merged
 * duration. Further tests cover data compared by value, refusal on a negative stored duration with
 * one logged warning, reduce folding into the caller's own event objects, and arithmetic near the
 * end of representable time. beat builds events from second offsets after t0, rounded to
 * microseconds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ov_core/log.hpp"
#include "ov_transform/heartbeats.hpp"
#include "tests/support/log_capture.hpp"

namespace test_heartbeats {

using namespace std::chrono;
using ov_transform::Event;
using ov_transform::EventList;
using ov_transform::EventPtr;
using ov_transform::heartbeat_merge;
using ov_transform::heartbeat_reduce;
using ov_transform::Json;

class HeartbeatTest : public ::testing::Test {
  protected:
    std::vector<std::string> warnings() { return log.take_messages_of("ov_transform.heartbeats"); }
    ov_testing::LogCapture log;
};

const sys_time<milliseconds> t0 = sys_days{2026y / March / 4} + 10h;

// An event `start` seconds after 10:00 lasting `duration` seconds (both exact to the µs).
EventPtr beat(double start, double length, Json data = {{"app", "term"}}) {
    // Start and length are each rounded to whole microseconds. The data default to one fixed app,
    // so in the table time alone decides a merge.
    return std::make_shared<Event>(ov_core::EventId{},
                                   t0 + round<microseconds>(duration<double>(start)),
                                   round<microseconds>(duration<double>(length)), std::move(data));
}

double seconds_of(microseconds d) {
    return static_cast<double>(d.count()) / 1e6;
}

TEST_F(HeartbeatTest, MergeWindowAndDuration) {
    struct Case {
        const char* what;
        double last_duration;
        double beat_start;
        double beat_duration;
        double pulsetime;
        std::optional<double> merged_duration;  // empty: not merged
    };
    // The rule the table shows: a heartbeat merges when its start lies between last's start and
    // last's end plus the pulse time, both ends included. The merged duration is the larger of
    // last's own and the heartbeat's end measured from last's start, so at the window end it is 7
    // + 1 = 8. Rounding trace: 1.5 µs rounds to 2 µs, and 0.999998 + 0.000002 reaches 1. With a
    // tie to even, 2.5 µs also gives 2 µs, and 0.999997 + 0.000002 falls short of 1.
    const Case cases[] = {
        {"at the window end", 5, 7, 1, 2, 8},
        {"1 ms after the window end", 5, 7.001, 1, 2, std::nullopt},
        {"1 ms before the start", 5, -0.001, 0, 100, std::nullopt},
        {"same start, longer", 3, 0, 5, 0, 5},
        {"same start, shorter", 3, 0, 1, 0, 3},
        {"inside the covered span", 10, 2, 1, 1, 10},
        {"pulse 0, at the end", 5, 5, 0, 0, 5},
        {"pulse 0, inside", 5, 2.5, 0, 0, 5},
        {"pulse 0, past the end", 5, 5.001, 0, 0, std::nullopt},
        {"gap bridged by the pulse", 5, 9, 0, 5, 9},
        // The pulse time is rounded to the µs: 1.5 µs reaches the heartbeat, 2.5 µs does not
        // (ties to even give 2 µs).
        {"pulse rounded up", 0.999998, 1, 0, 0.0000015, 1},
        {"pulse tie to even", 0.999997, 1, 0, 0.0000025, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EventPtr last = beat(0, c.last_duration);
        const EventPtr heartbeat = beat(c.beat_start, c.beat_duration);
        const Event last_before = *last;
        const Event heartbeat_before = *heartbeat;

        // Returns last's address when the heartbeat is folded in, else nullptr; the checks expect
        // the heartbeat to stay as it was either way.
        Event* merged = heartbeat_merge(*last, *heartbeat, c.pulsetime);

        EXPECT_EQ(*heartbeat, heartbeat_before);
        if (c.merged_duration) {
            EXPECT_EQ(merged, last.get());
            EXPECT_EQ(seconds_of(last->duration()), *c.merged_duration);
            // A merge only lengthens last; its start stays put.
            EXPECT_EQ(last->timestamp(), last_before.timestamp());
        } else {
            EXPECT_EQ(merged, nullptr);
            EXPECT_EQ(*last, last_before);
        }
    }
    EXPECT_TRUE(warnings().empty());
}

// Data are compared as JSON values: a differing nested flag blocks the merge, while reordered
// object keys still match.
TEST_F(HeartbeatTest, MergeComparesDataByValue) {
    const Json nested = {{"app", "web"}, {"tab", {{"url", "a"}, {"pinned", false}}}};
    Json other_nested = nested;
    other_nested["tab"]["pinned"] = true;
    const Json reordered = {{"tab", {{"pinned", false}, {"url", "a"}}}, {"app", "web"}};

    EXPECT_EQ(heartbeat_merge(*beat(0, 1, nested), *beat(1, 0, other_nested), 5), nullptr);
    const EventPtr last = beat(0, 1, nested);
    EXPECT_EQ(heartbeat_merge(*last, *beat(2, 0, reordered), 5), last.get());
    // The zero-length heartbeat at 2 s sets the duration to 2 - 0.
    EXPECT_EQ(last->duration(), 2s);
}

TEST_F(HeartbeatTest, MergeRefusesNegativeStoredDuration) {
    const EventPtr last = beat(0, -1);
    const EventPtr heartbeat = beat(2, 3);  // inside the window 0 - 1 + 5, new duration 5 s
    const Event last_before = *last;
    const Event heartbeat_before = *heartbeat;

    // A stored negative duration makes the merge refuse, though the heartbeat lies in the window;
    // both events stay as they were and one warning is logged.
    EXPECT_EQ(heartbeat_merge(*last, *heartbeat, 5), nullptr);

    EXPECT_EQ(*last, last_before);
    EXPECT_EQ(*heartbeat, heartbeat_before);
    EXPECT_EQ(warnings(), std::vector<std::string>{"Merging heartbeats would result in a "
                                                   "negative duration, refusing to merge."});
}

TEST_F(HeartbeatTest, ReduceOfEmptyList) {
    EventList events;
    EXPECT_TRUE(heartbeat_reduce(events, 5).empty());
    EXPECT_TRUE(events.empty());
}

// Reduce folds later heartbeats into the caller's own first event object rather than a copy. That
// event lengthens to 2 s and is the only result, and the caller's list is left holding the two
// folded beats, unchanged.
TEST_F(HeartbeatTest, ReduceFoldsIntoCallersFirstEvent) {
    EventList events{beat(0, 0), beat(1, 0), beat(2, 0)};
    const EventList given = events;

    const EventList reduced = heartbeat_reduce(events, 1.5);

    ASSERT_EQ(reduced.size(), 1u);
    EXPECT_EQ(reduced[0], given[0]);
    EXPECT_EQ(given[0]->duration(), 2s);
    EXPECT_EQ(events, (EventList{given[1], given[2]}));
    EXPECT_EQ(given[1]->duration(), 0s);
}

// A change of data starts a new result event, and the later "a" does not join the first "a" across
// the "b".
TEST_F(HeartbeatTest, ReduceStartsNewEventWhereDataChanges) {
    const Json a = {{"app", "a"}};
    const Json b = {{"app", "b"}};
    EventList events{beat(0, 0, a), beat(1, 0, a), beat(2, 0, b), beat(3, 0, a)};
    const EventList given = events;

    const EventList reduced = heartbeat_reduce(events, 5);

    EXPECT_EQ(reduced, (EventList{given[0], given[2], given[3]}));
    EXPECT_EQ(given[0]->duration(), 1s);
    EXPECT_EQ(given[2]->duration(), 0s);
    EXPECT_EQ(events.size(), 3u);
}

// Reduce takes the list in the order given: a heartbeat starting before the previous one is
// outside its window, so both stay. A refused merge keeps both events and logs once.
TEST_F(HeartbeatTest, ReduceDoesNotSortAndKeepsRefusedHeartbeats) {
    EventList late_first{beat(5, 0), beat(4, 0)};
    EXPECT_EQ(heartbeat_reduce(late_first, 5).size(), 2u);

    EventList negative{beat(0, -1), beat(0.5, 0)};
    const EventList given = negative;
    EXPECT_EQ(heartbeat_reduce(negative, 5), given);
    EXPECT_EQ(warnings().size(), 1u);
}

// At the far end of time nothing overflows: a window reaching past the last instant is open,
// and a merge whose end no time point could hold is refused. (UBSan checks the arithmetic.)
TEST_F(HeartbeatTest, MergeNearTheEndOfRepresentableTime) {
    const auto year_9999 = sys_days{9999y / December / 31} + 23h;
    const auto at = [&](seconds after, double length) {
        return std::make_shared<Event>(ov_core::EventId{}, year_9999 + after, length,
                                       Json{{"app", "term"}});
    };
    const EventPtr last = at(0s, 5);
    // A window end too far to hold is treated as open, so the heartbeat 60 s on merges and sets
    // the duration to 60 s.
    EXPECT_EQ(heartbeat_merge(*last, *at(60s, 0), 9.2e12), last.get());
    EXPECT_EQ(last->duration(), 60s);

    const EventPtr longest = at(0s, 9.2e12);  // its own end is past the last instant
    // last's own end already lies past the last instant, yet the merge succeeds and keeps the
    // longer stored duration.
    EXPECT_EQ(heartbeat_merge(*longest, *at(1s, 0), 9.2e12), longest.get());
    EXPECT_EQ(longest->duration(), ov_core::DurationArg(9.2e12).value());

    const EventPtr short_last = at(0s, 1);
    const EventPtr beyond = at(1s, 9.2e12);
    // Here the merged end itself could not be held, so the merge is refused and short_last keeps
    // its 1 s.
    EXPECT_EQ(heartbeat_merge(*short_last, *beyond, 5), nullptr);
    EXPECT_EQ(short_last->duration(), 1s);
}

}  // namespace test_heartbeats
