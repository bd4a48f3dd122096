// List transforms over a million synthetic window events, each against std::stable_sort of the
// same list in the same run. The "x_sort" counter is the operation's time per run divided by
// the sort's; targets: merge and chunk within 2, categorize within 10.
// Run: ./build-bench/bench/ov_bench_transform --benchmark_filter=Lists
#include <benchmark/benchmark.h>

#include "bench/transform_bench.hpp"
#include "ov_transform/chunk_events_by_key.hpp"
#include "ov_transform/classify.hpp"
#include "ov_transform/merge_events_by_keys.hpp"

namespace {

using namespace ov_bench;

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

OV_TRANSFORM_BENCHMARK(BM_Lists_StableSort);
OV_TRANSFORM_BENCHMARK(BM_Lists_MergeEventsByApp);
OV_TRANSFORM_BENCHMARK(BM_Lists_ChunkEventsByApp);
OV_TRANSFORM_BENCHMARK(BM_Lists_Categorize20Rules);

}  // namespace
