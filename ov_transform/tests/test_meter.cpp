// The owner of a long piece of work can stop it inside any transform's loop over events, and
// the events a transform makes are charged to the thread's meter as they are made.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ov_transform/transform.hpp"

namespace test_meter {

using ov_transform::EventList;
using ov_transform::Json;

const ov_core::Timestamp t0{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};

struct Stopped {};

// Stops the work at its `stop_at`-th tick; counts what is charged and given back.
class StoppingMeter : public ov_core::Meter {
  public:
    explicit StoppingMeter(int stop_at) : stop_at_(stop_at) {}
    void charge(std::size_t bytes) override { held += bytes; }
    void release(std::size_t bytes) noexcept override { held -= bytes; }
    void tick() override {
        if (++ticks == stop_at_) throw Stopped{};
    }
    std::size_t held = 0;
    int ticks = 0;

  private:
    int stop_at_;
};

// One-second events, back to back, with a few apps and URLs.
EventList events(int count) {
    EventList out;
    for (int i = 0; i < count; ++i) {
        out.push_back(std::make_shared<ov_core::Event>(
            ov_core::EventId{}, t0 + std::chrono::seconds(i), 1,
            Json{{"app", "app" + std::to_string(i % 7)},
                 {"title", "(" + std::to_string(i % 3) + ") title " + std::to_string(i % 5)},
                 {"url", "https://example.org/" + std::to_string(i % 11)}}));
    }
    return out;
}

TEST(TransformLoops, EveryLoopOverEventsCanBeStoppedPartWay) {
    namespace t = ov_transform;
    constexpr int kCount = 5000;
    constexpr int kStopAt = 100;
    const t::CategoryRules categories{{{"Work"}, t::Rule(Json{{"regex", "app1"}})}};
    const t::TagRules tags{{"one", t::Rule(Json{{"regex", "app1"}})}};
    const std::vector<std::pair<std::string, std::function<void(EventList&)>>> cases{
        {"filter_keyvals", [](EventList& e) { t::filter_keyvals(e, "app", {Json("app1")}); }},
        {"filter_keyvals_regex", [](EventList& e) { t::filter_keyvals_regex(e, "app", "1$"); }},
        {"filter_period_intersect", [](EventList& e) { t::filter_period_intersect(e, e); }},
        {"period_union", [](EventList& e) { t::period_union(e, e); }},
        {"union", [](EventList& e) { t::union_events(e, e); }},
        {"union_no_overlap", [](EventList& e) { t::union_no_overlap(e, e); }},
        {"flood", [](EventList& e) { t::flood(e); }},
        {"heartbeat_reduce", [](EventList& e) { t::heartbeat_reduce(e, 5); }},
        {"merge_events_by_keys", [](EventList& e) { t::merge_events_by_keys(e, {"app"}); }},
        {"chunk_events_by_key", [](EventList& e) { t::chunk_events_by_key(e, "app"); }},
        {"categorize", [&](EventList& e) { t::categorize(e, categories); }},
        {"tag", [&](EventList& e) { t::tag(e, tags); }},
        {"split_url_events", [](EventList& e) { t::split_url_events(e); }},
        {"simplify_string", [](EventList& e) { t::simplify_string(e); }},
        {"sum_durations", [](EventList& e) { t::sum_durations(e); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EventList input = events(kCount);
        StoppingMeter meter(kStopAt);
        {
            const ov_core::MeterScope scope(meter);
            EXPECT_THROW(call(input), Stopped);
        }
        EXPECT_EQ(meter.ticks, kStopAt);
    }
}

TEST(TransformLoops, EventsMadeAreChargedUntilTheyGo) {
    const EventList input = events(1000);
    StoppingMeter meter(-1);
    {
        const ov_core::MeterScope scope(meter);
        EventList flooded = ov_transform::flood(input);
        ASSERT_FALSE(flooded.empty());
        // Each new event is charged for its object; its data is the input's, shared.
        EXPECT_GE(meter.held, flooded.size() * sizeof(ov_core::Event));
        EXPECT_TRUE(flooded.front()->shares_data_with(*input.front()));
        flooded.clear();
        EXPECT_EQ(meter.held, 0u);
    }
}

}  // namespace test_meter
