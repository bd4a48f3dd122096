// Period transforms over a million synthetic window events, each against std::stable_sort of
// the same list in the same run. The "x_sort" counter is the operation's time per run divided
// by the sort's; the target is 2 for each.
// Run: ./build-bench/bench/ov_bench_transform --benchmark_filter=Periods
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

// GCC 12 at -O3 reports a false -Wrestrict inside std::string concatenation once the generator
// is inlined here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "bench/synthetic_events.hpp"
#pragma GCC diagnostic pop
#include "ov_transform/filter_period_intersect.hpp"
#include "ov_transform/flood.hpp"
#include "ov_transform/union_no_overlap.hpp"

namespace {

using ov_transform::Event;
using ov_transform::EventList;
using ov_transform::EventPtr;
// Times are this thread's CPU time: the benchmark machine is shared, and waiting for a core
// would otherwise land in whichever measurement it hits. Page faults still count (system time).
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock>;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
};

constexpr std::size_t kEvents = 1'000'000;
constexpr std::size_t kFilterEvents = 10'000;

const EventList& events() {
    static const EventList list = ov_bench::synthetic_window_events(kEvents);
    return list;
}

// A second watcher's history over the same days, for the two-list operations.
const EventList& other_events() {
    static const EventList list = ov_bench::synthetic_window_events(kEvents, 7);
    return list;
}

// Present-at-the-desk periods spread over the whole history, each covering ~60% of its share.
const EventList& filter_events() {
    static const EventList list = [] {
        const auto first = events().front()->timestamp();
        const auto span = events().back()->end() - ov_core::TimePoint{first};
        const auto step = std::chrono::floor<std::chrono::milliseconds>(span / kFilterEvents);
        EventList filters;
        filters.reserve(kFilterEvents);
        for (std::size_t k = 0; k < kFilterEvents; ++k) {
            filters.push_back(std::make_shared<Event>(ov_core::EventId{}, first + k * step,
                                                      step * 6 / 10,
                                                      ov_transform::Json{{"status", "not-afk"}}));
        }
        return filters;
    }();
    return list;
}

void stable_sort_by_timestamp(EventList& list) {
    std::stable_sort(list.begin(), list.end(), [](const EventPtr& a, const EventPtr& b) {
        return a->timestamp() < b->timestamp();
    });
}

// Seconds per sort of a copy of the list, the best of five so a noisy run does not flatter
// the ratios.
double sort_seconds() {
    static const double seconds = [] {
        EventList copy = events();
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            stable_sort_by_timestamp(copy);
            best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        }
        return best;
    }();
    return seconds;
}

// Runs `op` once per iteration and reports its time against the sort: "x_sort" for the
// operation alone (the benchmark's time), "x_sort_with_free" adding the release of its result.
// One untimed run first, so that the first touch of fresh memory from the system is not
// charged to whichever operation happens to run first.
template <class Op>
void run_against_sort(benchmark::State& state, Op op) {
    const double baseline = sort_seconds();
    (void)other_events();
    (void)filter_events();
    (void)op();
    double op_total = 0;
    double free_total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto result = op();
        const auto done = Clock::now();
        benchmark::DoNotOptimize(result);
        { [[maybe_unused]] const auto released = std::move(result); }
        const auto freed = Clock::now();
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

void BM_Periods_StableSort(benchmark::State& state) {
    EventList copy = events();
    run_against_sort(state, [&] {
        stable_sort_by_timestamp(copy);
        return 0;
    });
}

void BM_Periods_Flood(benchmark::State& state) {
    run_against_sort(state, [] { return ov_transform::flood(events(), 5); });
}

void BM_Periods_UnionNoOverlap(benchmark::State& state) {
    run_against_sort(state,
                     [] { return ov_transform::union_no_overlap(events(), other_events()); });
}

void BM_Periods_FilterPeriodIntersect(benchmark::State& state) {
    run_against_sort(
        state, [] { return ov_transform::filter_period_intersect(events(), filter_events()); });
}

BENCHMARK(BM_Periods_StableSort)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Periods_Flood)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Periods_UnionNoOverlap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Periods_FilterPeriodIntersect)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
