// The real ov-watcher-afk under a private X server, reporting to the real ov-server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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

namespace test_program {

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
    // The away span is one event, from just after the last input to the input that ended it,
    // and it overlaps none of the present events before it.
    const std::size_t away = find_status(events, "afk");
    const std::size_t back = find_status(events, "not-afk", away);
    EXPECT_EQ(back, away + 1) << "one afk event per away span";
    const ov_core::TimePoint start(events[away].timestamp());
    EXPECT_GT(events[away].end() - start, 2s) << "at least the timeout";
    EXPECT_EQ(events[away].end() + 1ms, ov_core::TimePoint(events[back].timestamp()));
    for (std::size_t i = 0; i < away; ++i) EXPECT_LE(events[i].end(), start) << i;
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
        argv.push_back("--verbose");
        return argv;
    };
    const auto first_log = dir / "first";
    const pid_t first = ov_testing::spawn(wrap(first_log.string()));
    // Polling, so past the start-up pause (the bucket may be left from an earlier test).
    ASSERT_TRUE(eventually([&] {
        return read_file(first_log).find("Seconds since last input") != std::string::npos;
    })) << read_file(first_log);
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

// Runs the watcher with its standard error in `log`; returns its pid.
pid_t start_watcher(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>\"" + log.string() + "\"", "sh",
                                     kWatcher};
    argv.insert(argv.end(), args.begin(), args.end());
    return ov_testing::spawn(argv);
}

// The wait status of a child that should end by itself within `limit`; kills it otherwise.
std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

TEST(AfkProgramStart, UnusableNumbersStopItBeforeTheClientIsCreated) {
    const auto dir = ov_testing::fresh_dir("afk-numbers");
    const auto settings_file = ov_core::config::config_file_path("ov-watcher-afk");
    struct Case {
        std::vector<std::string> args;
        std::string settings;
        int status;
        std::string message;
    };
    const std::string problem = "must be a finite number greater than 0, not ";
    const std::vector<Case> cases = {
        {{"--poll-time=-2"}, "", 2, "error: argument --poll-time: " + problem + "-2.0\n"},
        {{"--timeout", "nan"}, "", 2, "error: argument --timeout: " + problem + "nan\n"},
        {{"--testing"},
         "[ov-watcher-afk-testing]\npoll_time = -1\n",
         1,
         settings_file.string() + ": setting 'poll_time' of [ov-watcher-afk-testing] " + problem +
             "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::ofstream(settings_file) << c.settings;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--port", std::to_string(ov_testing::free_port())});
        const auto log = dir / "stderr";
        const auto status = wait_for_end(start_watcher(args, log), 10s);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        const std::string text = read_file(log);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(text.find("started"), std::string::npos) << text;
    }
    std::filesystem::remove(settings_file);
}

TEST(AfkProgramLostDisplay, EndsWithAnErrorAndKeepsTheQueuedHeartbeats) {
    const auto client_settings = ov_core::config::config_file_path("ov-client");
    std::ofstream(client_settings) << "[client-testing]\ncommit_interval = 1\n";
    const auto dir = ov_testing::fresh_dir("afk-lost-display");
    const int port = ov_testing::free_port();  // no server yet: heartbeats wait in the queue
    const std::vector<std::string> args = {
        "--testing", "--port", std::to_string(port), "--timeout", "1", "--poll-time", "0.5"};

    std::optional<ov_testing::X11Session> session(ov_testing::X11Options{.window_manager = false});
    const pid_t watcher = start_watcher(args, dir / "first");
    ASSERT_TRUE(eventually([&] {
        return read_file(dir / "first").find("Became AFK") != std::string::npos;
    })) << read_file(dir / "first");
    std::this_thread::sleep_for(1500ms);  // the away span grows past the commit interval
    const auto lost_at = std::chrono::system_clock::now();
    session.reset();  // the X server goes away under the running watcher

    const auto status = wait_for_end(watcher, 10s);
    const std::string log = read_file(dir / "first");
    ASSERT_TRUE(status && WIFEXITED(*status)) << log;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << log;
    EXPECT_NE(log.find("Unhandled exception"), std::string::npos) << log;
    EXPECT_NE(log.find("Lost the connection to the X display"), std::string::npos) << log;
    EXPECT_EQ(log.find("XIO"), std::string::npos) << "Xlib's own handler ran:\n" << log;

    // The queued heartbeats stayed stored: the next run delivers the first run's away span.
    ov_testing::ServerProcess server({"--testing", "--db", (dir / "events.db").string()}, port);
    session.emplace(ov_testing::X11Options{.window_manager = false});
    const pid_t next = start_watcher(args, dir / "second");
    ov_testing::LogCapture quiet;
    ov_client::OrvalisClient reader("afk-lost-reader", true, "127.0.0.1", server.port_text());
    const std::string bucket = "ov-watcher-afk_" + ov_client::machine_hostname();
    const bool delivered = eventually([&] {
        try {
            for (const auto& e : reader.get_events(bucket)) {
                if (e.data().at("status") == "afk" && ov_core::TimePoint(e.timestamp()) < lost_at) {
                    return true;
                }
            }
        } catch (const ov_client::HttpStatusError&) {
        }
        return false;
    });
    ::kill(next, SIGINT);
    wait_for_end(next, 10s);
    EXPECT_TRUE(delivered) << read_file(dir / "second");
    std::filesystem::remove(client_settings);
}

}  // namespace test_program
