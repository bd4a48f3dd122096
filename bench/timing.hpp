#pragma once
// What the server benchmarks share: wall time, the median of rounds, and the heartbeats of a
// window watcher.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_core/models.hpp"

namespace ov_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One second apart from `t0`; the data change every tenth heartbeat, so nine in ten merge.
inline std::vector<ov_core::Event> heartbeats(int count, ov_core::TimePoint t0) {
    std::vector<ov_core::Event> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.emplace_back(
            ov_core::EventId{}, ov_core::DateTime::utc(t0 + std::chrono::seconds(i)), 0,
            ov_core::Json{{"app", "editor"}, {"title", "file " + std::to_string(i / 10)}});
    }
    return out;
}

}  // namespace ov_bench
