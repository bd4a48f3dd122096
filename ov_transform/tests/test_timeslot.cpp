#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "ov_transform/timeslot.hpp"

namespace test_timeslot {

using namespace std::chrono;
using ov_transform::TimePoint;
using ov_transform::Timeslot;
using ov_transform::TimeslotError;

const TimePoint day = sys_days{2026y / March / 4};

TimePoint at(double seconds) {
    return day + round<microseconds>(duration<double>(seconds));
}
Timeslot slot(double start, double end) {
    return Timeslot(at(start), at(end));
}

// Slots are not comparable with instants at all: no silent conversion makes them "unequal".
static_assert(!std::equality_comparable_with<Timeslot, TimePoint>);

TEST(Timeslot, PairOperations) {
    using Slot = std::optional<Timeslot>;
    struct Case {
        Timeslot a;
        Timeslot b;
        bool a_overlaps_b;
        bool b_overlaps_a;
        Slot intersection;  // both ways
        Slot gap;           // both ways
        Slot joined;        // empty: union_with fails
        bool adjacent;
    };
    const Case cases[] = {
        // Touching slots neither overlap nor have a gap.
        {slot(0, 5), slot(5, 10), false, false, {}, {}, slot(0, 10), true},
        {slot(0, 5), slot(6, 10), false, false, {}, slot(5, 6), {}, false},
        {slot(0, 10), slot(2, 3), true, true, slot(2, 3), {}, slot(0, 10), false},
        {slot(0, 10), slot(5, 15), true, true, slot(5, 10), {}, slot(0, 15), false},
        // A zero-length slot at an end, or inside, overlaps.
        {slot(0, 10), slot(10, 10), true, true, slot(10, 10), {}, slot(0, 10), true},
        {slot(0, 10), slot(0, 0), true, true, slot(0, 0), {}, slot(0, 10), true},
        {slot(0, 10), slot(4, 4), true, true, slot(4, 4), {}, slot(0, 10), false},
        {slot(5, 5), slot(5, 5), true, true, slot(5, 5), {}, slot(5, 5), true},
        {slot(0, 10), slot(0, 10), true, true, slot(0, 10), {}, slot(0, 10), false},
        // Exact to the microsecond.
        {slot(0, 5), slot(4.999999, 6), true, true, slot(4.999999, 5), {}, slot(0, 6), false},
        {slot(0, 5), slot(5.000001, 6), false, false, {}, slot(5, 5.000001), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.to_string() + " / " + c.b.to_string());
        EXPECT_EQ(c.a.overlaps(c.b), c.a_overlaps_b);
        EXPECT_EQ(c.b.overlaps(c.a), c.b_overlaps_a);
        EXPECT_EQ(c.a.intersects(c.b), c.a_overlaps_b);
        EXPECT_EQ(c.a.intersection(c.b), c.intersection);
        EXPECT_EQ(c.b.intersection(c.a), c.intersection);
        EXPECT_EQ(c.a.gap(c.b), c.gap);
        EXPECT_EQ(c.b.gap(c.a), c.gap);
        EXPECT_EQ(c.a.adjacent(c.b), c.adjacent);
        EXPECT_EQ(c.b.adjacent(c.a), c.adjacent);
        if (c.joined) {
            EXPECT_EQ(c.a.union_with(c.b), *c.joined);
            EXPECT_EQ(c.b.union_with(c.a), *c.joined);
        } else {
            EXPECT_THROW(c.a.union_with(c.b), TimeslotError);
        }
    }
}

TEST(Timeslot, UnionWithGapFailsWithMessage) {
    const Timeslot a = slot(0, 5);
    const Timeslot b = slot(6, 10);
    try {
        (void)a.union_with(b);
        FAIL() << "no error";
    } catch (const TimeslotError& e) {
        EXPECT_STREQ(e.what(), "Timeslots must not have a gap if they are to be unioned");
    }
    EXPECT_EQ(a, slot(0, 5));
    EXPECT_EQ(b, slot(6, 10));
}

TEST(Timeslot, ContainsSlotsAndInstantsWithEndsIncluded) {
    const Timeslot ten = slot(0, 10);
    EXPECT_TRUE(ten.contains(slot(2, 3)));
    EXPECT_FALSE(slot(2, 3).contains(ten));
    EXPECT_TRUE(ten.contains(ten));
    EXPECT_FALSE(ten.contains(slot(5, 10.001)));
    EXPECT_TRUE(ten.contains(at(0)));
    EXPECT_TRUE(ten.contains(at(10)));
    EXPECT_FALSE(ten.contains(at(10.001)));
    EXPECT_FALSE(ten.contains(at(-0.000001)));
}

TEST(Timeslot, OrderByStartOnly) {
    EXPECT_FALSE(slot(0, 5) < slot(0, 9));
    EXPECT_FALSE(slot(0, 9) < slot(0, 5));
    EXPECT_NE(slot(0, 5), slot(0, 9));
    EXPECT_TRUE(slot(0, 9) < slot(1, 2));

    std::vector<Timeslot> slots{slot(3, 4), slot(0, 9), slot(0, 5)};
    std::stable_sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<Timeslot>{slot(0, 9), slot(0, 5), slot(3, 4)}));
}

TEST(Timeslot, DurationMayBeNegative) {
    EXPECT_EQ(slot(2, 7.5).duration(), 5500ms);
    EXPECT_EQ(slot(7, 2).duration(), -5s);
}

TEST(Timeslot, TextForm) {
    const TimePoint midnight = sys_days{2018y / January / 1};
    EXPECT_EQ(Timeslot(midnight, midnight + 1h).to_string(),
              "<Timeslot(start=2018-01-01 00:00:00+00:00, end=2018-01-01 01:00:00+00:00)>");
    EXPECT_EQ(Timeslot(midnight + 500ms, midnight + 1h + 123456us).to_string(),
              "<Timeslot(start=2018-01-01 00:00:00.500000+00:00, "
              "end=2018-01-01 01:00:00.123456+00:00)>");
}

}  // namespace test_timeslot
