// Child processes and process services on Linux and macOS: posix_spawn, no shell.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "ov_core/parent.hpp"
#include "ov_qt/platform.hpp"
#include "ov_qt/process.hpp"

extern char** environ;

namespace ov_qt {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawn settings shared by modules and openers: the child starts with no blocked signals and
// default handling of the signals we may catch or block, and with every descriptor above the
// standard streams closed, whatever a library of ours opened without close-on-exec.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    SpawnSetup() {
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) {
            sigaddset(&defaults, sig);
        }
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<std::string> env_items(const Environment& env) {
    std::vector<std::string> items;
    items.reserve(env.size());
    for (const auto& [key, value] : env) items.push_back(key + "=" + value);
    return items;
}

std::mutex detached_mutex;
std::vector<pid_t> detached;

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv) {
    SpawnSetup setup;
    auto args = c_strings(argv);
    auto env = current_environment();
    env[ov_core::kManagerPidVariable] = std::to_string(::getpid());
    const auto items = env_items(env);
    auto envp = c_strings(items);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)), exited_(other.exited_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    id_ = std::exchange(other.id_, -1);
    exited_ = other.exited_;
    return *this;
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::running() {
    if (id_ <= 0 || exited_) return false;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // ECHILD: someone else collected it; either way it no longer runs.
    if (rc == 0) return true;
    exited_ = true;
    return false;
}

void ChildProcess::terminate() {
    if (id_ > 0 && !exited_) ::kill(static_cast<pid_t>(id_), SIGTERM);
}

void ChildProcess::wait() {
    if (id_ <= 0 || exited_) return;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
}

Environment current_environment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string item(*entry);
        const auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(item.substr(0, eq), item.substr(eq + 1));
    }
    return env;
}

void spawn_detached(const std::vector<std::string>& argv, const Environment& env) {
    const auto items = env_items(env);
    auto args = c_strings(argv);
    auto envp = c_strings(items);
    SpawnSetup setup;
    pid_t pid = -1;
    // posix_spawnp searches the PATH of the caller's environment, as the tool is ours to find.
    const int rc =
        ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    std::lock_guard lock(detached_mutex);
    detached.push_back(pid);
}

void reap_detached() {
    std::lock_guard lock(detached_mutex);
    std::erase_if(detached, [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
}

namespace platform {

void become_process_group_leader() {
    // A session leader may not change its group (EPERM); it already leads one, so go on.
    if (::setpgid(0, 0) != 0 && errno != EPERM) {
        throw std::system_error(errno, std::generic_category(), "setpgid");
    }
}

void wait_for_interrupt() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace platform

}  // namespace ov_qt
