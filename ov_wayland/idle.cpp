/*
 * Measures the time since the last input on Wayland. IdleClock turns the idle and resumed events
 * into readings. WaylandIdle owns a Connection of its own, binds wl_seat and one idle protocol,
 * and pumps events on a background thread so each event is timed when it arrives. The destructor
 * wakes that thread through an eventfd and joins it before destroying the protocol objects. A lost
 * connection is recorded by the thread and thrown from the next reading.
 */
#include "ov_wayland/idle.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "ov_wayland/client.hpp"
#include "ov_wayland/listeners.hpp"

namespace ov_wayland {

// `at` is when the idle event arrived, which is one timeout after the last input.
void IdleClock::idle(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    idle_since_ = at;
}

void IdleClock::resumed() {
    std::lock_guard lock(mutex_);
    idle_since_.reset();
}

// With a 1 s timeout and an idle event at t=10, the input is placed at 9, so a reading at 15 gives
// 6. While not idle, the input is placed at now, giving 0. If an earlier reading placed the input
// at 12 and the idle event then arrives at 12.5, 11.5 is raised back to 12. std::min keeps the
// result from going negative.
double IdleClock::seconds_since_last_input(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Clock::time_point last = idle_since_ ? std::min(now, *idle_since_ - timeout_) : now;
    if (last_input_ && last < *last_input_) last = *last_input_;
    last_input_ = last;
    return std::chrono::duration<double>(now - last).count();
}

namespace {

class WaylandIdle : public IdleSource {
  public:
    // connection_ is constructed before this body runs, so a failed connection has already thrown
    // ConnectError.
    explicit WaylandIdle(std::chrono::milliseconds timeout) : clock_(timeout) {
        const auto seat_global = connection_.find("wl_seat");
        if (!seat_global) throw ConnectError("the Wayland display offers no wl_seat");
        seat_ = static_cast<wl_seat*>(connection_.bind(*seat_global, &wl_seat_interface, 1));
        const auto ms = static_cast<std::uint32_t>(timeout.count());
        // ext_idle_notifier_v1 is preferred, and org_kde_kwin_idle is used only when it is absent.
        if (const auto ext = connection_.find("ext_idle_notifier_v1")) {
            ext_notifier_ = static_cast<ext_idle_notifier_v1*>(
                connection_.bind(*ext, &ext_idle_notifier_v1_interface, 1));
            ext_notification_ =
                ext_idle_notifier_v1_get_idle_notification(ext_notifier_, ms, seat_);
            // The listener is static because libwayland keeps its address. An idle event
            // timestamps now through on_idle, and a resumed event clears the idle time.
            static const ext_idle_notification_v1_listener listener = {
                .idled = [](void* d, ext_idle_notification_v1*) { self(d).on_idle(); },
                .resumed = [](void* d, ext_idle_notification_v1*) { self(d).clock_.resumed(); },
            };
            ext_idle_notification_v1_add_listener(ext_notification_, &listener, this);
        } else if (const auto kde = connection_.find("org_kde_kwin_idle")) {
            kde_idle_ = static_cast<org_kde_kwin_idle*>(
                connection_.bind(*kde, &org_kde_kwin_idle_interface, 1));
            kde_timeout_ = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, ms);
            static const org_kde_kwin_idle_timeout_listener listener = {
                .idle = [](void* d, org_kde_kwin_idle_timeout*) { self(d).on_idle(); },
                .resumed = [](void* d, org_kde_kwin_idle_timeout*) { self(d).clock_.resumed(); },
            };
            org_kde_kwin_idle_timeout_add_listener(kde_timeout_, &listener, this);
        } else {
            throw ConnectError("the Wayland display \"" + Connection::display_name() +
                               "\" offers neither ext_idle_notifier_v1 nor org_kde_kwin_idle");
        }
        // The roundtrip has the compositor create the notification before the thread starts, so a
        // failure here is thrown on the constructing thread.
        connection_.roundtrip();
        // Writing to this eventfd is what makes the thread's dispatch return false.
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) throw ConnectError("eventfd failed");
        // The thread starts last, once everything it touches exists. From here on only the thread
        // dispatches on connection_.
        thread_ = std::thread([this] { run(); });
        pthread_setname_np(thread_.native_handle(), "afk-wayland");
    }

    ~WaylandIdle() override {
        // The write wakes the thread's poll so its loop ends. The join must come before the
        // proxies are destroyed so that no dispatch runs on them. If the thread already ended on a
        // loss, the write only fills the eventfd.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(wake_fd_);
        if (ext_notification_) ext_idle_notification_v1_destroy(ext_notification_);
        if (ext_notifier_) ext_idle_notifier_v1_destroy(ext_notifier_);
        if (kde_timeout_) org_kde_kwin_idle_timeout_release(kde_timeout_);
        if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
        wl_seat_destroy(seat_);
    }

    double seconds_since_last_input() override {
        // The message is written before the flag is stored, so once the flag reads true the
        // message is complete.
        if (lost_.load()) {
            // The thread ended when it met the loss; joined here, none is left behind.
            if (thread_.joinable()) thread_.join();
            throw Lost(lost_message_);
        }
        // The reading takes the clock's mutex, as the event thread does when it feeds idle and
        // resumed.
        return clock_.seconds_since_last_input(IdleClock::Clock::now());
    }

  private:
    static WaylandIdle& self(void* data) { return *static_cast<WaylandIdle*>(data); }
    void on_idle() { clock_.idle(IdleClock::Clock::now()); }

    void run() {
        try {
            // A timeout of -1 waits without limit, so the loop ends only on the wake eventfd or on
            // a loss.
            while (connection_.dispatch(-1, wake_fd_)) {
            }
        } catch (const Lost& error) {
            lost_message_ = error.what();
            lost_.store(true);
        }
    }

    // Declared first, so it is built before the constructor body binds objects on it. It is also
    // destroyed after the destructor body has destroyed those objects.
    Connection connection_;
    IdleClock clock_;
    wl_seat* seat_ = nullptr;
    ext_idle_notifier_v1* ext_notifier_ = nullptr;
    ext_idle_notification_v1* ext_notification_ = nullptr;
    org_kde_kwin_idle* kde_idle_ = nullptr;
    org_kde_kwin_idle_timeout* kde_timeout_ = nullptr;
    int wake_fd_ = -1;
    std::string lost_message_;  // written before lost_ is set, read after
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<IdleSource> make_wayland_idle_source(std::chrono::milliseconds timeout) {
    return std::make_unique<WaylandIdle>(timeout);
}

}  // namespace ov_wayland
