#include "ov_watcher_window/macos_permissions.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "ov_core/log.hpp"
#include "ov_watcher_window/config.hpp"

extern char** environ;

namespace ov_watcher_window::macos_permissions {

namespace {

ov_core::log::Logger& logger() {
    static auto& l = ov_core::log::get_logger("ov_watcher_window.macos_permissions");
    return l;
}

// Runs `body` on a new detached thread that has every signal blocked, so the watcher's signal
// handling stays with its main thread.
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

}  // namespace

void ensure_permissions(PermissionsApi& api) {
    if (api.is_process_trusted()) return;
    logger().info("No accessibility permissions, prompting user");
    const Alert alert{
        .message_text = std::string(kMessageText),
        .informative_text = std::string(kInformativeText),
        .buttons = {std::string(kOpenSettingsButton), std::string(kCloseButton)},
    };
    if (api.run_alert(alert) == 0) api.open_url(std::string(kAccessibilitySettingsUrl));
}

pid_t start_unwaited(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ)) {
        throw std::system_error(rc, std::generic_category(), "cannot start " + argv.at(0));
    }
    // Nobody waits for the child; this thread collects its exit status so it leaves no zombie.
    detach_with_signals_blocked([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return pid;
}

void background_ensure_permissions(const std::filesystem::path& executable,
                                   const ProcessStarter& start) {
    start({executable.string(), std::string(kCheckArgument)});
}

int run_check_process() {
    // Standard error only: a second log file per start would be noise.
    ov_core::log::setup_logging(kAppName, false, false, true, false);
    const auto api = make_system_api();
    ensure_permissions(*api);
    return 0;
}

}  // namespace ov_watcher_window::macos_permissions
