/*
 * Starts and stops a private Xvfb server with optional openbox and trayer, and provides the
 * process helpers the desktop sessions share. X11Session saves four variables and spawns Xvfb with
 * -displayfd, so Xvfb writes its display number to a file. It waits for that number, exports
 * DISPLAY and a private XDG_RUNTIME_DIR, then uses one probe connection to wait until the window
 * manager and tray announce themselves. The destructor stops the tray, the window manager and the
 * server in that order, then restores the variables. spawn, wait_child and run_command run
 * external programs with standard input from /dev/null.
 */
#include "tests/support/x11_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "tests/support/labels.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace ov_testing {

namespace {

using namespace std::chrono_literals;

std::optional<std::string> getenv_opt(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
}

// Same polling as eventually in wait.hpp, with a fixed 20 ms step. There is one last check after
// the deadline, so a condition that becomes true just then still counts.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Whether the root window names a supporting window manager.
bool has_window_manager(Display* dpy) {
    // Reads the property as one window id (length 1, type XA_WINDOW); an absent property gives
    // count 0, so the check passes only once openbox has set the property.
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const bool found =
        XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        count == 1;
    if (data) XFree(data);
    return found;
}

bool has_tray(Display* dpy) {
    // The check is None until a tray claims the selection for screen 0.
    return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

}  // namespace

std::optional<std::string> missing_program(const std::vector<std::string>& programs) {
    const char* path = std::getenv("PATH");
    for (const auto& program : programs) {
        bool found = false;
        // An unset PATH searches nothing, so the first program is reported missing.
        std::string rest = path ? path : "";
        while (!found && !rest.empty()) {
            const auto colon = rest.find(':');
            // Each directory is tried with X_OK; for example, PATH=/usr/bin:/bin checks
            // /usr/bin/sway, then /bin/sway.
            found = ::access((rest.substr(0, colon) + "/" + program).c_str(), X_OK) == 0;
            rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        }
        // Reports only the first missing program, in list order.
        if (!found) return program + " is not installed (scripts/setup.sh installs it)";
    }
    return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdout_file) {
    std::vector<char*> args;
    // const_cast only fits posix_spawnp's argument type; the strings stay owned by argv and must
    // outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is always /dev/null, so a child never reads the test's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With no file given, standard output is inherited.
    if (!stdout_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0] and passes this process's current environment.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string visible_windows(const std::string& window_class) {
    try {
        return run_command({"xdotool", "search", "--onlyvisible", "--class", window_class});
    } catch (const std::exception&) {
        return {};  // xdotool fails when it finds none
    }
}

std::string run_command(const std::vector<std::string>& argv) {
    // A fresh file per call, so repeated or concurrent commands never mix their output.
    const auto out = fresh_dir("cmd") / "stdout";
    const int status = wait_child(spawn(argv, out.string()));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // A command ended by a signal also counts as failed; the message carries what it printed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed: " + text.str());
    }
    return text.str();
}

X11Session::X11Session(X11Options options)
    : old_display_(getenv_opt("DISPLAY")),
      old_runtime_dir_(getenv_opt("XDG_RUNTIME_DIR")),
      old_wayland_display_(getenv_opt("WAYLAND_DISPLAY")),
      old_session_type_(getenv_opt("XDG_SESSION_TYPE")) {
    require_test_label("desktop", "an X server");
    // Unset before anything is spawned, so Xvfb, openbox, trayer and later programs inherit no
    // Wayland session.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    const auto dir = fresh_dir("x11");
    const auto display_file = dir / "display";
    // Xvfb writes the display number it chose to fd 3.
    {
        // The file becomes fd 3 in the child through dup2; the parent closes its own copy after
        // spawning.
        const int fd = ::open(display_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -displayfd 3 lets Xvfb choose a free display; -nolisten tcp limits it to local
        // connections; -noreset keeps it from resetting when its last client leaves.
        const char* argv[] = {"Xvfb",        "-displayfd", "3",   "-screen",  "0",
                              "1280x800x24", "-nolisten",  "tcp", "-noreset", nullptr};
        const int rc = posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fd);
        if (rc != 0) throw std::runtime_error("cannot start Xvfb");
    }
    // The test is a non-empty first line in the file.
    if (!wait_until(
            [&] {
                std::ifstream in(display_file);
                std::string number;
                return static_cast<bool>(std::getline(in, number)) && !number.empty();
            },
            10s)) {
        throw std::runtime_error("Xvfb did not start");
    }
    std::ifstream in(display_file);
    std::string number;
    std::getline(in, number);
    // For example, "99" becomes DISPLAY=":99".
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    const auto runtime = dir / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    // A private runtime folder with mode 0700 inside this session's fresh folder.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // One connection serves both readiness checks, and Closer closes it on every path, including
    // the throws below.
    Display* probe = XOpenDisplay(display_.c_str());
    if (!probe) throw std::runtime_error("cannot open display " + display_);
    struct Closer {
        Display* d;
        ~Closer() { XCloseDisplay(d); }
    } closer{probe};

    if (options.window_manager) {
        // --sm-disable keeps openbox from connecting to a session manager.
        wm_ = spawn({"openbox", "--sm-disable"}, "/dev/null");
        if (!wait_until([&] { return has_window_manager(probe); }, 10s)) {
            throw std::runtime_error("openbox did not start");
        }
    }
    if (options.tray) {
        tray_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                       "--width", "120", "--heighttype", "pixel", "--height", "28", "--SetDockType",
                       "true", "--transparent", "false"},
                      "/dev/null");
        if (!wait_until([&] { return has_tray(probe); }, 10s)) {
            throw std::runtime_error("trayer did not start");
        }
    }
}

// Sets pid to -1, so a process that was already stopped is skipped.
void X11Session::stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    wait_child(pid);
    pid = -1;
}

X11Session::~X11Session() {
    // Clients first, then the server they connect to.
    stop(tray_);
    stop(wm_);
    stop(xvfb_);
    restore_env("DISPLAY", old_display_);
    restore_env("XDG_RUNTIME_DIR", old_runtime_dir_);
    restore_env("WAYLAND_DISPLAY", old_wayland_display_);
    restore_env("XDG_SESSION_TYPE", old_session_type_);
}

}  // namespace ov_testing
