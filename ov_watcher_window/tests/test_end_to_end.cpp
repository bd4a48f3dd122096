// The watcher program on a desktop with three windows, reporting to a real ov-server in
// testing mode on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "ov_client/client.hpp"
#include "ov_core/config.hpp"
#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

namespace test_end_to_end {

using ov_testing::eventually;

using namespace std::chrono;
using namespace std::chrono_literals;
using ov_core::Event;
using ov_core::Json;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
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
    unsigned long terminal(const std::string& cls, const std::string& title = "") {
        children.push_back(ov_testing::spawn(
            {"xterm", "-class", cls, "-T", title.empty() ? cls + " title" : title}));
        const auto window =
            std::stoul(ov_testing::run_command({"xdotool", "search", "--sync", "--class", cls}));
        activate(window);  // openbox's own focusing of the new window is then behind us
        return window;
    }
    static void activate(unsigned long w) {
        ov_testing::run_command({"xdotool", "windowactivate", "--sync", std::to_string(w)});
    }

    // GET on the server; null when it does not answer 200.
    Json get(const std::string& path) const {
        httplib::Client http("127.0.0.1", port);
        const auto response = http.Get(path.c_str());
        if (!response || response->status != 200) return nullptr;
        return Json::parse(response->body);
    }
    // The bucket's events as the server keeps them, oldest first.
    std::vector<Event> spans() const {
        std::vector<Event> events;
        const Json list = get("/api/0/buckets/" + bucket + "/events");
        if (!list.is_array()) return events;
        for (const auto& e : list) events.push_back(Event::from_json(e));
        std::sort(events.begin(), events.end());
        return events;
    }

    ov_testing::X11Session session;
    int port = free_port();
    std::string bucket = "ov-watcher-window_" + ov_client::machine_hostname();
    std::vector<pid_t> children;
};

TEST_F(WindowEndToEnd, EachSwitchCycleOverThreeWindowsGivesThreeSpans) {
    const std::vector<std::pair<std::string, unsigned long>> windows = {
        {"EndA", terminal("EndA")}, {"EndB", terminal("EndB")}, {"EndC", terminal("EndC")}};
    activate(windows[0].second);
    children.push_back(
        ov_testing::spawn({OV_SERVER_BIN, "--testing", "--port", std::to_string(port)}));
    ASSERT_TRUE(eventually([&] { return !get("/api/0/info").is_null(); }));
    constexpr double kPoll = 0.1;
    children.push_back(ov_testing::spawn({OV_WATCHER_WINDOW_BIN, "--testing", "--port",
                                          std::to_string(port), "--poll-time", "0.1"}));
    // The first events are through: the bucket exists and polling runs.
    ASSERT_TRUE(eventually([&] { return !spans().empty(); }));
    EXPECT_EQ(get("/api/0/buckets/")[bucket]["type"], "currentwindow");

    constexpr int kCycles = 2;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        for (const auto& [cls, w] : windows) {
            activate(w);
            std::this_thread::sleep_for(700ms);
        }
    }
    // One more switch hands the last span over to the queue.
    activate(windows[0].second);
    // openbox clears the active window for an instant while it switches focus; a poll that
    // falls there truly reports "unknown", once. Such blips lie between the spans of a cycle.
    struct Span {
        Event event;
        int blips_before = 0;
    };
    const auto window_spans = [&] {
        std::vector<Span> out;
        int blips = 0;
        for (auto& e : spans()) {
            if (e.data()["app"] == "unknown" && e.duration() == microseconds{0}) {
                ++blips;
                continue;
            }
            out.push_back({std::move(e), std::exchange(blips, 0)});
        }
        return out;
    };
    const auto last_is_a = [&] {
        const auto s = window_spans();
        return s.size() >= 2 && s.back().event.data()["app"] == "EndA" &&
               s[s.size() - 2].event.data()["app"] == "EndC";
    };
    ASSERT_TRUE(eventually(last_is_a));

    const auto all = window_spans();
    // The spans of the cycles: those before the final switch, counted back.
    ASSERT_GE(all.size(), 1u + 3 * kCycles);
    const std::vector<Span> cycles(all.end() - 1 - 3 * kCycles, all.end() - 1);
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycles[i].event.data(), (Json{{"app", windows[i % 3].first},
                                                {"title", windows[i % 3].first + " title"}}));
        EXPECT_GT(cycles[i].event.duration(), 400ms);  // most of the 700 ms dwell
    }
    // The spans tile the elapsed time: each ends within one poll of the next one's start (the
    // poll in which the switch was seen, plus one per blip), so together they cover it within
    // a poll per switch.
    const auto one_poll = duration_cast<microseconds>(duration<double>(2 * kPoll));
    microseconds covered{0};
    long polls_between = 0;
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const Span& next = i + 1 < cycles.size() ? cycles[i + 1] : all.back();
        const auto gap = next.event.timestamp() - cycles[i].event.end();
        EXPECT_GE(gap, microseconds{0});
        EXPECT_LE(gap, one_poll * (1 + next.blips_before));
        covered += cycles[i].event.duration();
        polls_between += 1 + next.blips_before;
    }
    const auto elapsed = all.back().event.timestamp() - cycles.front().event.timestamp();
    EXPECT_LE(elapsed - covered, one_poll * polls_between);
}

// Switching between two windows every two to three seconds at the watcher's usual pace: the
// server's window time covers the watched time, although the watcher sees each switch only at
// its next poll.
TEST_F(WindowEndToEnd, WindowTimeCoversTheWatchedTimeAcrossSwitches) {
    const std::vector<std::pair<std::string, unsigned long>> windows = {
        {"SwitchA", terminal("SwitchA")}, {"SwitchB", terminal("SwitchB")}};
    activate(windows[0].second);
    children.push_back(
        ov_testing::spawn({OV_SERVER_BIN, "--testing", "--port", std::to_string(port)}));
    ASSERT_TRUE(eventually([&] { return !get("/api/0/info").is_null(); }));
    children.push_back(
        ov_testing::spawn({OV_WATCHER_WINDOW_BIN, "--testing", "--port", std::to_string(port)}));
    // The current span as the server has it: a window that has held the focus for `dwell`.
    const auto holds = [&](const std::string& cls, microseconds dwell) {
        const auto s = spans();
        return !s.empty() && s.back().data()["app"] == cls && s.back().duration() >= dwell;
    };
    ASSERT_TRUE(eventually([&] { return holds("SwitchA", 0s); }));
    const ov_core::TimePoint start = spans().back().timestamp();

    // Each window keeps the focus until the server has seen it for 1.5 s: with polls a second
    // apart and heartbeats committed every second, two to three seconds of real time.
    constexpr int kSwitches = 10;
    for (int i = 1; i <= kSwitches; ++i) {
        const auto& [cls, w] = windows[i % 2];
        activate(w);
        ASSERT_TRUE(eventually([&] { return holds(cls, 1500ms); }, 30s)) << "switch " << i;
    }
    const ov_core::TimePoint end = spans().back().end();
    ASSERT_GE(end - start, 15s);

    // The window time of this computer, and the watcher's spans as stored, over the same span.
    httplib::Client http("127.0.0.1", port);
    const Json request = {
        {"timeperiods",
         {ov_core::format_iso8601(ov_core::DateTime::utc(start)) + "/" +
          ov_core::format_iso8601(ov_core::DateTime::utc(end))}},
        {"query",
         {"return [sum_durations(window), sum_durations(query_bucket(\"" + bucket + "\"))]"}}};
    const auto response = http.Post("/api/0/query/", request.dump(), "application/json");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;
    const Json answer = Json::parse(response->body).at(0);
    const double watched = duration<double>(end - start).count();
    const double tracked = answer.at(0).get<double>();
    EXPECT_NEAR(tracked, watched, 0.05 * watched)
        << "the stored spans alone: " << answer.at(1).get<double>() << " s";
}

// The files below `dir` (recursively) whose bytes hold `text`.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.find(text) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
}

// Windows that exclusion rules hide (from the settings file, and one saved on the server while
// the watcher runs) are stored as "excluded" with their time, and their text is nowhere in the
// server's database files (-wal included), the client's queue store or the watcher's log, even
// with every poll written to the log.
TEST_F(WindowEndToEnd, ExcludedWindowsLeaveNoTraceInAnyFile) {
    const auto settings = ov_core::config::config_file_path("ov-watcher-window");
    std::ofstream(settings) << "[ov-watcher-window]\n"
                               "exclude_refresh_time = 0.2\n"
                               "exclude = [\n"
                               "    { app = \"^vault\", hide = \"app_and_title\" },\n"
                               "    { title = \"sparkasse\" },\n"
                               "]\n";
    const auto vault = terminal("VaultTerm", "Vault 4711");
    const auto bank = terminal("BankTerm", "Kontoauszug Sparkasse");
    const auto notes = terminal("NoteTerm", "Notizen privat");
    const auto probe = terminal("ProbeTerm", "Probe marker");
    activate(vault);
    const auto db_dir = ov_testing::fresh_dir("exclude-db");
    children.push_back(
        ov_testing::spawn({OV_SERVER_BIN, "--testing", "--port", std::to_string(port), "--db",
                           (db_dir / "events.db").string()}));
    ASSERT_TRUE(eventually([&] { return !get("/api/0/info").is_null(); }));
    children.push_back(ov_testing::spawn({OV_WATCHER_WINDOW_BIN, "--testing", "--verbose", "--port",
                                          std::to_string(port), "--poll-time", "0.2"}));
    // A span recorded as `data` that has lasted at least a second: the time still counts.
    const auto recorded = [&](const Json& data) {
        return eventually([&] {
            for (const auto& e : spans()) {
                if (e.data() == data && e.duration() >= 1s) return true;
            }
            return false;
        });
    };
    EXPECT_TRUE(recorded({{"app", "excluded"}, {"title", "excluded"}}));
    activate(bank);
    EXPECT_TRUE(recorded({{"app", "BankTerm"}, {"title", "excluded"}}));

    // A rule saved on the server reaches the running watcher: the probe window shows when.
    httplib::Client http("127.0.0.1", port);
    const auto saved = http.Post("/api/0/settings/exclude_rules",
                                 R"([{"title": "notizen|probe marker"}])", "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    activate(probe);
    ASSERT_TRUE(recorded({{"app", "ProbeTerm"}, {"title", "excluded"}}));
    activate(notes);
    EXPECT_TRUE(recorded({{"app", "NoteTerm"}, {"title", "excluded"}}));
    activate(vault);  // hands the notes' span over to the queue and the server

    const auto home = ov_testing::temp_home();
    for (const std::string secret : {"VaultTerm", "Vault 4711", "Kontoauszug", "Notizen privat"}) {
        const auto found = files_holding(home, secret);
        EXPECT_TRUE(found.empty()) << secret << " is in " << found.front();
    }
    // The search reads what was stored: a kept app name is there.
    EXPECT_FALSE(files_holding(db_dir, "BankTerm").empty());
    std::filesystem::remove(settings);
}

}  // namespace test_end_to_end
