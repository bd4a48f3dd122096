// The watcher program on a desktop with three windows, reporting to a server on loopback.
//
// ov-server is not part of this tree yet, so the server here is the recording one, and the
// spans are formed from the posted heartbeats the way the server merges them (equal data
// within the pulse time extend the last event). That checks everything the watcher and its
// client send; the server's own merging is covered by its tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ov_client/client.hpp"
#include "ov_core/config.hpp"
#include "ov_core/json.hpp"
#include "ov_transform/heartbeats.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/x11_session.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ov_core::Event;
using ov_core::Json;

template <class Condition>
bool eventually(Condition condition, milliseconds limit = 20s) {
    const auto deadline = steady_clock::now() + limit;
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class WindowEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(ov_core::config::config_file_path("ov-client"))
            << "[client-testing]\ncommit_interval = 1\n";
    }
    void TearDown() override {
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ov_testing::wait_child(*it);
        }
    }
    unsigned long terminal(const std::string& cls) {
        children.push_back(ov_testing::spawn({"xterm", "-class", cls, "-T", cls + " title"}));
        return std::stoul(ov_testing::run_command({"xdotool", "search", "--sync", "--class", cls}));
    }
    static void activate(unsigned long w) {
        ov_testing::run_command({"xdotool", "windowactivate", "--sync", std::to_string(w)});
    }

    // The heartbeats posted so far, in order, with their pulse time.
    std::vector<std::pair<Event, double>> heartbeats() const {
        std::vector<std::pair<Event, double>> out;
        for (const auto& r : server.requests()) {
            const auto at = r.target.find("/heartbeat?pulsetime=");
            if (r.method != "POST" || r.path != "/api/0/buckets/" + bucket + "/heartbeat") continue;
            out.emplace_back(Event::from_json(Json::parse(r.body)),
                             std::stod(r.target.substr(at + 21)));
        }
        return out;
    }
    // The bucket's events as the server keeps them.
    std::vector<Event> spans() const {
        std::vector<Event> events;
        for (const auto& [heartbeat, pulse] : heartbeats()) {
            if (events.empty() || !ov_transform::heartbeat_merge(events.back(), heartbeat, pulse)) {
                events.push_back(heartbeat);
            }
        }
        return events;
    }

    ov_testing::X11Session session;
    ov_testing::RecordingServer server;
    std::string bucket = "ov-watcher-window_" + ov_client::machine_hostname();
    std::vector<pid_t> children;
};

TEST_F(WindowEndToEnd, EachSwitchCycleOverThreeWindowsGivesThreeSpans) {
    const std::vector<std::pair<std::string, unsigned long>> windows = {
        {"EndA", terminal("EndA")}, {"EndB", terminal("EndB")}, {"EndC", terminal("EndC")}};
    activate(windows[0].second);
    constexpr double kPoll = 0.1;
    children.push_back(ov_testing::spawn(
        {OV_WATCHER_WINDOW_BIN, "--testing", "--port", server.port_text(), "--poll-time", "0.1"}));
    // The first heartbeats are through: the bucket exists and polling runs.
    ASSERT_TRUE(eventually([&] { return !heartbeats().empty(); }));

    constexpr int kCycles = 2;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        for (const auto& [cls, w] : windows) {
            activate(w);
            std::this_thread::sleep_for(700ms);
        }
    }
    // One more switch hands the last span over to the queue.
    activate(windows[0].second);
    const auto last_is_a = [&] {
        const auto s = spans();
        return s.size() >= 2 && s.back().data()["app"] == "EndA" &&
               s[s.size() - 2].data()["app"] == "EndC";
    };
    ASSERT_TRUE(eventually(last_is_a));

    const auto all = spans();
    for (const auto& [heartbeat, pulse] : heartbeats()) EXPECT_EQ(pulse, kPoll + 1.0);
    // The spans of the cycles: those before the final switch, counted back.
    ASSERT_GE(all.size(), 1u + 3 * kCycles);
    const std::vector<Event> cycles(all.end() - 1 - 3 * kCycles, all.end() - 1);
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycles[i].data(), (Json{{"app", windows[i % 3].first},
                                          {"title", windows[i % 3].first + " title"}}));
        EXPECT_GT(cycles[i].duration(), 400ms);  // most of the 700 ms dwell
    }
    // The spans tile the elapsed time: each ends within one poll of the next one's start
    // (the poll in which the switch was seen), so together they cover it within a poll each.
    const auto one_poll = duration_cast<microseconds>(duration<double>(2 * kPoll));
    microseconds covered{0};
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const Event& next = i + 1 < cycles.size() ? cycles[i + 1] : all.back();
        const auto gap = next.timestamp() - cycles[i].end();
        EXPECT_GE(gap, microseconds{0});
        EXPECT_LE(gap, one_poll);
        covered += cycles[i].duration();
    }
    const auto elapsed = all.back().timestamp() - cycles.front().timestamp();
    EXPECT_LE(elapsed - covered, one_poll * static_cast<long>(cycles.size()));
}

}  // namespace
