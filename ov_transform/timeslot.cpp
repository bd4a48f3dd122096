#include "ov_transform/timeslot.hpp"

#include <algorithm>

namespace ov_transform {

namespace {

// ISO 8601 in UTC with a blank between date and time.
std::string slot_end_text(TimePoint t) {
    return ov_core::format_clock_reading(t) + "+00:00";
}

}  // namespace

bool Timeslot::overlaps(const Timeslot& other) const {
    if (start <= other.start && other.start < end) return true;
    if (start < other.end && other.end <= end) return true;
    return other.contains(*this);
}

std::optional<Timeslot> Timeslot::intersection(const Timeslot& other) const {
    // The order of the cases decides which slot comes back for degenerate input.
    if (contains(other)) return other;
    if (start <= other.start && other.start < end) return Timeslot(other.start, end);
    if (start < other.end && other.end <= end) return Timeslot(start, other.end);
    if (other.contains(*this)) return *this;
    return std::nullopt;
}

std::optional<Timeslot> Timeslot::gap(const Timeslot& other) const {
    if (end < other.start) return Timeslot(end, other.start);
    if (other.end < start) return Timeslot(other.end, start);
    return std::nullopt;
}

Timeslot Timeslot::union_with(const Timeslot& other) const {
    if (gap(other)) throw TimeslotError("Timeslots must not have a gap if they are to be unioned");
    return Timeslot(std::min(start, other.start), std::max(end, other.end));
}

std::string Timeslot::to_string() const {
    return "<Timeslot(start=" + slot_end_text(start) + ", end=" + slot_end_text(end) + ")>";
}

}  // namespace ov_transform
