/*
 * Picks the window lookup for the running system. platform_identifier() names the build target,
 * default_lookups() builds one table of callables, and get_current_window() dispatches into it by
 * identifier. Table entries for systems this build lacks throw when called. The Linux entry checks
 * at each call for a lookup installed by use_linux_lookup() and otherwise uses X11. The macOS form
 * keeps one jxa lookup and one AppleScript lookup for the whole run.
 */
#include "ov_watcher_window/lib.hpp"

#include <stdexcept>

#include "ov_watcher_window/macos_applescript.hpp"
#include "ov_watcher_window/macos_jxa.hpp"
#include "ov_watcher_window/main.hpp"
#include "ov_watcher_window/windows.hpp"

namespace ov_watcher_window::lib {

std::string_view platform_identifier() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "win32";
#else
    return "unknown";
#endif
}

namespace {

// A function-local static, so the override exists before anything reads it and is shared by the
// table and use_linux_lookup().
std::function<Json()>& linux_override() {
    static std::function<Json()> lookup;
    return lookup;
}

std::function<Json()> not_built(const std::string& platform) {
    return [platform]() -> Json {
        throw std::runtime_error("The " + platform + " lookup is not part of this build");
    };
}

}  // namespace

const PlatformLookups& default_lookups() {
    static const PlatformLookups lookups = [] {
        PlatformLookups l;
        const auto platform = platform_identifier();
        l.linux_lookup = platform == "linux" ? std::function<Json()>([] {
            // The override is read at each call, not when the table is built, so installing it
            // after default_lookups() first ran still takes effect.
            return linux_override() ? linux_override()() : get_current_window_linux();
        })
                                             : not_built("Linux");
        l.macos_lookup =
            platform == "darwin"
                ? std::function<Json(const std::string&)>([](const std::string& strategy) {
                      return get_current_window_macos(strategy);
                  })
                : [missing = not_built("macOS")](const std::string&) { return missing(); };
        // kBuilt is a compile-time constant; in builds without Windows the call sits in a
        // discarded branch, so get_current_window_windows() is not odr-used there.
        if constexpr (windows::kBuilt) {
            l.windows_lookup = [] { return get_current_window_windows(); };
        } else {
            l.windows_lookup = not_built("Windows");
        }
        return l;
    }();
    return lookups;
}

void use_linux_lookup(std::function<Json()> lookup) {
    linux_override() = std::move(lookup);
}

std::optional<Json> get_current_window(const std::string& strategy, std::string_view platform,
                                       const PlatformLookups& lookups) {
    // A prefix test, so an identifier such as "linux2" also goes to the Linux entry, while darwin
    // and win32 must match exactly.
    if (platform.starts_with("linux")) return lookups.linux_lookup();
    if (platform == "darwin") return lookups.macos_lookup(strategy);
    if (platform == "win32" || platform == "cygwin") return lookups.windows_lookup();
    throw std::runtime_error("Unknown platform: " + std::string(platform));
}

std::optional<Json> get_current_window(const std::string& strategy) {
    // Every branch returns a Json, so the optional always holds a value; failures arrive as
    // exceptions.
    return get_current_window(strategy, platform_identifier(), default_lookups());
}

Json get_current_window_macos(const std::string& strategy, macos_jxa::JxaLookup& jxa,
                              macos_applescript::AppleScriptLookup& applescript) {
    // Strategy names are case-sensitive: "JXA" falls through to the invalid-strategy error.
    if (strategy == "jxa") return jxa.getInfo();
    if (strategy == "applescript") return applescript.getInfo();
    throw std::runtime_error("invalid strategy '" + strategy + "'");
}

Json get_current_window_macos(const std::string& strategy) {
    // Made at the first lookup and kept, so each script is loaded once per run.
    static macos_jxa::JxaLookup jxa(macos_jxa::make_system_api(),
                                    resource_dir() / macos_jxa::kScriptFileName);
    static macos_applescript::AppleScriptLookup applescript(macos_applescript::make_system_api());
    return get_current_window_macos(strategy, jxa, applescript);
}

}  // namespace ov_watcher_window::lib
