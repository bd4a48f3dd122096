#include "ov_core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "ov_core/dirs.hpp"

namespace ov_core::config {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_os_error(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::string read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error("cannot open settings file", path);
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw_os_error("cannot read settings file", path);
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Replaces the content of `path`. A new file is private to the user (0600): settings may hold
// things like host names that are nobody else's business. `sync` forces the content to disk.
void write_file(const fs::path& path, std::string_view text, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error("cannot open settings file for writing", path);
    auto fail = [&](const char* what) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_os_error(what, path);
    };
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write settings file");
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    if (sync && ::fsync(fd) != 0) fail("cannot sync settings file");
    if (::close(fd) != 0) throw_os_error("cannot close settings file", path);
}

}  // namespace

Document parse_toml(std::string_view text, const std::string& source_name) {
    std::istringstream in{std::string(text)};
    return toml::parse<toml::discard_comments, OrderedTable, std::vector>(in, source_name);
}

void merge(Document& defaults, const Document& user) {
    auto& into = defaults.as_table();
    for (const auto& [key, value] : user.as_table()) {
        auto it = into.find(key);
        if (it == into.end()) {
            into.emplace(key, value);
        } else if (it->second.is_table() && value.is_table()) {
            merge(it->second, value);
        } else if (!(it->second == value)) {
            it->second = value;
        }
    }
}

std::string comment_out(std::string_view text) {
    std::string out = "#";
    out.reserve(text.size() + 64);
    for (const char c : text) {
        out += c;
        if (c == '\n') out += '#';
    }
    return out;
}

fs::path config_file_path(std::string_view appname) {
    return dirs::get_config_dir(appname) / (std::string(appname) + ".toml");
}

Document load_config_toml(std::string_view appname, std::string_view default_config) {
    const auto path = config_file_path(appname);
    Document config = parse_toml(default_config, std::string(appname) + " default settings");
    Document user = Table{};
    if (fs::is_regular_file(path)) {
        user = parse_toml(read_file(path), path.string());
    } else {
        // Every default visible but inactive: the user enables one by removing its "#".
        write_file(path, comment_out(default_config), false);
    }
    merge(config, user);
    return config;
}

void save_config_toml(std::string_view appname, std::string_view config) {
    const auto path = config_file_path(appname);
    const Document parsed = parse_toml(config, path.string());
    if (parsed.as_table().empty()) {
        throw AssertionError("Refusing to save settings for " + std::string(appname) +
                             ": the text holds no settings");
    }
    write_file(path, config, false);
}

const Document* find_value(const Document& table, std::string_view key) {
    if (!table.is_table()) return nullptr;
    const auto& entries = table.as_table();
    const auto it = entries.find(std::string(key));
    return it == entries.end() ? nullptr : &it->second;
}

const Document& get_section(const Document& doc, std::string_view section) {
    const Document* found = find_value(doc, section);
    if (found == nullptr) {
        throw ConfigError("No settings section '" + std::string(section) + "'");
    }
    if (!found->is_table()) {
        throw ConfigError("Settings entry '" + std::string(section) + "' is a " +
                          kind_name(found->type()) + ", not a section");
    }
    return *found;
}

const Document& get_value(const Document& doc, std::string_view section, std::string_view key) {
    const Document* found = find_value(get_section(doc, section), key);
    if (found == nullptr) {
        throw ConfigError("No setting '" + std::string(key) + "' in section '" +
                          std::string(section) + "'");
    }
    return *found;
}

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::empty:
            return "empty value";
        case Kind::boolean:
            return "boolean";
        case Kind::integer:
            return "integer";
        case Kind::floating:
            return "float";
        case Kind::string:
            return "string";
        case Kind::offset_datetime:
            return "offset date-time";
        case Kind::local_datetime:
            return "local date-time";
        case Kind::local_date:
            return "local date";
        case Kind::local_time:
            return "local time";
        case Kind::array:
            return "array";
        case Kind::table:
            return "table";
    }
    return "unknown";
}

}  // namespace ov_core::config
