/*
 * Checks how parse_options builds the server's options from three layers, the built-in defaults,
 * the ov-server settings file and the command line, each overriding the one before. Every case
 * first rewrites the settings file, so the file's contents at the moment of the call decide the
 * outcome, and each test leaves an empty file behind so the next starts from the defaults. Bad
 * command lines come back as no options with a non-zero exit status, while bad values in the file
 * throw ConfigError.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ov_core/config.hpp"
#include "ov_server/options.hpp"

namespace test_settings {

using ov_server::parse_options;

// Replaces the whole file at the path config_file_path gives for "ov-server".
void write_settings(const std::string& text) {
    std::ofstream(ov_core::config::config_file_path("ov-server")) << text;
}

TEST(ServerSettings, CommandLineOverridesTheFileWhichOverridesTheDefaults) {
    struct Case {
        const char* name;
        std::string file;  // empty: the commented-out defaults
        std::vector<std::string> args;
        std::string host;
        int port;
        bool testing;
    };
    const std::vector<Case> cases = {
        {"defaults", "", {}, "127.0.0.1", 5600, false},
        {"testing defaults", "", {"--testing"}, "127.0.0.1", 5666, true},
        {"file", "[server]\nport = 7000\nhost = \"localhost\"", {}, "localhost", 7000, false},
        {"file port as text", "[server]\nport = \"7001\"", {}, "127.0.0.1", 7001, false},
        {"file leaves testing alone",
         "[server]\nport = 7000",
         {"--testing"},
         "127.0.0.1",
         5666,
         true},
        {"command line wins",
         "[server]\nport = 7000",
         {"--port", "7100", "--host", "::1"},
         "::1",
         7100,
         false},
        {"prefixes", "", {"--te", "--po=7200"}, "127.0.0.1", 7200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ov_core::config::load_config_toml("ov-server", ov_server::kDefaultConfig);
        if (!c.file.empty()) {
            write_settings(c.file);
        } else {
            write_settings("");
        }
        // The first argument is the program name, as in argv.
        std::vector<std::string> args{"ov-server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto parsed = parse_options(args);
        ASSERT_TRUE(parsed.options);
        EXPECT_EQ(parsed.options->host, c.host);
        EXPECT_EQ(parsed.options->port, c.port);
        EXPECT_EQ(parsed.options->testing, c.testing);
        // The database path is checked against default_database for the case's testing flag.
        EXPECT_EQ(parsed.options->db, ov_server::default_database(c.testing));
    }
    write_settings("");
    // --db takes the given path as it stands.
    EXPECT_EQ(parse_options({"ov-server", "--db", "/x/y.sqlite"}).options->db, "/x/y.sqlite");
}

TEST(ServerSettings, BadInputIsRefused) {
    write_settings("");
    // Usage errors end with a status and no options; "--h" could be --host or --help.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ov-server", "--port", "0"},
          {"ov-server", "--port", "x"},
          {"ov-server", "--h", "a"},
          {"ov-server", "--unknown"}}) {
        const auto parsed = parse_options(args);
        EXPECT_FALSE(parsed.options) << args[1];
        EXPECT_NE(parsed.exit_status, 0) << args[1];
    }
    write_settings("[server]\nport = \"fifty\"");
    // A port written as text must still be a number: "7001" passes while "fifty" throws.
    EXPECT_THROW(parse_options({"ov-server"}), ov_core::config::ConfigError);
    // Each a clear settings error, never another exception; a port beyond an int must not wrap
    // round to a valid one (2^32 + 5600).
    for (const char* bad :
         {"[server]\nport = 70000", "[server]\nport = 4294972896", "[server]\nhost = 5",
          "[server]\nhost = [\"a\"]", "server = 1", "[server]\nport = 1.5"}) {
        write_settings(bad);
        EXPECT_THROW(parse_options({"ov-server"}), ov_core::config::ConfigError) << bad;
    }
    // An unclosed table header is a parse error, checked only as some std::exception.
    write_settings("[server\n");
    EXPECT_THROW(parse_options({"ov-server"}), std::exception);
    write_settings("");
}

TEST(ServerSettings, QueryLimitsComeFromTheQuerySection) {
    write_settings("");
    const auto defaults = parse_options({"ov-server"}).options->query;
    EXPECT_EQ(defaults.limits.max_text_bytes, 65536u);
    EXPECT_EQ(defaults.limits.max_events, 10'000'000u);
    // 256u << 20 is 256 MiB.
    EXPECT_EQ(defaults.limits.max_memory_bytes, 256u << 20);
    EXPECT_EQ(defaults.limits.timeout, std::chrono::seconds(30));
    EXPECT_EQ(defaults.limits.max_depth, 64);
    EXPECT_EQ(defaults.cache_max_bytes, 64u * 1024 * 1024);

    // max_text_bytes is not set here, so it keeps its default of 65536 while the other limits
    // change.
    write_settings(
        "[query]\ntimeout = 2\nmax_events = 5\nmax_depth = 256\nmax_memory_bytes = 2097152");
    const auto set = parse_options({"ov-server", "--testing"}).options->query;
    EXPECT_EQ(set.limits.timeout, std::chrono::seconds(2));
    EXPECT_EQ(set.limits.max_events, 5u);
    EXPECT_EQ(set.limits.max_depth, 256);
    // 2u << 20 is 2 MiB, the 2097152 written in the file.
    EXPECT_EQ(set.limits.max_memory_bytes, 2u << 20);
    EXPECT_EQ(set.limits.max_text_bytes, 65536u);

    for (const char* bad :
         {"timeout = 0", "timeout = \"30\"", "max_events = 0", "max_depth = 257",
          "max_text_bytes = 1.5", "cache_max_bytes = -1", "max_memory_bytes = 1000"}) {
        SCOPED_TRACE(bad);
        write_settings(std::string("[query]\n") + bad);
        EXPECT_THROW(parse_options({"ov-server"}), ov_core::config::ConfigError);
    }
    write_settings("");
}

}  // namespace test_settings
