/*
 * Builds the ServerOptions that ov-server runs with from three layers: the built-in defaults in
 * kDefaultConfig, the settings file loaded over them, and command-line options, which win over
 * both. parse_options first rewrites abbreviated long options with expand_prefixes and hands the
 * result to CLI11. Only after a clean parse does it load the settings file, so --help and usage
 * errors never read it. Each file value passes through a checker here that throws ConfigError,
 * naming the setting, when its type or range is wrong. --testing picks the [server] or
 * [server-testing] section, while both modes share [query].
 */
#include "ov_server/options.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "ov_core/config.hpp"
#include "ov_core/dirs.hpp"
#include "ov_core/version.hpp"

namespace ov_server {

namespace {

namespace config = ov_core::config;

// Shared by the integer branch below and by the final check in parse_options, which is what
// catches a port given as a string that lies out of range.
constexpr char kPortRange[] = "Setting 'port' of ov-server must lie between 1 and 65535";

// Accepts a TOML integer or a string that from_chars consumes completely: "5600" gives 5600, while
// "56x" or "5600 " throw. A string port is not range-checked here; parse_options does that
// afterwards.
int port_setting(const config::Document& value) {
    if (value.is_integer()) {
        // Checked before the cast: 2^32 + 5600 must not wrap round to 5600.
        if (value.as_integer() < 1 || value.as_integer() > 65535)
            throw config::ConfigError(kPortRange);
        return static_cast<int>(value.as_integer());
    }
    if (value.is_string()) {
        const std::string text = toml::get<std::string>(value);
        int port = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec == std::errc() && end == text.data() + text.size()) return port;
    }
    throw config::ConfigError("Setting 'port' of ov-server must be a whole number");
}

// Only a TOML string is taken; a number written without quotes is refused rather than turned into
// text.
std::string host_setting(const config::Document& value) {
    if (!value.is_string()) throw config::ConfigError("Setting 'host' of ov-server must be a text");
    return toml::get<std::string>(value);
}

// A folder; "~/" at its start is the home folder.
std::filesystem::path sync_dir_setting(const config::Document& value) {
    // Only a leading "~/" is expanded: "~/Sync" with HOME=/home/u gives /home/u/Sync, while a bare
    // "~" stays as written. An empty string yields an empty path, which turns syncing off.
    if (!value.is_string()) {
        throw config::ConfigError("Setting 'sync_dir' of ov-server must be a text (a folder)");
    }
    const std::string text = toml::get<std::string>(value);
    if (text.starts_with("~/")) {
        // An empty HOME counts as unset, so "~/Sync" cannot quietly turn into the relative path
        // "Sync".
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            throw config::ConfigError(
                "Setting 'sync_dir' of ov-server starts with ~/, but HOME is not set");
        }
        return std::filesystem::path(home) / text.substr(2);
    }
    return text;
}

// A whole number in [low, high] under [query] `key`.
std::int64_t query_number(const config::Document& settings, const char* key, std::int64_t low,
                          std::int64_t high) {
    // A float such as 1000.0 fails the is_integer test, so these limits must be written without a
    // decimal point.
    const auto& value = config::get_value(settings, "query", key);
    if (!value.is_integer() || value.as_integer() < low || value.as_integer() > high) {
        throw config::ConfigError(std::string("Setting 'query.") + key +
                                  "' of ov-server must be a whole number from " +
                                  std::to_string(low) + " to " + std::to_string(high));
    }
    return value.as_integer();
}

QuerySettings query_settings(const config::Document& settings) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    QuerySettings out;
    out.limits.max_text_bytes =
        static_cast<std::size_t>(query_number(settings, "max_text_bytes", 1, kMax));
    out.limits.max_events =
        static_cast<std::uint64_t>(query_number(settings, "max_events", 1, kMax));
    // The memory limit must be at least 1 << 20 (1 MiB), and every other limit at least 1;
    // cache_max_bytes below is the only one that may be 0.
    out.limits.max_memory_bytes =
        static_cast<std::size_t>(query_number(settings, "max_memory_bytes", 1 << 20, kMax));
    // Parsing and evaluating recurse once per level: the bound keeps the stack safe.
    out.limits.max_depth = static_cast<int>(query_number(settings, "max_depth", 1, 256));
    out.cache_max_bytes =
        static_cast<std::size_t>(query_number(settings, "cache_max_bytes", 0, kMax));
    // The timeout may be written as 30 or 30.0; any other type maps to -1.0, so the check below
    // refuses it.
    const auto& timeout = config::get_value(settings, "query", "timeout");
    const double seconds = timeout.is_integer()    ? static_cast<double>(timeout.as_integer())
                           : timeout.is_floating() ? timeout.as_floating()
                                                   : -1.0;
    // Written as a negation so that NaN, for which every comparison is false, is refused as well.
    if (!(seconds > 0 && seconds <= 86400)) {
        throw config::ConfigError(
            "Setting 'query.timeout' of ov-server must be a number of seconds above 0, at most "
            "86400");
    }
    // Seconds become whole milliseconds by truncation: 30.0 gives 30000 ms, and 1.2345 gives 1234
    // ms.
    out.limits.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    return out;
}

}  // namespace

// Leaves args[0], anything not starting with "--" and a bare "--" unchanged; without that last
// test "--" would be a prefix of every option. For the rest, the part before '=' is replaced by
// the one option it names exactly or uniquely begins. With the list in parse_options, "--verb=x"
// becomes "--verbose=x", while "--h" begins both "--host" and "--help" and is passed on as written
// for CLI11 to handle.
std::vector<std::string> expand_prefixes(const std::vector<std::string>& args,
                                         const std::vector<std::string>& long_options) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i == 0 || !arg.starts_with("--") || arg.size() == 2) {
            out.push_back(arg);
            continue;
        }
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        // rest keeps the '=' itself, so match + rest rebuilds "--name=value"; without '=' it is
        // empty, and a value given as the next argument is left alone.
        const std::string rest = eq == std::string::npos ? "" : arg.substr(eq);
        std::string match;
        int matches = 0;
        for (const auto& option : long_options) {
            // An exact name ends the search, so a full option that also begins a longer one still
            // counts as a single match.
            if (option == name) {
                match = option;
                matches = 1;
                break;
            }
            if (option.starts_with(name)) {
                match = option;
                ++matches;
            }
        }
        out.push_back(matches == 1 ? match + rest : arg);
    }
    return out;
}

// Testing mode gets a file of its own, so test runs never write to the normal database.
std::filesystem::path default_database(bool testing) {
    return ov_core::dirs::get_data_dir("ov-server") /
           (testing ? "ov-server-testing.sqlite" : "ov-server.sqlite");
}

// Every CLI11 target is an optional or a false flag, so after parsing an option the user left out
// can be told apart from one they gave, and can fall back to the settings file.
ParsedOptions parse_options(const std::vector<std::string>& raw_args) {
    CLI::App app{"ov-server: the local tracking server of Orvalis", "ov-server"};
    std::optional<std::string> host;
    std::optional<int> port;
    std::optional<std::string> db;
    std::optional<std::string> sync_dir;
    std::optional<double> scan_interval;
    bool testing = false;
    bool verbose = false;
    app.add_option("--host", host, "Address to listen on (default from the settings file)");
    // CLI11 range-checks a command-line port, so only a settings-file port can fail the check made
    // after the file is read.
    app.add_option("--port", port, "Port to listen on (default from the settings file)")
        ->check(CLI::Range(1, 65535));
    app.add_flag("--testing", testing, "Testing mode: testing settings, port and database");
    app.add_flag("-v,--verbose", verbose, "Log debug messages");
    app.add_option("--db", db, "Database file (default in the data directory)");
    app.add_option("--sync-dir", sync_dir,
                   "Folder shared with your other computers, e.g. by Syncthing (default from "
                   "the settings file; \"\" turns it off)");
    // The range keeps the interval at 50 ms or more once it is converted below.
    app.add_option("--sync-scan-interval", scan_interval,
                   "Seconds between reads of the other computers' files (default 30)")
        ->check(CLI::Range(0.05, 86400.0));
    // Not in the prefix list below: --ver stays short for --verbose.
    app.set_version_flag("--version", ov_core::version_line("ov-server"));

    // "--help" is in the list so that "--he" reaches CLI11 as "--help".
    const auto args =
        expand_prefixes(raw_args, {"--host", "--port", "--testing", "--verbose", "--db",
                                   "--sync-dir", "--sync-scan-interval", "--help"});
    // CLI11's vector form of parse takes the arguments in reverse order and consumes them from the
    // back, so the list is reversed and the program name, now last, is removed.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    reversed.pop_back();  // the program name
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, version or error text and returns its status, which is 0 for
        // --help and --version.
        return {std::nullopt, app.exit(e)};
    }

    // A settings file that cannot be read as TOML throws out of parse_options instead of giving an
    // exit status.
    const auto settings = config::load_config_toml("ov-server", kDefaultConfig);
    const std::string_view section = testing ? "server-testing" : "server";
    ServerOptions options;
    options.testing = testing;
    options.verbose = verbose;
    // A command-line value skips the file's value entirely, so the file's host is neither read nor
    // checked when --host is given.
    options.host = host ? *host : host_setting(config::get_value(settings, section, "host"));
    options.port = port ? *port : port_setting(config::get_value(settings, section, "port"));
    if (options.port < 1 || options.port > 65535) {
        throw config::ConfigError(kPortRange);
    }
    options.db = db ? std::filesystem::path(*db) : default_database(testing);
    options.query = query_settings(settings);
    // --sync-dir "" gives an empty path and so turns syncing off even when the file names a
    // folder; "~/" is expanded only in the file's value.
    options.sync_dir = sync_dir
                           ? std::filesystem::path(*sync_dir)
                           : sync_dir_setting(config::get_value(settings, section, "sync_dir"));
    // Resolved against the working directory at startup, so a relative folder stays fixed even if
    // the process later changes directory.
    if (!options.sync_dir.empty()) options.sync_dir = std::filesystem::absolute(options.sync_dir);
    if (scan_interval) {
        // 0.05 s becomes 50 ms; without --sync-scan-interval the 30000 ms default of ServerOptions
        // stays.
        options.sync_scan_interval =
            std::chrono::milliseconds(static_cast<std::int64_t>(*scan_interval * 1000));
    }
    return {options, 0};
}

}  // namespace ov_server
