// Builds for other systems have no macOS calls: the macOS lookups and the accessibility check
// fail when used. The watcher never uses them there, as it dispatches by platform.
#include <stdexcept>

#include "ov_watcher_window/macos_applescript.hpp"
#include "ov_watcher_window/macos_jxa.hpp"
#include "ov_watcher_window/macos_permissions.hpp"

namespace ov_watcher_window {

namespace {

[[noreturn]] void not_built(const char* what) {
    throw std::runtime_error(std::string(what) + " is not part of this build");
}

}  // namespace

std::unique_ptr<macos_jxa::OsaApi> macos_jxa::make_system_api() {
    not_built("OSAKit");
}

std::unique_ptr<macos_applescript::AppleScriptApi> macos_applescript::make_system_api() {
    not_built("NSAppleScript");
}

std::unique_ptr<macos_permissions::PermissionsApi> macos_permissions::make_system_api() {
    not_built("The macOS accessibility check");
}

}  // namespace ov_watcher_window
