/*
 * Turns the command line into Options, taking defaults from the settings file. parse_args first
 * loads the section for the mode that a raw "--testing" word picks, then expands long-option
 * prefixes, hands the words to CLI11, and checks any nonzero --timeout or --poll-time. Finally it
 * takes each number from the command line when given, else from the section. Every usage problem
 * is printed to `err` and ends in CommandLineExit with status 2, while help and version end
 * through CLI11's own exit status.
 */
#include "ov_watcher_afk/config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "ov_core/seconds.hpp"
#include "ov_core/version.hpp"

namespace ov_watcher_afk {

namespace config = ov_core::config;

namespace {

// Used as the settings file's application name, in the version line, and in messages about bad
// settings values.
constexpr std::string_view kAppName = "ov-watcher-afk";

struct LongOption {
    std::string_view name;
    bool takes_value;
};
// The table for prefix expansion. takes_value marks options whose next word is their value, so
// that word is copied unexpanded. --version is left out, so it is never reached by a prefix.
constexpr LongOption kLongOptions[] = {
    {"--help", false},    {"--host", true},    {"--port", true},      {"--testing", false},
    {"--verbose", false}, {"--timeout", true}, {"--poll-time", true},
};

// Exact match only. Prefixes are handled by the caller.
const LongOption* find_option(std::string_view name) {
    for (const auto& option : kLongOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

std::string usage_line() {
    return "usage: " + std::string(kProgramSentence) +
           " [-h] [--host HOST] [--port PORT] [--testing] [--verbose] [--timeout TIMEOUT]"
           " [--poll-time POLL_TIME]";
}

// Called for every usage error; main catches the thrown status and returns it.
[[noreturn]] void usage_error(std::ostream& err, const std::string& message) {
    err << usage_line() << "\n" << kProgramSentence << ": error: " << message << "\n";
    throw CommandLineExit{2};
}

}  // namespace

Section load_config(bool testing) {
    const auto doc = config::load_config_toml(kAppName, kDefaultConfig);
    std::string name = testing ? "ov-watcher-afk-testing" : "ov-watcher-afk";
    auto values = config::get_section(doc, name);
    return {std::move(name), std::move(values)};
}

Number section_number(const Section& section, std::string_view key) {
    return ov_core::seconds_setting(section.values, kAppName, section.name, key);
}

// Example: {"--time", "-5", "--verb"} becomes {"--timeout", "-5", "--verbose"}. The "-5" is copied
// as the value, so it is not read as an option. Likewise "--time=30" becomes "--timeout=30" and
// leaves no pending value. A prefix that fits several options, such as "--p" (--port and
// --poll-time), throws std::invalid_argument instead.
std::vector<std::string> expand_long_options(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool value_next = false;
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& arg = *it;
        if (value_next) {
            value_next = false;
            out.push_back(arg);
            continue;
        }
        if (arg == "--") {  // everything after it is positional
            out.insert(out.end(), it, args.end());
            break;
        }
        // Passes through single-dash words, plain values and a lone "-" untouched.
        if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) {
            out.push_back(arg);
            continue;
        }
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string rest = eq == std::string::npos ? "" : arg.substr(eq);
        const LongOption* match = find_option(name);
        if (match == nullptr) {
            std::vector<const LongOption*> candidates;
            for (const auto& option : kLongOptions) {
                // Prefix test. If the word is longer than the option, substr yields the whole
                // option, which then cannot equal the word.
                if (option.name.substr(0, name.size()) == name) candidates.push_back(&option);
            }
            if (candidates.size() > 1) {
                std::string names;
                for (const auto* c : candidates)
                    names += (names.empty() ? "" : ", ") + std::string(c->name);
                throw std::invalid_argument("ambiguous option: " + name + " could match " + names);
            }
            if (candidates.size() == 1) match = candidates.front();
        }
        // An unknown name stays as written, so CLI11 reports it as an unrecognised argument.
        if (match == nullptr) {
            out.push_back(arg);
            continue;
        }
        out.push_back(std::string(match->name) + rest);
        // A value already joined with "=" leaves nothing to skip.
        value_next = match->takes_value && eq == std::string::npos;
    }
    return out;
}

Options parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // The mode of the defaults is decided from the raw words, before prefixes are expanded.
    const bool testing_defaults = std::find(args.begin(), args.end(), "--testing") != args.end();
    const auto section = load_config(testing_defaults);

    Options options;
    std::string host, port;
    // Both start at 0, matching the "not given" meaning used below.
    double timeout = 0, poll_time = 0;
    CLI::App app("", std::string(kProgramSentence));
    auto* host_opt = app.add_option("--host", host)->type_name("HOST");
    auto* port_opt = app.add_option("--port", port)->type_name("PORT");
    app.add_flag("--testing", options.testing, "run in testing mode");
    app.add_flag("--verbose", options.verbose, "run with verbose logging");
    auto* timeout_opt = app.add_option("--timeout", timeout)->type_name("TIMEOUT");
    auto* poll_opt = app.add_option("--poll-time", poll_time)->type_name("POLL_TIME");
    // Whole word only (not in the prefix table): --ver stays short for --verbose.
    app.set_version_flag("--version", ov_core::version_line(kAppName),
                         "show the program's version and exit");

    std::vector<std::string> words;
    try {
        words = expand_long_options(args);
    } catch (const std::invalid_argument& e) {
        usage_error(err, e.what());
    }
    std::reverse(words.begin(), words.end());  // CLI11 takes its vector back to front
    try {
        app.parse(words);
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the help or version and returns its status, which main then returns.
        throw CommandLineExit{app.exit(e, out, err)};
    } catch (const CLI::CallForVersion& e) {
        throw CommandLineExit{app.exit(e, out, err)};
    } catch (const CLI::ParseError& e) {
        usage_error(err, e.what());
    }

    // Zero stands for "not given" (the section's value is used); anything else must be usable.
    const std::pair<const CLI::Option*, double> numbers[] = {{timeout_opt, timeout},
                                                             {poll_opt, poll_time}};
    for (const auto& [option, value] : numbers) {
        // An explicit 0 skips this check and is kept as 0 in Options. Settings later replaces it
        // with the section's value.
        if (option->count() == 0 || value == 0) continue;
        // For example, "--timeout -5" fails here with "argument --timeout: " followed by the
        // problem text.
        if (const auto problem = ov_core::seconds_problem(Number(value))) {
            usage_error(err, "argument " + option->get_name() + ": " + *problem);
        }
    }

    if (host_opt->count() > 0) options.host = host;
    if (port_opt->count() > 0) options.port = port;
    // A command-line value is always a floating Number, because it was parsed as double. A section
    // value keeps its own kind, such as the whole 180 of the built-in defaults.
    options.timeout =
        timeout_opt->count() > 0 ? Number(timeout) : section_number(section, "timeout");
    options.poll_time =
        poll_opt->count() > 0 ? Number(poll_time) : section_number(section, "poll_time");
    return options;
}

// Skips argv[0], the program name.
Options parse_args(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_args(args, std::cout, std::cerr);
}

}  // namespace ov_watcher_afk
