#pragma once
// Settings and command line of ov-watcher-afk.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/config.hpp"
#include "ov_core/number.hpp"

namespace ov_watcher_afk {

using ov_core::Number;

// The built-in settings; the user's file overrides them key by key.
inline constexpr std::string_view kDefaultConfig =
    "[ov-watcher-afk]\n"
    "timeout = 180\n"
    "poll_time = 5\n"
    "\n"
    "[ov-watcher-afk-testing]\n"
    "timeout = 20\n"
    "poll_time = 1";

// The program name the option parser shows in usage, help and error lines.
inline constexpr std::string_view kProgramSentence =
    "A watcher for keyboard and mouse input to detect AFK state.";

// One section of the merged settings document, with its name for messages.
struct Section {
    std::string name;
    ov_core::config::Document values;
};

// The section "ov-watcher-afk" (or "ov-watcher-afk-testing") of the merged settings document.
Section load_config(bool testing);

// A poll time or timeout from a settings section, in the kind it has there (whole or
// floating). ConfigError, naming the settings file and the key, when it is missing, no number,
// or not a finite number greater than 0.
Number section_number(const Section& section, std::string_view key);

struct Options {
    std::optional<std::string> host;
    std::optional<std::string> port;
    bool testing = false;
    bool verbose = false;
    Number timeout{0};    // floating when given on the command line, else the section's kind
    Number poll_time{0};  // likewise
};

// Ends the program after a usage error (status 2) or after printing the help (status 0).
struct CommandLineExit {
    int status;
};

// Replaces each unambiguous prefix of a long option (--verb) by the whole option (--verbose);
// an ambiguous prefix is left as it is (the parser then reports it as unknown). Values of
// options that take one are never expanded.
std::vector<std::string> expand_long_options(const std::vector<std::string>& args);

// Parses the arguments after the program name. The defaults come from the section of the mode
// that a raw argument "--testing" asks for. Help goes to `out`; the usage line and the error
// line go to `err`, then CommandLineExit is thrown; so also for a --timeout or --poll-time that
// is negative, NaN or infinite (0 stands for "not given").
Options parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same for the process arguments, printing to stdout and stderr.
Options parse_args(int argc, const char* const* argv);

}  // namespace ov_watcher_afk
