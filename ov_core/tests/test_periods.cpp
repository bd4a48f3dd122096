/*
 * Checks `resolve_period` against a table of cases. Each case sets the process time zone through
 * `TzGuard`, builds `DayRules` from a start-of-day text and a Sunday-first flag, resolves a period
 * word at a fixed instant, and compares the formatted start and end. Further tests check the label
 * text and that malformed words and start-of-day texts throw `PeriodError`.
 */
#include <gtest/gtest.h>

#include "ov_core/periods.hpp"
#include "tests/support/tz_guard.hpp"

namespace test_periods {

using ov_core::DayRules;
using ov_core::format_iso8601;
using ov_core::parse_iso8601;
using ov_core::PeriodError;
using ov_core::resolve_period;

// One row of the table. `zone` is the time zone the guard sets, `now` is the instant resolved
// against, `start_of_day` is an "HH:MM" text, and `sunday` makes weeks begin on Sunday: 2026-12-16
// is a Wednesday, so its week starts on the 14th without the flag and on the 13th with it. `start`
// and `end` are the expected bounds, and `end` is the start of the following period.
struct Case {
    const char* zone;
    const char* now;
    const char* start_of_day;
    bool sunday;
    const char* word;
    const char* start;
    const char* end;
};

// Day boundaries (with and without a start of day), weeks from either first day, months, and
// the two summer-time changes of Berlin in 2026 (29 March: 23-hour day; 25 October: 25 hours).
const Case kCases[] = {
    {"Europe/Berlin", "2026-12-16T23:59:59+01:00", "00:00", false, "today",
     "2026-12-16T00:00:00+01:00", "2026-12-17T00:00:00+01:00"},
    {"Europe/Berlin", "2026-12-17T00:00:00+01:00", "00:00", false, "today",
     "2026-12-17T00:00:00+01:00", "2026-12-18T00:00:00+01:00"},
    {"Europe/Berlin", "2026-12-17T03:59:00+01:00", "04:00", false, "today",
     "2026-12-16T04:00:00+01:00", "2026-12-17T04:00:00+01:00"},
    {"Europe/Berlin", "2026-12-17T04:00:00+01:00", "04:00", false, "yesterday",
     "2026-12-16T04:00:00+01:00", "2026-12-17T04:00:00+01:00"},
    {"Europe/Berlin", "2026-12-16T12:00:00+01:00", "00:00", false, "week",
     "2026-12-14T00:00:00+01:00", "2026-12-21T00:00:00+01:00"},
    {"Europe/Berlin", "2026-12-16T12:00:00+01:00", "00:00", true, "week",
     "2026-12-13T00:00:00+01:00", "2026-12-20T00:00:00+01:00"},
    {"Europe/Berlin", "2026-12-14T00:30:00+01:00", "01:00", false, "last-week",
     "2026-11-30T01:00:00+01:00", "2026-12-07T01:00:00+01:00"},
    {"Europe/Berlin", "2026-12-31T23:00:00+01:00", "00:00", false, "month",
     "2026-12-01T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
    {"Europe/Berlin", "2026-10-25T12:00:00+01:00", "00:00", false, "today",
     "2026-10-25T00:00:00+02:00", "2026-10-26T00:00:00+01:00"},
    {"Europe/Berlin", "2026-10-25T12:00:00+01:00", "00:00", false, "week",
     "2026-10-19T00:00:00+02:00", "2026-10-26T00:00:00+01:00"},
    {"Europe/Berlin", "2026-03-30T09:00:00+02:00", "00:00", false, "yesterday",
     "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
    {"Europe/Berlin", "2026-12-16T12:00:00+01:00", "00:00", false, "2026-03-29",
     "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
    {"Europe/Berlin", "2026-12-16T12:00:00+01:00", "00:00", false, "2026-03-01..2026-04-30",
     "2026-03-01T00:00:00+01:00", "2026-05-01T00:00:00+02:00"},
    {"America/New_York", "2026-11-01T03:00:00-05:00", "00:00", true, "week",
     "2026-11-01T00:00:00-04:00", "2026-11-08T00:00:00-05:00"},
    {"UTC", "2026-02-28T23:59:59Z", "00:00", false, "month", "2026-02-01T00:00:00+00:00",
     "2026-03-01T00:00:00+00:00"},
};

// With a 04:00 start of day, 03:59 on the 17th still belongs to the day that began at 04:00 on the
// 16th. The 25 October row starts at +02:00 and ends at +01:00, so that day spans 25 hours.
TEST(Periods, WordsResolveToLocalDaysAtBoundariesAndSummerTimeChanges) {
    for (const auto& c : kCases) {
        // Built inside the loop, so each row resolves in its own zone.
        ov_testing::TzGuard tz(c.zone);
        DayRules rules{ov_core::parse_start_of_day(c.start_of_day), c.sunday};
        const auto period = resolve_period(c.word, parse_iso8601(c.now).instant, rules);
        // The streamed zone, instant and word identify which row failed.
        EXPECT_EQ(format_iso8601(period.start), c.start) << c.zone << " " << c.now << " " << c.word;
        EXPECT_EQ(format_iso8601(period.end), c.end) << c.zone << " " << c.now << " " << c.word;
    }
}

// With default rules the week begins on Monday the 14th. The label names the last day included
// (the 20th), while the period's end is the 21st.
TEST(Periods, LabelNamesTheDays) {
    ov_testing::TzGuard tz("Europe/Berlin");
    const auto now = parse_iso8601("2026-12-16T12:00:00+01:00").instant;
    EXPECT_EQ(resolve_period("today", now, {}).label, "2026-12-16");
    EXPECT_EQ(resolve_period("week", now, {}).label, "2026-12-14..2026-12-20");
}

// The refused words are a misspelling, an impossible date, a reversed range, a month without
// padding, an empty word and two open-ended ranges. The refused times have an out-of-range hour, a
// single-digit hour, minute 60, a wrong separator, no text and letters.
TEST(Periods, BadWordsAndSettingsAreRefused) {
    const auto now = parse_iso8601("2026-12-16T12:00:00Z").instant;
    for (const char* word : {"tomorow", "2026-02-30", "2026-12-15..2026-12-01", "2026-1-01", "",
                             "2026-12-01..", "..2026-12-01"}) {
        EXPECT_THROW(resolve_period(word, now, {}), PeriodError) << word;
    }
    for (const char* text : {"24:00", "7:00", "07:60", "07-00", "", "ab:cd"}) {
        EXPECT_THROW(ov_core::parse_start_of_day(text), PeriodError) << text;
    }
    // 23:59 is the latest accepted time: 1439 minutes after midnight.
    EXPECT_EQ(ov_core::parse_start_of_day("23:59"), std::chrono::minutes(23 * 60 + 59));
}

}  // namespace test_periods
