/*
 * Runs and drives a headless GNOME Shell or mutter for tests, speaking to it only through child
 * processes: gdbus calls, gnome-extensions and a python3 input script. The constructor prepares
 * the environment through scope_, starts the compositor with its output in compositor.log, and
 * returns once the compositor's bus name has an owner. Each later call waits for a visible effect
 * on the bus before it returns, such as the extension listed, the extension answering or a title
 * reported as focused. Failure messages carry the compositor's log, and the files these calls
 * write go into dir_.
 */
#include "tests/support/gnome_session.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

namespace ov_testing {

namespace {

using namespace std::chrono_literals;

// Name of the extension's folder under gnome-shell/extensions; it is also the name given to
// gnome-extensions and the text looked for in the ListExtensions answer.
constexpr const char* kExtension = "focused-window@orvalis.org";
// Socket name given both to the compositor's --wayland-display and to WAYLAND_DISPLAY, so clients
// started later connect to this compositor.
constexpr const char* kDisplay = "wl-gnome";

// Runs a command to its end, its output and errors in `out`; true when it succeeded.
bool succeeds(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    // exec replaces the shell, so the status waited for is the program's own; the trailing "sh"
    // fills $0, so "$@" is exactly argv.
    std::vector<std::string> wrapped = {"sh", "-c", "exec \"$@\" >\"" + out + "\" 2>&1", "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    const int status = wait_child(spawn(wrapped));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The gdbus argv for one org.gnome.Shell method call on `path`; extra arguments follow in gdbus's
// own text form, e.g. "<false>" for a boolean.
std::vector<std::string> shell_call(const std::string& path, const std::string& method,
                                    const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {
        "gdbus",         "call", "--session", "--dest", "org.gnome.Shell",
        "--object-path", path,   "--method",  method};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Sends the input named on its command line through a RemoteDesktop session of its own.
constexpr const char* kInputScript = R"(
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

}  // namespace

std::optional<std::string> GnomeSession::unavailable(Kind kind) {
    // Programs both kinds need come first, then those of the chosen kind, and missing_program
    // turns any absent one into the reason.
    std::vector<std::string> programs = {"dbus-daemon", "python3", "gdbus", "zenity"};
    if (kind == Kind::shell) {
        programs.insert(programs.end(), {"gnome-shell", "gnome-extensions"});
    } else {
        programs.emplace_back("mutter");
    }
    return missing_program(programs);
}

GnomeSession::GnomeSession(Kind kind) : dir_(fresh_dir("gnome")) {
    scope_.desktop_session(dir_);
    // Settings in a file below the test's XDG_CONFIG_HOME, shared by the Shell and
    // gnome-extensions.
    scope_.set("GSETTINGS_BACKEND", "keyfile");
    if (kind == Kind::shell) {
        // The Shell also gets a bus of its own for DBUS_SYSTEM_BUS_ADDRESS, so it never reaches
        // the machine's system bus.
        scope_.start_bus("DBUS_SYSTEM_BUS_ADDRESS", dir_);
        const char* data = std::getenv("XDG_DATA_HOME");
        if (!data) throw std::runtime_error("XDG_DATA_HOME is not set");
        // The folder must carry the extension's name for the Shell to find it; overwrite_existing
        // replaces files left by an earlier run in the same XDG_DATA_HOME.
        const auto installed = std::filesystem::path(data) / "gnome-shell/extensions" / kExtension;
        std::filesystem::create_directories(installed);
        std::filesystem::copy(OV_GNOME_SHELL_EXTENSION_43, installed,
                              std::filesystem::copy_options::overwrite_existing |
                                  std::filesystem::copy_options::recursive);
    }
    scope_.set("WAYLAND_DISPLAY", kDisplay);
    scope_.start(
        {kind == Kind::shell ? "gnome-shell" : "mutter", "--headless", "--wayland", "--no-x11",
         "--virtual-monitor", "1280x800", std::string("--wayland-display=") + kDisplay},
        dir_ / "compositor.log");
    const std::string name =
        kind == Kind::shell ? "org.gnome.Shell" : "org.gnome.Mutter.IdleMonitor";
    // GetNameOwner on the bus daemon fails until some process owns `name`, so success means the
    // compositor is on the bus; this is tried for up to 30 s.
    if (!eventually(
            [&] {
                return succeeds({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                 "--object-path", "/org/freedesktop/DBus", "--method",
                                 "org.freedesktop.DBus.GetNameOwner", name});
            },
            30s)) {
        throw std::runtime_error("the compositor did not start: " + log());
    }
}

GnomeSession::~GnomeSession() = default;

void GnomeSession::enable_extension() {
    // Enabled before the Shell has found it, the extension stays off.
    const auto listed = dir_ / "extensions.txt";
    // Each try writes the current ListExtensions answer to extensions.txt and looks for the
    // extension's name in it, for up to 20 s.
    if (!eventually(
            [&] {
                succeeds(
                    shell_call("/org/gnome/Shell", "org.gnome.Shell.Extensions.ListExtensions"),
                    listed.string());
                return read_file(listed).find(kExtension) != std::string::npos;
            },
            20s)) {
        throw std::runtime_error("GNOME Shell did not find the extension: " + log());
    }
    if (!succeeds({"gnome-extensions", "enable", kExtension})) {
        throw std::runtime_error("gnome-extensions enable failed");
    }
    // Enabling only asks the Shell; the extension's own Get method answering is what shows it
    // runs.
    if (!eventually([&] {
            return succeeds(
                shell_call("/org/orvalis/FocusedWindow", "org.orvalis.FocusedWindow.Get"));
        })) {
        throw std::runtime_error("the extension does not answer: " + log());
    }
}

bool GnomeSession::leave_overview() const {
    // Sets OverviewActive to false through the standard Properties interface; gdbus's exit status
    // is the answer.
    return succeeds(shell_call("/org/gnome/Shell", "org.freedesktop.DBus.Properties.Set",
                               {"org.gnome.Shell", "OverviewActive", "<false>"}));
}

pid_t GnomeSession::open_window(const std::string& title) {
    const pid_t pid = scope_.start({"zenity", "--info", "--title=" + title, "--text=" + title},
                                   dir_ / (title + ".log"));
    // The Shell may open its overview once more after start; a window opened there does not
    // take the focus until it closes.
    const auto focused = dir_ / "focused.txt";
    // Each try stores the extension's answer in focused.txt and looks for the title in single
    // quotes, as gdbus prints strings, so "notes" does not match "notes2". A miss tries to leave
    // the overview again; its result is ignored because the next try checks the focus anyway.
    if (!eventually(
            [&] {
                succeeds(shell_call("/org/orvalis/FocusedWindow", "org.orvalis.FocusedWindow.Get"),
                         focused.string());
                if (read_file(focused).find("'" + title + "'") != std::string::npos) return true;
                leave_overview();
                return false;
            },
            15s)) {
        throw std::runtime_error("the window " + title + " did not take the focus: " +
                                 read_file(focused) + read_file(dir_ / (title + ".log")));
    }
    return pid;
}

void GnomeSession::input(const std::string& kind) const {
    const auto script = dir_ / "input.py";
    // Written once per session folder; later calls reuse the file.
    if (!std::filesystem::exists(script)) std::ofstream(script) << kInputScript;
    // The script's argument picks the input: "pointer" moves by (7, 5), and any other word presses
    // and releases one key.
    if (!succeeds({"/usr/bin/python3", script.string(), kind})) {
        throw std::runtime_error("RemoteDesktop input failed: " + log());
    }
}

std::string GnomeSession::log() const {
    return read_file(dir_ / "compositor.log");
}

}  // namespace ov_testing
