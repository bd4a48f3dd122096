/*
 * Builds the watcher's options from the merged settings section and then the command line.
 * Settings are read and checked first, so a bad setting fails even for --help. Arguments are then
 * widened from unambiguous long-option prefixes, reversed and handed to CLI11. A value given on
 * the command line replaces the setting, except exclude_title, which either source can switch on.
 * Help, version and usage errors travel as CommandLineExit, which the argc/argv overload prints
 * and turns into the exit status.
 */
#include "ov_watcher_window/config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ov_core/seconds.hpp"
#include "ov_core/version.hpp"

namespace ov_watcher_window {

namespace cfg = ov_core::config;

namespace {

// The names that prefixes are matched against; each must also be registered with CLI11 in
// parse_args.
constexpr std::array<std::string_view, 8> kLongOptions = {
    "--help",          "--host",    "--port",      "--testing",
    "--exclude-title", "--verbose", "--poll-time", "--strategy",
};
// Options that take no value, so "--testing=1" is rejected in expand_prefixes instead of reaching
// CLI11.
constexpr std::array<std::string_view, 4> kFlags = {"--help", "--testing", "--exclude-title",
                                                    "--verbose"};

// The usage line, then "<program name>: error: <message>", ending in a newline.
std::string error_text(const std::string& message) {
    return usage_text() + "\n" + std::string(kProgramName) + ": error: " + message + "\n";
}

// Status 2 with nothing for standard output.
[[noreturn]] void usage_error(const std::string& message) {
    throw CommandLineExit{2, "", error_text(message)};
}

// CLI11 knows only whole option names; the usual parsers also take any unambiguous prefix of a
// long option, and so do we. Flags take no "=value": a flag only ever switches on.
std::vector<std::string> expand_prefixes(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    // Once "--" is seen, it and every later argument pass through unchanged, as do arguments
    // without a leading "--".
    bool options_ended = false;
    for (const auto& arg : args) {
        if (options_ended || !arg.starts_with("--") || arg == "--") {
            options_ended = options_ended || arg == "--";
            out.push_back(arg);
            continue;
        }
        // rest keeps its '=', so full + rest rebuilds the argument: "--por=5600" becomes
        // "--port=5600", while "--po=5600" matches --port and --poll-time and is ambiguous.
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::string rest = equals == std::string::npos ? "" : arg.substr(equals);
        std::vector<std::string_view> matches;
        for (const auto option : kLongOptions) {
            // An exact name wins outright, dropping any prefix matches collected before it.
            if (option == name) {
                matches = {option};
                break;
            }
            if (option.starts_with(name)) matches.push_back(option);
        }
        if (matches.size() > 1) {
            std::string list;
            for (const auto m : matches) list += (list.empty() ? "" : ", ") + std::string(m);
            usage_error("ambiguous option: " + name + " could match " + list);
        }
        // Unknown names pass through for CLI11 to reject with its own message.
        if (matches.empty()) {
            out.push_back(arg);
            continue;
        }
        const std::string full(matches.front());
        // For example, "--verb=x" gives "argument --verbose: ignored explicit argument 'x'";
        // substr(1) drops the '='.
        if (!rest.empty() && std::find(kFlags.begin(), kFlags.end(), full) != kFlags.end()) {
            usage_error("argument " + full + ": ignored explicit argument '" + rest.substr(1) +
                        "'");
        }
        out.push_back(full + rest);
    }
    return out;
}

std::string help_text() {
    return usage_text() +
           "\n\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --version             show the program's version and exit\n"
           "  --host HOST\n"
           "  --port PORT\n"
           "  --testing\n"
           "  --exclude-title\n"
           "  --verbose\n"
           "  --poll-time POLL_TIME\n"
           "  --strategy {jxa,applescript,swift}\n"
           "                        (macOS only) strategy to use for retrieving the active "
           "window\n";
}

// Throws ConfigError naming the key as "ov-watcher-window.<key>" when the section lacks it.
const cfg::Document& setting(const cfg::Document& section, std::string_view key) {
    const cfg::Document* value = cfg::find_value(section, key);
    if (value == nullptr) {
        throw cfg::ConfigError("setting " + std::string(kAppName) + "." + std::string(key) +
                               " is missing");
    }
    return *value;
}

[[noreturn]] void wrong_kind(std::string_view key, const cfg::Document& value,
                             std::string_view wanted) {
    throw cfg::ConfigError("setting " + std::string(kAppName) + "." + std::string(key) +
                           " must be " + std::string(wanted) + ", not " +
                           cfg::kind_name(cfg::kind_of(value)));
}

}  // namespace

std::string usage_text() {
    return "usage: " + std::string(kProgramName) +
           " [-h] [--host HOST] [--port PORT] [--testing] [--exclude-title] [--verbose]"
           " [--poll-time POLL_TIME] [--strategy {jxa,applescript,swift}]";
}

cfg::Document load_config() {
    const auto doc = cfg::load_config_toml(kAppName, kDefaultConfig);
    return cfg::get_section(doc, kAppName);
}

// Every setting except poll_time is read before parsing, so a missing or wrongly kinded one throws
// ConfigError whatever the arguments are.
Options parse_args(const std::vector<std::string>& args, const cfg::Document& section) {
    Options options;
    const auto& exclude = setting(section, "exclude_title");
    if (!exclude.is_boolean()) wrong_kind("exclude_title", exclude, "a boolean");
    options.exclude_title = exclude.as_boolean();
    // Deliberately not checked against the choices: only the command line is.
    const auto& strategy = setting(section, "strategy_macos");
    if (!strategy.is_string()) wrong_kind("strategy_macos", strategy, "a string");
    options.strategy = strategy.as_string();
    options.exclude = ov_privacy::Exclusions::from_toml(
        setting(section, "exclude"), cfg::config_file_path(kAppName).string() +
                                         ": setting 'exclude' of [" + std::string(kAppName) + "]");
    options.exclude_refresh_time =
        ov_core::seconds_setting(section, kAppName, kAppName, "exclude_refresh_time");

    CLI::App app{"", std::string(kProgramName)};
    app.set_help_flag("-h,--help");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string host, port, strategy_arg;
    double poll_time = 0;
    bool exclude_title = false;
    auto* host_opt = app.add_option("--host", host);
    auto* port_opt = app.add_option("--port", port);
    app.add_flag("--testing", options.testing);
    app.add_flag("--exclude-title", exclude_title);
    app.add_flag("--verbose", options.verbose);
    auto* poll_opt = app.add_option("--poll-time", poll_time);
    auto* strategy_opt = app.add_option("--strategy", strategy_arg)
                             ->check(CLI::IsMember({"jxa", "applescript", "swift"}));
    // Whole word only (not among kLongOptions): --ver stays short for --verbose.
    app.set_version_flag("--version", ov_core::version_line(kAppName));

    // Expanded before the reversal, so the "--" that ends options is still found in its original
    // order.
    auto expanded = expand_prefixes(args);
    std::reverse(expanded.begin(), expanded.end());  // CLI11 takes them last first
    try {
        app.parse(expanded);
    } catch (const CLI::CallForHelp&) {
        // Help goes to standard output with status 0.
        throw CommandLineExit{0, help_text(), ""};
    } catch (const CLI::CallForVersion& e) {
        throw CommandLineExit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        // Any other CLI11 failure becomes a usage error carrying CLI11's message.
        usage_error(e.what());
    }
    // count() tells a given option from an absent one, so host and port stay empty unless passed.
    if (host_opt->count() > 0) options.host = host;
    if (port_opt->count() > 0) options.port = port;
    if (poll_opt->count() > 0) {
        // A --poll-time of 0, for example, yields a problem text and a status-2 usage error.
        if (const auto problem = ov_core::seconds_problem(poll_time)) {
            usage_error("argument --poll-time: " + *problem);
        }
        // Always a floating Number, even for "--poll-time 2".
        options.poll_time = ov_core::Number(poll_time);
    } else {
        // Read only when the command line does not override it.
        options.poll_time = ov_core::seconds_setting(section, kAppName, kAppName, "poll_time");
    }
    if (strategy_opt->count() > 0) options.strategy = strategy_arg;
    // The flag can only switch on: a setting of true cannot be turned off from the command line.
    options.exclude_title = options.exclude_title || exclude_title;
    return options;
}

Options parse_args(int argc, const char* const* argv) {
    // Outside the try: a ConfigError here, or from the settings read in the inner call, propagates
    // instead of exiting.
    const auto section = load_config();
    try {
        return parse_args(std::vector<std::string>(argv + 1, argv + argc), section);
    } catch (const CommandLineExit& exit) {
        // One of the two texts is empty: help and version fill out, usage errors fill err.
        std::fputs(exit.out.c_str(), stdout);
        std::fputs(exit.err.c_str(), stderr);
        std::fflush(stdout);
        std::exit(exit.status);
    }
}

}  // namespace ov_watcher_window
