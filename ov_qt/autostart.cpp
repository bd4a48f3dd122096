/*
 * Reads and writes the XDG autostart entry for ov-qt. enabled finds the entry a session would use,
 * the user's first and then each system config directory's, and reads its [Desktop Entry] group
 * for Hidden and X-GNOME-Autostart-enabled. enable writes a fresh user entry whose Exec line comes
 * from exec_argument. disable removes the user's entry and writes a masking one only when a system
 * entry would still start ov-qt. command wraps both for the command line and turns any exception
 * into exit status 1.
 */
#include "ov_qt/autostart.hpp"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "ov_core/dirs.hpp"
#include "ov_core/executable.hpp"

namespace ov_qt::autostart {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "ov-qt.desktop";

// Trims spaces and tabs at the start, and also \r at the end for CRLF files. For example, "
// Hidden = true\r" becomes "Hidden = true". An all-blank line becomes empty.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// The value of `key` in the [Desktop Entry] group of the file.
std::optional<std::string> entry_value(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            in_entry = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (in_entry && equals != std::string::npos && trim(text.substr(0, equals)) == key) {
            return trim(text.substr(equals + 1));
        }
    }
    return std::nullopt;
}

bool starts_ov_qt(const fs::path& file) {
    // A missing key counts as starting: nullopt compares unequal to both strings.
    return entry_value(file, "Hidden") != "true" &&
           entry_value(file, "X-GNOME-Autostart-enabled") != "false";
}

// The entry a session would use: the user's, else the first system-wide one.
std::optional<fs::path> effective_entry() {
    // The error code swallows filesystem errors, so a path that cannot be checked counts as
    // absent.
    std::error_code ec;
    if (fs::exists(user_entry(), ec)) return user_entry();
    for (const auto& dir : ov_core::dirs::config_dirs()) {
        const auto file = dir / "autostart" / kFileName;
        if (fs::exists(file, ec)) return file;
    }
    return std::nullopt;
}

// Replaces the user's entry in one step, so a session never reads half a file.
void write_user_entry(const std::string& text) {
    ov_core::dirs::replace_file(user_entry(), text);
}

// A desktop entry string value: backslash and control characters escaped.
std::string escape_string(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

fs::path user_entry() {
    return ov_core::dirs::config_home() / "autostart" / kFileName;
}

bool enabled() {
    const auto entry = effective_entry();
    return entry && starts_ov_qt(*entry);
}

std::string exec_argument(const std::string& arg) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    if (!arg.empty() && arg.find_first_of(reserved) == std::string::npos) {
        quoted = arg;
    } else {
        quoted = "\"";
        for (const char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string percent;  // a literal % is written %% (a lone one starts a field code)
    for (const char c : quoted) percent += c == '%' ? std::string("%%") : std::string(1, c);
    return escape_string(percent);
}

std::string entry_text(const fs::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvalis\n"
           "Comment=Start the Orvalis tray at login\n"
           "Exec=" +
           exec_argument(program.string()) +
           "\n"
           "Icon=orvalis\n"
           "Terminal=false\n";
}

void enable(const fs::path& program) {
    write_user_entry(entry_text(program));
}

// Removing first means enabled then sees only system entries. fs::remove throws on failure, which
// command reports, but a missing file is no error.
void disable() {
    fs::remove(user_entry());
    if (enabled()) {
        write_user_entry(
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Orvalis\n"
            "Exec=ov-qt\n"
            "Hidden=true\n");
    }
}

// "on" points the entry at this very executable. Any exception becomes a message on err and status
// 1.
int command(bool on, std::ostream& out, std::ostream& err) {
    try {
        if (on) {
            const auto program = ov_core::executable_path();
            enable(program);
            out << "Start at login: on (" << user_entry().string() << " starts " << program.string()
                << ")\n";
        } else {
            disable();
            out << "Start at login: off\n";
        }
        return 0;
    } catch (const std::exception& e) {
        err << "ov-qt: cannot switch start at login " << (on ? "on" : "off") << ": " << e.what()
            << "\n";
        return 1;
    }
}

}  // namespace ov_qt::autostart
