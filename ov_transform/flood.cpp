/*
 * Fills short pauses between neighbouring events. The events are sorted stably by timestamp into
 * pieces, each neighbouring pair is compared once in order, and pieces are stretched, trimmed or
 * shrunk to zero length in place. A piece changed by one pair is seen again as e1 of the next
 * pair, so merges chain forward. Only pieces left with a positive duration become new events.
 */
#include "ov_transform/flood.hpp"

#include <algorithm>

#include "ov_core/log.hpp"
#include "ov_transform/sorted_events.hpp"

namespace ov_transform {

namespace {

ov_core::log::Logger& flood_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_transform.flood");
    return l;
}

// Overlaps up to this size between different data are measurement jitter and may be trimmed.
constexpr Duration trim_threshold{-100'000};

std::string gap_text(Duration gap) {
    return ov_core::format_float(ov_core::duration_seconds(gap));
}

}  // namespace

EventList flood(const EventList& events, double pulsetime) {
    const Duration pulse = ov_core::DurationArg(pulsetime).value();

    // The copies are made last, and only of the events that keep a duration: the walk itself
    // works on pieces, which hold the periods it changes.
    std::vector<detail::Piece> pieces;
    pieces.reserve(events.size());
    // Stable order: on equal timestamps the earlier input event becomes e1.
    for (const EventPtr* e : detail::stable_order({&events}, detail::timestamp_key)) {
        ov_core::Meter::step();
        pieces.push_back(detail::Piece::whole(**e));
    }

    bool warned_merged = false;
    bool warned_unmerged = false;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        ov_core::Meter::step();
        detail::Piece& e1 = pieces[k - 1];
        detail::Piece& e2 = pieces[k];
        const TimePoint start1 = e1.begin();
        const TimePoint start2 = e2.begin();
        const TimePoint end1 = e1.end();
        const TimePoint end2 = e2.end();
        const Duration gap = start2 - end1;
        // Touching neighbours need no change.
        if (gap == Duration{0}) continue;
        const bool same_data = ov_core::json_equal(e1.source->data(), e2.source->data());

        if (gap < Duration{0} && same_data) {
            if (!warned_merged) {
                flood_log().warning("Gap was of negative duration but could be safely merged (" +
                                    gap_text(gap) +
                                    "s). This message will only show once per batch.");
                warned_merged = true;
            }
            // With equal data and an overlap, e1 spans both and e2 shrinks to zero length, e.g.
            // 0–10 and 8–12 give 0–12 and 12–12.
            const TimePoint last_end = std::max(end1, end2);
            e1.set_period(std::min(start1, start2), last_end);
            e2.set_period(last_end, last_end);
        } else if (gap < trim_threshold) {
            if (!warned_unmerged) {
                flood_log().warning(
                    "Gap was of negative duration and could NOT be safely merged (" +
                    gap_text(gap) + "s). This warning will only show once per batch.");
                warned_unmerged = true;
            }
        } else if (gap > trim_threshold && gap <= pulse) {
            // The longer piece takes the gap, e1 on a tie; e.g. with pulse 5 s, 0–10 and 12–13
            // with different data make e1 0–12. A small negative gap goes the same way, which
            // trims the overlap.
            if (e1.duration >= e2.duration) {
                if (same_data) {
                    e1.set_period(start1, end2);
                    e2.set_period(end2, end2);
                } else {
                    e1.set_period(start1, start2);
                }
            } else {
                if (same_data) {
                    e2.set_period(start1, end2);
                    // e1 is left at zero length at its start, so it is dropped below; e2 now
                    // covers both.
                    e1.set_period(start1, start1);
                } else {
                    e2.set_period(end1, end2);
                }
            }
        }
    }

    EventList result;
    result.reserve(pieces.size());
    for (const detail::Piece& piece : pieces) {
        ov_core::Meter::step();
        // Absorbed pieces have zero duration here and are skipped.
        if (piece.duration > Duration{0}) result.push_back(piece.make());
    }
    return result;
}

}  // namespace ov_transform
