// Windows: the watcher keeps running after its parent has gone, and Ctrl+C reaches the sleep
// through a console control handler. Built only on Windows.
#include <atomic>
#include <chrono>
#include <thread>

#include "ov_watcher_afk/process.hpp"

extern "C" {
// Our own declarations of the few kernel32 entries used here.
using OvCtrlHandler = int(__stdcall*)(unsigned long);
__declspec(dllimport) int __stdcall SetConsoleCtrlHandler(OvCtrlHandler handler, int add);
}

namespace ov_watcher_afk {

namespace {
std::atomic<bool> interrupted{false};
constexpr unsigned long kCtrlCEvent = 0;

int __stdcall on_ctrl(unsigned long type) {
    if (type != kCtrlCEvent) return 0;
    interrupted.store(true);
    return 1;
}
}  // namespace

std::string system_name() {
    return "Windows";
}

bool parent_gone() {
    return false;
}

void install_interrupt_handler() {
    SetConsoleCtrlHandler(on_ctrl, 1);
}

void interruptible_sleep(double seconds) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration<double>(seconds);
    while (steady_clock::now() < deadline) {
        if (interrupted.exchange(false)) throw KeyboardInterrupt();
        std::this_thread::sleep_for(std::min<steady_clock::duration>(
            milliseconds(50),
            duration_cast<steady_clock::duration>(deadline - steady_clock::now())));
    }
    if (interrupted.exchange(false)) throw KeyboardInterrupt();
}

}  // namespace ov_watcher_afk
