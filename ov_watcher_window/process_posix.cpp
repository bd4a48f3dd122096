// POSIX: getppid, posix_spawn, waitpid and kill.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "ov_watcher_window/process.hpp"

// Passed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace ov_watcher_window::process {

namespace {

// Runs `body` on a new detached thread that has every signal blocked, so the watcher's signal
// handling stays with its main thread.
void detach_with_signals_blocked(std::function<void()> body) {
    // The new thread inherits the mask in force when it is created, so every signal is blocked for
    // that moment only; the earlier mask comes back on both the success and the throw path.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(std::move(body)).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool parent_gone() {
    return ::getppid() == 1;
}

pid_t spawn(const std::vector<std::string>& argv) {
    const std::string& path = argv.at(0);
    std::vector<char*> args;
    // posix_spawn wants char* const*; the strings belong to the caller's argv and outlive the
    // call, and the trailing nullptr ends the vector.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno, so rc is what is thrown.
    if (const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, args.data(), environ)) {
        throw std::system_error(rc, std::generic_category(), "cannot start " + path);
    }
    return pid;
}

bool exited(pid_t pid) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // 0 (still running) gives false; ECHILD means no such child is left to wait for, so it also
    // counts as exited.
    return done == pid || (done < 0 && errno == ECHILD);
}

bool terminate(pid_t pid) {
    if (::kill(pid, SIGTERM) == 0) return true;
    if (errno == ESRCH) return false;
    throw std::system_error(errno, std::generic_category(), "kill");
}

void reap_in_background(pid_t pid) {
    detach_with_signals_blocked([pid] {
        int status = 0;
        // Retries only after EINTR; any other failure, such as ECHILD, ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

}  // namespace ov_watcher_window::process
