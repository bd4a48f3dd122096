#pragma once
// What the two macOS script strategies share: the error information that the scripting calls
// return, and a script that runs and answers with its result's string value or such an error.
#include <map>
#include <string>
#include <variant>

namespace ov_watcher_window::macos_script {

// The error dictionary of a failed compile or run: its entries, each value in its text form,
// and the text form of the whole dictionary.
struct ErrorInfo {
    std::map<std::string, std::string> entries;
    std::string text;

    // The entry "NSLocalizedDescription", empty when the dictionary has none.
    std::string localized_description() const {
        const auto it = entries.find("NSLocalizedDescription");
        return it == entries.end() ? std::string() : it->second;
    }
};

// The string value of a script's result (empty when the result has none), or the error.
using ScriptResult = std::variant<std::string, ErrorInfo>;

// A script object made by the platform; kept and run again at every poll.
class Script {
  public:
    virtual ~Script() = default;
    virtual ScriptResult execute() = 0;
};

}  // namespace ov_watcher_window::macos_script
