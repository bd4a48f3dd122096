#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ov_client/client.hpp"
#include "ov_watcher_window/main.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

namespace test_supervise {

using ov_testing::eventually;
using ov_testing::read_file;

using namespace std::chrono_literals;
using ov_core::log::Level;
using ov_testing::LogCapture;
using namespace ov_watcher_window;
namespace fs = std::filesystem;

// A stand-in for the macOS helper: records its arguments, says when it is ready (with its pid)
// and runs until SIGTERM, which it records; with "exits" in its name it ends by itself.
class WindowSupervise : public ::testing::Test {
  protected:
    fs::path make_helper(const std::string& name, bool runs = true) {
        const fs::path path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n"
                            << "printf '%s\\n' \"$0\" \"$@\" > '" << (dir / "args").string()
                            << "'\n"
                            << "trap 'echo TERM > \"" << (dir / "term").string()
                            << "\"; exit 0' TERM\n"
                            << "echo $$ > '" << (dir / "ready.tmp").string() << "'\n"
                            << "mv '" << (dir / "ready.tmp").string() << "' '"
                            << (dir / "ready").string() << "'\n"
                            << (runs ? "while :; do sleep 0.05; done\n" : "exit 3\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    bool helper_ready() const { return fs::exists(dir / "ready"); }
    pid_t helper_pid() const { return std::stoi(read_file(dir / "ready")); }

    // Sends `signal` to this process once the helper runs, as a user or ov-qt would.
    std::thread signal_when_ready(
        int signal, std::function<bool()> also = [] { return true; }) {
        return std::thread([this, signal, also] {
            // Never before the helper runs: until then the default action would end the test.
            if (!eventually([&] { return helper_ready(); })) return;
            eventually(also);
            ::kill(::getpid(), signal);
        });
    }

    LogCapture log;
    fs::path dir = ov_testing::fresh_dir("helper");
};

TEST_F(WindowSupervise, KillProcessTerminatesOrReportsTheProcessGone) {
    const pid_t pid = ov_testing::spawn({"sleep", "30"});
    kill_process(pid);
    const int status = ov_testing::wait_child(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // Reaped: no such process any more.
    kill_process(pid);
    const std::string id = std::to_string(pid);
    EXPECT_EQ(log.take_messages(Level::INFO),
              (std::vector<std::string>{"Killing process " + id, "Killing process " + id,
                                        "Process " + id + " already dead"}));
}

TEST_F(WindowSupervise, HelperRunsWithTheClientsDetailsAndGetsSigterm) {
    ov_testing::RecordingServer server;
    ov_client::OrvalisClient client("ov-watcher-window", true, "127.0.0.1", server.port_text());
    const std::string bucket = "ov-watcher-window_" + client.client_hostname();
    client.create_bucket(bucket, "currentwindow", true);
    const fs::path helper = make_helper("ov-watcher-window-macos");
    Options options;
    options.strategy = "swift";

    // While the helper runs the client stays connected, so its queue creates the bucket.
    const auto bucket_created = [&] {
        for (const auto& r : server.requests()) {
            if (r.method == "POST" && r.path == "/api/0/buckets/" + bucket) return true;
        }
        return false;
    };
    auto sender = signal_when_ready(SIGTERM, bucket_created);
    run_watcher(client, bucket, options, "darwin", helper);
    sender.join();

    EXPECT_EQ(read_file(dir / "args"), helper.string() + "\n" + client.server_address() + "\n" +
                                           bucket + "\n" + client.client_hostname() +
                                           "\nov-watcher-window\n");
    EXPECT_EQ(client.server_address(), "http://127.0.0.1:" + server.port_text());
    EXPECT_TRUE(bucket_created());
    EXPECT_EQ(read_file(dir / "term"), "TERM\n");  // waited for: the helper ended first
    EXPECT_FALSE(client.request_queue().is_alive());
    const auto messages = log.take_messages(Level::INFO);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Using swift strategy, calling out to swift binary"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Killing process " + std::to_string(helper_pid())),
              messages.end());
    // The watcher itself sent no heartbeats.
    for (const auto& r : server.requests()) EXPECT_EQ(r.path.find("heartbeat"), std::string::npos);
}

TEST_F(WindowSupervise, InterruptPrintsKeyboardInterruptAndStopsWaiting) {
    const fs::path helper = make_helper("stand-in");
    auto sender = signal_when_ready(SIGINT);
    testing::internal::CaptureStdout();
    supervise_helper({helper.string(), "a", "b"});
    const std::string out = testing::internal::GetCapturedStdout();
    sender.join();
    EXPECT_EQ(out, "KeyboardInterrupt\n");
    // The helper got SIGTERM; it is still our child, so reap it here.
    const int status = ov_testing::wait_child(helper_pid());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(read_file(dir / "term"), "TERM\n");
    // SIGINT's own handling is back: the default for this test process.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(WindowSupervise, HelperThatEndsByItselfOrCannotStart) {
    supervise_helper({make_helper("quits", false).string()});
    EXPECT_TRUE(helper_ready());
    EXPECT_FALSE(fs::exists(dir / "term"));

    EXPECT_THROW(supervise_helper({(dir / "missing-helper").string()}), std::system_error);
}

}  // namespace test_supervise
