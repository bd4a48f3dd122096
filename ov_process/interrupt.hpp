#pragma once
// The user's interrupt (SIGINT, Ctrl+C) and requests to end, as the programs wait for them.
#include <stdexcept>

namespace ov_process {

// An interrupt that ends what the program is doing, as an error the normal paths (disconnect,
// unhandled-error hook) see.
class KeyboardInterrupt : public std::runtime_error {
  public:
    KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

// From now on SIGINT makes the current or next interruptible_sleep throw KeyboardInterrupt,
// whichever thread the signal lands on.
void install_interrupt_handler();

// Sleeps `seconds`; throws KeyboardInterrupt when an interrupt arrived since the last check.
// Without the handler installed it only sleeps.
void interruptible_sleep(double seconds);

// Blocks until the user interrupts the program (SIGINT, Ctrl+C) or it is asked to end (SIGTERM,
// SIGHUP; on Windows Ctrl+C only).
void wait_for_interrupt();

}  // namespace ov_process
