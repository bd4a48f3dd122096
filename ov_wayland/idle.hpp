#pragma once
// The seconds since the user's last input in a Wayland session.
//
// The idle protocols only say "idle for T ms now" and "resumed", so the time since the last
// input is known only as: below T while not idle, T plus the time since the "idle" event while
// idle. With T = 1 s a reading while the user is active is 0 (the true value lies in [0, 1 s)),
// which places the input at that reading, as the X11 source does; a reading while idle is
// exact to within the delivery of the event, except that it never places the last input before
// a reading that already placed it later (that would make the away span start inside the
// present one just reported). So the resolution is the larger of T and the poll interval.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace ov_wayland {

// The seconds since the last input, from the idle notifications. Safe to feed from one thread
// and read from another.
class IdleClock {
  public:
    using Clock = std::chrono::steady_clock;
    explicit IdleClock(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    void idle(Clock::time_point at);
    void resumed();
    double seconds_since_last_input(Clock::time_point now);

  private:
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::optional<Clock::time_point> idle_since_;
    std::optional<Clock::time_point> last_input_;  // as placed by the previous reading
};

// How long without input before the compositor tells us: the resolution described above.
inline constexpr std::chrono::milliseconds kIdleTimeout{1000};

// A way of asking the session how long the user has been idle. Throws Lost when the session is
// gone.
class IdleSource {
  public:
    virtual ~IdleSource() = default;
    virtual double seconds_since_last_input() = 0;
};

// ext_idle_notifier_v1 when the compositor offers it, else org_kde_kwin_idle; the events are
// read on a thread of its own, so each is timed when it arrives.
std::unique_ptr<IdleSource> make_wayland_idle_source(
    std::chrono::milliseconds timeout = kIdleTimeout);

}  // namespace ov_wayland
