#include "ov_transform/union_no_overlap.hpp"

#include <algorithm>

#include "ov_transform/sorted_events.hpp"

namespace ov_transform {

namespace {

using detail::Piece;

bool strictly_inside(const Piece& piece, TimePoint instant) {
    return piece.begin() < instant && instant < piece.end();
}

// The part of `piece` up to `instant`.
Piece before(Piece piece, TimePoint instant) {
    piece.duration = instant - piece.begin();
    return piece;
}

// The part of `piece` from `instant` to its end.
Piece after(Piece piece, TimePoint instant) {
    piece.set_period(instant, piece.end());
    return piece;
}

}  // namespace

std::pair<EventPtr, EventPtr> split_event(const EventPtr& event, TimePoint instant) {
    const Piece piece = Piece::whole(*event);
    if (!strictly_inside(piece, instant)) return {event, nullptr};
    return {before(piece, instant).make(), after(piece, instant).make()};
}

EventList union_no_overlap(const EventList& events1, const EventList& events2) {
    std::vector<Piece> kept;
    kept.reserve(events1.size() + events2.size());
    std::size_t i = 0;
    std::size_t j = 0;
    // What is left of events2[j] after earlier cuts.
    Piece current2{};
    bool cut = false;
    const auto next2 = [&] {
        cut = false;
        ++j;
    };
    // The end of the last event of events1 kept: one event of events1 may reach over several
    // of events2, and what of them lies under it is cut away too.
    TimePoint covered = TimePoint::min();
    // events2[j] (or what is left of it) with the part under `covered` cut away; false when
    // nothing is left of it.
    const auto uncovered2 = [&](Piece& e2) {
        e2 = cut ? current2 : Piece::whole(*events2[j]);
        if (e2.begin() >= covered) return true;
        if (e2.end() <= covered) return false;
        e2 = after(e2, covered);
        return true;
    };
    while (i < events1.size() && j < events2.size()) {
        ov_core::Meter::step();
        const Piece e1 = Piece::whole(*events1[i]);
        Piece e2{};
        if (!uncovered2(e2)) {
            next2();
            continue;
        }
        if (!e1.period().intersects(e2.period())) {
            if (e1.start <= e2.start) {
                kept.push_back(e1);
                covered = std::max(covered, e1.end());
                ++i;
            } else {
                kept.push_back(e2);
                next2();
            }
            continue;
        }
        if (e1.start <= e2.start) {
            // e1 stays whole; what is left of e2 after it stays current, or e2 is gone. A
            // zero-length e1 at e2's start covers nothing of it: e2 stays current as it is.
            kept.push_back(e1);
            ++i;
            const TimePoint instant = e1.end();
            covered = std::max(covered, instant);
            if (strictly_inside(e2, instant)) {
                current2 = after(e2, instant);
                cut = true;
            } else if (instant > e2.begin()) {
                next2();
            } else {
                current2 = e2;
                cut = true;
            }
        } else {
            // e2 began earlier: its part before e1 goes out, the rest is compared next.
            const TimePoint instant = e1.begin();
            if (strictly_inside(e2, instant)) {
                kept.push_back(before(e2, instant));
                current2 = after(e2, instant);
                cut = true;
            } else {
                kept.push_back(e2);
                next2();
            }
        }
    }
    for (; i < events1.size(); ++i) kept.push_back(Piece::whole(*events1[i]));
    for (; j < events2.size(); next2()) {
        Piece e2{};
        if (uncovered2(e2)) kept.push_back(e2);
    }

    EventList result;
    result.reserve(kept.size());
    for (const Piece& piece : kept) result.push_back(piece.make());
    return result;
}

}  // namespace ov_transform
