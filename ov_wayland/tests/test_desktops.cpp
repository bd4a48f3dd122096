// The KDE and GNOME sources against the real compositors where they run headless here:
// KWin 5.27 (its window list with real windows, idle notifications ended by its fake input) and
// mutter 43 (its IdleMonitor on a private session bus, ended by input through its RemoteDesktop
// interface) and GNOME Shell 43 with our extension loaded; with mutter alone the extension's
// side of the bus is played by a stand-in.
#include <fake-input-client-protocol.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "ov_wayland/gnome.hpp"
#include "ov_wayland/sources.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using ov_testing::eventually;
using ov_testing::read_file;
namespace fs = std::filesystem;

// Sets environment variables for the test's lifetime, then puts the old values back.
class Env {
  public:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    ~Env() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            it->second ? setenv(it->first.c_str(), it->second->c_str(), 1)
                       : unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Children, ended by pid in reverse order.
class Children {
  public:
    pid_t start(const std::vector<std::string>& argv, const fs::path& log) {
        std::vector<std::string> wrapped = {"sh", "-c",
                                            "exec \"$@\" >\"" + log.string() + "\" 2>&1", "sh"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        pids_.push_back(ov_testing::spawn(wrapped));
        return pids_.back();
    }
    ~Children() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ov_testing::wait_child(*it);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

bool installed(const char* path) {
    return ::access(path, X_OK) == 0;
}

// A private bus, its address set in `variable`: the session bus, or a stand-in for the system
// bus (GNOME Shell asks it for logind and carries on without).
void start_bus(Children& children, Env& env, const fs::path& dir,
               const char* variable = "DBUS_SESSION_BUS_ADDRESS") {
    const auto address = dir / (std::string(variable) + ".address");
    children.start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, address);
    ASSERT_TRUE(eventually([&] { return read_file(address).find('\n') != std::string::npos; }));
    std::string text = read_file(address);
    env.set(variable, text.substr(0, text.find('\n')));
}

// Runs a command to its end; true when it succeeded.
bool run(const std::vector<std::string>& argv) {
    const int status = ov_testing::wait_child(ov_testing::spawn(argv));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// KWin's fake input on a connection of its own (any client may use it with
// KWIN_WAYLAND_NO_PERMISSION_CHECKS).
class FakeInput {
  public:
    FakeInput() {
        display_ = wl_display_connect(nullptr);
        if (!display_) throw std::runtime_error("cannot connect to KWin for fake input");
        wl_registry* registry = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            .global =
                [](void* data, wl_registry* r, std::uint32_t name, const char* interface,
                   std::uint32_t version) {
                    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
                        static_cast<FakeInput*>(data)->input_ =
                            static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(
                                r, name, &org_kde_kwin_fake_input_interface,
                                std::min<std::uint32_t>(version, 4)));
                    }
                },
            .global_remove = [](void*, wl_registry*, std::uint32_t) {},
        };
        wl_registry_add_listener(registry, &listener, this);
        wl_display_roundtrip(display_);
        wl_registry_destroy(registry);
        if (!input_) throw std::runtime_error("KWin offers no fake input");
        org_kde_kwin_fake_input_authenticate(input_, "ov_wayland_tests", "idle tests");
        sync();
    }
    ~FakeInput() {
        if (input_) org_kde_kwin_fake_input_destroy(input_);
        wl_display_disconnect(display_);
    }
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;

    void move() {
        org_kde_kwin_fake_input_pointer_motion(input_, wl_fixed_from_int(7), wl_fixed_from_int(5));
        sync();
    }
    void key() {
        org_kde_kwin_fake_input_keyboard_key(input_, KEY_A, 1);
        org_kde_kwin_fake_input_keyboard_key(input_, KEY_A, 0);
        sync();
    }

  private:
    void sync() {
        if (wl_display_roundtrip(display_) < 0) throw std::runtime_error("fake input failed");
    }
    wl_display* display_ = nullptr;
    org_kde_kwin_fake_input* input_ = nullptr;
};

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

class Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
        ::chmod(dir.c_str(), 0700);
        env.set("XDG_RUNTIME_DIR", dir.string());
        env.set("DISPLAY", std::nullopt);
        env.set("XDG_SESSION_TYPE", std::nullopt);
    }
    fs::path dir = ov_testing::fresh_dir("desktop");
    Env env;
    Children children;
};

TEST_F(Desktop, KWinWindowListFollowsRealWindowsAndFakeInputEndsIdle) {
    if (!installed("/usr/bin/kwin_wayland")) GTEST_SKIP() << "kwin-wayland is not installed";
    // The installed binary carries a file capability that this machine refuses; a copy has
    // none. It must keep its file name to find its graphics plugin.
    fs::create_directories(dir / "kwin");
    fs::copy_file("/usr/bin/kwin_wayland", dir / "kwin" / "kwin_wayland");
    env.set("KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1");  // the desktop file's grant, here
    env.set("WAYLAND_DISPLAY", "wl-kwin");
    start_bus(children, env, dir);  // a bus of its own, ended with the test
    children.start({(dir / "kwin" / "kwin_wayland").string(), "--virtual", "--no-lockscreen",
                    "--no-global-shortcuts", "--no-kactivities", "--width", "1280", "--height",
                    "800", "--socket", "wl-kwin"},
                   dir / "kwin.log");
    if (!eventually([&] { return fs::exists(dir / "wl-kwin"); }, 20s)) {
        GTEST_SKIP() << "KWin did not start here: " << read_file(dir / "kwin.log");
    }
    // The Wayland socket comes before KWin answers on it.
    ov_wayland::Offers offers;
    ASSERT_TRUE(eventually([&] {
        offers = ov_wayland::probe_offers();
        return offers.globals.contains("org_kde_plasma_window_management");
    })) << read_file(dir / "kwin.log");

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
    env.set("GDK_BACKEND", "wayland");
    const auto open = [&](const std::string& title) {
        return children.start({"zenity", "--info", "--title=" + title, "--text=" + title},
                              dir / (title + ".log"));
    };
    std::optional<ov_wayland::Window> seen;
    const auto focused_is = [&](const std::string& title) {
        return eventually([&] {
            seen = windows->focused();
            return seen && seen->title == title;
        }, 15s);
    };
    open("notes");
    ASSERT_TRUE(focused_is("notes")) << read_file(dir / "notes.log") << read_file(dir / "kwin.log");
    EXPECT_EQ(seen->app, "zenity");
    const pid_t report = open("report");
    ASSERT_TRUE(focused_is("report")) << read_file(dir / "report.log");
    ::kill(report, SIGTERM);
    EXPECT_TRUE(focused_is("notes")) << (seen ? seen->title : "nothing focused");

    // Without input the idle notification (1 s) comes, and the idle time grows from there;
    // KWin's fake pointer and keyboard each end it.
    auto input = ov_wayland::make_idle_source(idle.source);
    FakeInput fake;
    expect_input_seen(*input, [&] { fake.move(); }, "pointer");
    expect_input_seen(*input, [&] { fake.key(); }, "keyboard");
}

TEST_F(Desktop, MutterIdleEndsOnRemoteDesktopInputAndTheExtensionsMethodAnswers) {
    if (!installed("/usr/bin/mutter") || !installed("/usr/bin/dbus-daemon")) {
        GTEST_SKIP() << "mutter or dbus-daemon is not installed";
    }
    start_bus(children, env, dir);
    env.set("WAYLAND_DISPLAY", "wl-mutter");
    children.start({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                    "1280x800", "--wayland-display=wl-mutter"},
                   dir / "mutter.log");
    if (!eventually([&] { return ov_wayland::probe_offers().mutter_idle; }, 20s)) {
        GTEST_SKIP() << "mutter did not start here: " << read_file(dir / "mutter.log");
    }
    // mutter alone: idle through its IdleMonitor, but no window source without GNOME Shell.
    auto offers = ov_wayland::probe_offers();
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
    const auto inject = dir / "inject.py";
    std::ofstream(inject) << R"(
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(path, iface, method, params=None, reply=None):
    return bus.call_sync('org.gnome.Mutter.RemoteDesktop', path, iface, method, params,
                         reply and GLib.VariantType(reply), 0, -1, None)
session = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop',
               'CreateSession', None, '(o)').unpack()[0]
S = 'org.gnome.Mutter.RemoteDesktop.Session'
call(session, S, 'Start')
if sys.argv[1] == 'pointer':
    call(session, S, 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (7.0, 5.0)))
else:
    for pressed in (True, False):
        call(session, S, 'NotifyKeyboardKeycode', GLib.Variant('(ub)', (30, pressed)))
call(session, S, 'Stop')
)";
    for (const char* kind : {"pointer", "keyboard"}) {
        expect_input_seen(
            *input, [&] { ASSERT_TRUE(run({"/usr/bin/python3", inject.string(), kind})); }, kind);
    }

    // The extension's side, played by a stand-in under the Shell's bus name.
    const auto stand_in = dir / "shell.py";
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
    children.start({"/usr/bin/python3", stand_in.string()}, dir / "shell.log");
    ASSERT_TRUE(eventually([&] { return ov_wayland::probe_offers().gnome_extension; }))
        << read_file(dir / "shell.log");
    offers = ov_wayland::probe_offers();
    const auto window = ov_wayland::choose_source(
        env_now, [&] { return ov_wayland::window_candidates(offers); }, "windows");
    EXPECT_EQ(window.source, "gnome-shell-extension");
    auto windows = ov_wayland::make_window_source(window.source);
    EXPECT_EQ(windows->focused(), (ov_wayland::Window{"org.gnome.TextEditor", "notes — Ünïcode"}));
}

}  // namespace

namespace {

// GNOME Shell 43 (Debian's), headless, with the extension's 43-44 form installed for the user and
// enabled by its documented one-time step: the window source asks it over the session bus.
TEST_F(Desktop, GnomeShellExtensionNamesTheFocusedWindow) {
    if (!installed("/usr/bin/gnome-shell") || !installed("/usr/bin/dbus-daemon")) {
        GTEST_SKIP() << "gnome-shell or dbus-daemon is not installed";
    }
    const auto data = dir / "data";
    const auto extension = data / "gnome-shell/extensions/focused-window@orvalis.org";
    fs::create_directories(extension);
    fs::copy(OV_GNOME_SHELL_EXTENSION_43, extension);
    env.set("XDG_DATA_HOME", data.string());
    // Settings in a file below the test's XDG_CONFIG_HOME, shared by the Shell and gnome-extensions.
    env.set("GSETTINGS_BACKEND", "keyfile");
    start_bus(children, env, dir);
    start_bus(children, env, dir, "DBUS_SYSTEM_BUS_ADDRESS");
    env.set("WAYLAND_DISPLAY", "wl-shell");
    children.start({"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                    "1280x800", "--wayland-display=wl-shell"},
                   dir / "shell.log");
    if (!eventually([&] { return ov_wayland::probe_offers().gnome_shell; }, 30s)) {
        GTEST_SKIP() << "GNOME Shell did not start here: " << read_file(dir / "shell.log");
    }
    // Installed but not enabled: no window source, and the watcher would say what to do.
    EXPECT_FALSE(ov_wayland::probe_offers().gnome_extension);
    // The one-time step, once the Shell has found the extension (earlier it is lost).
    const auto listed = dir / "extensions.txt";
    ASSERT_TRUE(eventually([&] {
        ov_testing::wait_child(ov_testing::spawn(
            {"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
             "/org/gnome/Shell", "--method", "org.gnome.Shell.Extensions.ListExtensions"},
            listed.string()));
        return read_file(listed).find("focused-window@orvalis.org") != std::string::npos;
    }, 20s)) << read_file(dir / "shell.log");
    ASSERT_TRUE(run({"gnome-extensions", "enable", "focused-window@orvalis.org"}));
    ASSERT_TRUE(eventually([] { return ov_wayland::probe_offers().gnome_extension; }))
        << read_file(dir / "shell.log");
    // The Shell shows its overview once started, where a new window does not take the focus:
    // leave it (again, should it open after this).
    const auto leave_overview = [] {
        return run({"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                    "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Properties.Set",
                    "org.gnome.Shell", "OverviewActive", "<false>"});
    };
    ASSERT_TRUE(leave_overview());

    const auto offers = ov_wayland::probe_offers();
    const auto window = ov_wayland::choose_source(
        ov_wayland::SessionEnv::from_process(),
        [&] { return ov_wayland::window_candidates(offers); }, "windows");
    EXPECT_EQ(window.source, "gnome-shell-extension");
    auto windows = ov_wayland::make_window_source(window.source);
    EXPECT_EQ(windows->focused(), std::nullopt);
    env.set("GDK_BACKEND", "wayland");
    for (const std::string title : {"notes", "report"}) {
        children.start({"zenity", "--info", "--title=" + title, "--text=" + title},
                       dir / (title + ".log"));
        std::optional<ov_wayland::Window> seen;
        EXPECT_TRUE(eventually([&] {
            seen = windows->focused();
            return seen == ov_wayland::Window{"zenity", title} || !leave_overview();
        }, 15s)) << (seen ? seen->app + " / " + seen->title : "no focus") << "\n"
                 << read_file(dir / (title + ".log"));
        EXPECT_EQ(seen, (ov_wayland::Window{"zenity", title}));
    }
}

}  // namespace
