#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "ov_watcher_afk/process.hpp"

namespace ov_watcher_afk {

namespace {

// Self-pipe: the signal may land on any thread (the request queue's, the listeners'), so the
// handler only writes a byte that the sleeping main thread polls for.
int interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(interrupt_pipe[1], &byte, 1);
    errno = saved;
}

// True when an interrupt byte was waiting (and consumes it).
bool take_interrupt(int timeout_ms) {
    pollfd fd{interrupt_pipe[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready <= 0) return false;
    char buf[64];
    while (::read(interrupt_pipe[0], buf, sizeof buf) > 0) {
    }
    return true;
}

}  // namespace

std::string system_name() {
    utsname names{};
    if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    return names.sysname;
}

bool parent_gone() {
    return ::getppid() == 1;
}

void install_interrupt_handler() {
    if (interrupt_pipe[0] >= 0) return;
    if (::pipe(interrupt_pipe) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    for (const int fd : interrupt_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // leave the other threads' calls undisturbed
    if (::sigaction(SIGINT, &action, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
}

void interruptible_sleep(double seconds) {
    using namespace std::chrono;
    const auto span =
        duration_cast<steady_clock::duration>(duration<double>(std::max(0.0, seconds)));
    if (interrupt_pipe[0] < 0) {
        std::this_thread::sleep_for(span);
        return;
    }
    const auto deadline = steady_clock::now() + span;
    while (true) {
        const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
        if (take_interrupt(static_cast<int>(std::max<long long>(0, left))))
            throw KeyboardInterrupt();
        if (steady_clock::now() >= deadline) return;
    }
}

}  // namespace ov_watcher_afk
