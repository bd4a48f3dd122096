/*
 * Checks flood, which fills gaps between consecutive events and trims or folds their overlaps,
 * against a table of event lists, each paired with the spans and log warnings it should produce.
 * ev builds events from second offsets after a fixed base time t0. spans turns a result back into
 * app-plus-seconds records, so a whole list compares with one EXPECT_EQ. A LogCapture member
 * records what is logged, and each case reads only the flood logger's messages through warnings().
 * The last test expects flood to leave the caller's list and events as they were and to return new
 * objects.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ov_core/log.hpp"
#include "ov_transform/flood.hpp"
#include "tests/support/log_capture.hpp"

namespace test_flood {

using namespace std::chrono;
using ov_transform::Event;
using ov_transform::EventList;
using ov_transform::EventPtr;
using ov_transform::flood;
using ov_transform::Json;
using ov_transform::TimePoint;

class FloodTest : public ::testing::Test {
  protected:
    std::vector<std::string> warnings() { return log.take_messages_of("ov_transform.flood"); }
    ov_testing::LogCapture log;
};

// Base instant for every event; ev and seconds_since_t0 both measure from it, so spans read as
// seconds after 14:00.
const sys_time<milliseconds> t0 = sys_days{2026y / March / 4} + 14h;

// An event over [start, end] seconds after 14:00 with the data {"app": app}.
EventPtr ev(const std::string& app, double start, double end) {
    // Start and end are each rounded to whole microseconds, and the length is their difference, so
    // the event ends exactly at the rounded end: ev("b", 15.001, 16) starts 15001000 µs after t0
    // and lasts 999000 µs.
    const auto from = round<microseconds>(duration<double>(start));
    return std::make_shared<Event>(ov_core::EventId{}, t0 + from,
                                   round<microseconds>(duration<double>(end)) - from,
                                   Json{{"app", app}});
}

// Value view of a result event, so a whole result list compares with one EXPECT_EQ and prints as
// app[start, end] when a check fails.
struct Span {
    std::string app;
    double start;
    double end;
    bool operator==(const Span&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Span& s) {
        return out << s.app << "[" << s.start << ", " << s.end << "]";
    }
};

double seconds_since_t0(TimePoint t) {
    // Divides the tick difference by 1e6, treating TimePoint ticks as microseconds: 13000000 ticks
    // give 13.
    return static_cast<double>((t - TimePoint{t0}).count()) / 1e6;
}

std::vector<Span> spans(const EventList& events) {
    std::vector<Span> out;
    for (const EventPtr& e : events) {
        out.push_back({e->data().at("app").get<std::string>(),
                       seconds_since_t0(TimePoint{e->timestamp()}), seconds_since_t0(e->end())});
    }
    return out;
}

// Expected log texts, where {} stands for the gap in seconds and is filled in by with_gap.
const std::string merged_warning =
    "Gap was of negative duration but could be safely merged ({}s). This message will only "
    "show once per batch.";
const std::string unmerged_warning =
    "Gap was of negative duration and could NOT be safely merged ({}s). This warning will only "
    "show once per batch.";

// Replaces only the first {}: with_gap(merged_warning, "-5.0") gives "...safely merged
// (-5.0s)...". The text is taken by value, so the constants stay intact.
std::string with_gap(std::string text, const std::string& gap) {
    return text.replace(text.find("{}"), 2, gap);
}

TEST_F(FloodTest, Cases) {
    struct Case {
        const char* what;
        EventList events;
        std::optional<double> pulsetime;  // empty: the default
        std::vector<Span> expected;
        std::vector<std::string> warnings;
    };
    // The rules the cases pin down: a gap up to the pulse time, inclusive, goes to the longer
    // neighbour (the first one on a tie) by moving its end forward or its start back. Equal data
    // within the pulse time fold into one event. An overlap under 0.1 s is trimmed from the
    // earlier event's end. Longer overlaps are kept, or folded when the data match, and each kind
    // of warning is logged once per call, showing the first such gap. Zero-length events never
    // reach the result.
    const Case cases[] = {
        {"empty", {}, {}, {}, {}},
        {"one event", {ev("a", 0, 5)}, {}, {{"a", 0, 5}}, {}},
        {"one event of zero length", {ev("a", 3, 3)}, {}, {}, {}},
        {"longer first, other data",
         {ev("a", 0, 10), ev("b", 13, 14)},
         5,
         {{"a", 0, 13}, {"b", 13, 14}},
         {}},
        {"longer second, other data",
         {ev("a", 0, 1), ev("b", 3, 10)},
         5,
         {{"a", 0, 1}, {"b", 1, 10}},
         {}},
        {"longer first, same data", {ev("a", 0, 10), ev("a", 13, 14)}, 5, {{"a", 0, 14}}, {}},
        {"longer second, same data", {ev("a", 0, 1), ev("a", 3, 10)}, 5, {{"a", 0, 10}}, {}},
        {"equal lengths: the first takes the gap",
         {ev("a", 0, 5), ev("b", 6, 11)},
         5,
         {{"a", 0, 6}, {"b", 6, 11}},
         {}},
        {"gap of exactly the default pulse time",
         {ev("a", 0, 10), ev("b", 15, 16)},
         {},
         {{"a", 0, 15}, {"b", 15, 16}},
         {}},
        {"gap just above the pulse time",
         {ev("a", 0, 10), ev("b", 15.001, 16)},
         5,
         {{"a", 0, 10}, {"b", 15.001, 16}},
         {}},
        {"pulse time 0 fills nothing",
         {ev("a", 0, 10), ev("b", 10.001, 16)},
         0,
         {{"a", 0, 10}, {"b", 10.001, 16}},
         {}},
        {"small overlap trimmed",
         {ev("a", 0, 10), ev("b", 9.95, 11)},
         5,
         {{"a", 0, 9.95}, {"b", 9.95, 11}},
         {}},
        {"overlap of exactly 0.1 s left alone",
         {ev("a", 0, 10), ev("b", 9.9, 11)},
         5,
         {{"a", 0, 10}, {"b", 9.9, 11}},
         {}},
        {"larger overlap, other data, warned once",
         {ev("a", 0, 10), ev("b", 9.8, 11), ev("c", 20, 30), ev("d", 25, 31)},
         5,
         {{"a", 0, 10}, {"b", 9.8, 11}, {"c", 20, 30}, {"d", 25, 31}},
         {with_gap(unmerged_warning, "-0.2")}},
        {"overlap, same data, folded and warned once",
         {ev("a", 0, 10), ev("a", 5, 12), ev("b", 30, 40), ev("b", 32, 35)},
         5,
         {{"a", 0, 12}, {"b", 30, 40}},
         {with_gap(merged_warning, "-5.0")}},
        {"tiny overlap, same data: gap written in exponent form",
         {ev("a", 0, 10.00005), ev("a", 10, 11)},
         5,
         {{"a", 0, 11}},
         {with_gap(merged_warning, "-5e-05")}},
        {"both warnings in one call",
         {ev("a", 0, 10), ev("a", 9, 12), ev("b", 11.5, 20)},
         5,
         {{"a", 0, 12}, {"b", 11.5, 20}},
         {with_gap(merged_warning, "-1.0"), with_gap(unmerged_warning, "-0.5")}},
        {"touching events", {ev("a", 0, 5), ev("b", 5, 6)}, 5, {{"a", 0, 5}, {"b", 5, 6}}, {}},
        // b first moves back to 1; as the longer neighbour it then takes the gap to c.
        {"changes carry over to the next pair",
         {ev("a", 0, 1), ev("b", 3, 10), ev("c", 12, 20)},
         5,
         {{"a", 0, 1}, {"b", 1, 12}, {"c", 12, 20}},
         {}},
        {"input sorted by timestamp first",
         {ev("b", 13, 14), ev("a", 0, 10)},
         5,
         {{"a", 0, 13}, {"b", 13, 14}},
         {}},
        {"zero-length input events dropped",
         {ev("a", 0, 10), ev("x", 20, 20), ev("b", 30, 31)},
         5,
         {{"a", 0, 10}, {"b", 30, 31}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops anything a previous case logged, so warnings() below holds only this call's
        // messages.
        log.take();
        // Calling the one-argument overload when no pulse time is given tests the default itself;
        // the "exactly the default" case shows that a 5 s gap is still filled under it.
        const EventList result = c.pulsetime ? flood(c.events, *c.pulsetime) : flood(c.events);
        EXPECT_EQ(spans(result), c.expected);
        EXPECT_EQ(warnings(), c.warnings);
    }
}

TEST_F(FloodTest, CallersEventsAreNotChanged) {
    // Unsorted and with a zero-length event: flood takes them as a(0, 10.5), a(10, 20), b, c,
    // folds the two a's, fills the gap to b and drops c.
    const EventList events{ev("a", 10, 20), ev("a", 0, 10.5), ev("b", 22, 23), ev("c", 23, 23)};
    std::vector<Event> before;
    for (const EventPtr& e : events) before.push_back(*e);
    // A copy of the pointer list, to show that the caller's order survives flood's sorting.
    const EventList given_order = events;

    const EventList result = flood(events, 5);

    // The folded remnant of the second "a" (zero length at 20) is b's earlier neighbour.
    EXPECT_EQ(spans(result), (std::vector<Span>{{"a", 0, 20}, {"b", 20, 23}}));
    EXPECT_EQ(events, given_order);
    for (std::size_t k = 0; k < events.size(); ++k) {
        // Each caller event keeps its value, and no result is one of the caller's objects, even
        // where a span matches an input.
        EXPECT_EQ(*events[k], before[k]);
        for (const EventPtr& r : result) EXPECT_NE(r, events[k]);
    }
}

}  // namespace test_flood
