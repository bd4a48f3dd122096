#pragma once
// Linux: the seconds since the last input, from global keyboard and mouse listeners. The
// listeners only tell that input happened since the previous reading, so input is placed at
// the reading that noticed it.
#include <chrono>
#include <functional>

#include "ov_watcher_afk/afk.hpp"
#include "ov_watcher_afk/listeners.hpp"

namespace ov_watcher_afk {

class LastInputUnix {
  public:
    // A monotonic clock: wall-clock jumps must neither create nor hide away time.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Starts the mouse listener, then the keyboard listener (unless `start_listeners` is
    // false, for callers that feed the listeners themselves), then sets the last activity to
    // now. Throws ListenerError when a listener cannot start.
    explicit LastInputUnix(bool start_listeners = true, Clock now = std::chrono::steady_clock::now);

    // Moves the last activity to now when either listener saw input, clearing both; returns
    // the seconds since the last activity. Throws ListenerError when a listener has lost its
    // display.
    double seconds_since_last_input();

    MouseListener mouseListener;
    KeyboardListener keyboardListener;

  private:
    Clock now_;
    std::chrono::steady_clock::time_point last_activity_;
};

// The process's single LastInputUnix, created (with its listener threads) at the first call.
double unix_seconds_since_last_input();

// In a Wayland session its own idle source (or X11 as its fallback, with a warning; or
// ov_wayland::NoSource), elsewhere unix_seconds_since_last_input.
LastInputSource choose_linux_source();

}  // namespace ov_watcher_afk
