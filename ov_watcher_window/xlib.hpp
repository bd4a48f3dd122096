#pragma once
// The active window, its title and its class on an X11 display, through libX11.
//
// X errors never end the process: a handler turns them into XError exceptions (or the warnings
// the lookups log for the cases they expect, such as BadWindow for a window that was just
// destroyed), and a broken connection makes every later call fail with lib::SourceLost instead
// of exiting, which ends the poll loop.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ov_watcher_window::xlib {

// An X window id (Xlib's Window), kept out of this header so X11's macros stay out of others.
using WindowId = unsigned long;

// A lookup that found nothing usable (no title at all, a property without a value).
class LookupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An X protocol error reply, named like BadWindow.
class XError : public std::runtime_error {
  public:
    XError(int code, std::string name)
        : std::runtime_error(name + " (X error " + std::to_string(code) + ")"),
          code_(code),
          name_(std::move(name)) {}
    int code() const { return code_; }
    const std::string& name() const { return name_; }

  private:
    int code_;
    std::string name_;
};

// One display connection with its default screen and the atoms read at every poll.
class Connection {
  public:
    // Opens the display named by DISPLAY (or `display_name` when not empty); throws
    // std::runtime_error when it cannot be opened.
    explicit Connection(const std::string& display_name = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The window named by the root window's _NET_ACTIVE_WINDOW; none when the property is
    // missing (logged) or holds 0.
    std::optional<WindowId> get_current_window();
    // _NET_WM_NAME as UTF-8, else WM_NAME.
    std::string get_window_name(WindowId window);
    // WM_CLASS's class name, walking up to the parent while a window has none.
    std::string get_window_class(WindowId window);
    // The last value of _NET_WM_PID.
    std::int64_t get_window_pid(WindowId window);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The connection of this process, opened at first use and kept for the run. When it cannot be
// opened the error goes to the caller and the next call tries again.
Connection& connection();

std::optional<WindowId> get_current_window();
std::string get_window_name(WindowId window);
std::string get_window_class(WindowId window);
std::int64_t get_window_pid(WindowId window);

// The diagnostic run: every round prints a line of hyphens, the active window's name and class
// to `out`, then calls `sleep`. Runs forever unless `rounds` is given.
void run_diagnostic(Connection& connection, std::ostream& out, const std::function<void()>& sleep,
                    std::optional<int> rounds = std::nullopt);

// Helpers of the title decoding, exposed for their tests.
// The bytes as UTF-8 with invalid sequences dropped; `valid` tells whether any were.
std::string decode_utf8_dropping_invalid(std::string_view bytes, bool* valid = nullptr);
std::string latin1_to_utf8(std::string_view bytes);
// b'...': printable ASCII as itself, every other byte as \xNN.
std::string escaped_bytes(std::string_view bytes);

}  // namespace ov_watcher_window::xlib
