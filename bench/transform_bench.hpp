#pragma once
// What the transform benchmarks share: the million-event history, and the measurement of an
// operation against std::stable_sort of the same list in the same run ("x_sort" = operation
// time / sort time; "x_sort_with_free" adds the release of the operation's result).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

// GCC 12 at -O3 reports a false -Wrestrict inside std::string concatenation once the generator
// is inlined (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "bench/synthetic_events.hpp"
#pragma GCC diagnostic pop

namespace ov_bench {

using ov_transform::EventList;
using ov_transform::EventPtr;

// This thread's CPU time: the benchmark machine is shared, and waiting for a core would
// otherwise land in whichever measurement it hits. Page faults still count (system time).
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadClock>;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
};

inline constexpr std::size_t kEvents = 1'000'000;

inline const EventList& events() {
    static const EventList list = synthetic_window_events(kEvents);
    return list;
}

inline void stable_sort_by_timestamp(EventList& list) {
    std::stable_sort(list.begin(), list.end(), [](const EventPtr& a, const EventPtr& b) {
        return a->timestamp() < b->timestamp();
    });
}

// Seconds per sort of a copy of the list, the best of five so a noisy run does not flatter
// the ratios.
inline double sort_seconds() {
    static const double seconds = [] {
        EventList copy = events();
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto start = ThreadClock::now();
            stable_sort_by_timestamp(copy);
            best =
                std::min(best, std::chrono::duration<double>(ThreadClock::now() - start).count());
        }
        return best;
    }();
    return seconds;
}

// Runs `op` once per iteration and reports its time against the sort. One untimed run first,
// so that the first touch of fresh memory from the system is not charged to whichever
// operation happens to run first.
template <class Op>
void run_against_sort(benchmark::State& state, Op op) {
    const double baseline = sort_seconds();
    (void)op();
    double op_total = 0;
    double free_total = 0;
    for (auto _ : state) {
        const auto start = ThreadClock::now();
        auto result = op();
        const auto done = ThreadClock::now();
        benchmark::DoNotOptimize(result);
        { [[maybe_unused]] const auto released = std::move(result); }
        const auto freed = ThreadClock::now();
        const double op_seconds = std::chrono::duration<double>(done - start).count();
        op_total += op_seconds;
        free_total += std::chrono::duration<double>(freed - done).count();
        state.SetIterationTime(op_seconds);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["x_sort"] = op_total / runs / baseline;
    state.counters["x_sort_with_free"] = (op_total + free_total) / runs / baseline;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kEvents));
}

// Registers a transform benchmark: five manual-timed runs, in milliseconds.
#define OV_TRANSFORM_BENCHMARK(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)

}  // namespace ov_bench
