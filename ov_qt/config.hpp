#pragma once
// Settings of ov-qt: which modules to start with it.
#include <string>
#include <string_view>
#include <vector>

namespace ov_qt {

// The built-in defaults; the user's "ov-qt.toml" overrides them key by key.
inline constexpr std::string_view kDefaultConfig =
    "[ov-qt]\n"
    "autostart_modules = [\"ov-server\", \"ov-watcher-afk\", \"ov-watcher-window\"]\n"
    "\n"
    "[ov-qt-testing]\n"
    "autostart_modules = [\"ov-server\", \"ov-watcher-afk\", \"ov-watcher-window\"]\n";

struct OvQtSettings {
    // Reads the settings file (creating it on first use); the "ov-qt-testing" section in testing
    // mode. Throws toml::syntax_error, naming the file and line, for a file that is not TOML.
    explicit OvQtSettings(bool testing);

    std::vector<std::string> autostart_modules;
};

}  // namespace ov_qt
