/*
 * Resolves the per-user XDG base folders from the environment, falling back to folders under HOME.
 * It builds the application's data, cache, config and log folders below them, creating each level
 * with owner-only permissions before returning it. Two file helpers sit beside them: one restricts
 * a file to its owner, the other replaces a file's content through a temporary file and a rename.
 */
#include "ov_core/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace ov_core::dirs {

namespace {

constexpr std::string_view kAppName = "orvalis";

// The XDG variable when it holds an absolute path, else the default below HOME.
std::filesystem::path base_dir(const char* variable, const char* home_default) {
    // A set but relative value is ignored and the HOME default used; e.g. XDG_CONFIG_HOME unset
    // and HOME=/home/u give /home/u/.config.
    if (const char* value = std::getenv(variable); value && *value) {
        std::filesystem::path p(value);
        if (p.is_absolute()) return p;
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        throw std::runtime_error(std::string("Neither ") + variable + " nor HOME is set");
    }
    return std::filesystem::path(home) / home_default;
}

std::filesystem::path app_dir(const char* variable, const char* home_default,
                              std::string_view module_name, std::string_view kind = {}) {
    // Layout is base, application folder, then kind and module when given; get_log_dir("net")
    // gives $XDG_STATE_HOME/<application folder>/log/net.
    auto dir = base_dir(variable, home_default) / kAppName;
    if (!kind.empty()) dir /= kind;
    if (!module_name.empty()) dir /= module_name;
    ensure_path_exists(dir);
    return dir;
}

}  // namespace

void ensure_path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // An error from exists counts as absent, so creation is attempted; an empty path has no parts
    // and creates nothing.
    if (std::filesystem::exists(path, ec)) return;
    // Create parents one by one so each new level is private to the user; an existing level
    // (perhaps made by another process a moment ago) is left as it is.
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        // For an absolute path the first part is "/", whose EEXIST is skipped like any other
        // existing level.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::filesystem::filesystem_error(
                "cannot create directory", partial,
                std::error_code(errno, std::generic_category()));
        }
    }
}

void make_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot open", path,
                                                std::error_code(errno, std::generic_category()));
    }
    struct stat st {};
    // Only group and other bits are cleared: 0644 becomes 0600.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
    ensure_path_exists(path.parent_path());
    // Built in place: GCC 12 at -O3 takes "." + name for overlapping copies (-Wrestrict).
    std::string name = path.filename().string();
    name.insert(0, 1, '.');
    name += '.';
    // Example: "settings.toml" in process 4242 gives ".settings.toml.4242" in the same folder.
    name += std::to_string(::getpid());
    const auto temporary = path.parent_path() / name;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        // Checked after close, so a failed flush is caught too; the partial temporary is removed
        // before throwing.
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw std::filesystem::filesystem_error("cannot write", temporary,
                                                    std::make_error_code(std::errc::io_error));
        }
    }
    // Since the temporary is in the same folder, the rename swaps the content in at once; it
    // throws filesystem_error on failure.
    std::filesystem::rename(temporary, path);
}

std::filesystem::path config_home() {
    return base_dir("XDG_CONFIG_HOME", ".config");
}

std::vector<std::filesystem::path> config_dirs() {
    std::vector<std::filesystem::path> dirs;
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    const std::string list = value && *value ? value : "/etc/xdg";
    std::size_t start = 0;
    // "<=" lets an empty entry after a final ':' be visited; empty and relative entries are
    // dropped, so "/a::b:/c" gives /a and /c.
    while (start <= list.size()) {
        const auto end = std::min(list.find(':', start), list.size());
        const std::filesystem::path entry = list.substr(start, end - start);
        if (entry.is_absolute()) dirs.push_back(entry);  // relative entries are invalid
        start = end + 1;
    }
    return dirs;
}

std::filesystem::path get_data_dir(std::string_view module_name) {
    return app_dir("XDG_DATA_HOME", ".local/share", module_name);
}
std::filesystem::path get_cache_dir(std::string_view module_name) {
    return app_dir("XDG_CACHE_HOME", ".cache", module_name);
}
std::filesystem::path get_config_dir(std::string_view module_name) {
    return app_dir("XDG_CONFIG_HOME", ".config", module_name);
}
std::filesystem::path get_log_dir(std::string_view module_name) {
    // Logs sit in their own folder of the state directory, as XDG suggests for logs.
    return app_dir("XDG_STATE_HOME", ".local/state", module_name, "log");
}

}  // namespace ov_core::dirs
