#pragma once
// SIGINT and SIGTERM as events the main thread handles in its own time: a handler that only
// records the signal and wakes whoever waits, so no logging or process work runs inside it.
// On Windows, Ctrl+C in the console stands for SIGINT, and nothing delivers SIGTERM.
#include <chrono>

#include "ov_process/interrupt.hpp"

namespace ov_watcher_window::signals {

// An interrupt (SIGINT) that ends what the program is doing.
using KeyboardInterrupt = ov_process::KeyboardInterrupt;

// Installs the recording handler for `signal` for as long as the object lives, then puts the
// previous action back. Nests: an inner watch of a watched signal changes nothing.
class Watch {
  public:
    explicit Watch(int signal);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

  private:
    int signal_;
    bool installed_;
};

// Whether `signal` arrived since the last take; forgets it.
bool take(int signal);
// Waits until any watched signal arrives or `timeout` has passed.
void wait(std::chrono::duration<double> timeout);

// Throws KeyboardInterrupt when SIGINT arrived.
void check_interrupt();
// Sleeps `seconds`; throws KeyboardInterrupt as soon as SIGINT arrives.
void sleep(double seconds);

}  // namespace ov_watcher_window::signals
