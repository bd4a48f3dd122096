// Runs the jxa lookup twice, five seconds apart, and prints what it found.
#include <chrono>
#include <iostream>
#include <thread>

#include "ov_core/log.hpp"
#include "ov_watcher_window/macos_jxa.hpp"
#include "ov_watcher_window/main.hpp"

int main() {
    return ov_core::log::run_main([] {
        ov_core::log::setup_logging("window-macos-jxa-diagnostic");
        namespace jxa = ov_watcher_window::macos_jxa;
        // The script path is resolved next to the running executable, so this diagnostic finds
        // printAppStatus.jxa only when it is installed beside it.
        jxa::JxaLookup lookup(jxa::make_system_api(),
                              ov_watcher_window::resource_dir() / jxa::kScriptFileName);
        // The sleep passed in is a real thread sleep, so the two lookups are five seconds apart.
        jxa::run_diagnostic([&] { return lookup.getInfo(); }, std::cout,
                            [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
        return 0;
    });
}
