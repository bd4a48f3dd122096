// The KDE and GNOME sources against the real compositors where they run headless here:
// KWin 5.27 (its window list with real windows, idle notifications ended by its fake input) and
// mutter 43 (its IdleMonitor on a private session bus, ended by input through its RemoteDesktop
// interface) and GNOME Shell 43 with our extension loaded; with mutter alone the extension's
// side of the bus is played by a stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <variant>

#include "ov_wayland/gnome.hpp"
#include "ov_wayland/sources.hpp"
#include "tests/support/gnome_session.hpp"
#include "tests/support/kwin_session.hpp"
#include "tests/support/scope.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/wayland_session.hpp"
#include "tests/support/x11_session.hpp"

namespace test_desktops {

using namespace std::chrono_literals;
using ov_testing::eventually;
using ov_testing::read_file;

// Waits until the idle source has seen no input for a while, makes some, and tells whether the
// source saw it soon after.
template <typename Input>
void expect_input_seen(ov_wayland::IdleSource& idle, Input&& make_input, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(eventually([&] { return idle.seconds_since_last_input() >= 1.5; }, 10s));
    make_input();
    EXPECT_TRUE(eventually([&] { return idle.seconds_since_last_input() < 1.0; }, 3s))
        << idle.seconds_since_last_input();
}

TEST(KdeDesktop, KWinWindowListFollowsRealWindowsAndFakeInputEndsIdle) {
    auto started = ov_testing::start_desktop<ov_testing::KWinSession>();
    if (auto* reason = std::get_if<std::string>(&started)) GTEST_SKIP() << *reason;
    auto& kwin = std::get<0>(started);
    ov_wayland::Offers offers;
    ASSERT_TRUE(eventually([&] {
        offers = ov_wayland::probe_offers();
        return offers.globals.contains("org_kde_plasma_window_management");
    })) << kwin->log();

    const auto window = ov_wayland::choose_source(
        ov_wayland::SessionEnv::from_process(),
        [&] { return ov_wayland::window_candidates(offers); }, "windows");
    EXPECT_EQ(window.source, "kde-plasma-window-management");
    const auto idle = ov_wayland::choose_source(
        ov_wayland::SessionEnv::from_process(), [&] { return ov_wayland::idle_candidates(offers); },
        "input");
    EXPECT_EQ(idle.source, "wayland-idle");
    EXPECT_TRUE(offers.globals.contains("ext_idle_notifier_v1"));

    // No window yet: nothing has the focus. Then GTK windows (zenity), each new one focused,
    // and the earlier one again when the later closes.
    auto windows = ov_wayland::make_window_source(window.source);
    EXPECT_EQ(windows->focused(), std::nullopt);
    std::optional<ov_wayland::Window> seen;
    const auto focused_is = [&](const std::string& title) {
        return eventually(
            [&] {
                seen = windows->focused();
                return seen && seen->title == title;
            },
            15s);
    };
    kwin->open_window("notes");
    ASSERT_TRUE(focused_is("notes")) << read_file(kwin->dir() / "notes.log") << kwin->log();
    EXPECT_EQ(seen->app, "zenity");
    const pid_t report = kwin->open_window("report");
    ASSERT_TRUE(focused_is("report")) << read_file(kwin->dir() / "report.log");
    ::kill(report, SIGTERM);
    EXPECT_TRUE(focused_is("notes")) << (seen ? seen->title : "nothing focused");

    // Without input the idle notification (1 s) comes, and the idle time grows from there;
    // KWin's fake pointer and keyboard each end it.
    auto input = ov_wayland::make_idle_source(idle.source);
    expect_input_seen(
        *input, [&] { kwin->move(); }, "pointer");
    expect_input_seen(
        *input, [&] { kwin->key(); }, "keyboard");
}

TEST(GnomeDesktop, MutterIdleEndsOnRemoteDesktopInputAndTheExtensionsMethodAnswers) {
    auto session =
        ov_testing::start_desktop<ov_testing::GnomeSession>(ov_testing::GnomeSession::Kind::mutter);
    if (auto* reason = std::get_if<std::string>(&session)) GTEST_SKIP() << *reason;
    auto& mutter = *std::get<0>(session);
    // mutter alone: idle through its IdleMonitor, but no window source without GNOME Shell.
    auto offers = ov_wayland::probe_offers();
    EXPECT_TRUE(offers.mutter_idle);
    EXPECT_FALSE(offers.gnome_shell);
    const auto env_now = ov_wayland::SessionEnv::from_process();
    const auto idle = ov_wayland::choose_source(
        env_now, [&] { return ov_wayland::idle_candidates(offers); }, "input");
    EXPECT_EQ(idle.source, "gnome-idle-monitor");
    EXPECT_THROW(ov_wayland::choose_source(
                     env_now, [&] { return ov_wayland::window_candidates(offers); }, "windows"),
                 ov_wayland::NoSource);

    auto input = ov_wayland::make_idle_source(idle.source);
    const double first = input->seconds_since_last_input();
    std::this_thread::sleep_for(1200ms);
    const double second = input->seconds_since_last_input();
    EXPECT_GE(second - first, 1.0) << first << " then " << second;
    EXPECT_LE(second - first, 3.0) << first << " then " << second;
    // Input through mutter's RemoteDesktop interface, as a remote-desktop client sends it.
    for (const char* kind : {"pointer", "keyboard"}) {
        expect_input_seen(
            *input, [&] { mutter.input(kind); }, kind);
    }

    // The extension's side, played by a stand-in under the Shell's bus name.
    const auto stand_in = mutter.dir() / "shell.py";
    std::ofstream(stand_in) << R"(
import sys
from gi.repository import Gio, GLib
XML = '''<node><interface name="org.orvalis.FocusedWindow"><method name="Get">
<arg type="s" name="app_id" direction="out"/><arg type="s" name="title" direction="out"/>
</method></interface></node>'''
def call(conn, sender, path, iface, method, params, invocation):
    invocation.return_value(GLib.Variant('(ss)', ('org.gnome.TextEditor', 'notes — Ünïcode')))
def acquired(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object('/org/orvalis/FocusedWindow', info, call, None, None)
    print('ready', flush=True)
Gio.bus_own_name(Gio.BusType.SESSION, 'org.gnome.Shell', 0, acquired, None, None)
GLib.MainLoop().run()
)";
    ov_testing::Scope scope;
    scope.start({"/usr/bin/python3", stand_in.string()}, mutter.dir() / "shell.log");
    ASSERT_TRUE(eventually([&] { return ov_wayland::probe_offers().gnome_extension; }))
        << read_file(mutter.dir() / "shell.log");
    offers = ov_wayland::probe_offers();
    const auto window = ov_wayland::choose_source(
        env_now, [&] { return ov_wayland::window_candidates(offers); }, "windows");
    EXPECT_EQ(window.source, "gnome-shell-extension");
    auto windows = ov_wayland::make_window_source(window.source);
    EXPECT_EQ(windows->focused(), (ov_wayland::Window{"org.gnome.TextEditor", "notes — Ünïcode"}));
}

}  // namespace test_desktops

namespace test_desktops {

// GNOME Shell 43 (Debian's), headless, with the extension's 43-44 form installed for the user and
// enabled by its documented one-time step: the window source asks it over the session bus.
TEST(GnomeDesktop, GnomeShellExtensionNamesTheFocusedWindow) {
    auto session =
        ov_testing::start_desktop<ov_testing::GnomeSession>(ov_testing::GnomeSession::Kind::shell);
    if (auto* reason = std::get_if<std::string>(&session)) GTEST_SKIP() << *reason;
    auto& gnome = *std::get<0>(session);
    // Installed but not enabled: no window source, and the watcher would say what to do.
    EXPECT_FALSE(ov_wayland::probe_offers().gnome_extension);
    gnome.enable_extension();

    const auto offers = ov_wayland::probe_offers();
    const auto window = ov_wayland::choose_source(
        ov_wayland::SessionEnv::from_process(),
        [&] { return ov_wayland::window_candidates(offers); }, "windows");
    EXPECT_EQ(window.source, "gnome-shell-extension");
    auto windows = ov_wayland::make_window_source(window.source);
    EXPECT_EQ(windows->focused(), std::nullopt);
    // Each new window takes the focus, and the earlier one gets it back when the later closes.
    gnome.open_window("notes");
    EXPECT_EQ(windows->focused(), (ov_wayland::Window{"zenity", "notes"}));
    const pid_t report = gnome.open_window("report");
    EXPECT_EQ(windows->focused(), (ov_wayland::Window{"zenity", "report"}));
    ::kill(report, SIGTERM);
    EXPECT_TRUE(eventually(
        [&] {
            return windows->focused() == ov_wayland::Window{"zenity", "notes"};
        },
        10s));
}

}  // namespace test_desktops
