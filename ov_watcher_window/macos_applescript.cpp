/*
 * Runs the embedded AppleScript through a script object that is made once, then splits its text
 * result at line feeds into the app and the title.
 */
#include "ov_watcher_window/macos_applescript.hpp"

#include <ostream>
#include <stdexcept>
#include <vector>

namespace ov_watcher_window::macos_applescript {

AppleScriptLookup::AppleScriptLookup(std::shared_ptr<AppleScriptApi> api) : api_(std::move(api)) {}

Json AppleScriptLookup::getInfo() {
    if (!script_) script_ = api_->create_script(std::string(kScript));
    auto result = script_->execute();
    if (const auto* error = std::get_if<macos_script::ErrorInfo>(&result)) {
        throw std::runtime_error(error->text);
    }
    const auto& text = std::get<std::string>(result);
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    // Each line feed ends a piece, and the text after the last one is the final piece. So
    // "Finder\nDocs" gives two pieces, and "Finder\n" gives "Finder" and an empty title.
    while (true) {
        const auto end = text.find('\n', start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A line feed inside the title would shift the title into a third piece.
    if (pieces.size() != 2) throw std::runtime_error("");
    return Json{{"app", std::move(pieces[0])}, {"title", std::move(pieces[1])}};
}

void run_diagnostic(const std::function<Json()>& lookup, std::ostream& out) {
    out << ov_core::to_json_text(lookup()) << std::endl;
}

}  // namespace ov_watcher_window::macos_applescript
