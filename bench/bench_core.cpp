// Event text form and JSON construction against nlohmann's own dump()/parse of the same object.
// Run: ./build-bench/bench/ov_bench_core (events per second are the items_per_second column).
#include <benchmark/benchmark.h>

#include "ov_core/models.hpp"

namespace {

using ov_core::Event;
using ov_core::Json;

// Builds the one event all four benchmarks use. The title holds non-ASCII bytes written as hex
// escapes, and the literal is split after the last escape because a hex escape would otherwise
// swallow the hex-digit letters that follow it.
Event window_event() {
    return Event({}, "2026-12-16T09:41:27.318Z", 12.004,
                 {{"app", "firefox-esr"},
                  {"title",
                   "Orvalis \xe2\x80\x94 time tracking \xc3\xbc"
                   "ber alles - Mozilla Firefox"}});
}

void BM_EventToJsonStr(benchmark::State& state) {
    const Event e = window_event();
    for (auto _ : state) benchmark::DoNotOptimize(e.to_json_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventToJsonStr);

void BM_NlohmannDump(benchmark::State& state) {
    const Json j = window_event().to_json_dict();
    // The arguments ask for compact output with ensure_ascii on, so nlohmann escapes each
    // non-ASCII byte sequence of the title.
    for (auto _ : state) benchmark::DoNotOptimize(j.dump(-1, ' ', true));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannDump);

void BM_EventFromJson(benchmark::State& state) {
    const Json j = window_event().to_json_dict();
    for (auto _ : state) benchmark::DoNotOptimize(Event::from_json(j));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventFromJson);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string text = window_event().to_json_str();
    // Parses the same text that to_json_str produces.
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
