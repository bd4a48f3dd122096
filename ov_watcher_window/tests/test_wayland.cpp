// The watcher program in headless sway, KWin and GNOME Shell sessions (no X server at all),
// reporting to the real ov-server: the focused window's app id and title follow focus and title
// changes, and the compositor's exit ends the watcher with an error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "ov_client/client.hpp"
#include "ov_core/config.hpp"
#include "ov_core/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/wayland_session.hpp"
#include "tests/support/x11_session.hpp"

namespace test_wayland {

using namespace std::chrono_literals;
using ov_core::Event;
using ov_core::Json;
using ov_testing::eventually;
using ov_testing::read_file;

// The windows the watcher's bucket holds, oldest first: consecutive equal windows are one span,
// and "unknown" shows only between two. None before the bucket exists.
std::vector<Json> window_spans(ov_client::OrvalisClient& reader) {
    std::vector<Event> events;
    try {
        events = reader.get_events("ov-watcher-window_" + ov_client::machine_hostname());
    } catch (const ov_client::HttpStatusError&) {
        return {};
    }
    std::sort(events.begin(), events.end());
    std::vector<Json> seen;
    for (const auto& e : events) {
        if (e.data()["app"] == "unknown") continue;
        if (seen.empty() || seen.back() != e.data()) seen.push_back(e.data());
    }
    return seen;
}

Json window(const char* app, const char* title) {
    return Json{{"app", app}, {"title", title}};
}

std::vector<std::string> watcher_args(const std::string& port) {
    return {OV_WATCHER_WINDOW_BIN, "--testing", "--port", port, "--poll-time", "0.1", "--verbose"};
}

class WindowOnSway : public ov_testing::SwayTest {
  protected:
    // A terminal with this app id and title, once sway shows it; `shell` runs inside it.
    void terminal(const std::string& app, const std::string& title, const std::string& shell) {
        children.push_back(ov_testing::spawn(
            {"foot", "--log-level=none", "--app-id", app, "--title", title, "sh", "-c", shell},
            "/dev/null"));
        ASSERT_TRUE(eventually(
            [&] { return sway->tree().find("\"" + title + "\"") != std::string::npos; }));
    }
    void focus(const std::string& app) { sway->msg("[app_id=\"" + app + "\"] focus"); }
};

TEST_F(WindowOnSway, FocusedAppAndTitleFollowFocusAndTitleChangesIntoTheServer) {
    const auto rename = ov_testing::fresh_dir("rename") / "now";
    // A title change comes from inside the terminal (an OSC 2 escape), when the test says so.
    terminal("AppA", "Title A",
             "while [ ! -e '" + rename.string() +
                 "' ]; do sleep 0.05; done; printf '\\033]2;Renamed A\\007'; exec sleep 1000");
    terminal("AppB", "Title B", "exec sleep 1000");
    focus("AppA");

    ov_testing::ServerProcess server({"--testing"});
    ov_testing::LogCapture quiet;  // the reader's 404 warnings before the bucket exists
    ov_client::OrvalisClient reader("wayland-window-reader", true, "127.0.0.1", server.port_text());
    const std::string bucket = "ov-watcher-window_" + ov_client::machine_hostname();
    start_logged(watcher_args(server.port_text()));
    ASSERT_TRUE(eventually([&] { return !window_spans(reader).empty(); })) << read_file(log);
    EXPECT_EQ(reader.get_buckets()[bucket]["type"], "currentwindow");

    focus("AppB");
    std::this_thread::sleep_for(700ms);
    focus("AppA");
    std::this_thread::sleep_for(700ms);
    std::ofstream(rename).put('\n');
    std::this_thread::sleep_for(700ms);
    focus("AppB");
    std::this_thread::sleep_for(700ms);
    focus("AppA");  // hands the last span over to the queue

    const std::vector<Json> expected = {window("AppA", "Title A"), window("AppB", "Title B"),
                                        window("AppA", "Title A"), window("AppA", "Renamed A"),
                                        window("AppB", "Title B"), window("AppA", "Renamed A")};
    std::vector<Json> seen;
    EXPECT_TRUE(eventually([&] { return (seen = window_spans(reader)) == expected; }, 15s))
        << Json(seen).dump() << "\n"
        << read_file(log);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("through wlr-foreign-toplevel"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
}

TEST_F(WindowOnSway, TheCompositorsExitEndsTheWatcherWithAnError) {
    terminal("AppA", "Title A", "exec sleep 1000");
    // No server: the watcher keeps its heartbeats queued meanwhile.
    const pid_t watcher = start_logged(watcher_args(std::to_string(ov_testing::free_port())));
    ASSERT_TRUE(eventually([&] {
        return read_file(log).find("\"title\": \"Title A\"") != std::string::npos;
    })) << read_file(log);
    expect_compositor_exit_ends(watcher);
}

// With the watcher (started by `start`, given the server's port; its log in `log`) reporting to
// a server of its own: "notes" is focused, "report" opens, closes again (the earlier window gets
// the focus back), then "summary" opens; the bucket holds exactly those spans, and the log names
// `source`. `open` opens a GTK window (zenity) of that title.
void expect_opened_windows_reach_the_server(const std::function<void(const std::string&)>& start,
                                            const std::filesystem::path& log,
                                            const std::function<pid_t(const std::string&)>& open,
                                            const std::string& source) {
    open("notes");
    // A database of its own: the sway tests' windows may be in the testing one.
    ov_testing::ServerProcess server(
        {"--testing", "--db", (ov_testing::fresh_dir("desktop-window") / "ov.sqlite").string()});
    ov_testing::LogCapture quiet;  // the reader's 404 warnings before the bucket exists
    ov_client::OrvalisClient reader("desktop-window-reader", true, "127.0.0.1", server.port_text());
    start(server.port_text());
    const auto spans_reach = [&](std::size_t n) {
        return eventually([&] { return window_spans(reader).size() == n; });
    };
    ASSERT_TRUE(spans_reach(1)) << read_file(log);
    const pid_t report = open("report");
    ASSERT_TRUE(spans_reach(2)) << read_file(log);
    ::kill(report, SIGTERM);
    ASSERT_TRUE(spans_reach(3)) << read_file(log);
    open("summary");  // hands the last span over to the queue

    const std::vector<Json> expected = {window("zenity", "notes"), window("zenity", "report"),
                                        window("zenity", "notes"), window("zenity", "summary")};
    std::vector<Json> seen;
    EXPECT_TRUE(eventually([&] { return (seen = window_spans(reader)) == expected; }, 15s))
        << Json(seen).dump() << "\n"
        << read_file(log);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("through " + source), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
}

// Under KDE the focused window comes from KWin's window list (its permission check off here, in
// place of the installed desktop file's grant).
class WindowOnKde : public ov_testing::KdeTest {};

TEST_F(WindowOnKde, TheWindowListsFocusedWindowReachesTheServer) {
    expect_opened_windows_reach_the_server(
        [&](const std::string& port) { start_logged(watcher_args(port)); }, log,
        [&](const std::string& title) { return kwin->open_window(title); },
        "kde-plasma-window-management");
}

// Under GNOME the focused window comes from our Shell extension, enabled by the user's one-time
// step.
class WindowOnGnome : public ov_testing::GnomeTest {};

TEST_F(WindowOnGnome, TheExtensionsFocusedWindowReachesTheServer) {
    expect_opened_windows_reach_the_server(
        [&](const std::string& port) { start_logged(watcher_args(port)); }, log,
        [&](const std::string& title) { return gnome->open_window(title); },
        "gnome-shell-extension");
}

}  // namespace test_wayland
