#pragma once
// Per-user directories of the application "orvalis", following the XDG base directories.
// Every getter creates its directory (and parents, mode 0700) before returning it.
#include <filesystem>
#include <string_view>
#include <vector>

namespace ov_core::dirs {

std::filesystem::path get_data_dir(std::string_view module_name = {});
std::filesystem::path get_cache_dir(std::string_view module_name = {});
std::filesystem::path get_config_dir(std::string_view module_name = {});
std::filesystem::path get_log_dir(std::string_view module_name = {});

// The XDG base folders themselves, not created: $XDG_CONFIG_HOME (default ~/.config), and
// the absolute entries of $XDG_CONFIG_DIRS in order (default /etc/xdg).
std::filesystem::path config_home();
std::vector<std::filesystem::path> config_dirs();

// Creates `path` with its missing parents (mode 0700) when nothing exists there yet.
void ensure_path_exists(const std::filesystem::path& path);

// Makes `path` a file only the user can read and write: created empty (mode 0600) when missing,
// its mode narrowed when others may read it. SQLite gives a database's journal, -wal and -shm
// files the database's own mode, so a store opened after this stays private. Throws
// std::filesystem::filesystem_error when the file cannot be opened.
void make_private_file(const std::filesystem::path& path);

// Replaces the file at `path` with `text` in one step (a file beside it, renamed over it), so a
// reader never sees half of it; its folder is created when missing. Throws
// std::filesystem::filesystem_error when it cannot be written.
void replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace ov_core::dirs
