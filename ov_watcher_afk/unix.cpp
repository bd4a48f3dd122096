#include "ov_watcher_afk/unix.hpp"

#include "ov_core/log.hpp"
#include "ov_watcher_afk/afk.hpp"

namespace ov_watcher_afk {

namespace {
ov_core::log::Logger& logger() {
    static auto& l = ov_core::log::get_logger("ov_watcher_afk.unix");
    return l;
}
}  // namespace

LastInputUnix::LastInputUnix(bool start_listeners, Clock now) : now_(std::move(now)) {
    if (start_listeners) {
        mouseListener.start();
        keyboardListener.start();
    }
    last_activity_ = now_();
}

double LastInputUnix::seconds_since_last_input() {
    // A listener that lost its display would leave the user "away" for ever: fail instead.
    // Both are checked whatever the first says, so each one's ended thread is joined.
    try {
        mouseListener.check();
    } catch (...) {
        try {
            keyboardListener.check();
        } catch (...) {
            // The same loss, already reported by the mouse listener.
        }
        throw;
    }
    keyboardListener.check();
    const auto now = now_();
    if (mouseListener.has_new_event() || keyboardListener.has_new_event()) {
        logger().debug("New event");
        last_activity_ = now;
        mouseListener.next_event();
        keyboardListener.next_event();
    }
    return std::chrono::duration<double>(now - last_activity_).count();
}

double unix_seconds_since_last_input() {
    // Never destroyed: the listener threads run until the process ends. A failed start is
    // retried by the next call.
    static LastInputUnix* const instance = new LastInputUnix();
    return instance->seconds_since_last_input();
}

SourceFactories platform_sources() {
    SourceFactories factories;
    factories.unix_source = [] { return LastInputSource(unix_seconds_since_last_input); };
    return factories;
}

}  // namespace ov_watcher_afk
