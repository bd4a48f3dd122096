/*
 * Tests for ov_core::Event covering several behaviours. Timestamps are turned into UTC instants
 * cut to milliseconds, and durations in any accepted form become whole microseconds. Events are
 * read from and written to JSON, and the text reads back as an equal event. Equality and ordering
 * are checked, as are ownership of the data, charges to a per-thread memory meter, range checks,
 * and saturation of the end time. Every test uses the EventTest fixture, whose log capture lets a
 * test assert on the warnings the code under test logs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "ov_core/event_text.hpp"
#include "ov_core/models.hpp"
#include "tests/support/log_capture.hpp"

namespace test_models {

using namespace std::chrono;
using ov_core::DateTime;
using ov_core::Duration;
using ov_core::Event;
using ov_core::Json;
using ov_core::Timestamp;
using ov_core::TypeError;

class EventTest : public ::testing::Test {
  protected:
    // Draining the captured messages means each call sees only warnings logged since the previous
    // call; the second check in the zoneless test depends on this.
    std::vector<std::string> warnings() { return log.take_messages(); }
    ov_testing::LogCapture log;
};

// Builds a throwaway event with an empty id from the text and keeps only its timestamp. Tests use
// it to hand the constructor an already-parsed Timestamp instead of text.
Timestamp at(const char* utc_text) {
    return Event({}, utc_text).timestamp();
}

TEST_F(EventTest, TimestampIsUtcCutToMilliseconds) {
    struct Case {
        const char* given;
        const char* json_text;
    };
    // Each pair shows the cut. Sub-millisecond digits are dropped and never rounded up, so .999999
    // becomes .999, and .000500 becomes a whole second whose text has no fraction. Before the
    // epoch the cut floors: 23:59:59.9999 is 0.1 ms before 1970, floored to −1 ms, giving .999
    // rather than midnight.
    const Case cases[] = {
        {"2026-03-04T05:06:07.123456+02:00", "2026-03-04T03:06:07.123000+00:00"},
        {"2026-03-04T05:06:07.999999Z", "2026-03-04T05:06:07.999000+00:00"},  // never rounds up
        {"2026-03-04T05:06:07.000500Z", "2026-03-04T05:06:07+00:00"},         // no fraction
        {"2026-03-04T05:06:07", "2026-03-04T05:06:07+00:00"},                 // text: UTC
        {"2026-03-04T05:06:12.5Z", "2026-03-04T05:06:12.500000+00:00"},
        {"1969-12-31T23:59:59.9999Z", "1969-12-31T23:59:59.999000+00:00"},  // before the epoch
    };
    for (const auto& c : cases) {
        const Event e({}, c.given);
        // The dict form writes six fraction digits when the millisecond part is nonzero and none
        // when it is zero.
        EXPECT_EQ(e.to_json_dict()["timestamp"], c.json_text) << c.given;
    }
    EXPECT_TRUE(warnings().empty()) << "texts without offset are UTC without a warning";
}

TEST_F(EventTest, ZonelessPointInTimeWarnsAndKeepsTheClockReading) {
    // The 250 us are below a millisecond, so the kept reading has no fraction, either in the
    // formatted timestamp or in the warning text.
    const local_time<microseconds> reading{
        (sys_days{2026y / 3 / 4} + 5h + 6min + 7s + 250us).time_since_epoch()};
    const Event e({}, reading);
    EXPECT_EQ(ov_core::format_timestamp(e.timestamp()), "2026-03-04T05:06:07+00:00");
    EXPECT_EQ(warnings(), std::vector<std::string>{"timestamp without timezone found, using UTC: "
                                                   "2026-03-04 05:06:07"});
    // The same for a parsed time that carries no offset, now with a fraction.
    const Event f({}, DateTime{sys_days{2026y / 3 / 4} + 5h + 6min + 7s + 123456us, std::nullopt});
    // The warning shows .123000 for a given 123456 us, so the value it prints has already been cut
    // to milliseconds.
    EXPECT_EQ(warnings(), std::vector<std::string>{"timestamp without timezone found, using UTC: "
                                                   "2026-03-04 05:06:07.123000"});
}

TEST_F(EventTest, MissingTimestampMeansNowWithAWarning) {
    // `before` is floored because the event's timestamp is floored. Without that, an event made
    // within the same millisecond could compare below an unfloored `before`.
    const auto before = floor<milliseconds>(system_clock::now());
    const Event e;
    const auto after = system_clock::now();
    EXPECT_GE(e.timestamp(), before);
    EXPECT_LE(e.timestamp(), after);
    // Checks that the "now" value is itself cut to whole milliseconds.
    EXPECT_EQ(e.timestamp(), floor<milliseconds>(e.timestamp()));
    EXPECT_EQ(
        warnings(),
        std::vector<std::string>{
            "Event initializer did not receive a timestamp argument, using now as timestamp"});
}

TEST_F(EventTest, DurationFromSecondsRoundsTiesToEven) {
    struct Case {
        ov_core::DurationArg given;
        long long micros;
        const char* json_number;
    };
    // Seconds become microseconds with ties going to the even count. 1.5 us and 2.5 us both give
    // 2, 0.5 us gives 0, and −1.5 us gives −2. Whole values are written with ".0", and small ones
    // in exponent form such as "2e-06". A chrono duration such as 250 ms is accepted as well.
    const Case cases[] = {
        {1.5, 1500000, "1.5"},
        {0.0000015, 2, "2e-06"},
        {0.0000025, 2, "2e-06"},
        {0.0000005, 0, "0.0"},
        {0, 0, "0.0"},
        {-3, -3000000, "-3.0"},
        {-0.0000015, -2, "-2e-06"},
        {86400.000001, 86400000001, "86400.000001"},
        {milliseconds{250}, 250000, "0.25"},
    };
    for (const auto& c : cases) {
        // The timestamp is fixed so that only the duration varies between cases.
        const Event e({}, "2026-01-01T00:00:00Z", c.given);
        EXPECT_EQ(e.duration().count(), c.micros) << c.json_number;
        EXPECT_EQ(ov_core::to_json_text(e.to_json_dict()["duration"]), c.json_number);
    }
}

TEST_F(EventTest, FromJson) {
    const Event e = Event::from_json(Json::parse(
        R"({"id": 7, "timestamp": "2026-03-04T05:06:07.5+01:00", "duration": 2, "data": {"a": 1}})"));
    // An integer id stays an int64 alternative, and a text id stays a string alternative.
    EXPECT_EQ(std::get<std::int64_t>(e.id()), 7);
    EXPECT_EQ(ov_core::format_timestamp(e.timestamp()), "2026-03-04T04:06:07.500000+00:00");
    EXPECT_EQ(e.duration(), seconds{2});
    EXPECT_EQ(e.data(), Json::parse(R"({"a": 1})"));

    const Event text_id =
        Event::from_json(Json::parse(R"({"id": "x", "timestamp": "2026-03-04"})"));
    EXPECT_EQ(std::get<std::string>(text_id.id()), "x");
    // A missing duration reads as zero and missing data as an empty object.
    EXPECT_EQ(text_id.duration(), Duration{0});
    EXPECT_TRUE(text_id.data().is_object() && text_id.data().empty());

    struct Bad {
        const char* json;
        const char* message_part;
    };
    // Each malformed input must raise TypeError whose message contains the given part: an unknown
    // key, a duration that is not a number, data that is not an object, a timestamp that is not a
    // string, or a top level that is not an object.
    const Bad bad[] = {
        {R"({"timestamp": "2026-03-04", "color": "red"})", "color"},
        {R"({"timestamp": "2026-03-04", "duration": "5"})",
         "Couldn't parse duration of invalid type string"},
        {R"({"timestamp": "2026-03-04", "duration": [1]})",
         "Couldn't parse duration of invalid type array"},
        {R"({"timestamp": "2026-03-04", "data": [1]})", "data"},
        {R"({"timestamp": 5})", "timestamp"},
        {R"([1])", "object"},
    };
    for (const auto& b : bad) {
        try {
            (void)Event::from_json(Json::parse(b.json));
            // Reached only when from_json returns normally. An exception of another type is not
            // caught here and fails the test through gtest.
            ADD_FAILURE() << "accepted " << b.json;
        } catch (const TypeError& err) {
            EXPECT_NE(std::string(err.what()).find(b.message_part), std::string::npos)
                << err.what();
        }
    }
    // A timestamp that is a string but not ISO text fails with IsoParseError rather than
    // TypeError.
    EXPECT_THROW((void)Event::from_json(Json::parse(R"({"timestamp": "noon"})")),
                 ov_core::IsoParseError);
}

TEST_F(EventTest, JsonText) {
    const Event e({}, "2026-03-04T05:06:07Z", 2.5, {{"status", "afk"}});
    // Keys come out in a fixed order with ", " and ": " separators, and an empty id is written as
    // null.
    EXPECT_EQ(e.to_json_str(),
              R"({"id": null, "timestamp": "2026-03-04T05:06:07+00:00", "duration": 2.5, )"
              R"("data": {"status": "afk"}})");
    const Event f(12, "2026-03-04T05:06:07.01Z", seconds{3},
                  {{"title", "Caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"n", {1, 2.0}}});
    EXPECT_EQ(f.to_json_str(),
              R"({"id": 12, "timestamp": "2026-03-04T05:06:07.010000+00:00", "duration": 3.0, )"
              R"("data": {"title": "Caf\u00e9 \ud83d\ude00", "n": [1, 2.0]}})");
    // The direct writer and the dict form agree, and the text reads back to an equal event.
    for (const Event* ev : {&e, &f}) {
        EXPECT_EQ(ev->to_json_str(), ov_core::to_json_text(ev->to_json_dict()));
        // Reading the text back must give an event equal under operator==.
        EXPECT_EQ(Event::from_json(Json::parse(ev->to_json_str())), *ev);
    }
    EXPECT_EQ(Event("abc", "2026-03-04").to_json_dict()["id"], "abc");
}

// The duration writer takes a shortcut for most counts; it must give append_float's bytes for
// every count, around each edge of the shortcut and of the text form.
TEST_F(EventTest, DurationTextMatchesTheFloatWriter) {
    // 10^15 microseconds, that is 10^9 seconds; counts are taken on either side of it.
    constexpr long long kE15 = 1'000'000'000'000'000;
    std::vector<long long> counts = {0,
                                     1,
                                     99,
                                     100,
                                     101,
                                     120,
                                     999'999,
                                     1'000'000,
                                     1'000'001,
                                     86'400'000'001,
                                     123'456'789'012'345,
                                     kE15 - 1,
                                     kE15,
                                     kE15 + 1,
                                     9'007'199'254'740'993,  // 2^53 + 1
                                     std::numeric_limits<long long>::max(),
                                     std::numeric_limits<long long>::min()};
    // Every digit count, with and without trailing zeros in the fraction.
    for (long long scale = 1; scale < kE15 * 10; scale *= 10) {
        counts.push_back(scale);
        counts.push_back(scale * 7 + 3);
        counts.push_back(scale * 25);
    }
    // The loop walks a copy because pushing into `counts` while iterating it would invalidate the
    // iterators. The minimum is skipped because negating it overflows.
    for (const long long c : std::vector<long long>(counts)) {
        if (c != std::numeric_limits<long long>::min()) counts.push_back(-c);
    }
    for (const long long c : counts) {
        std::string fast, reference;
        ov_core::append_duration(fast, Duration{c});
        // The reference route converts the count to a double of seconds and writes that with
        // append_float.
        ov_core::append_float(reference, ov_core::duration_seconds(Duration{c}));
        EXPECT_EQ(fast, reference) << c << " microseconds";
    }
}

// Past 2^33 seconds a double of seconds, the text form, cannot hold every microsecond; an
// event must still read back from its text as the same event, and its text be a fixed point.
TEST_F(EventTest, FarDurationsReadBackFromTheirText) {
    // 2^33 seconds expressed in microseconds, the boundary named above.
    constexpr long long kFine = (1LL << 33) * 1'000'000;
    const std::vector<Json> durations = {
        999'999'999'999,  // whole seconds, a count beyond a double's exact integers
        Json::parse("999999999999.999999"),
        Json::parse("-999999999999.0001"),
        kFine / 1'000'000,
        Json::parse("8589934591.999999"),  // just under 2^33 s, where every microsecond is kept
        9'007'199'254,                     // about 2^53 microseconds
        Json::parse("9200000000000"),
        Json::parse("-9199999999999.999"),
    };
    for (const Json& duration : durations) {
        const Event event = Event::from_json(
            Json{{"timestamp", "2026-03-02T08:10:00Z"}, {"duration", duration}, {"data", {}}});
        const std::string text = event.to_json_str();
        const Event again = Event::from_json(Json::parse(text));
        EXPECT_EQ(again, event) << duration << " read back from " << text;
        // Writing the re-read event must reproduce the same text, so a second round trip changes
        // nothing.
        EXPECT_EQ(again.to_json_str(), text) << duration;
        // Held within a double's step of what was given, and whole seconds exactly.
        const double given = duration.get<double>();
        // The tolerance is the larger of 1 us and one relative double step. For
        // 999999999999.999999 s that step is about 2.2e-4 s, so a cut to roughly 222 us is
        // allowed.
        EXPECT_NEAR(ov_core::duration_seconds(event.duration()), given,
                    std::max(1e-6, std::fabs(given) * 0x1p-52));
        if (duration.is_number_integer()) {
            // Integer JSON durations stay exact in whole seconds, even 999999999999 s, whose
            // microsecond count is far past 2^53.
            EXPECT_EQ(event.duration(), std::chrono::seconds(duration.get<long long>()));
        }
    }
    // A span made in code beyond 2^33 s is held the same way.
    Event made({}, "2026-03-02T08:10:00Z");
    // This count is past the exactly held range and ends in a single microsecond, so the text
    // cannot carry it exactly; the event must still compare equal after reading back.
    made.set_duration(Duration{999'999'999'999'000'001});
    EXPECT_EQ(Event::from_json(Json::parse(made.to_json_str())), made);
}

TEST_F(EventTest, EqualityAndOrdering) {
    const Event base(1, "2026-03-04T05:06:07Z", 1.0,
                     Json::parse(R"({"a": 1, "b": {"x": 1, "y": 2}})"));
    const Event other_id(2, "2026-03-04T05:06:07Z", 1.0, base.data());
    const Event reordered({}, "2026-03-04T06:06:07+01:00", 1.0,
                          Json::parse(R"({"b": {"y": 2, "x": 1}, "a": 1})"));
    // Equality ignores the id, compares instants rather than written offsets, and compares data by
    // value regardless of key order.
    EXPECT_EQ(base, other_id);
    EXPECT_EQ(base, reordered);
    // One millisecond apart is enough to differ, as is a different duration or data.
    EXPECT_NE(base, Event(1, "2026-03-04T05:06:07.001Z", 1.0, base.data()));
    EXPECT_NE(base, Event(1, "2026-03-04T05:06:07Z", 1.5, base.data()));
    EXPECT_NE(base, Event(1, "2026-03-04T05:06:07Z", 1.0, {{"a", 1}}));

    const Event later({}, "2026-03-04T05:06:08Z");
    const Event same_time({}, "2026-03-04T05:06:07Z", 9.0, {{"z", 0}});
    // Ordering looks only at the timestamp: same_time differs in duration and data, yet neither
    // event is less than the other.
    EXPECT_TRUE(base < later);
    EXPECT_FALSE(later < base);
    EXPECT_FALSE(base < same_time);
    EXPECT_FALSE(same_time < base);
}

TEST_F(EventTest, EachEventOwnsItsData) {
    Event a({}, at("2026-03-04T05:06:07Z"));
    Event b({}, at("2026-03-04T05:06:07Z"));
    // Changing one event's data must not show through another event.
    a.data()["tag"] = "x";
    EXPECT_FALSE(b.data().contains("tag"));
    Event copy = a;
    copy.data()["more"] = 1;
    EXPECT_FALSE(a.data().contains("more"));
    // Setting null data leaves an empty object rather than a null value.
    a.set_data(nullptr);
    EXPECT_TRUE(a.data().is_object() && a.data().empty());
}

// Events and their data made while a meter is set charge it, and give back what they charged
// when they go; a move hands the charge over, a copy shares the data until it changes it, and
// what was made without a meter charges nothing.
TEST_F(EventTest, EventsChargeTheThreadsMeterWhileTheyLive) {
    // Just sums charges minus releases, so `held` is the net amount the live events have charged.
    struct Counting : ov_core::Meter {
        void charge(std::size_t bytes) override { held += bytes; }
        void release(std::size_t bytes) noexcept override { held -= bytes; }
        void tick() override {}
        std::size_t held = 0;
    } meter;
    // Made before any meter is set, so it charges nothing now and releases nothing later.
    const Event outside({}, "2026-01-01T00:00:00Z", 1, {{"app", "a"}});
    {
        const ov_core::MeterScope scope(meter);
        const Event small({}, "2026-01-01T00:00:00Z", 1, {{"app", "a"}});
        const std::size_t one = meter.held;
        EXPECT_GE(one, sizeof(Event));
        const Event larger({}, "2026-01-01T00:00:00Z", 1,
                           {{"app", "a"}, {"title", std::string(100, 'x')}});
        const std::size_t two = meter.held;
        // The larger event is charged at least one small event's amount plus the 100 bytes of its
        // title.
        EXPECT_GE(two - one, one + 100);
        {
            // A copy shares the data: only the event itself is charged.
            Event copy = small;
            const std::size_t event_only = meter.held - two;
            EXPECT_GT(event_only, 0u);
            EXPECT_LT(event_only, one);
            EXPECT_TRUE(copy.shares_data_with(small));
            // A change takes a copy of its own, charged like the first.
            copy.data()["app"] = "b";
            EXPECT_FALSE(copy.shares_data_with(small));
            EXPECT_EQ(small.data()["app"], "a");
            // After the change, copy's data is charged afresh. The event part plus the new data
            // equals `one`, so the total is two + one.
            EXPECT_EQ(meter.held, two + one);
            const Event moved = std::move(copy);
            // A move hands the charge over, so the total does not change.
            EXPECT_EQ(meter.held, two + one);
            // A copy of the unmetered event charges only its own event part; the data it shares
            // was never charged.
            const Event from_outside = outside;
            EXPECT_EQ(meter.held, two + one + event_only);
        }
        // Leaving the block releases everything the three inner events charged.
        EXPECT_EQ(meter.held, two);
    }
    // small and larger are gone when the scope ends. outside still lives, but it never charged
    // anything.
    EXPECT_EQ(meter.held, 0u);
}

// Every form of a duration is checked against the range whole microseconds hold; nothing wraps.
TEST_F(EventTest, DurationsOutOfRangeFailInsteadOfWrapping) {
    using ov_core::DurationArg;
    // 9.2e12 s is 9.2e18 us, just under the int64 maximum of about 9.22e18, so it fits. 1e13 s
    // (1e19 us) does not.
    EXPECT_EQ(DurationArg(std::int64_t{9'200'000'000'000}).value().count(),
              9'200'000'000'000'000'000);
    EXPECT_EQ(DurationArg(-9.2e12).value().count(), -9'200'000'000'000'000'000);
    EXPECT_EQ(DurationArg(hours{-2}).value(), -hours{2});
    // Each case is wrapped in a lambda so that its construction runs inside the try below and
    // every throw is checked on its own.
    const std::function<DurationArg()> bad[] = {
        [] { return DurationArg(std::int64_t{10'000'000'000'000}); },
        [] { return DurationArg(std::numeric_limits<std::uint64_t>::max()); },
        [] { return DurationArg(std::numeric_limits<std::int64_t>::min()); },
        [] { return DurationArg(1e13); },
        [] { return DurationArg(hours::max()); },
        [] { return DurationArg(duration<double>(INFINITY)); },
        [] { return DurationArg::from_json(Json::parse("18446744073709551615")); },
        [] { return DurationArg::from_json(Json::parse("-9223372036854775808")); },
        [] { return DurationArg::from_json(Json::parse("10000000000000")); },
    };
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        try {
            const auto d = bad[i]();
            // Reaching here means an out-of-range value was accepted.
            ADD_FAILURE() << "case " << i << " gave " << d.value().count() << " us";
        } catch (const std::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find("Duration out of range"), std::string::npos);
        }
    }
    // A whole-number id beyond int64 is refused rather than read back as a negative one.
    EXPECT_THROW((void)Event::from_json(
                     Json::parse(R"({"id": 18446744073709551615, "timestamp": "2026-03-04"})")),
                 std::out_of_range);
}

TEST_F(EventTest, EndSaturatesAtTheRepresentableRange) {
    // Year 9999 plus 9.2e12 s exceeds the time point's range, so end() is clamped to the maximum
    // instead of overflowing.
    const Event late({}, "9999-12-31T23:59:59Z", 9.2e12);
    EXPECT_EQ(late.end(), ov_core::TimePoint::max());
    const Event early({}, "0001-01-01T00:00:00Z", -9.2e12);
    EXPECT_EQ(early.end(), ov_core::TimePoint::min());
    // A negative duration puts end() before the timestamp.
    const Event normal({}, "2026-03-04T10:00:00Z", -3);
    EXPECT_EQ(normal.end(), ov_core::TimePoint{normal.timestamp()} - seconds{3});
}

}  // namespace test_models
