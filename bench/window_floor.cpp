// The floor for the window watcher's cost: a bare loop making the same X11 queries per poll
// (active window, WM_CLASS, _NET_WM_NAME with the WM_NAME fallback) and nothing else.
//   window_floor SECONDS POLL_SECONDS
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

bool read_property(Display* d, Window w, Atom property, Atom type, unsigned char** data,
                   unsigned long* count, int* format) {
    Atom actual = None;
    unsigned long after = 0;
    return XGetWindowProperty(d, w, property, 0, 0x1fffffff, False, type, &actual, format, count,
                              &after, data) == Success &&
           actual != None;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_floor SECONDS POLL_SECONDS\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const auto poll = std::chrono::duration<double>(std::atof(argv[2]));
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    XSetErrorHandler(ignore_errors);
    const Window root = DefaultRootWindow(d);
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long polls = 0, found = 0;
    while (std::chrono::steady_clock::now() < end) {
        ++polls;
        const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        unsigned char* data = nullptr;
        unsigned long count = 0;
        int format = 0;
        Window w = None;
        if (read_property(d, root, active, AnyPropertyType, &data, &count, &format) && count > 0) {
            w = static_cast<Window>(reinterpret_cast<long*>(data)[0]);
        }
        if (data) XFree(data);
        if (w != None) {
            XClassHint hint{};
            if (XGetClassHint(d, w, &hint)) {
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
            data = nullptr;
            if (!read_property(d, w, net_wm_name, utf8, &data, &count, &format) || format != 8) {
                XTextProperty text{};
                if (XGetWMName(d, w, &text)) XFree(text.value);
            }
            if (data) XFree(data);
            ++found;
        }
        std::this_thread::sleep_for(poll);
    }
    XCloseDisplay(d);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The process clock, in nanoseconds: rusage's figures move in scheduler ticks.
    timespec spent{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    const double cpu = static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    // Polls, of which with an active window; CPU seconds; peak RSS in kB.
    std::printf("%ld %ld %.6f %ld\n", polls, found, cpu, usage.ru_maxrss);
    return 0;
}
