// List transforms over a million synthetic window events, each against std::stable_sort of the
// same list in the same run. The "x_sort" counter is the operation's time per run divided by
// the sort's; targets: merge and chunk within 2, categorize within 10.
// Run: ./build-bench/bench/ov_bench_transform --benchmark_filter=Lists
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "bench/synthetic_events.hpp"
#include "ov_transform/chunk_events_by_key.hpp"
#include "ov_transform/classify.hpp"
#include "ov_transform/merge_events_by_keys.hpp"

namespace {

using ov_transform::EventList;
using ov_transform::EventPtr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEvents = 1'000'000;

const EventList& events() {
    static const EventList list = ov_bench::synthetic_window_events(kEvents);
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

// Runs `op` once per iteration and reports its time against the sort. Freeing the result is
// left out of the time, as freeing the list is left out of the sort's.
template <class Op>
void run_against_sort(benchmark::State& state, Op op) {
    const double baseline = sort_seconds();
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto result = op();
        benchmark::DoNotOptimize(result);
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["x_sort"] = total / static_cast<double>(state.iterations()) / baseline;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kEvents));
}

void BM_Lists_StableSort(benchmark::State& state) {
    EventList copy = events();
    run_against_sort(state, [&] {
        stable_sort_by_timestamp(copy);
        return copy.size();
    });
}

void BM_Lists_MergeEventsByApp(benchmark::State& state) {
    run_against_sort(state, [] { return ov_transform::merge_events_by_keys(events(), {"app"}); });
}

void BM_Lists_ChunkEventsByApp(benchmark::State& state) {
    run_against_sort(state, [] { return ov_transform::chunk_events_by_key(events(), "app"); });
}

// Twenty rules of the kinds people write: alternations of names, title words, some with
// ignore_case or select_keys, a few nested categories.
ov_transform::CategoryRules twenty_rules() {
    using ov_transform::Json;
    using ov_transform::Rule;
    ov_transform::CategoryRules rules;
    const auto add = [&](ov_transform::Category category, Json definition) {
        rules.emplace_back(std::move(category), Rule(definition));
    };
    add({"Work"}, {{"regex", "Quarterly|Budget|Weekly sync"}});
    add({"Work", "Programming"}, {{"regex", "code|vim|emacs|\\.cpp|Pull request"}});
    add({"Work", "Programming", "CI"}, {{"regex", "Build failed"}});
    add({"Work", "Docs"}, {{"regex", "README|Release notes"}, {"select_keys", {"title"}}});
    add({"Work", "Meetings"}, {{"regex", "zoom|Weekly sync"}, {"ignore_case", true}});
    add({"Comms"}, {{"regex", "thunderbird|slack|signal|discord"}, {"select_keys", {"app"}}});
    add({"Comms", "Email"}, {{"regex", "Inbox"}});
    add({"Media"}, {{"regex", "vlc|spotify"}});
    add({"Media", "Music"}, {{"regex", "spotify"}, {"select_keys", {"app"}}});
    add({"Media", "Video"}, {{"regex", "YouTube|Netflix|vlc"}, {"ignore_case", true}});
    add({"Games"}, {{"regex", "^steam$"}, {"select_keys", {"app"}}});
    add({"Design"}, {{"regex", "gimp|inkscape|blender"}});
    add({"Design", "Electronics"}, {{"regex", "kicad"}});
    add({"Reading"}, {{"regex", "evince|\\.pdf$"}});
    add({"Browsing"}, {{"regex", "firefox|chromium"}, {"select_keys", {"app"}}});
    add({"Office"}, {{"regex", "libreoffice"}});
    add({"Files"}, {{"regex", "nautilus"}});
    add({"Security"}, {{"regex", "keepass"}, {"ignore_case", true}});
    add({"Learning"}, {{"regex", "anki"}});
    add({"Streaming"}, {{"regex", "\\bobs\\b"}});
    return rules;
}

void BM_Lists_Categorize20Rules(benchmark::State& state) {
    const auto rules = twenty_rules();
    run_against_sort(state, [&] { return ov_transform::categorize(events(), rules); });
}

BENCHMARK(BM_Lists_StableSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Lists_MergeEventsByApp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Lists_ChunkEventsByApp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Lists_Categorize20Rules)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
