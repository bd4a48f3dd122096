// The floor for the AFK watcher's footprint: the same X11 input listening in a bare program
// (two connections with XInput2 raw events on the root window, each read by its own thread, one
// pointer query per batch of moves) and a main loop that reads "input seen since the last
// poll" every POLL_SECONDS, and nothing else.
//   afk_floor SECONDS POLL_SECONDS
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

std::atomic<bool> stopping{false};

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One listener: its own connection, raw events of `mask` selected on the root window.
void listen(bool mouse, std::atomic<bool>& seen) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) std::exit(1);
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) std::exit(1);
    int major = 2, minor = 2;
    XIQueryVersion(d, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (mouse) {
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XISetMask(bits, XI_RawMotion);
    } else {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    while (!stopping.load()) {
        bool moved = false;
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode) continue;
            if (!XGetEventData(d, &e.xcookie)) continue;
            if (e.xcookie.evtype == XI_RawMotion) moved = true;
            seen.store(true);
            XFreeEventData(d, &e.xcookie);
        }
        if (moved) {
            Window root, child;
            int rx, ry, wx, wy;
            unsigned int buttons;
            XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &buttons);
        }
        // Input is read in batches, as the watcher does.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        poll(&fd, 1, 500);
    }
    XCloseDisplay(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: afk_floor SECONDS POLL_SECONDS\n");
        return 2;
    }
    XInitThreads();
    const auto duration = std::chrono::duration<double>(std::atof(argv[1]));
    const auto poll_time = std::chrono::duration<double>(std::atof(argv[2]));
    std::atomic<bool> keys{false}, mouse{false};
    std::thread keyboard([&] { listen(false, keys); });
    std::thread pointer([&] { listen(true, mouse); });
    const auto end = std::chrono::steady_clock::now() + duration;
    const double main_start = seconds(CLOCK_THREAD_CPUTIME_ID);
    long polls = 0, active = 0;
    auto last_input = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        ++polls;
        if (keys.exchange(false) | mouse.exchange(false)) {
            last_input = std::chrono::steady_clock::now();
            ++active;
        }
        std::this_thread::sleep_for(poll_time);
    }
    const double main_cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - main_start;
    stopping.store(true);
    keyboard.join();
    pointer.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Polls, of which with input; main-thread and process CPU seconds; peak RSS in kB.
    std::printf("%ld %ld %.6f %.6f %ld\n", polls, active, main_cpu,
                seconds(CLOCK_PROCESS_CPUTIME_ID), usage.ru_maxrss);
    return 0;
}
