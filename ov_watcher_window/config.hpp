#pragma once
// Settings and command line of ov-watcher-window.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/config.hpp"
#include "ov_core/number.hpp"

namespace ov_watcher_window {

// The built-in settings text; the user's file overrides it key by key. Testing mode reads the
// same section: it changes only logging and the client.
inline constexpr std::string_view kDefaultConfig =
    "[ov-watcher-window]\n"
    "exclude_title = false\n"
    "poll_time = 1.0\n"
    "strategy_macos = \"swift\"";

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
// poll_time setting that is not a finite number greater than 0.
Options parse_args(const std::vector<std::string>& args, const ov_core::config::Document& section);

// Loads the settings and parses the process arguments; prints and exits on help or a usage
// error.
Options parse_args(int argc, const char* const* argv);

// The usage line, as help and error texts show it.
std::string usage_text();

}  // namespace ov_watcher_window
