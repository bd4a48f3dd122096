/*
 * Tests ISO 8601 parsing and formatting. parse_iso8601 turns text into a DateTime whose instant is
 * held in UTC; its optional offset records the zone that was written and is absent when the text
 * had none. format_iso8601 writes the instant back shifted by that offset. utc() builds expected
 * instants from calendar fields. The final loop checks that parsing and then formatting returns
 * the same text for texts already in the writer's form.
 */
#include <gtest/gtest.h>

#include "ov_core/isotime.hpp"

namespace test_isotime {

using namespace std::chrono;
using ov_core::DateTime;
using ov_core::format_iso8601;
using ov_core::IsoParseError;
using ov_core::parse_iso8601;
using ov_core::TimePoint;

// Builds a UTC time point from its fields. micros adds sub-second precision, for example 500000
// for ".5".
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long micros = 0) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

TEST(IsoParse, AcceptedForms) {
    struct Case {
        const char* text;
        TimePoint instant;
        std::optional<int> offset_minutes;
    };
    // Text with no zone is read as UTC and has no offset. An offset is subtracted to reach UTC:
    // 05:06:07+02:00 is 03:06:07 UTC with offset 120, and 01:00-05:30 is 06:30 UTC with offset
    // -330. Digits past microseconds are cut off, not rounded, so .123456789 gives 123456. An
    // offset can move the instant into the previous year.
    const Case cases[] = {
        {"2026-03-04", utc(2026, 3, 4, 0, 0, 0), std::nullopt},
        {"2026-03-04T05:06:07", utc(2026, 3, 4, 5, 6, 7), std::nullopt},
        {"2026-03-04 05:06:07", utc(2026, 3, 4, 5, 6, 7), std::nullopt},
        {"2026-03-04T05:06", utc(2026, 3, 4, 5, 6, 0), std::nullopt},
        {"2026-03-04T05:06:07Z", utc(2026, 3, 4, 5, 6, 7), 0},
        {"2026-03-04T05:06:07.5Z", utc(2026, 3, 4, 5, 6, 7, 500000), 0},
        {"2026-03-04T05:06:07.123456789+00:00", utc(2026, 3, 4, 5, 6, 7, 123456), 0},
        {"2026-03-04T05:06:07.123456+02:00", utc(2026, 3, 4, 3, 6, 7, 123456), 120},
        {"2026-03-04T01:00:00-05:30", utc(2026, 3, 4, 6, 30, 0), -330},
        {"2026-03-04T01:00:00+0100", utc(2026, 3, 4, 0, 0, 0), 60},
        {"2026-03-04T01:00:00+01", utc(2026, 3, 4, 0, 0, 0), 60},
        {"2026-01-01T00:30:00+01:00", utc(2025, 12, 31, 23, 30, 0), 60},
    };
    for (const auto& c : cases) {
        const DateTime t = parse_iso8601(c.text);
        EXPECT_EQ(t.instant, c.instant) << c.text;
        EXPECT_EQ(t.offset.has_value(), c.offset_minutes.has_value()) << c.text;
        // The values are compared only when both sides have an offset; the has_value check above
        // already catches a mismatch.
        if (t.offset && c.offset_minutes) {
            EXPECT_EQ(t.offset->count(), *c.offset_minutes) << c.text;
        }
    }
}

TEST(IsoParse, RejectsMalformedTextNamingIt) {
    // Covers an out-of-range month, day and hour, a dot with no fraction digits, a one-digit
    // offset, text after Z, and slash separators.
    for (const char* text :
         {"", "2026", "2026-13-01", "2026-02-30", "2026-03-04T25:00:00", "2026-03-04T05:06:07.",
          "2026-03-04T05:06:07+2", "yesterday", "2026-03-04T05:06:07Zjunk", "2026/03/04",
          // In UTC beyond the four-digit years the writer writes.
          "9999-12-31T23:59:59-12:00", "0000-01-01T00:00:00+01:00"}) {
        try {
            parse_iso8601(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const IsoParseError& e) {
            // The message must quote the whole input in single quotes; the empty input gives ''.
            EXPECT_NE(std::string(e.what()).find(std::string("'") + text + "'"), std::string::npos)
                << e.what();
        }
    }
}

TEST(IsoFormat, KeepsTheGivenOffset) {
    const TimePoint t = utc(2026, 3, 4, 3, 6, 7, 123000);
    // UTC is written as +00:00 rather than Z. A fraction is written only when the microseconds are
    // non-zero, and then always with six digits.
    EXPECT_EQ(format_iso8601(DateTime::utc(t)), "2026-03-04T03:06:07.123000+00:00");
    EXPECT_EQ(format_iso8601(DateTime::at_offset(t, minutes{120})),
              "2026-03-04T05:06:07.123000+02:00");
    // Shifting 00:15 UTC by -330 minutes gives 18:45 on the previous day.
    EXPECT_EQ(format_iso8601(DateTime::at_offset(utc(2026, 3, 4, 0, 15, 0), minutes{-330})),
              "2026-03-03T18:45:00-05:30");
    EXPECT_EQ(format_iso8601(DateTime{utc(2026, 3, 4, 0, 15, 0), std::nullopt}),
              "2026-03-04T00:15:00");
    // Years are written with at least four digits, as printf's "%04d" writes them.
    EXPECT_EQ(format_iso8601(DateTime::utc(utc(987, 6, 5, 4, 3, 2, 1))),
              "0987-06-05T04:03:02.000001+00:00");
    EXPECT_EQ(format_iso8601(DateTime::utc(utc(12026, 3, 4, 0, 0, 0))),
              "12026-03-04T00:00:00+00:00");
    // The minus sign takes one of the four places, so year -1 is written as -001.
    EXPECT_EQ(format_iso8601(DateTime::utc(utc(-1, 12, 31, 23, 59, 59, 999999))),
              "-001-12-31T23:59:59.999999+00:00");
    // A clock reading uses a space as separator and always six fraction digits, with no zone; 120
    // microseconds gives .000120.
    EXPECT_EQ(ov_core::format_clock_reading(utc(2026, 3, 4, 0, 15, 0, 120)),
              "2026-03-04 00:15:00.000120");
    // Reading back what was written gives the same instant and offset.
    for (const char* text : {"2026-03-03T18:45:00-05:30", "2026-12-31T23:59:59.999999+14:00",
                             "9999-12-31T23:59:59.999999+00:00", "0000-01-01T01:00:00+01:00",
                             "9999-12-31T12:00:00-11:59"}) {
        // Every text here is already in the writer's form, so a lossless round trip must reproduce
        // it character for character.
        EXPECT_EQ(format_iso8601(parse_iso8601(text)), text);
    }
}

}  // namespace test_isotime
