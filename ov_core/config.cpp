/*
 * Loads and saves a program's settings. A built-in TOML defaults text is parsed, then the user's
 * TOML file in the program's config folder is parsed, checked against the defaults for unknown
 * keys and merged over them. On first start the defaults are written commented out instead. Saving
 * re-parses the text only to check it, then writes it as given. File access uses raw POSIX calls
 * that retry on EINTR and turn errno into filesystem_error. The INI class reads and writes
 * sections of string pairs with line-numbered errors, and its two free functions read the TOML
 * path and write a .ini file beside it.
 */
#include "ov_core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"

namespace ov_core::config {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_os_error(const char* what, const fs::path& path) {
    // errno is read at throw time, so callers that make other calls first must restore it, as the
    // close paths below do.
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::string read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error("cannot open settings file", path);
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A zero count is end of file; until then the file is read in 8 KiB chunks.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the read's error is saved and put back before it
            // becomes the exception.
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
    // O_TRUNC empties an existing file; the 0600 mode applies only when the file is created, and
    // an existing file keeps its mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error("cannot open settings file for writing", path);
    auto fail = [&](const char* what) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_os_error(what, path);
    };
    while (!text.empty()) {
        // write may take only part of the text; remove_prefix drops what was written and the loop
        // writes the rest, e.g. 10000 bytes taken as 8192 then 1808.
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

std::string_view trim(std::string_view s) {
    // '\n' is absent because read splits lines at it before trimming; '\r' is present so CRLF
    // lines lose it.
    constexpr std::string_view kSpace = " \t\r\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Names what the user's file holds that the defaults do not know, each entry once, so that a
// misspelt key or section does not go unnoticed; loading goes on, as the program only reads
// the keys it knows. `section` is the dotted name of the tables around `user`, empty at the top.
void warn_unknown(const Document& defaults, const Document& user, const fs::path& path,
                  const std::string& section = {}) {
    static auto& logger = log::get_logger("ov_core.config");
    for (const auto& [key, value] : user.as_table()) {
        const Document* known = find_value(defaults, key);
        if (known == nullptr) {
            // At the top level an unknown table is reported once with its keys, e.g. "unknown
            // section [colours] (red, blue)", instead of key by key.
            if (section.empty() && value.is_table()) {
                std::string keys;
                for (const auto& entry : value.as_table()) {
                    keys += (keys.empty() ? "" : ", ") + entry.first;
                }
                logger.warning(path.string() + ": unknown section [" + key + "]" +
                               (keys.empty() ? "" : " (" + keys + ")") + " is ignored");
            } else {
                logger.warning(path.string() + ": unknown setting '" + key + "' " +
                               (section.empty() ? "outside any section" : "in [" + section + "]") +
                               " is ignored");
            }
        } else if (known->is_table() && value.is_table()) {
            // Known tables are descended with a growing dotted name, e.g. "server.tls"; a key
            // whose kind differs between the two documents is not reported.
            warn_unknown(*known, value, path, section.empty() ? key : section + "." + key);
        }
    }
}

// Shared by both INI functions, so the deprecated load does not call the deprecated save.
void write_ini(std::string_view appname, const IniConfig& config) {
    const auto path = dirs::get_config_dir(appname) / (std::string(appname) + ".ini");
    write_file(path, config.write(), true);
}

}  // namespace

Document parse_toml(std::string_view text, const std::string& source_name) {
    // A settings file is UTF-8 text. toml11 checks that only inside strings, and for a multi-line
    // literal string it reads past its buffer while reporting the fault, so the whole text is
    // checked here first.
    std::string whole(text);
    // The check gives -1 for valid text, else an offset that the location is advanced to, so the
    // message underlines that spot.
    if (const auto bad = toml::detail::check_utf8_validity(whole); bad != -1) {
        toml::detail::location at(source_name, whole);
        at.advance(bad);
        throw toml::syntax_error(
            toml::detail::format_underline("settings files are UTF-8 text",
                                           {{toml::source_location(at), "not UTF-8"}}),
            toml::source_location(at));
    }
    std::istringstream in{std::move(whole)};
    // OrderedTable as the table type keeps keys in the order of the text.
    return toml::parse<toml::discard_comments, OrderedTable, std::vector>(in, source_name);
}

void merge(Document& defaults, const Document& user) {
    auto& into = defaults.as_table();
    // Example: defaults a = 1 and [b] x = 1 with user [b] y = 2 and c = 3 give a = 1, [b] x = 1, y
    // = 2, then c = 3: existing keys keep their place, new ones go after.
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
    // The first line gets its "#" here, each later one after the newline before it: "a = 1\n\nb =
    // 2\n" becomes "#a = 1\n#\n#b = 2\n#".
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
    // The defaults are parsed first, so a broken defaults text throws before the user's file is
    // read or created.
    Document config = parse_toml(default_config, std::string(appname) + " default settings");
    Document user = Table{};
    // A missing file, or anything there that is not a regular file, counts as first start.
    if (fs::is_regular_file(path)) {
        user = parse_toml(read_file(path), path.string());
        warn_unknown(config, user, path);
    } else {
        // Every default visible but inactive: the user enables one by removing its "#".
        write_file(path, comment_out(default_config), false);
    }
    // On first start user is an empty table, so the merge leaves the defaults as they are.
    merge(config, user);
    return config;
}

void save_config_toml(std::string_view appname, std::string_view config) {
    const auto path = config_file_path(appname);
    // Parsed only to validate; the text itself is written, so its comments and layout survive.
    const Document parsed = parse_toml(config, path.string());
    // A text of only comments or blank lines parses to an empty table and is refused here.
    if (parsed.as_table().empty()) {
        throw AssertionError("Refusing to save settings for " + std::string(appname) +
                             ": the text holds no settings");
    }
    write_file(path, config, false);
}

const Document* find_value(const Document& table, std::string_view key) {
    if (!table.is_table()) return nullptr;
    const auto& entries = table.as_table();
    // OrderedTable::find takes its own key type, hence the std::string copy; the search is linear.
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
    // get_section throws first, so a missing section is reported as such rather than as a missing
    // key.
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

void IniConfig::set(const std::string& section, const std::string& key, const std::string& value) {
    // operator[] appends an empty section when it is new; an existing key keeps its position and
    // takes the new value.
    sections_[section].insert_or_assign(key, value);
}

std::optional<std::string> IniConfig::get(std::string_view section, std::string_view key) const {
    const auto s = sections_.find(std::string(section));
    if (s == sections_.end()) return std::nullopt;
    const auto k = s->second.find(std::string(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

bool IniConfig::has_section(std::string_view section) const {
    return sections_.contains(std::string(section));
}

void IniConfig::read(std::string_view text, const std::string& source_name) {
    std::optional<std::string> current;
    size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        // Every line counts, blank and comment lines included, starting at 1, so messages point at
        // the right line.
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        auto fail = [&](const std::string& why) {
            throw ConfigError(source_name + ":" + std::to_string(line_number) + ": " + why);
        };
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // At least one character must sit between the brackets: "[" and "[]" fail, "[a]" gives
            // section "a"; spaces inside the brackets are kept.
            if (line.size() < 3 || line.back() != ']') fail("malformed section header");
            current = std::string(line.substr(1, line.size() - 2));
            // Creates the section even when no key follows, so an empty section survives.
            sections_[*current];
            continue;
        }
        const auto delimiter = line.find_first_of("=:");
        if (delimiter == std::string_view::npos) fail("expected 'key = value'");
        if (!current) fail("key outside of any section");
        const auto key = trim(line.substr(0, delimiter));
        if (key.empty()) fail("empty key");
        set(*current, std::string(key), std::string(trim(line.substr(delimiter + 1))));
    }
}

std::string IniConfig::write() const {
    // Each check rejects something read would parse back differently.
    auto check = [](bool ok, const std::string& what) {
        if (!ok) throw ConfigError("Cannot write " + what + " to an INI file");
    };
    auto one_line = [](std::string_view s) { return s.find_first_of("\r\n") == s.npos; };
    auto untrimmed = [](std::string_view s) { return trim(s) == s; };
    std::string out;
    for (const auto& [name, entries] : sections_) {
        check(!name.empty() && one_line(name), "section name '" + name + "'");
        out += "[" + name + "]\n";
        for (const auto& [key, value] : entries) {
            // A key with '=' or ':' would split elsewhere on reading, and one starting with '[',
            // '#' or ';' would read as a header or comment.
            check(!key.empty() && one_line(key) && untrimmed(key) &&
                      key.find_first_of("=:") == key.npos && key.find_first_of("[#;") != 0,
                  "key '" + key + "'");
            check(one_line(value) && untrimmed(value), "value of key '" + key + "'");
            out += key + " = " + value + "\n";
        }
        out += "\n";
    }
    return out;
}

IniConfig load_config(std::string_view appname, IniConfig default_config) {
    // The old pair has always read the program's .toml path and written the .ini beside it;
    // kept that way so existing setups behave as before.
    const auto path = config_file_path(appname);
    // Values from the file override the defaults; a malformed line throws ConfigError before
    // anything is written.
    if (fs::is_regular_file(path)) default_config.read(read_file(path), path.string());
    // The INI file is written on every load, also when no file was read.
    write_ini(appname, default_config);
    return default_config;
}

void save_config(std::string_view appname, const IniConfig& config) {
    write_ini(appname, config);
}

}  // namespace ov_core::config
