// The global input listener on X11: XInput2 raw events selected on the root window, which the
// server delivers for every device whatever window has the focus or the pointer, and (from
// XInput 2.1 on) also while another client holds a grab.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "ov_core/log.hpp"
#include "ov_watcher_afk/listeners.hpp"

namespace ov_watcher_afk {

namespace {

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

ov_core::log::Logger& xinput2_log() {
    static auto& l = ov_core::log::get_logger("ov_watcher_afk.unix");
    return l;
}

// How long input may gather before the listener thread reads it.
constexpr int kBatchMs = 100;

// The version we announce. A client that announces 2.0 gets no raw events while another
// client holds a grab (a VM viewer, a remote desktop, a full-screen game, an open menu); from
// 2.1 on the server sends them always.
constexpr int kWantedMajor = 2, kWantedMinor = 2;

// Xlib's default reaction to a lost connection (printing a line and calling exit on whatever
// thread noticed it) would end the process from a listener thread, past the main loop and the
// client's disconnect. For our connections the handler returns quietly and each connection's
// exit handler marks it lost instead; the next reading reports that to the poll loop. Other
// connections of the process keep the handler they had.
struct IoErrorHandlers {
    std::mutex mutex;
    std::set<Display*> ours;
    XIOErrorHandler previous = nullptr;
    bool installed = false;
};

IoErrorHandlers& io_handlers() {
    static auto* handlers = new IoErrorHandlers;  // never destroyed: Xlib may call in late
    return *handlers;
}

int on_io_error(Display* display) {
    XIOErrorHandler previous = nullptr;
    {
        auto& h = io_handlers();
        std::lock_guard lock(h.mutex);
        if (h.ours.contains(display)) return 0;
        previous = h.previous;
    }
    return previous ? previous(display) : 0;
}

void register_display(Display* display) {
    auto& h = io_handlers();
    std::lock_guard lock(h.mutex);
    if (!h.installed) {
        h.previous = XSetIOErrorHandler(on_io_error);
        h.installed = true;
    }
    h.ours.insert(display);
}

void unregister_display(Display* display) {
    auto& h = io_handlers();
    std::lock_guard lock(h.mutex);
    h.ours.erase(display);
}

class XInputListener : public GlobalListener {
  public:
    XInputListener(InputCallbacks callbacks, const std::string& thread_name)
        : callbacks_(std::move(callbacks)) {
        static std::once_flag threads;
        std::call_once(threads, [] { XInitThreads(); });

        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) {
            throw ListenerError("Cannot listen for input: cannot open the X display \"" +
                                display_name() + "\" (is an X server running?)");
        }
        register_display(display_);
        XSetIOErrorExitHandler(display_, on_connection_lost, this);
        try {
            select_events();
            wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_fd_ < 0) throw ListenerError("Cannot listen for input: eventfd failed");
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            if (wake_fd_ >= 0) ::close(wake_fd_);
            close_display();
            throw;
        }
        pthread_setname_np(thread_.native_handle(), thread_name.substr(0, 15).c_str());
    }

    ~XInputListener() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(wake_fd_);
        close_display();
    }

    void check() const override {
        if (lost_.load()) {
            // The listener thread ends once it has noticed the loss; joined here, it is not
            // left behind when the program ends on this error.
            if (thread_.joinable()) thread_.join();
            throw ListenerError("Lost the connection to the X display \"" + display_name_ +
                                "\": no more input can be noticed");
        }
    }

  private:
    // Called by Xlib, on the thread whose call found the connection gone, instead of exit().
    static void on_connection_lost(Display*, void* self) {
        static_cast<XInputListener*>(self)->lost_.store(true);
    }

    void close_display() {
        // Also after a lost connection: with the exit handler in place Xlib only frees it then.
        XCloseDisplay(display_);
        unregister_display(display_);
    }

    void select_events() {
        int event, error;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) {
            throw ListenerError("Cannot listen for input: the X server on \"" + display_name() +
                                "\" has no XInput extension");
        }
        // The server answers with the highest version it has up to the one asked for.
        int major = kWantedMajor, minor = kWantedMinor;
        if (XIQueryVersion(display_, &major, &minor) != Success) {
            throw ListenerError("Cannot listen for input: the X server on \"" + display_name() +
                                "\" has XInput " + std::to_string(major) + "." +
                                std::to_string(minor) + ", not 2.0 or later");
        }
        if (const auto warning = xinput_version_warning(major, minor)) {
            static std::once_flag warned;  // one line for both listeners
            std::call_once(warned, [&] { xinput2_log().warning(*warning); });
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (callbacks_.on_press) XISetMask(bits, XI_RawKeyPress);
        if (callbacks_.on_release) XISetMask(bits, XI_RawKeyRelease);
        if (callbacks_.on_click || callbacks_.on_scroll) {
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
        }
        if (callbacks_.on_move) XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
    }

    void run() {
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        while (true) {
            bool moved = false;
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) continue;
                if (!XGetEventData(display_, cookie)) continue;
                if (cookie->evtype == XI_RawMotion) {
                    moved = true;
                } else {
                    handle(cookie->evtype, static_cast<const XIRawEvent*>(cookie->data)->detail);
                }
                XFreeEventData(display_, cookie);
            }
            // One position query per batch: the moves of a batch count as one move to its end.
            if (moved && query_pointer()) callbacks_.on_move(x_, y_);
            if (lost_.load()) {
                // Xlib leaves the display locked for the thread that met the loss (it expects
                // that thread to exit the process); free it, or closing the display would wait
                // for ever. The reading reports the loss.
                XUnlockDisplay(display_);
                return;
            }
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            // Let a stream of input gather for a moment, so it is read in batches instead of
            // one wake-up per event; the poll loop reads the flags far less often than this.
            if (::poll(&fds[1], 1, kBatchMs) > 0) return;
        }
    }

    void handle(int type, int detail) {
        switch (type) {
            case XI_RawKeyPress:
                callbacks_.on_press(static_cast<unsigned>(detail));
                break;
            case XI_RawKeyRelease:
                callbacks_.on_release(static_cast<unsigned>(detail));
                break;
            case XI_RawButtonPress:
            case XI_RawButtonRelease:
                button(detail, type == XI_RawButtonPress);
                break;
        }
    }

    // Buttons 4-7 are scroll steps (up, down, left, right); their releases mean nothing.
    void button(int detail, bool pressed) {
        if (detail >= 4 && detail <= 7) {
            if (!pressed || !callbacks_.on_scroll) return;
            const int dx = detail == 6 ? -1 : detail == 7 ? 1 : 0;
            const int dy = detail == 4 ? 1 : detail == 5 ? -1 : 0;
            callbacks_.on_scroll(x_, y_, dx, dy);
        } else if (callbacks_.on_click) {
            callbacks_.on_click(x_, y_, detail, pressed);
        }
    }

    // Raw events carry device deltas, not positions: the position comes from the server.
    bool query_pointer() {
        Window root, child;
        int win_x, win_y;
        unsigned int mask;
        return XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x_, &y_, &win_x,
                             &win_y, &mask);
    }

    InputCallbacks callbacks_;
    std::string display_name_ = display_name();
    Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
    int xi_opcode_ = 0;
    int wake_fd_ = -1;
    int x_ = 0, y_ = 0;           // last known pointer position; listener thread only
    mutable std::thread thread_;  // joined by check() once the display is lost
};

}  // namespace

std::optional<std::string> xinput_version_warning(int major, int minor) {
    if (major > kWantedMajor || (major == kWantedMajor && minor >= kWantedMinor)) return {};
    std::string text = "The X server has XInput " + std::to_string(major) + "." +
                       std::to_string(minor) + ", not " + std::to_string(kWantedMajor) + "." +
                       std::to_string(kWantedMinor);
    if (major == 2 && minor == 0) {
        text += ": input while another program holds a keyboard or pointer grab goes unnoticed";
    }
    return text;
}

std::unique_ptr<GlobalListener> start_global_listener(InputCallbacks callbacks,
                                                      const std::string& thread_name) {
    return std::make_unique<XInputListener>(std::move(callbacks), thread_name);
}

}  // namespace ov_watcher_afk
