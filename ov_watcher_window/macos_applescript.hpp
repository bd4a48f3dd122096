#pragma once
// The macOS "applescript" strategy: an embedded AppleScript asks System Events for the frontmost
// application and the title of its main window.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "ov_core/json.hpp"
#include "ov_watcher_window/macos_script.hpp"

namespace ov_watcher_window::macos_applescript {

using ov_core::Json;

// Returns the application's name, a line feed and the title; the title stays empty when the
// application has no main window or its title cannot be read. The literal of the last two
// lines holds that line feed.
inline constexpr std::string_view kScript =
    "\n"
    "global frontApp, frontAppName, windowTitle\n"
    "\n"
    "set windowTitle to \"\"\n"
    "tell application \"System Events\"\n"
    "    set frontApp to first application process whose frontmost is true\n"
    "    set frontAppName to name of frontApp\n"
    "    tell process frontAppName\n"
    "        try\n"
    "            tell (1st window whose value of attribute \"AXMain\" is true)\n"
    "                set windowTitle to value of attribute \"AXTitle\"\n"
    "            end tell\n"
    "        end try\n"
    "    end tell\n"
    "end tell\n"
    "\n"
    "return frontAppName & \"\n"
    "\" & windowTitle\n";

// NSAppleScript.
class AppleScriptApi {
  public:
    virtual ~AppleScriptApi() = default;
    virtual std::unique_ptr<macos_script::Script> create_script(const std::string& source) = 0;
};

// The system's NSAppleScript; outside macOS builds it throws.
std::unique_ptr<AppleScriptApi> make_system_api();

class AppleScriptLookup {
  public:
    explicit AppleScriptLookup(std::shared_ptr<AppleScriptApi> api);

    // {"app", "title"} from the script's two lines. The script object is made at the first call
    // and kept. Throws with the text of the error information when the script fails, and with
    // an empty message when its result is not exactly two lines (a title with a line feed).
    Json getInfo();

  private:
    std::shared_ptr<AppleScriptApi> api_;
    std::unique_ptr<macos_script::Script> script_;
};

// The diagnostic run: prints the result of one lookup.
void run_diagnostic(const std::function<Json()>& lookup, std::ostream& out);

}  // namespace ov_watcher_window::macos_applescript
