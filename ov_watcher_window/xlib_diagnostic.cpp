// Prints the active window's name and class once a second, straight from the X11 lookup.
#include <chrono>
#include <iostream>
#include <thread>

#include "ov_core/log.hpp"
#include "ov_watcher_window/xlib.hpp"

int main() {
    return ov_core::log::run_main([] {
        ov_core::log::setup_logging("window-xlib-diagnostic");
        namespace xlib = ov_watcher_window::xlib;
        xlib::run_diagnostic(xlib::connection(), std::cout,
                             [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
        return 0;
    });
}
