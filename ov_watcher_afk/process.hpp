#pragma once
// Process services the AFK watcher needs from its operating system.
#include <stdexcept>
#include <string>

namespace ov_watcher_afk {

// What an interrupt (SIGINT) turns into at the next interruptible sleep.
class KeyboardInterrupt : public std::runtime_error {
  public:
    KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

// The operating system's name for itself: "Linux", "Darwin", "Windows", ...
std::string system_name();

// Whether the process that started us has ended (its children then belong to process 1).
// Always false on Windows, where the watcher outlives its parent.
bool parent_gone();

// From now on SIGINT makes the current or next interruptible_sleep throw KeyboardInterrupt,
// whichever thread the signal lands on.
void install_interrupt_handler();

// Sleeps `seconds`; throws KeyboardInterrupt when an interrupt arrived since the last check.
void interruptible_sleep(double seconds);

}  // namespace ov_watcher_afk
