// The global input listener on X11: XInput2 raw events selected on the root window, which the
// server delivers for every device whatever window has the focus or the pointer.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ov_watcher_afk/listeners.hpp"

namespace ov_watcher_afk {

namespace {

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

// How long input may gather before the listener thread reads it.
constexpr int kBatchMs = 100;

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
        try {
            select_events();
            wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_fd_ < 0) throw ListenerError("Cannot listen for input: eventfd failed");
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            if (wake_fd_ >= 0) ::close(wake_fd_);
            XCloseDisplay(display_);
            throw;
        }
        pthread_setname_np(thread_.native_handle(), thread_name.substr(0, 15).c_str());
    }

    ~XInputListener() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
        thread_.join();
        ::close(wake_fd_);
        XCloseDisplay(display_);
    }

  private:
    void select_events() {
        int event, error;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) {
            throw ListenerError("Cannot listen for input: the X server on \"" + display_name() +
                                "\" has no XInput extension");
        }
        int major = 2, minor = 0;
        if (XIQueryVersion(display_, &major, &minor) != Success) {
            throw ListenerError("Cannot listen for input: the X server on \"" + display_name() +
                                "\" has XInput " + std::to_string(major) + "." +
                                std::to_string(minor) + ", not 2.0 or later");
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
    Display* display_ = nullptr;
    int xi_opcode_ = 0;
    int wake_fd_ = -1;
    int x_ = 0, y_ = 0;  // last known pointer position; listener thread only
    std::thread thread_;
};

}  // namespace

std::unique_ptr<GlobalListener> start_global_listener(InputCallbacks callbacks,
                                                      const std::string& thread_name) {
    return std::make_unique<XInputListener>(std::move(callbacks), thread_name);
}

}  // namespace ov_watcher_afk
