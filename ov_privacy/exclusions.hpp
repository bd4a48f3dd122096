#pragma once
// Exclusion rules: windows the user keeps out of what is recorded. A rule names the app, the
// title or both with a PCRE2 pattern, and says what to hide: the title only, or the app and the
// title. A hidden value is sent as "excluded", so the time still counts but nothing identifying
// leaves the watcher.
//
// The rules come from the window watcher's settings file (TOML) and from the server's
// "exclude_rules" setting (JSON); both are read through one model, and a rule that does not work
// is an error naming where it came from, which rule, which key and, for a pattern, PCRE2's
// message.
//
//   const auto rules = ov_privacy::Exclusions::from_json(value, "exclude_rules");
//   const auto seen = rules.apply("firefox", "Private Browsing - Mozilla Firefox");
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/config.hpp"
#include "ov_core/json.hpp"
#include "ov_transform/regex.hpp"

namespace ov_privacy {

using ov_core::Json;

// What stands in for a hidden app or title.
inline constexpr std::string_view kExcluded = "excluded";

enum class Hide {
    title,          // the app stays, the title becomes "excluded"
    app_and_title,  // both become "excluded"
};

// "title" or "app_and_title", as the rules write it.
std::string_view hide_name(Hide hide);

// A rule that cannot be used; the message names the source, the rule and the key.
class ExclusionError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// One rule. A given pattern must match (anywhere in its text); with both given, both must.
struct ExclusionRule {
    std::optional<ov_transform::Regex> app;
    std::optional<ov_transform::Regex> title;
    bool case_sensitive = false;
    Hide hide = Hide::title;

    bool matches(std::string_view app_text, std::string_view title_text) const;
    // The rule in its JSON form: {"app"?, "title"?, "case_sensitive", "hide"}.
    Json to_json() const;
};

// What a window is recorded as.
struct Window {
    std::string app;
    std::string title;
    bool operator==(const Window&) const = default;
};

class Exclusions {
  public:
    Exclusions() = default;
    explicit Exclusions(std::vector<ExclusionRule> rules) : rules_(std::move(rules)) {}

    // A JSON list of rules: [{"app": "...", "title": "...", "case_sensitive": false,
    // "hide": "title" | "app_and_title"}, ...]. `source` names where the list came from (a
    // setting's key, a file) in the messages of ExclusionError.
    static Exclusions from_json(const Json& list, std::string_view source);
    // A TOML array of tables with the same keys, from a settings file.
    static Exclusions from_toml(const ov_core::config::Document& list, std::string_view source);

    // The window as it may be recorded: unchanged when no rule matches; when several match,
    // the one that hides most decides.
    Window apply(std::string_view app, std::string_view title) const;
    // The same over a window's event data ({"app", "title", ...}). A hidden window keeps
    // nothing but its app and title, so no other member (a URL) can name it.
    Json apply(const Json& window) const;

    // These rules followed by `more`'s.
    Exclusions with(const Exclusions& more) const;

    const std::vector<ExclusionRule>& rules() const { return rules_; }
    bool empty() const { return rules_.empty(); }

  private:
    // What the matching rules hide, the most of them; none when no rule matches.
    std::optional<Hide> hides(std::string_view app, std::string_view title) const;

    std::vector<ExclusionRule> rules_;
};

}  // namespace ov_privacy
