// macOS: modules started from the tray get no dock icon of their own; the desktop's `open`
// opens URLs and folders. Built on macOS only.
#include <CoreFoundation/CoreFoundation.h>

#include "ov_core/log.hpp"
#include "ov_process/process.hpp"
#include "ov_qt/platform.hpp"

namespace ov_qt::platform {

void before_module_start() {
    ov_core::log::get_logger("ov_qt.manager").info("macOS: Disable dock icon");
    // The main bundle's information dictionary is mutable at run time; a child started after
    // this inherits the background-only setting.
    if (CFBundleRef bundle = CFBundleGetMainBundle()) {
        if (auto info = const_cast<CFMutableDictionaryRef>(CFBundleGetInfoDictionary(bundle))) {
            CFDictionarySetValue(info, CFSTR("LSBackgroundOnly"), CFSTR("1"));
        }
    }
}

void open_with_desktop(const std::string& target) {
    ov_process::spawn_detached({"open", target}, ov_process::current_environment());
}

// The tray's own message serves here.
void notify(const std::string&, const std::string&, std::function<void()> fallback) {
    fallback();
}

}  // namespace ov_qt::platform
