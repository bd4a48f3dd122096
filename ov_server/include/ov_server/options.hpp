#pragma once
// How ov-server runs: its default settings, the settings file "ov-server.toml" and the command
// line, which overrides the file.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_server/api/query.hpp"

namespace ov_server {

inline constexpr std::string_view kDefaultConfig =
    "[server]\n"
    "host = \"127.0.0.1\"\n"
    "port = 5600\n"
    "# A folder shared with the user's other computers (docs/sync.md); empty: off.\n"
    "sync_dir = \"\"\n"
    "\n"
    "[server-testing]\n"
    "host = \"127.0.0.1\"\n"
    "port = 5666\n"
    "# A folder shared with the user's other computers (docs/sync.md); empty: off.\n"
    "sync_dir = \"\"\n"
    "\n"
    "# Limits of POST /api/0/query/ (docs/query.md), in testing mode too.\n"
    "[query]\n"
    "max_text_bytes = 65536\n"
    "max_events = 10000000\n"
    "# What the events, lists and answer of one query may hold at once (256 MiB).\n"
    "max_memory_bytes = 268435456\n"
    "timeout = 30.0\n"
    "max_depth = 64\n"
    "cache_max_bytes = 67108864";

struct ServerOptions {
    std::string host;
    int port = 0;
    bool testing = false;
    bool verbose = false;
    std::filesystem::path db;  // the database file
    QuerySettings query;
    std::filesystem::path sync_dir;  // empty: no sync folder
    std::chrono::milliseconds sync_scan_interval{30000};
};

// The outcome of reading the command line: options to run with, or an exit status (after
// --help, or a usage error that has been printed).
struct ParsedOptions {
    std::optional<ServerOptions> options;
    int exit_status = 0;
};

// Reads the command line (args[0] is the program) and the settings file. A settings file that
// is not valid TOML, or holds a port that is no number, throws.
ParsedOptions parse_options(const std::vector<std::string>& args);

// Unambiguous prefixes of long options written out ("--verb" -> "--verbose"); CLI11 2.1 does
// not match prefixes itself.
std::vector<std::string> expand_prefixes(const std::vector<std::string>& args,
                                         const std::vector<std::string>& long_options);

// The default database: data directory / ov-server / ov-server[-testing].sqlite.
std::filesystem::path default_database(bool testing);

}  // namespace ov_server
