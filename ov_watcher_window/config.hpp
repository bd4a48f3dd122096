#pragma once
// Settings and command line of ov-watcher-window.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/config.hpp"
#include "ov_core/number.hpp"
#include "ov_privacy/exclusions.hpp"

namespace ov_watcher_window {

// The built-in settings text; the user's file overrides it key by key. Testing mode reads the
// same section: it changes only logging and the client.
inline constexpr std::string_view kDefaultConfig =
    "[ov-watcher-window]\n"
    "exclude_title = false\n"
    "poll_time = 1.0\n"
    "strategy_macos = \"swift\"\n"
    "# Windows recorded as \"excluded\" (the time still counts). A rule has a PCRE2 pattern\n"
    "# for the app, the title or both (both: both must match), found anywhere in the text;\n"
    "# case is ignored unless case_sensitive = true. hide = \"title\" keeps the app, hide =\n"
    "# \"app_and_title\" hides both. The dashboard's Settings add the server's rules\n"
    "# (exclude_rules), fetched every exclude_refresh_time seconds. To use an example, remove the\n"
    "# \"#\" before [ov-watcher-window], \"exclude = [\" and \"]\", and both before the rule.\n"
    "exclude = [\n"
    "#    # Password managers: neither the app nor its titles.\n"
    "#    { app = \"KeePassXC|Bitwarden|1Password\", hide = \"app_and_title\" },\n"
    "#    # Private browsing windows keep their browser, not their title.\n"
    "#    { title = \"Private Browsing|Incognito\" },\n"
    "#    # A bank's pages in any app.\n"
    "#    { title = \"Example Bank\", hide = \"title\" },\n"
    "]\n"
    "exclude_refresh_time = 60.0";

inline constexpr std::string_view kAppName = "ov-watcher-window";

// Shown where a program name would stand in usage, help and error texts.
inline constexpr std::string_view kProgramName =
    "A cross platform window watcher for Orvalis.\n"
    "Supported on: Linux (X11), macOS and Windows.";

struct Options {
    std::optional<std::string> host;
    std::optional<std::string> port;
    bool testing = false;
    bool exclude_title = false;
    bool verbose = false;
    // Keeps the kind the settings file gave it; a value from the command line is floating.
    ov_core::Number poll_time{1.0};
    std::string strategy;
    // The settings file's exclusion rules, and how often the server's are fetched.
    ov_privacy::Exclusions exclude;
    ov_core::Number exclude_refresh_time{60.0};
};

// The section "ov-watcher-window" of the merged settings document.
ov_core::config::Document load_config();

// A command line that ends the program: help (status 0) or a usage error (status 2), with the
// texts meant for standard output and standard error.
struct CommandLineExit {
    int status;
    std::string out;
    std::string err;
};

// Parses the arguments (without the program name) with defaults from `section`. Throws
// CommandLineExit for help and usage errors (a --poll-time that is not a finite number greater
// than 0 among them), ov_core::config::ConfigError for a setting of the wrong kind or a
// poll_time setting that is not a finite number greater than 0, ov_privacy::ExclusionError for
// an exclusion rule that cannot be used (naming the file, the rule, the key and PCRE2's message).
Options parse_args(const std::vector<std::string>& args, const ov_core::config::Document& section);

// Loads the settings and parses the process arguments; prints and exits on help or a usage
// error.
Options parse_args(int argc, const char* const* argv);

// The usage line, as help and error texts show it.
std::string usage_text();

}  // namespace ov_watcher_window
