/*
 * Reads the jxa file, drops a leading hash line, compiles it once through the OSA interface and
 * runs it at each call, parsing the text result as JSON. getInfo() goes through compileScript(),
 * which caches the script object. run_diagnostic() takes the lookup and the sleep as parameters,
 * so its caller chooses both.
 */
#include "ov_watcher_window/macos_jxa.hpp"

#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>

namespace ov_watcher_window::macos_jxa {

namespace {

std::string read_script(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read jxa script " + path.string());
    // Read in binary mode so the source reaches the compiler byte for byte; in.bad() afterwards
    // catches a read that failed partway.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read jxa script " + path.string());
    return text;
}

}  // namespace

std::string strip_hash_line(std::string source) {
    if (!source.starts_with('#')) return source;
    const auto end = source.find('\n');
    // "#!x\ncode" becomes "code"; a file that is only a hash line with no line feed becomes empty.
    return end == std::string::npos ? std::string() : source.substr(end + 1);
}

JxaLookup::JxaLookup(std::shared_ptr<OsaApi> api, std::filesystem::path script_path)
    : api_(std::move(api)), script_path_(std::move(script_path)) {}

OsaScript& JxaLookup::compileScript() {
    if (script_) return *script_;
    const std::string source = strip_hash_line(read_script(script_path_));
    // Stored before compiling: a script that does not compile is not read or compiled again
    // until the watcher restarts.
    script_ = api_->create_script(source, std::string(kLanguage));
    if (const auto error = script_->compile()) {
        throw std::runtime_error("error compiling jxa script: " + error->localized_description());
    }
    return *script_;
}

Json JxaLookup::getInfo() {
    auto result = compileScript().execute();
    if (const auto* error = std::get_if<ErrorInfo>(&result)) {
        throw std::runtime_error("jxa error: " + error->localized_description());
    }
    const auto& text = std::get<std::string>(result);
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The raw text is appended to the message, so the script's actual output can be seen in
        // the log.
        throw std::runtime_error("jxa script result is no valid JSON (" + std::string(e.what()) +
                                 "): " + text);
    }
}

void run_diagnostic(const std::function<Json()>& lookup, std::ostream& out,
                    const std::function<void(std::chrono::seconds)>& sleep) {
    out << ov_core::to_json_text(lookup()) << '\n';
    out << "Waiting 5 seconds..." << std::endl;
    sleep(std::chrono::seconds(5));
    out << ov_core::to_json_text(lookup()) << std::endl;
}

}  // namespace ov_watcher_window::macos_jxa
