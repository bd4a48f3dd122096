#pragma once
// A private X server for tests: Xvfb on a free display, optionally openbox as window manager
// and trayer as system tray. Everything is started by this object and stopped, by pid and in
// reverse order, when it goes away. DISPLAY (and XDG_RUNTIME_DIR for Qt) point at it meanwhile;
// WAYLAND_DISPLAY and XDG_SESSION_TYPE are unset, so programs that prefer a Wayland session
// (the watchers) use this X server even when the tests run inside one.
//
//   ov_testing::X11Session x({.window_manager = true});
//   ov_testing::run_command({"xdotool", "key", "a"});
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ov_testing {

struct X11Options {
    bool window_manager = true;  // openbox
    bool tray = false;           // trayer, for system-tray tests
};

class X11Session {
  public:
    explicit X11Session(X11Options options = {});
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    const std::string& display() const { return display_; }
    // The Xvfb process, for tests that end the X server themselves (as a logout does).
    pid_t server_pid() const { return xvfb_; }

  private:
    void stop(pid_t& pid);

    std::string display_;
    std::optional<std::string> old_display_;
    std::optional<std::string> old_runtime_dir_;
    std::optional<std::string> old_wayland_display_;
    std::optional<std::string> old_session_type_;
    pid_t xvfb_ = -1, wm_ = -1, tray_ = -1;
};

// Starts a program with an argument vector (no shell), inheriting the environment; returns its
// pid. Its standard output goes to `stdout_file` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::string& stdout_file = {});
// Runs a program to its end and returns its standard output; throws when it fails.
std::string run_command(const std::vector<std::string>& argv);
// The ids of the visible windows of a class (xdotool), one a line; empty when there is none.
std::string visible_windows(const std::string& window_class);
// Waits for a spawned child; returns its wait status.
int wait_child(pid_t pid);
// "P is not installed ..." for the first of `programs` not found on PATH, or nothing.
std::optional<std::string> missing_program(const std::vector<std::string>& programs);

}  // namespace ov_testing
