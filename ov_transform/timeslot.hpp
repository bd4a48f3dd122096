#pragma once
// Timeslot: a stretch of time from `start` to `end`, the interval type of the period
// operations. It knows nothing of events.
//
// Both ends are exact to the microsecond and the end rules matter: slots that only touch (one's
// end is the other's start) neither overlap nor intersect and have no gap, while a zero-length
// slot at either end of another slot, or inside it, does overlap it.
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "ov_core/isotime.hpp"

namespace ov_transform {

using ov_core::TimePoint;

// union_with() of two slots with a gap between them.
class TimeslotError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A plain value: no operation changes a slot. The constructor does not check that start comes
// before end; duration() is then negative.
class Timeslot {
  public:
    Timeslot(TimePoint start, TimePoint end) : start(start), end(end) {}

    TimePoint start;
    TimePoint end;

    std::chrono::microseconds duration() const { return end - start; }

    // The other slot begins inside this one (not at its end), ends inside it (not at its
    // start), or contains it.
    bool overlaps(const Timeslot& other) const;
    bool intersects(const Timeslot& other) const { return overlaps(other); }

    // Both ends inclusive; a slot contains itself.
    bool contains(const Timeslot& other) const { return start <= other.start && other.end <= end; }
    bool contains(TimePoint t) const { return start <= t && t <= end; }

    // Empty when the slots do not overlap (touching slots have no intersection).
    std::optional<Timeslot> intersection(const Timeslot& other) const;
    // One slot starts where the other ends.
    bool adjacent(const Timeslot& other) const { return start == other.end || end == other.start; }
    // The space between two slots; empty when they touch or overlap.
    std::optional<Timeslot> gap(const Timeslot& other) const;
    // From the earlier start to the later end. Throws TimeslotError when the slots have a gap.
    // (Named union_with because `union` is a C++ keyword.)
    Timeslot union_with(const Timeslot& other) const;

    // "<Timeslot(start=2018-01-01 00:00:00+00:00, end=2018-01-01 01:00:00.500000+00:00)>"
    std::string to_string() const;

    friend bool operator==(const Timeslot& a, const Timeslot& b) {
        return a.start == b.start && a.end == b.end;
    }
    // Starts only: slots with equal starts are unordered, so a stable sort keeps their order.
    friend bool operator<(const Timeslot& a, const Timeslot& b) { return a.start < b.start; }
    friend std::ostream& operator<<(std::ostream& out, const Timeslot& slot) {
        return out << slot.to_string();
    }
};

}  // namespace ov_transform
