#pragma once
// The platform dispatch of the per-poll lookup: which application is in front, and what its
// window is called.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ov_core/json.hpp"

namespace ov_watcher_window {
namespace xlib {
class Connection;
}
namespace macos_jxa {
class JxaLookup;
}
namespace macos_applescript {
class AppleScriptLookup;
}

namespace lib {

using ov_core::Json;

// The lookup of each platform: a map with "app" and "title" (on macOS with the jxa strategy,
// whatever object its script gives). An entry that this build lacks fails when called.
struct PlatformLookups {
    std::function<Json()> linux_lookup;
    std::function<Json(const std::string& strategy)> macos_lookup;
    std::function<Json()> windows_lookup;
};

// The window source is gone for good (a Wayland compositor that exited): the poll loop ends.
class SourceLost : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The identifier of the system this program was built for: "linux", "darwin" or "win32".
std::string_view platform_identifier();

// The lookups this build has; each platform's set-up runs at its first use and again at the
// next call while it fails.
const PlatformLookups& default_lookups();

// From now on the Linux entry of default_lookups() calls `lookup` instead of the X11 lookup
// (a Wayland session's). Called at start-up, before the poll loop.
void use_linux_lookup(std::function<Json()> lookup);

// Dispatches by platform identifier: "linux…" → Linux, "darwin" → macOS with the strategy,
// "win32"/"cygwin" → Windows, anything else fails with "Unknown platform: " + identifier.
std::optional<Json> get_current_window(const std::string& strategy, std::string_view platform,
                                       const PlatformLookups& lookups);
// The same for this system.
std::optional<Json> get_current_window(const std::string& strategy = {});

// The X11 lookup: "app" is the active window's class and "title" its name, "unknown" for both
// when no window is active. The first form uses the process's own connection.
Json get_current_window_linux();
Json get_current_window_linux(xlib::Connection& connection);

// The macOS lookup by strategy: "jxa" or "applescript"; any other name fails with
// "invalid strategy '" + name + "'". The first form keeps one lookup of each kind for the
// whole run, with the jxa script from the resource directory.
Json get_current_window_macos(const std::string& strategy);
Json get_current_window_macos(const std::string& strategy, macos_jxa::JxaLookup& jxa,
                              macos_applescript::AppleScriptLookup& applescript);

// The Windows lookup lives in that platform's own sources, built only there.
Json get_current_window_windows();

}  // namespace lib
}  // namespace ov_watcher_window
