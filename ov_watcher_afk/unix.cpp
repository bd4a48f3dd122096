#include "ov_watcher_afk/unix.hpp"

#include <memory>

#include "ov_core/log.hpp"
#include "ov_watcher_afk/afk.hpp"
#include "ov_wayland/sources.hpp"

namespace ov_watcher_afk {

namespace {
ov_core::log::Logger& unix_log() {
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
        unix_log().debug("New event");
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

LastInputSource choose_linux_source() {
    const auto choice = ov_wayland::choose_source(
        ov_wayland::SessionEnv::from_process(),
        [] { return ov_wayland::idle_candidates(ov_wayland::probe_offers()); }, "input");
    if (!choice.warning.empty()) unix_log().warning(choice.warning);
    if (choice.kind != ov_wayland::Choice::Kind::wayland) {
        return LastInputSource(unix_seconds_since_last_input);
    }
    unix_log().info("Reading input through " + choice.source);
    std::shared_ptr<ov_wayland::IdleSource> source = ov_wayland::make_idle_source(choice.source);
    return [source] { return source->seconds_since_last_input(); };
}

double linux_seconds_since_last_input() {
    // Chosen at the first reading, once logging is set up, so the choice's warning is seen.
    // A choice that fails is made again at the next call.
    static const LastInputSource source = choose_linux_source();
    return source();
}

SourceFactories platform_sources() {
    SourceFactories factories;
    factories.unix_source = [] { return LastInputSource(linux_seconds_since_last_input); };
    return factories;
}

}  // namespace ov_watcher_afk
