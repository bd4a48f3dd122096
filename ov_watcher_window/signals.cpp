/*
 * Builds the interruptible sleep on the recording handler: SIGINT is checked before each wait, and
 * each wait lasts only for the time still left, so a wake-up by another watched signal just loops
 * and checks again.
 */
#include "ov_watcher_window/signals.hpp"

#include <csignal>

namespace ov_watcher_window::signals {

void check_interrupt() {
    if (take(SIGINT)) throw KeyboardInterrupt();
}

void sleep(double seconds) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration<double>(seconds);
    while (true) {
        check_interrupt();
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return;
        wait(left);
    }
}

}  // namespace ov_watcher_window::signals
