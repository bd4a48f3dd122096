// The real ov-watcher-afk in headless sway, KWin and GNOME Shell sessions (no X server at all),
// reporting to the real ov-server: idle time becomes "afk" spans that keyboard, pointer moves and
// clicks end, and the compositor's exit ends the watcher with an error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "ov_client/client.hpp"
#include "ov_core/config.hpp"
#include "ov_core/models.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/wayland_session.hpp"
#include "tests/support/x11_session.hpp"

namespace test_wayland {

using namespace std::chrono_literals;
using ov_core::Event;
using ov_testing::eventually;
using ov_testing::read_file;

using Inputs = std::vector<std::pair<const char*, std::function<void()>>>;

std::vector<std::string> watcher_args(const std::string& port) {
    return {OV_WATCHER_AFK, "--testing", "--port",   port, "--timeout", "2",
            "--poll-time",  "0.5",       "--verbose"};
}

// With the watcher started by `start` (given the server's port; its log in `log`): idle past
// the timeout gives an away span in the server, and each input ends one; away spans are at
// least the timeout long. The watcher reads its input through `source`.
//
// Present and away alternate, one event each, the present one starting exactly 1 ms after the
// away one ends: also where the idle time comes in whole milliseconds (GNOME's idle monitor)
// and the estimated last input moves from poll to poll with the bus's round trip.
void expect_inputs_end_away_spans(const std::function<void(const std::string&)>& start,
                                  const std::filesystem::path& log, const Inputs& inputs,
                                  const std::string& source) {
    // A database of its own: another test's spans may be in the testing one.
    ov_testing::ServerProcess server(
        {"--testing", "--db", (ov_testing::fresh_dir("afk-spans") / "ov.sqlite").string()});
    ov_testing::LogCapture quiet;  // the reader's 404 warnings before the bucket exists
    ov_client::OrvalisClient reader("wayland-afk-reader", true, "127.0.0.1", server.port_text());
    const std::string bucket = "ov-watcher-afk_" + ov_client::machine_hostname();
    const auto events = [&] {
        std::vector<Event> list;
        try {
            list = reader.get_events(bucket);
        } catch (const ov_client::HttpStatusError&) {
            return list;
        }
        std::sort(list.begin(), list.end());
        return list;
    };
    const auto shown = [&] {
        std::string text;
        for (const auto& e : events()) text += e.to_json_str() + "\n";
        return text;
    };
    const auto count = [&](const std::vector<Event>& list, const char* status) {
        return std::count_if(list.begin(), list.end(),
                             [&](const Event& e) { return e.data().at("status") == status; });
    };
    start(server.port_text());

    long spans = 0;
    for (const auto& [what, input] : inputs) {
        SCOPED_TRACE(what);
        ++spans;
        // Idle past the 2 s timeout: the away span reaches the server, then the input ends it.
        ASSERT_TRUE(eventually([&] { return count(events(), "afk") == spans; })) << read_file(log);
        input();
        // Back once a present event starts at (or near) the end of the latest away span.
        ASSERT_TRUE(eventually([&] {
            const auto list = events();
            if (count(list, "afk") != spans) return false;
            const auto last_away = std::find_if(list.rbegin(), list.rend(), [](const Event& e) {
                return e.data().at("status") == "afk";
            });
            return std::any_of(list.begin(), list.end(), [&](const Event& e) {
                return e.data().at("status") == "not-afk" &&
                       ov_core::TimePoint(e.timestamp()) >= last_away->end() - 100ms;
            });
        })) << shown()
            << read_file(log);
    }

    const auto list = events();
    const auto starts = [](const Event& e) { return ov_core::TimePoint(e.timestamp()); };
    std::vector<Event> away;
    std::copy_if(list.begin(), list.end(), std::back_inserter(away),
                 [](const Event& e) { return e.data().at("status") == "afk"; });
    ASSERT_EQ(away.size(), inputs.size()) << shown() << read_file(log);
    for (const auto& a : away) EXPECT_GE(a.end() - starts(a), 2s) << shown();
    ASSERT_EQ(list.size(), 2u * inputs.size() + 1) << shown() << read_file(log);
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].data().at("status"), i % 2 == 0 ? "not-afk" : "afk");
        if (i % 2 == 1) {
            EXPECT_EQ(list[i].end() + 1ms, starts(list[i + 1]));
            EXPECT_LE(list[i - 1].end(), starts(list[i]));
        }
    }
    const std::string text = read_file(log);
    EXPECT_NE(text.find("Reading input through " + source), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
}

class AfkOnSway : public ov_testing::SwayTest {};

TEST_F(AfkOnSway, IdleBecomesAfkAndKeyboardPointerMoveAndClickEachEndIt) {
    expect_inputs_end_away_spans([&](const std::string& port) { start_logged(watcher_args(port)); },
                                 log,
                                 {{"keyboard",
                                   [] {
                                       ov_testing::run_command({"wtype", "a"});
                                   }},
                                  {"pointer move", [&] { sway->pointer_move(300, 200); }},
                                  {"click", [&] { sway->click(); }}},
                                 "wayland-idle");
}

// Under KDE the idle time comes from KWin's ext_idle_notifier_v1; input arrives through its
// fake-input protocol.
class AfkOnKde : public ov_testing::KdeTest {};

TEST_F(AfkOnKde, IdleBecomesAfkAndKeyboardAndPointerEachEndIt) {
    expect_inputs_end_away_spans(
        [&](const std::string& port) { start_logged(watcher_args(port)); }, log,
        {{"keyboard", [&] { kwin->key(); }}, {"pointer", [&] { kwin->move(); }}}, "wayland-idle");
}

// Under GNOME (here the Shell, with its mutter) the idle time comes from mutter's IdleMonitor;
// input arrives as a remote-desktop client sends it.
class AfkOnGnome : public ov_testing::GnomeTest {};

TEST_F(AfkOnGnome, IdleBecomesAfkAndKeyboardAndPointerEachEndIt) {
    expect_inputs_end_away_spans([&](const std::string& port) { start_logged(watcher_args(port)); },
                                 log,
                                 {{"keyboard", [&] { gnome->input("keyboard"); }},
                                  {"pointer", [&] { gnome->input("pointer"); }}},
                                 "gnome-idle-monitor");
}

TEST_F(AfkOnSway, TheCompositorsExitEndsTheWatcherWithAnError) {
    // No server: the heartbeats queue meanwhile.
    const pid_t watcher = start_logged(watcher_args(std::to_string(ov_testing::free_port())));
    ASSERT_TRUE(eventually([&] {
        return read_file(log).find("Seconds since last input") != std::string::npos;
    })) << read_file(log);
    expect_compositor_exit_ends(watcher);
}

// A Wayland session without idle interfaces (here: no compositor on WAYLAND_DISPLAY) falls
// back to X11 with one warning when DISPLAY is set, and otherwise stops with one error naming
// what to install.
TEST(AfkProgramOnWayland, NoUsableWaylandFallsBackToX11OrStopsWithOneError) {
    const auto dir = ov_testing::fresh_dir("afk-no-wayland");
    const auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto old_wayland = saved("WAYLAND_DISPLAY"), old_runtime = saved("XDG_RUNTIME_DIR"),
               old_bus = saved("DBUS_SESSION_BUS_ADDRESS");
    const auto run = [&](const std::filesystem::path& log) {
        setenv("WAYLAND_DISPLAY", "ov-no-such-display", 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const pid_t pid = ov_testing::spawn({"sh", "-c", "exec \"$@\" 2>\"" + log.string() + "\"",
                                             "sh", OV_WATCHER_AFK, "--testing", "--port",
                                             std::to_string(ov_testing::free_port()), "--timeout",
                                             "2", "--poll-time", "0.5", "--verbose"});
        for (const auto& [name, value] :
             {std::pair{"WAYLAND_DISPLAY", old_wayland}, std::pair{"XDG_RUNTIME_DIR", old_runtime},
              std::pair{"DBUS_SESSION_BUS_ADDRESS", old_bus}}) {
            value ? setenv(name, value->c_str(), 1) : unsetenv(name);
        }
        return pid;
    };
    {
        const auto log = dir / "alone";
        const char* display = std::getenv("DISPLAY");
        const std::optional<std::string> old_display =
            display ? std::optional<std::string>(display) : std::nullopt;
        unsetenv("DISPLAY");
        const pid_t pid = run(log);
        if (old_display) setenv("DISPLAY", old_display->c_str(), 1);
        const int status = ov_testing::wait_child(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string text = read_file(log);
        EXPECT_NE(text.find("Cannot read the input of this Wayland session (cannot connect to "
                            "the Wayland display \"ov-no-such-display\""),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("ext_idle_notifier_v1"), std::string::npos) << text;
        EXPECT_NE(text.find("org.gnome.Mutter.IdleMonitor"), std::string::npos) << text;
    }
    ov_testing::X11Session x11{{.window_manager = false}};
    const auto log = dir / "fallback";
    const pid_t pid = run(log);
    const bool polled = eventually(
        [&] { return read_file(log).find("Seconds since last input") != std::string::npos; });
    ::kill(pid, SIGINT);
    ov_testing::wait_child(pid);
    const std::string text = read_file(log);
    ASSERT_TRUE(polled) << text;
    const auto warning =
        text.find("[WARNING]: This Wayland session offers no way to read its input");
    ASSERT_NE(warning, std::string::npos) << text;
    EXPECT_EQ(text.find("[WARNING]: This Wayland", warning + 1), std::string::npos) << "only once";
    EXPECT_NE(text.find("only XWayland input will be seen", warning), std::string::npos) << text;
}

}  // namespace test_wayland
