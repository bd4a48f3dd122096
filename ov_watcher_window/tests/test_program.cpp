/*
 * Runs the built watcher binary as a child process with a chosen command line and environment,
 * then checks its exit status, its stderr text, the requests a recording server got and what it
 * left on disk. Watcher wraps posix_spawn: stdout and stderr go to files that tests can read while
 * the child runs, and the child is always reaped, either by the destructor or by
 * wait()/wait_for(). The startup-failure tests rewrite the user's settings file for each case and
 * remove it at the end. The desktop tests drive xterms in an X session, and the lost-display test
 * destroys the X server under a running watcher, then starts a real server and a second watcher to
 * check that queued heartbeats are delivered.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "ov_client/client.hpp"
#include "ov_core/config.hpp"
#include "ov_core/dirs.hpp"
#include "ov_core/json.hpp"
#include "ov_watcher_window/lib.hpp"
#include "ov_watcher_window/xlib.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

// The parent's environment. Watcher copies it into each child's environment, leaving out every
// variable that a test overrides or removes.
extern char** environ;

namespace test_program {

using ov_testing::eventually;
using ov_testing::read_file;

using namespace std::chrono_literals;
using ov_core::Json;
using namespace ov_watcher_window;
namespace fs = std::filesystem;

// The watcher program as a child process, with its output in files and some of the
// environment changed (nullopt: removed).
class Watcher {
  public:
    // Spawns at once and throws if posix_spawn fails. Each instance gets its own fresh directory
    // for the "out" and "err" files.
    Watcher(const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env = {})
        : dir_(ov_testing::fresh_dir("watcher")) {
        // argv[0] is also the path handed to posix_spawn, not posix_spawnp, so the binary is found
        // by its path and not through PATH.
        std::vector<std::string> argv{OV_WATCHER_WINDOW_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            // An inherited entry is dropped when the text before its first '=' is a key of env,
            // whether that key maps to a value or to nullopt. For example, {"DISPLAY", nullopt}
            // drops "DISPLAY=:0" and adds nothing back.
            if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [name, value] : env) {
            // Only keys with a value are added. nullopt therefore unsets the variable, while ""
            // leaves it set but empty, and the empty-display case depends on that difference.
            if (value) environment.push_back(name + "=" + *value);
        }
        // These pointers point into the strings of argv and environment, so both vectors must stay
        // alive and unchanged until posix_spawn has returned.
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        for (auto& e : environment) ev.push_back(e.data());
        // posix_spawn needs both arrays to end with a null pointer.
        av.push_back(nullptr);
        ev.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdin comes from /dev/null, so the child never reads the test's input. stdout and stderr
        // are truncated on open, so each Watcher starts with empty files.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid_, av[0], &actions, nullptr, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&actions);
        // When the constructor throws, the destructor does not run, so no kill is attempted for a
        // child that never started.
        if (rc != 0) throw std::runtime_error("cannot start the watcher");
    }
    ~Watcher() {
        // pid_ is -1 once the child has been reaped, so after wait() or wait_for() the destructor
        // does nothing. Otherwise the child gets SIGTERM and is reaped, leaving no stray watcher
        // or zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }
    // The wait status once the program has ended by itself within `limit`; none when it had
    // to be killed.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs and returns its pid only once
        // it has ended. That same call reaps it, which is why pid_ is cleared here: a second
        // waitpid would fail.
        if (eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
            pid_ = -1;
            // The status is stored as well as returned, so a later wait() gives the same status.
            return status_ = status;
        }
        ::kill(pid_, SIGKILL);
        wait();
        return std::nullopt;
    }
    // The wait status, once the program has ended.
    int wait() {
        // The child is reaped only once. Later calls return the cached status_.
        if (pid_ > 0) {
            status_ = ov_testing::wait_child(pid_);
            pid_ = -1;
        }
        return status_;
    }
    // Only sends the signal. The caller must still call wait() to reap the child and get its
    // status.
    void interrupt() { ::kill(pid_, SIGINT); }
    // Reads what has been written so far, so tests can poll the child's output while it is still
    // running.
    std::string out() const { return read_file(dir_ / "out"); }
    std::string err() const { return read_file(dir_ / "err"); }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    int status_ = 0;
};

// A child ended by a signal maps to -1, so a crash can never match an expected exit code such as 1
// or 2.
int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes at at + 1, so overlapping matches count: "aaa" contains "aa" twice.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// True when the watcher's log directory has no entries at all.
bool no_log_file_written() {
    const auto dir = ov_core::dirs::get_log_dir("ov-watcher-window");
    return fs::is_empty(dir);
}

// Each case expects one message and forbids a message from a later stage. Together the cases pin
// the order of checks: LOG_LEVEL, then the command line, then DISPLAY, then the poll time from the
// options and then from the settings file. No case may leave a log file.
TEST(WindowProgram, StartUpFailsInOrderBeforeLogging) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        int status;
        std::string in_err;
        std::string not_in_err;
        // The empty default still truncates the file, so a case does not inherit the settings
        // written by an earlier case.
        std::string settings = "";  // the user's settings file
    };
    const auto settings_file = ov_core::config::config_file_path("ov-watcher-window");
    const std::vector<Case> cases = {
        {"a bad LOG_LEVEL fails before the command line is read",
         {"--no-such-option"},
         {{"LOG_LEVEL", "chatty"}, {"DISPLAY", ":99"}},
         1,
         "Unknown level: 'CHATTY'",
         "usage:"},
        {"a bad option ends with status 2 before the display is checked",
         {"--strategy", "cocoa"},
         {{"DISPLAY", std::nullopt}},
         2,
         "usage: A cross platform window watcher for Orvalis.",
         "DISPLAY"},
        {"no display ends before logging is set up",
         {"--testing"},
         {{"DISPLAY", std::nullopt}},
         1,
         "DISPLAY environment variable not set",
         "started"},
        {"an empty display is no display",
         {},
         {{"DISPLAY", ""}},
         1,
         "DISPLAY environment variable not set",
         "["},
        {"a poll time that is no finite number above 0 is a usage error",
         {"--poll-time", "nan"},
         {{"DISPLAY", ":99"}},
         2,
         "error: argument --poll-time: must be a finite number greater than 0, not nan\n",
         "started"},
        {"so it is in the settings file, named with the key",
         {"--testing"},
         {{"DISPLAY", ":99"}},
         1,
         settings_file.string() +
             ": setting 'poll_time' of [ov-watcher-window] must be a finite number greater than "
             "0, not -0.5",
         "started",
         "[ov-watcher-window]\npoll_time = -0.5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // watcher starts and reads the file.
        std::ofstream(settings_file) << c.settings;
        Watcher watcher(c.args, c.env);
        // wait() has no time limit. Each of these cases is expected to end by itself.
        EXPECT_EQ(exit_status(watcher.wait()), c.status);
        const std::string err = watcher.err();
        EXPECT_NE(err.find(c.in_err), std::string::npos) << err;
        EXPECT_EQ(err.find(c.not_in_err), std::string::npos) << err;
        EXPECT_TRUE(no_log_file_written());
    }
    // Removed so that later tests in this process start without these settings.
    fs::remove(settings_file);
}

// An exclusion rule that does not work is one error line and status 2 before anything happens:
// no bucket, no heartbeat, no queue store, no log file; never a watcher that excludes nothing.
TEST(WindowProgram, ABadExclusionPatternStopsBeforeAnythingIsSent) {
    // The rule's title pattern has an unbalanced parenthesis, so it cannot compile.
    const auto settings_file = ov_core::config::config_file_path("ov-watcher-window");
    std::ofstream(settings_file) << "[ov-watcher-window]\n"
                                    "[[ov-watcher-window.exclude]]\n"
                                    "title = \"Konto(\"\n";
    // Fresh directories passed as XDG_DATA_HOME and XDG_STATE_HOME. A queue store or log file
    // would make them non-empty.
    const auto data = ov_testing::fresh_dir("bad-rule-data");
    const auto state = ov_testing::fresh_dir("bad-rule-state");
    ov_testing::RecordingServer server;
    Watcher watcher(
        {"--testing", "--port", server.port_text(), "--poll-time", "0.1"},
        {{"DISPLAY", ":99"}, {"XDG_DATA_HOME", data.string()}, {"XDG_STATE_HOME", state.string()}});
    // A watcher that ignored the broken rule would run forever. wait_for bounds the wait at 10 s
    // and returns nullopt after killing it.
    const auto status = watcher.wait_for(10s);
    ASSERT_TRUE(status) << "still running with a rule that does not work:\n" << watcher.err();
    EXPECT_EQ(exit_status(*status), 2);
    // The whole of stderr is compared, so it must be exactly this one line.
    EXPECT_EQ(watcher.err(), "ov-watcher-window: error: " + settings_file.string() +
                                 ": setting 'exclude' of [ov-watcher-window]: rule 1: \"title\" "
                                 "pattern \"Konto(\" does not compile: missing closing "
                                 "parenthesis at offset 6\n");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(fs::is_empty(data)) << "a queue store was made";
    EXPECT_TRUE(fs::is_empty(state)) << "a log was written";
    fs::remove(settings_file);
}

// A real desktop: openbox with xterms, the program against a recording server.
class WindowDesktop : public ::testing::Test {
  protected:
    // Runs after the session member has been constructed. It writes the client settings that this
    // fixture's tests rely on.
    void SetUp() override {
        // The client commits pending heartbeats after 1 second instead of 5 in testing mode.
        std::ofstream(ov_core::config::config_file_path("ov-client"))
            << "[client-testing]\ncommit_interval = 1\n";
    }
    void TearDown() override {
        // Each xterm is terminated and reaped. The members, the X session among them, are
        // destroyed only after TearDown.
        for (const pid_t pid : terminals_) {
            ::kill(pid, SIGTERM);
            ov_testing::wait_child(pid);
        }
    }

    // Starts an xterm and returns its client window once openbox manages it. It is activated
    // here, so openbox's own focusing of a new window cannot land after the test's switches.
    xlib::WindowId terminal(const std::string& cls, const std::string& title) {
        // xdotool search --sync blocks until a window with this class exists. stoul reads the
        // first window id it prints, and each test uses a distinct class.
        terminals_.push_back(ov_testing::spawn({"xterm", "-class", cls, "-T", title}, "/dev/null"));
        const auto window =
            std::stoul(ov_testing::run_command({"xdotool", "search", "--sync", "--class", cls}));
        activate(window);
        return window;
    }
    static void activate(xlib::WindowId w) {
        // With --sync, xdotool returns only once the window is active.
        ov_testing::run_command({"xdotool", "windowactivate", "--sync", std::to_string(w)});
    }

    ov_testing::X11Session session;
    std::vector<pid_t> terminals_;
};

// Switches focus back and forth twice and then retitles a window with non-ASCII UTF-8 text. The
// class and title read through the library must follow each change.
TEST_F(WindowDesktop, FocusSwitchesShowTheRightClassAndTitle) {
    const auto alpha = terminal("AlphaTerm", "Alpha one");
    const auto beta = terminal("BetaTerm", "Beta two");
    xlib::Connection connection;
    // openbox settles focus asynchronously (it may clear it for an instant): wait for the
    // answer rather than take the first one. A wrong class or title never matches.
    const auto shows = [&](const Json& expected) {
        Json seen;
        const bool found = eventually(
            [&] { return (seen = lib::get_current_window_linux(connection)) == expected; }, 5s);
        EXPECT_TRUE(found) << "expected " << expected << ", last seen " << seen;
    };
    // Two rounds, so that switching back to a window already seen is checked, not only the first
    // activation.
    for (int round = 0; round < 2; ++round) {
        activate(alpha);
        shows({{"app", "AlphaTerm"}, {"title", "Alpha one"}});
        activate(beta);
        shows({{"app", "BetaTerm"}, {"title", "Beta two"}});
    }
    // "-f _NET_WM_NAME 8u" sets the property as 8-bit UTF8_STRING, so the title must come back
    // decoded as UTF-8.
    ov_testing::run_command({"xprop", "-id", std::to_string(beta), "-f", "_NET_WM_NAME", "8u",
                             "-set", "_NET_WM_NAME", "Überblick — café"});
    shows({{"app", "BetaTerm"}, {"title", "Überblick — café"}});
}

// The watcher runs on X11 even when given "--strategy applescript", and with --exclude-title it
// replaces every title with "excluded".
TEST_F(WindowDesktop, ProgramSendsHeartbeatsAndASecondOneIsRefused) {
    activate(terminal("ProgTerm", "Program title"));
    ov_testing::RecordingServer server;
    const std::vector<std::string> args = {
        "--testing", "--port",     server.port_text(), "--poll-time",
        "0.2",       "--strategy", "applescript",      "--exclude-title"};
    Watcher first(args);
    const std::string bucket = "ov-watcher-window_" + ov_client::machine_hostname();
    // A request counts as a heartbeat only when its target, query string included, matches
    // exactly.
    const std::string heartbeat_target = "/api/0/buckets/" + bucket + "/heartbeat?pulsetime=1.2";
    // Filters a fresh snapshot of the recorded requests on every call.
    const auto heartbeats = [&] {
        std::vector<ov_testing::RecordedRequest> found;
        for (const auto& r : server.requests()) {
            if (r.target == heartbeat_target) found.push_back(r);
        }
        return found;
    };
    const auto sent_the_terminal = [&] {
        for (const auto& r : heartbeats()) {
            if (Json::parse(r.body)["data"] == Json{{"app", "ProgTerm"}, {"title", "excluded"}}) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually(sent_the_terminal)) << first.err();
    // Not a single heartbeat may carry the real title, including any sent before the terminal was
    // seen.
    for (const auto& r : heartbeats()) EXPECT_EQ(Json::parse(r.body)["data"]["title"], "excluded");
    const auto requests = server.requests();
    // The bucket must have been created with a POST whose body declares the type "currentwindow".
    const auto created = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
        return r.method == "POST" && r.path == "/api/0/buckets/" + bucket;
    });
    ASSERT_NE(created, requests.end());
    EXPECT_EQ(Json::parse(created->body)["type"], "currentwindow");

    // Same host and port: the single-instance lock refuses it.
    Watcher second(args);
    // The second instance, with the same host and port, exits with status 255 while the first one
    // is still running.
    EXPECT_EQ(exit_status(second.wait()), 255);
    EXPECT_NE(second.err().find("Another instance is already running, quitting."),
              std::string::npos);

    // An interrupt ends the loop as an error: disconnected, then the unhandled-error hook.
    first.interrupt();
    // The interrupted first instance ends with status 1, and its stderr holds both the startup
    // line and the exception report.
    EXPECT_EQ(exit_status(first.wait()), 1);
    const std::string err = first.err();
    EXPECT_NE(err.find("ov-watcher-window started"), std::string::npos);
    EXPECT_NE(err.find("Unhandled exception"), std::string::npos) << err;
    EXPECT_NE(err.find("KeyboardInterrupt"), std::string::npos) << err;
}

// A Wayland session that offers nothing the watcher can read (here: no compositor on
// WAYLAND_DISPLAY) falls back to X11 with a warning when DISPLAY is set, and otherwise stops
// with one error naming what to install; it never asks for DISPLAY first.
TEST(WindowProgramOnWayland, NoUsableWaylandFallsBackToX11OrStopsWithOneError) {
    // A fresh runtime directory holds no Wayland socket, so connecting to any display name in it
    // fails.
    const std::string runtime = ov_testing::fresh_dir("no-wayland").string();
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        std::string in_err;
    };
    const std::vector<Case> cases = {
        {"no compositor on WAYLAND_DISPLAY",
         {{"WAYLAND_DISPLAY", "ov-no-such-display"}, {"XDG_SESSION_TYPE", std::nullopt}},
         "cannot connect to the Wayland display \"ov-no-such-display\""},
        {"the session type alone makes it a Wayland session",
         {{"WAYLAND_DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", "wayland"}},
         "cannot connect to the Wayland display \"wayland-0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto env = c.env;
        // Every case shares the empty runtime directory, has no session bus and has DISPLAY unset,
        // so there is no fallback to X11.
        env["XDG_RUNTIME_DIR"] = runtime;
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        env["DISPLAY"] = std::nullopt;
        Watcher watcher({"--testing"}, env);
        EXPECT_EQ(exit_status(watcher.wait()), 1);
        const std::string err = watcher.err();
        EXPECT_NE(err.find("[ERROR]"), std::string::npos) << err;
        EXPECT_NE(err.find("Cannot read the windows of this Wayland session ("), std::string::npos)
            << err;
        EXPECT_NE(err.find("), and DISPLAY is not set for X11"), std::string::npos) << err;
        EXPECT_NE(err.find(c.in_err), std::string::npos) << err;
        EXPECT_NE(err.find("zwlr_foreign_toplevel_manager_v1"), std::string::npos) << err;
        // The Wayland error must replace the X11 "DISPLAY not set" message, not come after it.
        EXPECT_EQ(err.find("DISPLAY environment variable not set"), std::string::npos) << err;
        EXPECT_EQ(err.find("started"), std::string::npos) << err;
    }

    // With an X server the watcher runs on it, after one warning.
    ov_testing::X11Session x11{{.window_manager = false}};
    // --verbose prints each poll's data to stderr, which the wait below looks for. Nothing listens
    // on port 1, so no heartbeat is delivered.
    Watcher watcher({"--testing", "--verbose", "--port", "1", "--poll-time", "0.1"},
                    {{"WAYLAND_DISPLAY", "ov-no-such-display"},
                     {"XDG_RUNTIME_DIR", runtime},
                     {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    // With no window manager running, the poll reads app and title as "unknown".
    ASSERT_TRUE(eventually([&] {
        return watcher.err().find("{\"app\": \"unknown\", \"title\": \"unknown\"}") !=
               std::string::npos;
    })) << watcher.err();
    watcher.interrupt();
    watcher.wait();
    const std::string err = watcher.err();
    const auto warning =
        err.find("[WARNING]: This Wayland session offers no way to read its windows");
    ASSERT_NE(warning, std::string::npos) << err;
    // A second search starting just past the first warning checks that the warning was printed
    // only once.
    EXPECT_EQ(err.find("[WARNING]: This Wayland", warning + 1), std::string::npos) << "only once";
    EXPECT_NE(err.find("only XWayland windows will be seen", warning), std::string::npos) << err;
    // No Wayland reader may be reported as in use.
    EXPECT_EQ(err.find("Reading the focused window through"), std::string::npos) << err;
}

// The X server goes away under the running watcher, as at a logout: one error and an error
// status instead of polling a dead display, and the queued heartbeats kept for the next run.
TEST(WindowProgramLostDisplay, EndsWithOneErrorAndKeepsTheQueuedHeartbeats) {
    const auto client_settings = ov_core::config::config_file_path("ov-client");
    // Heartbeats are committed after 1 s, so they reach the queue well before the display goes
    // away.
    std::ofstream(client_settings) << "[client-testing]\ncommit_interval = 1\n";
    // No server listens on this port yet, so committed heartbeats stay in the watcher's queue.
    const int port = ov_testing::free_port();  // no server yet: heartbeats wait in the queue
    const std::vector<std::string> args = {"--testing",          "--verbose",   "--port",
                                           std::to_string(port), "--poll-time", "0.2"};
    const std::string poll = "{\"app\": \"unknown\", \"title\": \"unknown\"}";

    // An optional, so the X server can be destroyed under the running watcher and later started
    // again.
    std::optional<ov_testing::X11Session> session(ov_testing::X11Options{.window_manager = false});
    Watcher first(args);
    // Ten polls 0.2 s apart: the heartbeat has grown past the commit interval and was queued.
    ASSERT_TRUE(eventually([&] { return occurrences(first.err(), poll) >= 10; })) << first.err();
    // Events with a timestamp before this moment can only come from the first run.
    const auto lost_at = std::chrono::system_clock::now();
    // Destroys the X server while the first watcher is still polling it.
    session.reset();

    // Bounded at 10 s. A watcher still polling the dead display would otherwise block the test.
    const auto status = first.wait_for(10s);
    const std::string err = first.err();
    ASSERT_TRUE(status) << "still running after the display went away:\n" << err;
    EXPECT_EQ(exit_status(*status), 1) << err;
    EXPECT_EQ(occurrences(err, "[ERROR]"), 1u) << err;
    EXPECT_NE(err.find("The X display connection is broken"), std::string::npos) << err;

    // The next run delivers what the first one queued.
    ov_testing::ServerProcess server(
        {"--testing", "--db", (ov_testing::fresh_dir("lost-display") / "events.db").string()},
        port);
    // The next watcher needs a working display of its own to start.
    session.emplace(ov_testing::X11Options{.window_manager = false});
    Watcher next(args);
    ov_testing::LogCapture quiet;
    ov_client::OrvalisClient reader("window-lost-reader", true, "127.0.0.1", server.port_text());
    const std::string bucket = "ov-watcher-window_" + ov_client::machine_hostname();
    // An HTTP error status, as when the bucket does not exist yet, just means "try again" until
    // eventually gives up.
    const bool delivered = eventually([&] {
        try {
            for (const auto& e : reader.get_events(bucket)) {
                // A timestamp earlier than lost_at proves the event was queued by the first run
                // and delivered by the next one.
                if (ov_core::TimePoint(e.timestamp()) < lost_at) return true;
            }
        } catch (const ov_client::HttpStatusError&) {
        }
        return false;
    });
    next.interrupt();
    next.wait();
    EXPECT_TRUE(delivered) << next.err();
    fs::remove(client_settings);
}

}  // namespace test_program
