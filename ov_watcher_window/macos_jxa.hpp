#pragma once
// The macOS "jxa" strategy: runs the JavaScript for Automation file printAppStatus.jxa from the
// watcher's resource directory through OSAKit and returns the JSON object it produces.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov_core/json.hpp"
#include "ov_watcher_window/macos_script.hpp"

namespace ov_watcher_window::macos_jxa {

using macos_script::ErrorInfo;
using macos_script::ScriptResult;
using ov_core::Json;

inline constexpr std::string_view kScriptFileName = "printAppStatus.jxa";
inline constexpr std::string_view kLanguage = "JavaScript";

// An OSAScript: compiled once, then executed at every poll.
class OsaScript : public macos_script::Script {
  public:
    // No value when the script compiled.
    virtual std::optional<ErrorInfo> compile() = 0;
};

// OSAScript and OSALanguage.
class OsaApi {
  public:
    virtual ~OsaApi() = default;
    // A script from `source` in the language that OSALanguage knows by `language`.
    virtual std::unique_ptr<OsaScript> create_script(const std::string& source,
                                                     const std::string& language) = 0;
};

// The system's OSAKit; outside macOS builds it throws.
std::unique_ptr<OsaApi> make_system_api();

// `source` without its first line when that line begins with "#" (a "#!" line that lets the
// file run through osascript as well).
std::string strip_hash_line(std::string source);

class JxaLookup {
  public:
    JxaLookup(std::shared_ptr<OsaApi> api, std::filesystem::path script_path);

    // The stored script object; at the first call the file is read and the object is stored
    // before it is compiled, so after a failed compilation later calls return it unchanged
    // without reading or compiling again. Throws "error compiling jxa script: " + description,
    // or an error naming the path when the file cannot be read.
    OsaScript& compileScript();

    // Runs the script and returns its result parsed as JSON. Throws "jxa error: " +
    // description, or an error when the result is no valid JSON.
    Json getInfo();

  private:
    std::shared_ptr<OsaApi> api_;
    std::filesystem::path script_path_;
    std::unique_ptr<OsaScript> script_;
};

// The diagnostic run: prints one result, "Waiting 5 seconds...", sleeps 5 seconds, prints a
// second result.
void run_diagnostic(const std::function<Json()>& lookup, std::ostream& out,
                    const std::function<void(std::chrono::seconds)>& sleep);

}  // namespace ov_watcher_window::macos_jxa
