#include "ov_transform/flood.hpp"

#include <algorithm>

#include "ov_core/log.hpp"
#include "ov_transform/sorted_events.hpp"

namespace ov_transform {

namespace {

ov_core::log::Logger& logger() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_transform.flood");
    return l;
}

// Overlaps up to this size between different data are measurement jitter and may be trimmed.
constexpr Duration trim_threshold{-100'000};

std::string gap_text(Duration gap) {
    return ov_core::format_float(ov_core::duration_seconds(gap));
}

void set_period(Event& event, TimePoint start, TimePoint end) {
    event.set_timestamp(start);
    event.set_duration(end - start);
}

}  // namespace

EventList flood(const EventList& events, double pulsetime) {
    const Duration pulse = ov_core::DurationArg(pulsetime).value();

    EventList copies;
    copies.reserve(events.size());
    for (const EventPtr* e : detail::stable_order({&events}, detail::timestamp_key)) {
        copies.push_back(copy_event(**e));
    }

    bool warned_merged = false;
    bool warned_unmerged = false;
    for (std::size_t k = 1; k < copies.size(); ++k) {
        Event& e1 = *copies[k - 1];
        Event& e2 = *copies[k];
        const TimePoint start1{e1.timestamp()};
        const TimePoint start2{e2.timestamp()};
        const TimePoint end1 = e1.end();
        const TimePoint end2 = e2.end();
        const Duration gap = start2 - end1;
        if (gap == Duration{0}) continue;
        const bool same_data = ov_core::json_equal(e1.data(), e2.data());

        if (gap < Duration{0} && same_data) {
            if (!warned_merged) {
                logger().warning("Gap was of negative duration but could be safely merged (" +
                                 gap_text(gap) + "s). This message will only show once per batch.");
                warned_merged = true;
            }
            const TimePoint last_end = std::max(end1, end2);
            set_period(e1, std::min(start1, start2), last_end);
            set_period(e2, last_end, last_end);
        } else if (gap < trim_threshold) {
            if (!warned_unmerged) {
                logger().warning("Gap was of negative duration and could NOT be safely merged (" +
                                 gap_text(gap) + "s). This warning will only show once per batch.");
                warned_unmerged = true;
            }
        } else if (gap > trim_threshold && gap <= pulse) {
            if (e1.duration() >= e2.duration()) {
                if (same_data) {
                    set_period(e1, start1, end2);
                    set_period(e2, end2, end2);
                } else {
                    set_period(e1, start1, start2);
                }
            } else {
                if (same_data) {
                    set_period(e2, start1, end2);
                    set_period(e1, start1, start1);
                } else {
                    set_period(e2, end1, end2);
                }
            }
        }
    }

    std::erase_if(copies, [](const EventPtr& e) { return e->duration() <= Duration{0}; });
    return copies;
}

}  // namespace ov_transform
