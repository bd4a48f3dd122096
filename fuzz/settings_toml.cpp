// Any bytes as the user's ov-server.toml: load_config_toml merges it with the server's defaults
// or fails with toml::syntax_error, and the server's own reading of the result fails only with
// ConfigError; neither ever changes the file.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/support.hpp"
#include "ov_core/config.hpp"
#include "ov_server/options.hpp"

namespace {

namespace config = ov_core::config;

// Reads the file as raw bytes, so the comparison with the input is byte for byte.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ov_fuzz::check;
    // Runs once per process; scratch() is called before config_file_path, so that path is computed
    // after HOME and the XDG variables have been redirected into the scratch folder.
    static const std::filesystem::path file = [] {
        ov_fuzz::quiet_logging();
        ov_fuzz::scratch();
        return config::config_file_path("ov-server");
    }();
    const std::string bytes(ov_fuzz::text_of(data, size));
    {
        // Scoped so the stream is flushed and closed before the file is read; trunc drops what the
        // previous input left there.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // Stays true only when the text parsed as TOML; the option checks run only then.
    bool valid = true;
    try {
        const config::Document doc =
            config::load_config_toml("ov-server", ov_server::kDefaultConfig);
        check(doc.is_table(), "the merged settings are a table");
        // Every top-level key of the defaults survives the merge.
        for (const char* section : {"server", "server-testing", "query"})
            check(doc.as_table().contains(section), "a default section is kept");
    } catch (const toml::syntax_error&) {
        valid = false;
    }
    // Compared even after a syntax error, as loading must leave the file unchanged either way.
    check(read_file(file) == bytes, "reading the settings never changes the file");

    if (valid) {
        try {
            // Only --db is given, pointing into the scratch folder; the checks then compare the
            // resulting options with the settings.
            const auto parsed = ov_server::parse_options(
                {"ov-server", "--db", (ov_fuzz::scratch() / "unused.sqlite").string()});
            check(parsed.options.has_value(), "the settings give options");
            const auto& options = *parsed.options;
            check(options.port >= 1 && options.port <= 65535, "the port is a port");
            // Loaded again to compare the merged document's port with the option; a port that is
            // not an integer is left uncompared.
            const auto doc = config::load_config_toml("ov-server", ov_server::kDefaultConfig);
            const auto& port = config::get_value(doc, "server", "port");
            if (port.is_integer())
                check(port.as_integer() == options.port, "the port is the one the file gives");
            check(options.query.limits.max_depth >= 1, "the query depth is positive");
            check(options.query.limits.timeout.count() > 0, "the query timeout is positive");
        } catch (const config::ConfigError&) {
        }
        check(read_file(file) == bytes, "reading the settings never changes the file");
    }
    return 0;
}
