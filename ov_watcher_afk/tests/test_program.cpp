// The real ov-watcher-afk under a private X server, reporting to the real ov-server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ov_client/client.hpp"
#include "ov_core/config.hpp"
#include "ov_core/models.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

namespace {

using ov_testing::eventually;
using ov_testing::read_file;

using namespace std::chrono_literals;
using ov_core::Event;

const std::string kWatcher = OV_WATCHER_AFK;

bool process_gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Gone, or a zombie waiting for whoever adopted it.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

class AfkProgram : public ::testing::Test {
  protected:
    AfkProgram() {
        // Queued heartbeats leave the client after 1 s instead of 5.
        std::ofstream(ov_core::config::config_file_path("ov-client"))
            << "[client-testing]\ncommit_interval = 1\n";
    }
    ~AfkProgram() override {
        std::filesystem::remove(ov_core::config::config_file_path("ov-client"));
    }

    std::vector<std::string> watcher_args() const {
        return {kWatcher,    "--testing", "--port",      server.port_text(),
                "--timeout", "2",         "--poll-time", "0.5"};
    }
    // The bucket's events as the server holds them, oldest first.
    std::vector<Event> heartbeats() {
        std::vector<Event> events;
        try {
            events = reader.get_events(bucket);
        } catch (const ov_client::HttpStatusError&) {
            return {};  // no bucket yet
        }
        std::reverse(events.begin(), events.end());
        return events;
    }
    bool bucket_created() {
        const auto buckets = reader.get_buckets();
        return buckets.contains(bucket) && buckets[bucket]["type"] == "afkstatus";
    }

    ov_testing::X11Session session{{.window_manager = false}};
    ov_testing::ServerProcess server{{"--testing"}};
    ov_testing::LogCapture quiet;  // the reader's 404 warnings before the bucket exists
    ov_client::OrvalisClient reader{"afk-e2e-reader", true, "127.0.0.1", server.port_text()};
    const std::string bucket = "ov-watcher-afk_" + ov_client::machine_hostname();
    const std::filesystem::path dir = ov_testing::fresh_dir("afk-program");
};

// Position in `events` of the first event at or after `from` whose status is `status`.
std::size_t find_status(const std::vector<Event>& events, const std::string& status,
                        std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].data().at("status") == status) return i;
    }
    return events.size();
}

TEST_F(AfkProgram, IdleBecomesAnAfkSpanInputEndsItAndTheWatcherLeavesWithItsParent) {
    // A parent that lives until the test removes it.
    const auto pid_file = dir / "watcher.pid";
    const auto stop_file = dir / "stop";
    std::vector<std::string> argv = {
        "sh", "-c",
        "\"$@\" 2>\"" + (dir / "stderr").string() + "\" & echo $! >\"" + pid_file.string() +
            "\"; while [ ! -e \"" + stop_file.string() + "\" ]; do sleep 0.1; done",
        "sh"};
    for (const auto& a : watcher_args()) argv.push_back(a);
    const pid_t parent = ov_testing::spawn(argv);
    ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
    const pid_t watcher = std::stoi(read_file(pid_file));

    // Idle: after the 2 s timeout an afk span reaches the server.
    ASSERT_TRUE(eventually([&] { return find_status(heartbeats(), "afk") < heartbeats().size(); }))
        << read_file(dir / "stderr");
    EXPECT_TRUE(bucket_created());

    // Input ends the span; present follows 1 ms after its end.
    ov_testing::run_command({"xdotool", "key", "a", "mousemove_relative", "--", "3", "3"});
    std::vector<Event> events;
    ASSERT_TRUE(eventually([&] {
        events = heartbeats();
        return find_status(events, "not-afk", find_status(events, "afk")) < events.size();
    })) << read_file(dir / "stderr");
    // The away span is what its afk events cover together (the server merges heartbeats).
    const std::size_t away = find_status(events, "afk");
    const std::size_t back = find_status(events, "not-afk", away);
    ov_core::TimePoint start = ov_core::TimePoint(events[away].timestamp()), end = start;
    for (std::size_t i = away; i < back; ++i) {
        start = std::min(start, ov_core::TimePoint(events[i].timestamp()));
        end = std::max(end, events[i].end());
    }
    EXPECT_GT(end - start, 2s) << "at least the timeout";
    EXPECT_EQ(end + 1ms, ov_core::TimePoint(events[back].timestamp()));
    EXPECT_EQ(events.front().data().at("status"), "not-afk") << "every run starts present";

    // The parent goes; the watcher notices at its next poll.
    std::ofstream(stop_file).put('\n');
    ov_testing::wait_child(parent);
    const std::string status = read_file("/proc/" + std::to_string(watcher) + "/status");
    if (status.find("\nPPid:\t1\n") == std::string::npos && !process_gone(watcher)) {
        ::kill(watcher, SIGTERM);
        GTEST_SKIP() << "orphans here are adopted by a process other than 1";
    }
    ASSERT_TRUE(eventually([&] { return process_gone(watcher); }, 10s));
    const std::string log = read_file(dir / "stderr");
    EXPECT_NE(log.find("Became AFK"), std::string::npos) << log;
    EXPECT_NE(log.find("No longer AFK"), std::string::npos) << log;
    EXPECT_NE(log.find("afkwatcher stopped because parent process died"), std::string::npos) << log;
}

TEST_F(AfkProgram, SecondInstanceIsRefusedAndAnInterruptEndsTheFirstCleanly) {
    const auto wrap = [&](const std::string& log) {
        std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>\"" + log + "\"", "sh"};
        for (const auto& a : watcher_args()) argv.push_back(a);
        return argv;
    };
    const auto first_log = dir / "first";
    const pid_t first = ov_testing::spawn(wrap(first_log.string()));
    ASSERT_TRUE(eventually([&] { return bucket_created(); })) << read_file(first_log);

    const auto second_log = dir / "second";
    const int second = ov_testing::wait_child(ov_testing::spawn(wrap(second_log.string())));
    ASSERT_TRUE(WIFEXITED(second));
    EXPECT_EQ(WEXITSTATUS(second), 255);
    EXPECT_NE(read_file(second_log).find("Another instance is already running, quitting."),
              std::string::npos);

    ::kill(first, SIGINT);
    const int status = ov_testing::wait_child(first);
    ASSERT_TRUE(WIFEXITED(status)) << read_file(first_log);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(read_file(first_log).find("ov-watcher-afk stopped by keyboard interrupt"),
              std::string::npos)
        << read_file(first_log);
}

}  // namespace
