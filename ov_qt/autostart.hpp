#pragma once
// Start at login through the XDG autostart entry ov-qt.desktop. A session starts the first
// ov-qt.desktop it finds in $XDG_CONFIG_HOME/autostart, then in each $XDG_CONFIG_DIRS/autostart,
// unless that file says Hidden=true (GNOME's X-GNOME-Autostart-enabled=false counts the same).
#include <filesystem>
#include <iosfwd>
#include <string>

namespace ov_qt::autostart {

// The user's entry, $XDG_CONFIG_HOME/autostart/ov-qt.desktop, whether it exists or not.
std::filesystem::path user_entry();

// Whether the session would start ov-qt at login.
bool enabled();

// The entry that starts `program`.
std::string entry_text(const std::filesystem::path& program);

// Writes the user's entry for `program`, replacing one that was there.
void enable(const std::filesystem::path& program);

// Removes the user's entry. When a system-wide entry would still start ov-qt, a user entry
// with Hidden=true takes its place, which masks that one.
void disable();

// `ov-qt --autostart on|off`: switches it for this program and says what it did; the exit
// status (1 when the file cannot be written or removed).
int command(bool on, std::ostream& out, std::ostream& err);

// One Exec argument, quoted and escaped by the desktop entry rules.
std::string exec_argument(const std::string& arg);

}  // namespace ov_qt::autostart
