// Runs the AppleScript lookup once and prints what it found.
#include <iostream>

#include "ov_core/log.hpp"
#include "ov_watcher_window/macos_applescript.hpp"

int main() {
    return ov_core::log::run_main([] {
        ov_core::log::setup_logging("window-macos-applescript-diagnostic");
        namespace applescript = ov_watcher_window::macos_applescript;
        applescript::AppleScriptLookup lookup(applescript::make_system_api());
        applescript::run_diagnostic([&] { return lookup.getInfo(); }, std::cout);
        return 0;
    });
}
