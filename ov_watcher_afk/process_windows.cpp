// Windows: the watcher keeps running after its parent has gone, and Ctrl+C reaches the sleep
// through a console control handler. Built only on Windows.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ov_watcher_afk/process.hpp"

namespace ov_watcher_afk {

namespace {
std::atomic<bool> interrupted{false};

BOOL WINAPI on_ctrl(DWORD type) {
    if (type != CTRL_C_EVENT) return FALSE;
    interrupted.store(true);
    return TRUE;
}
}  // namespace

std::string system_name() {
    return "Windows";
}

bool parent_gone() {
    return false;
}

void install_interrupt_handler() {
    SetConsoleCtrlHandler(on_ctrl, TRUE);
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
