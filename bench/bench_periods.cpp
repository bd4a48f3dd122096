// Period transforms over a million synthetic window events, each against std::stable_sort of
// the same list in the same run. The "x_sort" counter is the operation's time per run divided
// by the sort's; the target is 2 for each.
// Run: ./build-bench/bench/ov_bench_transform --benchmark_filter=Periods
#include <benchmark/benchmark.h>

#include "bench/transform_bench.hpp"
#include "ov_transform/filter_period_intersect.hpp"
#include "ov_transform/flood.hpp"
#include "ov_transform/union_no_overlap.hpp"

namespace {

using namespace ov_bench;
using ov_transform::Event;

constexpr std::size_t kFilterEvents = 10'000;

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
    (void)other_events();
    run_against_sort(state,
                     [] { return ov_transform::union_no_overlap(events(), other_events()); });
}

void BM_Periods_FilterPeriodIntersect(benchmark::State& state) {
    (void)filter_events();
    run_against_sort(
        state, [] { return ov_transform::filter_period_intersect(events(), filter_events()); });
}

OV_TRANSFORM_BENCHMARK(BM_Periods_StableSort);
OV_TRANSFORM_BENCHMARK(BM_Periods_Flood);
OV_TRANSFORM_BENCHMARK(BM_Periods_UnionNoOverlap);
OV_TRANSFORM_BENCHMARK(BM_Periods_FilterPeriodIntersect);

}  // namespace
