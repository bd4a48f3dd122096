// Processes on Linux and macOS: posix_spawn (no shell), waitpid, kill, and signals through a
// self-pipe or sigwait.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "ov_process/interrupt.hpp"
#include "ov_process/process.hpp"

extern char** environ;

namespace ov_process {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawn settings shared by every child: it starts with no blocked signals and default handling
// of the signals we may catch or block, and with every descriptor above the standard streams
// closed, whatever a library of ours opened without close-on-exec.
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

// Runs `body` on a new detached thread that has every signal blocked, so the program's signal
// handling stays with its own threads.
void detach_with_signals_blocked(std::function<void()> body) {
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

// Self-pipe: the signal may land on any thread (a request queue's, a listener's), so the
// handler only writes a byte that the sleeping thread polls for.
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

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const Environment& additions) {
    SpawnSetup setup;
    auto args = c_strings(argv);
    auto env = current_environment();
    for (const auto& [key, value] : additions) env[key] = value;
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

bool ChildProcess::terminate() {
    if (id_ <= 0 || exited_) return false;
    return ov_process::terminate(id_);
}

void ChildProcess::wait() {
    if (id_ <= 0 || exited_) return;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
}

void ChildProcess::detach() {
    const auto pid = static_cast<pid_t>(std::exchange(id_, -1));
    if (pid <= 0 || exited_) return;
    detach_with_signals_blocked([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

bool terminate(std::int64_t id) {
    if (::kill(static_cast<pid_t>(id), SIGTERM) == 0) return true;
    if (errno == ESRCH) return false;
    throw std::system_error(errno, std::generic_category(), "kill");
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

bool parent_gone() {
    return ::getppid() == 1;
}

void become_process_group_leader() {
    // A session leader may not change its group (EPERM); it already leads one, so go on.
    if (::setpgid(0, 0) != 0 && errno != EPERM) {
        throw std::system_error(errno, std::generic_category(), "setpgid");
    }
}

void ignore_broken_pipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

std::string system_name() {
    utsname names{};
    if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    return names.sysname;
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

}  // namespace ov_process
