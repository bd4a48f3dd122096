#pragma once
// Events for tests: at a number of seconds after a fixed instant, with a duration in seconds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_core/models.hpp"

namespace ov_testing {

// The instant most tests count from: 2026-03-04 10:00 UTC, a Wednesday.
inline const ov_core::TimePoint kT0 = ov_core::parse_iso8601("2026-03-04T10:00:00Z").instant;

inline ov_core::Event event_at(ov_core::TimePoint base, double seconds, double duration,
                               ov_core::Json data = ov_core::Json::object()) {
    const auto offset =
        std::chrono::duration_cast<ov_core::Microseconds>(std::chrono::duration<double>(seconds));
    return ov_core::Event(
        {}, ov_core::DateTime::utc(base + offset),
        std::chrono::duration_cast<ov_core::Microseconds>(std::chrono::duration<double>(duration)),
        std::move(data));
}

// An event starting at an ISO 8601 instant ("2026-03-04T10:00:00+01:00"), its offset kept.
inline ov_core::Event event_from(const std::string& start, double duration,
                                 ov_core::Json data = ov_core::Json::object()) {
    return ov_core::Event({}, ov_core::parse_iso8601(start), duration, std::move(data));
}

// An event `seconds` after kT0.
inline ov_core::Event at(double seconds, double duration,
                         ov_core::Json data = ov_core::Json::object()) {
    return event_at(kT0, seconds, duration, std::move(data));
}

// An event that only its data matters to.
inline std::shared_ptr<ov_core::Event> event_with(ov_core::Json data) {
    return std::make_shared<ov_core::Event>(at(0, 1, std::move(data)));
}

}  // namespace ov_testing
