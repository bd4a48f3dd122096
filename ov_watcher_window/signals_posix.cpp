// POSIX: SIGINT and SIGTERM through sigaction, woken through a self-pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "ov_watcher_window/signals.hpp"

namespace ov_watcher_window::signals {

namespace {

constexpr int kMaxSignal = 65;

// Self-pipe: the handler writes a byte, the waiter polls the read end.
int g_pipe[2] = {-1, -1};
std::array<std::atomic<int>, kMaxSignal> g_pending{};
std::array<struct sigaction, kMaxSignal> g_previous{};
std::array<bool, kMaxSignal> g_watched{};
std::mutex g_mutex;

void on_signal(int signal) {
    const int saved = errno;
    g_pending[signal].fetch_add(1);
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void ensure_pipe() {
    if (g_pipe[0] >= 0) return;
    // pipe + fcntl rather than pipe2, which macOS lacks. The watcher starts no child before
    // its first watch, so the short window before FD_CLOEXEC is set leaks nothing.
    if (::pipe(g_pipe) != 0) {
        throw std::system_error(errno, std::generic_category(), "signal pipe");
    }
    for (const int fd : g_pipe) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "signal pipe");
        }
    }
}

void drain() {
    char buffer[64];
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

Watch::Watch(int signal) : signal_(signal), installed_(false) {
    std::lock_guard lock(g_mutex);
    ensure_pipe();
    if (g_watched[signal]) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call should return so the signal is seen promptly.
    action.sa_flags = 0;
    if (::sigaction(signal, &action, &g_previous[signal]) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
    g_pending[signal].store(0);
    g_watched[signal] = true;
    installed_ = true;
}

Watch::~Watch() {
    if (!installed_) return;
    std::lock_guard lock(g_mutex);
    ::sigaction(signal_, &g_previous[signal_], nullptr);
    g_watched[signal_] = false;
    g_pending[signal_].store(0);
}

bool take(int signal) {
    return g_pending[signal].exchange(0) > 0;
}

void wait(std::chrono::duration<double> timeout) {
    {
        std::lock_guard lock(g_mutex);
        ensure_pipe();
    }
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    pollfd fd{g_pipe[0], POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, millis)));
    drain();
}

}  // namespace ov_watcher_window::signals
