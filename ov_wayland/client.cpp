/*
 * Wraps one libwayland display connection. The constructor connects, asks for the registry and
 * does one roundtrip, so the globals vector is filled before any find or bind. Registry events
 * keep that vector current afterwards, but only while the owner pumps events through dispatch or
 * roundtrip, since nothing reads the socket on its own. Every failure after connecting goes
 * through lost, which turns the display's recorded error into a Lost exception.
 */
#include "ov_wayland/client.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ov_wayland {

// Used only in messages. An empty WAYLAND_DISPLAY counts as unset and gives the wayland-0 default.
std::string Connection::display_name() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name && *name ? name : "wayland-0";
}

Connection::Connection() {
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) {
        throw ConnectError("cannot connect to the Wayland display \"" + display_name() +
                           "\": " + std::strerror(errno));
    }
    // The listener is static because libwayland keeps its address for the registry's whole life.
    // `this` is the user data that the callbacks cast back to a Connection.
    static const wl_registry_listener listener = {on_global, on_global_remove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
    // A throwing constructor runs no destructor, so the registry and display are released here
    // before the throw.
    if (wl_display_roundtrip(display_) < 0) {
        wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
        throw ConnectError("the Wayland display \"" + display_name() +
                           "\" closed the connection at once");
    }
}

Connection::~Connection() {
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

std::optional<Global> Connection::find(const std::string& interface) const {
    const auto it = std::find_if(globals_.begin(), globals_.end(),
                                 [&](const Global& g) { return g.interface == interface; });
    if (it == globals_.end()) return std::nullopt;
    return *it;
}

void* Connection::bind(const Global& global, const wl_interface* interface, std::uint32_t version) {
    // The version is capped by what the compositor announced. For example, a global announced at 4
    // and asked for at 1 binds at 1, and one announced at 1 and asked for at 3 also binds at 1.
    return wl_registry_bind(registry_, global.name, interface, std::min(global.version, version));
}

// wl_display_get_error gives 0 when the display recorded no error, and then no reason is appended.
void Connection::lost() {
    const int error = wl_display_get_error(display_);
    throw Lost("Lost the connection to the Wayland compositor on \"" + display_name() + "\"" +
               (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

bool Connection::dispatch(int timeout_ms, int wake_fd) {
    // The reading protocol of libwayland: handle what is queued, announce the read, flush,
    // wait, then read or cancel; only then are the new events handled.
    while (wl_display_prepare_read(display_) != 0) {
        // prepare_read fails while events are still queued, so the queue is emptied and the read
        // is announced again.
        if (wl_display_dispatch_pending(display_) < 0) lost();
    }
    // EAGAIN only means the socket buffer is full and the rest is sent on a later flush. Any other
    // error must cancel the announced read before throwing.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        lost();
    }
    // With no wake_fd, poll is given only the first entry.
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // A timeout, a readable wake_fd or a poll error leaves the display fd unread, and then the
    // announced read must be cancelled.
    if (ready > 0 && fds[0].revents != 0) {
        if (wl_display_read_events(display_) < 0) lost();
    } else {
        wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) lost();
    // Events that arrived are handled above even when the wake fd fired; false is returned only
    // for that wake.
    return !(wake_fd >= 0 && ready > 0 && fds[1].revents != 0);
}

void Connection::roundtrip() {
    if (wl_display_roundtrip(display_) < 0) lost();
}

void Connection::on_global(void* self, wl_registry*, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
    // The interface name is kept as its own string rather than the event's pointer.
    static_cast<Connection*>(self)->globals_.push_back({name, interface, version});
}

void Connection::on_global_remove(void* self, wl_registry*, std::uint32_t name) {
    auto& globals = static_cast<Connection*>(self)->globals_;
    // A removed global is dropped by its name, so find no longer returns it.
    std::erase_if(globals, [name](const Global& g) { return g.name == name; });
}

}  // namespace ov_wayland
