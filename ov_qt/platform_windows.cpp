// Windows: nothing to do before a module starts; the shell opens URLs and folders. Built on
// Windows only.
#include <windows.h>
// shellapi.h needs what windows.h declares.
#include <shellapi.h>

#include "ov_process/wide_text.hpp"
#include "ov_qt/platform.hpp"

namespace ov_qt::platform {

void before_module_start() {}

void open_with_desktop(const std::string& target) {
    // No operation: the shell's default action for the target, whatever it is registered as.
    ShellExecuteW(nullptr, nullptr, ov_process::widen(target).c_str(), nullptr, nullptr,
                  SW_SHOWNORMAL);
}

// The tray's own message serves here.
void notify(const std::string&, const std::string&, std::function<void()> fallback) {
    fallback();
}

}  // namespace ov_qt::platform
