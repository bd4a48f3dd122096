/*
 * Turns the command line and the settings file into ServerOptions: host, port, database and the
 * testing and verbose switches. expand_prefixes first spells out abbreviated long options, and
 * CLI11 then parses the result. Only after that is the settings file loaded, with --testing
 * choosing its [server] or [server-testing] section. Command-line values win; each missing one
 * falls back to the file, and the database falls back to a per-mode file in the data directory.
 */
#include "ov_server/settings.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <stdexcept>

#include "ov_core/config.hpp"
#include "ov_core/dirs.hpp"

namespace ov_server {

namespace {

namespace config = ov_core::config;

// Takes a TOML integer or a string that from_chars consumes completely; "5600" gives 5600, and
// "56x" throws. The caller checks the range.
int port_setting(const config::Document& value) {
    if (value.is_integer()) return static_cast<int>(value.as_integer());
    if (value.is_string()) {
        const std::string text = toml::get<std::string>(value);
        int port = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec == std::errc() && end == text.data() + text.size()) return port;
    }
    throw config::ConfigError("Setting 'port' of ov-server must be a whole number");
}

}  // namespace

// Leaves the program name, arguments not starting with "--" and a bare "--" alone. Otherwise the
// name before '=' is replaced by the one option it names exactly or uniquely begins, and "=value"
// is kept: "--d=x" becomes "--db=x", while "--h", which begins both host and help, is passed on as
// written.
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
        const std::string rest = eq == std::string::npos ? "" : arg.substr(eq);
        std::string match;
        int matches = 0;
        for (const auto& option : long_options) {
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

std::filesystem::path default_database(bool testing) {
    return ov_core::dirs::get_data_dir("ov-server") /
           (testing ? "ov-server-testing.sqlite" : "ov-server.sqlite");
}

ParsedOptions parse_options(const std::vector<std::string>& raw_args) {
    CLI::App app{"ov-server: the local tracking server of Orvalis", "ov-server"};
    std::optional<std::string> host;
    std::optional<int> port;
    std::optional<std::string> db;
    bool testing = false;
    bool verbose = false;
    app.add_option("--host", host, "Address to listen on (default from the settings file)");
    app.add_option("--port", port, "Port to listen on (default from the settings file)")
        ->check(CLI::Range(1, 65535));
    app.add_flag("--testing", testing, "Testing mode: testing settings, port and database");
    app.add_flag("-v,--verbose", verbose, "Log debug messages");
    app.add_option("--db", db, "Database file (default in the data directory)");

    const auto args =
        expand_prefixes(raw_args, {"--host", "--port", "--testing", "--verbose", "--db", "--help"});
    // CLI11's vector parse reads arguments from the back, so they are reversed and the program
    // name, now last, is dropped.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    reversed.pop_back();  // the program name
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the usage error and gives the status to return.
        return {std::nullopt, app.exit(e)};
    }

    const auto settings = config::load_config_toml("ov-server", kDefaultConfig);
    const std::string_view section = testing ? "server-testing" : "server";
    ServerOptions options;
    options.testing = testing;
    options.verbose = verbose;
    options.host =
        host ? *host : toml::get<std::string>(config::get_value(settings, section, "host"));
    options.port = port ? *port : port_setting(config::get_value(settings, section, "port"));
    // A command-line port is already limited by CLI::Range; this catches a file port such as 0 or
    // 70000.
    if (options.port < 1 || options.port > 65535) {
        throw config::ConfigError("Setting 'port' of ov-server must lie between 1 and 65535");
    }
    options.db = db ? std::filesystem::path(*db) : default_database(testing);
    return {options, 0};
}

}  // namespace ov_server
