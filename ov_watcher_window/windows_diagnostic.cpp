// Prints the foreground window's title and application name once, from the Windows lookup.
#include <iostream>

#include "ov_core/log.hpp"
#include "ov_watcher_window/windows.hpp"

int main() {
    return ov_core::log::run_main([] {
        ov_core::log::setup_logging("window-windows-diagnostic");
        namespace windows = ov_watcher_window::windows;
        windows::print_diagnostic(windows::windows_lookup(), std::cout);
        return 0;
    });
}
