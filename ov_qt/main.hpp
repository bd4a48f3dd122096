#pragma once
// The start of ov-qt: command line, settings, autostart, and one of three ways of running
// (tray icon, interactive console, headless).
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace ov_qt {

class Manager;

// The whole program: parses the command line and runs; returns the exit status.
int main(int argc, char** argv);

// The autostart list given on the command line: split at ",", pieces that are empty or "none"
// (in any case) dropped as they stand, the rest trimmed. An empty value gives no list, so the
// settings' list is used.
std::optional<std::vector<std::string>> parse_autostart_modules(const std::string& value);

// The interactive console on `in` and `out` until "q" or the end of the input.
void run_console(Manager& manager, std::istream& in, std::ostream& out);

}  // namespace ov_qt
