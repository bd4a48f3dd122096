// Windows: Ctrl+C reaches the watcher through a console control handler, recorded as SIGINT.
// Nothing delivers SIGTERM here, so a watch of it installs nothing and never fires. Built only
// on Windows.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <system_error>

#include "ov_watcher_window/signals.hpp"

namespace ov_watcher_window::signals {

namespace {

std::atomic<int> g_interrupts{0};
// Set by the handler, cleared by the waiter; created before the handler is installed.
std::atomic<HANDLE> g_wake{nullptr};
bool g_watched = false;
std::mutex g_mutex;

// The handler runs on a thread the system starts for it; returning FALSE passes the event on
// (for an unwatched Ctrl+C that ends the process, as SIGINT's default does).
BOOL WINAPI on_console_event(DWORD type) {
    if (type != CTRL_C_EVENT) return FALSE;
    g_interrupts.fetch_add(1);
    SetEvent(g_wake.load());
    return TRUE;
}

HANDLE ensure_event() {
    if (g_wake.load() == nullptr) {
        const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "signal event");
        }
        g_wake.store(event);
    }
    return g_wake.load();
}

}  // namespace

Watch::Watch(int signal) : signal_(signal), installed_(false) {
    std::lock_guard lock(g_mutex);
    ensure_event();
    if (signal != SIGINT || g_watched) return;
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "SetConsoleCtrlHandler");
    }
    g_interrupts.store(0);
    g_watched = true;
    installed_ = true;
}

Watch::~Watch() {
    if (!installed_) return;
    std::lock_guard lock(g_mutex);
    SetConsoleCtrlHandler(on_console_event, FALSE);
    g_watched = false;
    g_interrupts.store(0);
}

bool take(int signal) {
    return signal == SIGINT && g_interrupts.exchange(0) > 0;
}

void wait(std::chrono::duration<double> timeout) {
    HANDLE event = nullptr;
    {
        std::lock_guard lock(g_mutex);
        event = ensure_event();
    }
    // INFINITE is the largest DWORD: stay below it, so a long timeout still ends.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const auto bounded = std::clamp<long long>(millis, 0, INFINITE - 1);
    WaitForSingleObject(event, static_cast<DWORD>(bounded));
    ResetEvent(event);
}

}  // namespace ov_watcher_window::signals
