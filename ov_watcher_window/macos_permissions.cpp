#include "ov_watcher_window/macos_permissions.hpp"

#include "ov_core/log.hpp"
#include "ov_process/process.hpp"
#include "ov_watcher_window/config.hpp"

namespace ov_watcher_window::macos_permissions {

namespace {

ov_core::log::Logger& macos_permissions_log() {
    static auto& l = ov_core::log::get_logger("ov_watcher_window.macos_permissions");
    return l;
}

}  // namespace

void ensure_permissions(PermissionsApi& api) {
    if (api.is_process_trusted()) return;
    macos_permissions_log().info("No accessibility permissions, prompting user");
    const Alert alert{
        .message_text = std::string(kMessageText),
        .informative_text = std::string(kInformativeText),
        .buttons = {std::string(kOpenSettingsButton), std::string(kCloseButton)},
    };
    if (api.run_alert(alert) == 0) api.open_url(std::string(kAccessibilitySettingsUrl));
}

pid_t start_unwaited(const std::vector<std::string>& argv) {
    auto child = ov_process::ChildProcess::spawn(argv);
    const auto pid = static_cast<pid_t>(child.id());
    // Nobody waits for the child; it is reaped when it ends so it leaves no zombie.
    child.detach();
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
