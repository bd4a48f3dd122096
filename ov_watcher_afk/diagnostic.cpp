// Prints this system's seconds since the last input once a second, to check the source by hand.
#include <chrono>
#include <iostream>
#include <thread>

#include "ov_core/json.hpp"
#include "ov_core/log.hpp"
#include "ov_process/process.hpp"
#include "ov_watcher_afk/afk.hpp"

int main() {
    using namespace ov_watcher_afk;
    return ov_core::log::run_main([] {
        const LastInputSource source = choose_source(ov_process::system_name(), platform_sources());
        while (true) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::cout << ov_core::format_float(source()) << std::endl;
        }
        return 0;
    });
}
