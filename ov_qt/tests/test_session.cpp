// The end of a session: whatever ends ov-qt (the X server going away at logout, SIGHUP, the
// event loop ending), nothing it started stays behind; a server started by ov-qt goes when
// ov-qt is gone; a server that already answers is used, not started a second time. The real
// programs run on a free port, set in their settings files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "ov_core/config.hpp"
#include "ov_qt/server_check.hpp"
#include "ov_qt/tests/program.hpp"
#include "ov_qt/tests/standin.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/x11_session.hpp"

namespace test_session {

using namespace ov_qt_testing;
using namespace std::chrono_literals;

const fs::path kBin = fs::path(OV_QT_BINARY).parent_path();

// Points the testing mode of the server and of the watchers' client at `port`.
void write_port_settings(const fs::path& config_home, int port) {
    const auto p = std::to_string(port);
    write_file(config_home / "orvalis/ov-server/ov-server.toml",
               "[server-testing]\nport = " + p + "\n", kPlain);
    write_file(config_home / "orvalis/ov-client/ov-client.toml",
               "[server-testing]\nport = \"" + p + "\"\n", kPlain);
}

// The address ov-qt reads from the server's settings, and the answer that makes a server one of
// this suite.
TEST(QtServerCheck, AddressFromSettingsAndTheSuitesAnswer) {
    EnvGuard config_home("XDG_CONFIG_HOME");
    const auto config = ov_testing::fresh_dir("config");
    config_home.set(config.string());
    const auto address = [](bool testing) {
        const auto a = ov_qt::server_address(testing);
        return a.host + ":" + std::to_string(a.port);
    };
    EXPECT_EQ(address(false), "127.0.0.1:5600");
    EXPECT_EQ(address(true), "127.0.0.1:5666");
    const auto file = config / "orvalis/ov-server/ov-server.toml";
    struct Case {
        std::string text;
        std::string normal, testing;
    };
    const std::vector<Case> cases = {
        {"[server]\nhost = \"localhost\"\nport = 5700\n", "localhost:5700", "127.0.0.1:5666"},
        {"[server-testing]\nport = \"5701\"\n", "127.0.0.1:5600", "127.0.0.1:5701"},
        {"#[server]\n#port = 5600\n", "127.0.0.1:5600", "127.0.0.1:5666"},
        {"[server]\nport = \"many\"\n", "127.0.0.1:5600", "127.0.0.1:5666"},
        {"this is [not toml", "127.0.0.1:5600", "127.0.0.1:5666"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(file, c.text, kPlain);
        EXPECT_EQ(address(false), c.normal);
        EXPECT_EQ(address(true), c.testing);
    }

    config_home.set(ov_testing::fresh_dir("config").string());  // the server's own settings
    const int closed = ov_testing::free_port();
    EXPECT_FALSE(ov_qt::suite_server_answers({"127.0.0.1", closed}));
    const ov_testing::ServerProcess server({"--testing"});
    EXPECT_TRUE(ov_qt::suite_server_answers({"127.0.0.1", server.port()}, 10s));
    EXPECT_TRUE(ov_qt::suite_server_answers({"localhost", server.port()}, 10s));

    // Some other web server on the port is not ours, whatever it answers.
    const auto site = ov_testing::fresh_dir("site");
    const int other = ov_testing::free_port();
    const pid_t web = ov_testing::spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                         "--directory", site.string(), std::to_string(other)});
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ov_testing::wait_child(pid);
        }
    } stop{web};
    write_file(site / "api/0/info", "{\"hello\": \"world\"}", kPlain);
    write_file(site / "probe", "up", kPlain);
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                ov_testing::run_command({"curl", "--silent", "--fail", "--max-time", "1",
                                         "http://127.0.0.1:" + std::to_string(other) + "/probe"});
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        10s));
    EXPECT_FALSE(ov_qt::suite_server_answers({"127.0.0.1", other}));
    write_file(site / "api/0/info", "not json", kPlain);
    EXPECT_FALSE(ov_qt::suite_server_answers({"127.0.0.1", other}));
    write_file(site / "api/0/info", "{\"version\": \"v1\", \"testing\": true}", kPlain);
    EXPECT_TRUE(ov_qt::suite_server_answers({"127.0.0.1", other}, 10s));
}

// ov-server started by ov-qt learns so from its environment and ends when its parent has
// gone; started any other way it keeps running. A shell stands in for ov-qt and is killed, as
// an ov-qt that crashed would be.
TEST(QtServerParent, ServerStartedByOvQtEndsWithItsParent) {
    if (!fs::exists(kBin / "ov-server")) GTEST_SKIP() << "ov-server is not built in " << kBin;
    for (const bool from_ov_qt : {true, false}) {
        SCOPED_TRACE(from_ov_qt);
        const auto dir = ov_testing::fresh_dir("parent");
        const int port = ov_testing::free_port();
        const std::string env = from_ov_qt ? "OV_QT_PID=$$ " : "";
        const pid_t shell = ov_testing::spawn(
            {"sh", "-c",
             env + (kBin / "ov-server").string() + " --testing --port " + std::to_string(port) +
                 " 2>" + (dir / "err").string() + " & echo $! > " + (dir / "pid.tmp").string() +
                 " && mv " + (dir / "pid.tmp").string() + " " + (dir / "pid").string() + "; wait"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "pid"); }, 5s));
        const pid_t server = std::stoi(read_file(dir / "pid"));
        ASSERT_TRUE(wait_until(
            [&] {
                return ov_qt::suite_server_answers({"127.0.0.1", port}, 200ms);
            },
            20s))
            << read_file(dir / "err");
        ::kill(shell, SIGKILL);
        ov_testing::wait_child(shell);
        struct Reap {
            pid_t pid;
            ~Reap() {
                if (!has_ended(pid)) ::kill(pid, SIGKILL);  // whatever the result, none is left
            }
        } reap{server};
        if (from_ov_qt) {
            EXPECT_TRUE(wait_until([&] { return has_ended(server); }, 3s))
                << "the server outlived the program that started it";
            EXPECT_NE(read_file(dir / "err").find("shutting down"), std::string::npos)
                << read_file(dir / "err");
        } else {
            std::this_thread::sleep_for(1500ms);
            EXPECT_FALSE(has_ended(server)) << read_file(dir / "err");
            EXPECT_TRUE(ov_qt::suite_server_answers({"127.0.0.1", port}, 10s));
            ::kill(server, SIGTERM);
            EXPECT_TRUE(wait_until([&] { return has_ended(server); }, 10s));
        }
    }
}

// The real suite under ov-qt in testing mode on a private display with a tray.
class QtSession : public ::testing::Test {
  protected:
    std::unique_ptr<ov_testing::X11Session> x11;
    EnvGuard config_home{"XDG_CONFIG_HOME"};
    EnvGuard path_env{"PATH"};
    int port = ov_testing::free_port();

    void SetUp() override {
        for (const char* program : {"ov-server", "ov-watcher-afk", "ov-watcher-window"}) {
            if (!fs::exists(kBin / program)) GTEST_SKIP() << program << " is not built in " << kBin;
        }
        x11 = std::make_unique<ov_testing::X11Session>(
            ov_testing::X11Options{.window_manager = true, .tray = true});
        const auto config = ov_testing::fresh_dir("config");
        config_home.set(config.string());
        write_port_settings(config, port);
        path_env.set("/usr/bin:/bin");  // modules only from beside ov-qt
    }

    // ov-qt started, with the children it started named.
    std::map<std::string, pid_t> start(Program& p, size_t expected) {
        EXPECT_TRUE(p.wait_for_err("Initialized ov-qt and trayicon successfully")) << p.err();
        std::map<std::string, pid_t> children;
        wait_until(
            [&] {
                children.clear();
                for (const pid_t child : children_of(p.pid())) {
                    children[process_name(child)] = child;
                }
                return children.size() >= expected;
            },
            10s);
        return children;
    }

    static std::string names(const std::map<std::string, pid_t>& children) {
        std::string out;
        for (const auto& [name, pid] : children) out += name + " ";
        return out;
    }

    // Within 3 s no process ov-qt started is left.
    static void expect_all_ended(const std::map<std::string, pid_t>& children, const Program& p) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        for (const auto& [name, pid] : children) {
            EXPECT_TRUE(wait_until([&] { return has_ended(pid); },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())))
                << name << " (" << pid << ") outlived the session\n"
                << p.err();
        }
        for (const auto& [name, pid] : children) {
            if (!has_ended(pid)) ::kill(pid, SIGKILL);  // no leftover after a failure
        }
    }
};

const std::vector<std::string> kSuite = {"ov-server", "ov-watcher-afk", "ov-watcher-window"};

TEST_F(QtSession, LosingTheDisplayStopsTheWholeSuite) {
    Program p({"--testing"}, (kBin / "ov-qt").string());
    const auto children = start(p, 3);
    ASSERT_EQ(names(children), "ov-server ov-watcher-afk ov-watcher-window ") << p.err();
    ASSERT_TRUE(wait_until(
        [&] {
            return ov_qt::suite_server_answers({"127.0.0.1", port});
        },
        20s))
        << p.err();

    ::kill(x11->server_pid(), SIGTERM);  // the X server ends, as at logout
    expect_all_ended(children, p);
    const auto status = p.wait(3s);
    ASSERT_TRUE(status) << "ov-qt outlived its display";
    // Killed by a signal (a write to the dead display's socket, say), no clean-up of ours runs.
    EXPECT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status) << "\n" << p.err();
    EXPECT_NE(p.err().find("stopping the modules it started"), std::string::npos) << p.err();
    EXPECT_FALSE(ov_qt::suite_server_answers({"127.0.0.1", port}));
}

TEST_F(QtSession, SighupStopsTheWholeSuite) {
    Program p({"--testing"}, (kBin / "ov-qt").string());
    const auto children = start(p, 3);
    ASSERT_EQ(names(children), "ov-server ov-watcher-afk ov-watcher-window ") << p.err();
    p.signal(SIGHUP);
    expect_all_ended(children, p);
    EXPECT_EQ(p.exit_code(3s), 0) << p.err();
    EXPECT_EQ(p.out(), "Shutdown initiated, stopping all services...\n");
}

// ov-client.toml names another port than ov-server.toml: the watchers ov-qt starts report to
// the server it started all the same.
TEST_F(QtSession, WatchersReportToTheServerOvQtStartedWhateverTheClientSettingsSay) {
    const int elsewhere = ov_testing::free_port();
    write_file(ov_core::config::config_file_path("ov-client"),
               "[server-testing]\nport = \"" + std::to_string(elsewhere) + "\"\n", kPlain);
    Program p({"--testing"}, (kBin / "ov-qt").string());
    const auto children = start(p, 3);
    ASSERT_EQ(names(children), "ov-server ov-watcher-afk ov-watcher-window ") << p.err();
    // Empty while the server is not listening yet (a slow start under a sanitizer).
    const auto buckets = [&]() -> std::string {
        try {
            return ov_testing::raw_exchange(
                       port, ov_testing::raw_request("GET", "/api/0/buckets/", port), 5s)
                .body;
        } catch (const std::exception&) {
            return {};
        }
    };
    EXPECT_TRUE(wait_until(
        [&] {
            const auto listed = buckets();
            return listed.find("\"ov-watcher-afk_") != std::string::npos &&
                   listed.find("\"ov-watcher-window_") != std::string::npos;
        },
        30s))
        << buckets() << "\n"
        << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.exit_code(5s), 0) << p.err();
    expect_all_ended(children, p);
}

// A server of the suite already answers on the configured port (an orphan of an earlier
// session, or a service): ov-qt starts only the watchers, shows no failure dialog, and leaves
// that server running when it quits.
TEST_F(QtSession, ServerAlreadyAnsweringIsUsedNotStartedAgain) {
    const ov_testing::ServerProcess server({"--testing"}, port);
    Program p({"--testing"}, (kBin / "ov-qt").string());
    const auto children = start(p, 2);
    ASSERT_TRUE(p.wait_for_err("ov-server is already running (not started by ov-qt)")) << p.err();
    // Past two rounds of the check for modules that died.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(names(children), "ov-watcher-afk ov-watcher-window ") << p.err();
    EXPECT_EQ(children_of(p.pid()).size(), 2u) << p.err();
    EXPECT_EQ(p.err().find("Cannot listen"), std::string::npos) << p.err();
    // A failure dialog would be a visible window of ov-qt besides the icon in the tray.
    const auto windows =
        ov_testing::run_command({"xdotool", "search", "--onlyvisible", "--class", "ov-qt"});
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;

    p.signal(SIGTERM);
    EXPECT_EQ(p.exit_code(5s), 0) << p.err();
    expect_all_ended(children, p);
    EXPECT_TRUE(ov_qt::suite_server_answers({"127.0.0.1", port}, 10s)) << "not ours to stop";
}

}  // namespace test_session
