#pragma once
// The macOS accessibility check: window titles need the accessibility permission, so a watcher
// without it asks the user once per start, from a child process of its own.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov_watcher_window::macos_permissions {

inline constexpr std::string_view kMessageText = "Missing accessibility permissions";
inline constexpr std::string_view kInformativeText =
    "To let Orvalis capture window titles grant it accessibility permissions. \n If you've "
    "already given Orvalis accessibility permissions and are still seeing this dialog, try "
    "removing and re-adding them.";
inline constexpr std::string_view kOpenSettingsButton = "Open accessibility settings";
inline constexpr std::string_view kCloseButton = "Close";
// The Accessibility section of the Privacy pane in the Security preferences.
inline constexpr std::string_view kAccessibilitySettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The internal argument that makes the watcher's executable run only the check.
inline constexpr std::string_view kCheckArgument = "--ensure-permissions";

struct Alert {
    std::string message_text;
    std::string informative_text;
    std::vector<std::string> buttons;
};

// AXIsProcessTrusted, NSAlert and NSWorkspace.
class PermissionsApi {
  public:
    virtual ~PermissionsApi() = default;
    virtual bool is_process_trusted() = 0;
    // Shows the alert modally; the index of the chosen button, 0 for the first.
    virtual long run_alert(const Alert& alert) = 0;
    // Opens the address through the shared workspace.
    virtual void open_url(const std::string& url) = 0;
};

// The system's calls; outside macOS builds it throws.
std::unique_ptr<PermissionsApi> make_system_api();

// Trusted: nothing. Otherwise logs the prompt, shows the alert and opens the Accessibility
// settings when the user asks for them.
void ensure_permissions(PermissionsApi& api);

// Starts a process with `argv` (argv[0] is the executable's path) and returns its id at once.
using ProcessStarter = std::function<pid_t(const std::vector<std::string>& argv)>;

// Starts the process and never waits for it; a detached thread reaps it when it ends, so it
// leaves no zombie behind. Throws when the process cannot be started.
pid_t start_unwaited(const std::vector<std::string>& argv);

// Starts `executable` with the check argument and returns at once. The check runs in a fresh
// process of its own (not a fork of this one: AppKit does not work in a forked child).
void background_ensure_permissions(const std::filesystem::path& executable,
                                   const ProcessStarter& start = start_unwaited);

// The child's side: logging to standard error only, the check with the system's calls.
// Returns the exit status.
int run_check_process();

}  // namespace ov_watcher_window::macos_permissions
