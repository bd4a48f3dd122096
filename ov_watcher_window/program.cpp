// ov-watcher-window: reports the foreground application and window title as heartbeats.
#include "ov_core/log.hpp"
#include "ov_watcher_window/main.hpp"

int main(int argc, char** argv) {
    return ov_core::log::run_main([&] { return ov_watcher_window::run_program(argc, argv); });
}
