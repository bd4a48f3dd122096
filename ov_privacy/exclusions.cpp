/*
 * Builds privacy exclusion rules from a JSON list or from a TOML array. The TOML is first
 * converted to JSON, so both go through the same rule parser. A problem in one rule is raised as
 * `RuleProblem` and rewrapped as `ExclusionError` with the source and the rule's number counted
 * from 1. When applied, every rule is checked against a window's app and title texts. A matching
 * `app_and_title` rule outranks a `title` rule, and a matched window has its title, and possibly
 * its app, replaced by `kExcluded`.
 */
#include "ov_privacy/exclusions.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ov_privacy {

namespace {

// The only keys a rule may contain; `parse_rule` rejects any other key.
constexpr std::array<std::string_view, 4> kKeys = {"app", "title", "case_sensitive", "hide"};

// The problem of one rule, raised with the rule's place by the caller.
class RuleProblem : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

std::string in_quotes(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// An absent key gives no pattern. A present one must be a non-empty text that compiles, and the
// regex receives the inverse of `case_sensitive`. A compile failure is reported with the quoted
// pattern.
std::optional<ov_transform::Regex> pattern(const Json& rule, std::string_view key,
                                           bool case_sensitive) {
    const auto it = rule.find(std::string(key));
    if (it == rule.end()) return std::nullopt;
    if (!it->is_string()) {
        throw RuleProblem(in_quotes(key) + " must be a text (a PCRE2 pattern), not " +
                          ov_core::to_json_text(*it));
    }
    const auto& text = it->get_ref<const std::string&>();
    // An empty pattern matches every window: that is exclude_title's job, not a rule's.
    if (text.empty()) throw RuleProblem(in_quotes(key) + " must not be empty");
    try {
        return ov_transform::Regex(text, !case_sensitive);
    } catch (const ov_transform::RegexError& e) {
        throw RuleProblem(in_quotes(key) + " pattern " + ov_core::to_json_text(*it) +
                          " does not compile: " + e.what());
    }
}

// Unknown keys are checked first. `case_sensitive` is read before the patterns because they are
// compiled with it. A rule with neither pattern is refused even when its other keys are valid.
ExclusionRule parse_rule(const Json& rule) {
    if (!rule.is_object()) {
        throw RuleProblem("must be a rule with an \"app\" or a \"title\" pattern, not " +
                          ov_core::to_json_text(rule));
    }
    for (auto it = rule.begin(); it != rule.end(); ++it) {
        if (std::find(kKeys.begin(), kKeys.end(), it.key()) == kKeys.end()) {
            throw RuleProblem("unknown key " + in_quotes(it.key()) +
                              " (a rule takes app, title, case_sensitive and hide)");
        }
    }
    ExclusionRule out;
    if (const auto it = rule.find("case_sensitive"); it != rule.end()) {
        if (!it->is_boolean()) {
            throw RuleProblem("\"case_sensitive\" must be true or false, not " +
                              ov_core::to_json_text(*it));
        }
        out.case_sensitive = it->get<bool>();
    }
    if (const auto it = rule.find("hide"); it != rule.end()) {
        // `hide` is compared with the names from `hide_name`, so only those two exact texts are
        // accepted.
        if (*it == hide_name(Hide::title)) {
            out.hide = Hide::title;
        } else if (*it == hide_name(Hide::app_and_title)) {
            out.hide = Hide::app_and_title;
        } else {
            throw RuleProblem("\"hide\" must be \"title\" or \"app_and_title\", not " +
                              ov_core::to_json_text(*it));
        }
    }
    out.app = pattern(rule, "app", out.case_sensitive);
    out.title = pattern(rule, "title", out.case_sensitive);
    if (!out.app && !out.title) throw RuleProblem("needs an \"app\" or a \"title\" pattern");
    return out;
}

// The index counts from 0 and the message from 1: index 0 reads "rule 1".
[[noreturn]] void rule_error(std::string_view source, std::size_t index, const std::string& what) {
    throw ExclusionError(std::string(source) + ": rule " + std::to_string(index + 1) + ": " + what);
}

// A settings value as JSON; none for the TOML kinds JSON lacks (dates and times), which no
// rule key takes.
std::optional<Json> plain(const ov_core::config::Document& value) {
    using Kind = ov_core::config::Kind;
    // Converts recursively. A date or time at any depth makes the whole value fail to convert.
    switch (value.type()) {
        case Kind::boolean:
            return Json(value.as_boolean());
        case Kind::integer:
            return Json(value.as_integer());
        case Kind::floating:
            return Json(value.as_floating());
        case Kind::string:
            return Json(value.as_string().str);
        case Kind::array: {
            Json out = Json::array();
            for (const auto& item : value.as_array()) {
                auto converted = plain(item);
                if (!converted) return std::nullopt;
                out.push_back(std::move(*converted));
            }
            return out;
        }
        case Kind::table: {
            Json out = Json::object();
            for (const auto& [key, item] : value.as_table()) {
                auto converted = plain(item);
                if (!converted) return std::nullopt;
                out[key] = std::move(*converted);
            }
            return out;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// Every value other than `app_and_title` is named "title".
std::string_view hide_name(Hide hide) {
    return hide == Hide::app_and_title ? "app_and_title" : "title";
}

// A rule with no pattern never matches. When both patterns are present, each must find a match in
// its own text.
bool ExclusionRule::matches(std::string_view app_text, std::string_view title_text) const {
    return (app || title) && (!app || app->search(app_text)) &&
           (!title || title->search(title_text));
}

// The first failing rule stops parsing, and the error names its number.
Exclusions Exclusions::from_json(const Json& list, std::string_view source) {
    if (!list.is_array()) {
        throw ExclusionError(std::string(source) + ": must be a list of rules, not " +
                             ov_core::to_json_text(list));
    }
    std::vector<ExclusionRule> rules;
    for (std::size_t i = 0; i < list.size(); ++i) {
        try {
            rules.push_back(parse_rule(list[i]));
        } catch (const RuleProblem& e) {
            rule_error(source, i, e.what());
        }
    }
    return Exclusions(std::move(rules));
}

// Each key of a table item is checked first, so the error names the offending key. An item that is
// not a table but converts, such as a string, is refused later by `parse_rule` when `from_json`
// runs with the same source. So TOML and JSON rules fail with the same wording.
Exclusions Exclusions::from_toml(const ov_core::config::Document& list, std::string_view source) {
    if (!list.is_array()) {
        throw ExclusionError(std::string(source) + ": must be a list of rules, not a " +
                             ov_core::config::kind_name(list.type()));
    }
    Json rules = Json::array();
    const auto& items = list.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_table()) {
            for (const auto& [key, value] : items[i].as_table()) {
                if (!plain(value)) {
                    rule_error(source, i,
                               in_quotes(key) + " cannot be a " +
                                   ov_core::config::kind_name(value.type()));
                }
            }
        }
        auto converted = plain(items[i]);
        if (!converted) {
            rule_error(source, i,
                       "must be a rule, not a " + ov_core::config::kind_name(items[i].type()));
        }
        rules.push_back(std::move(*converted));
    }
    return from_json(rules, source);
}

// Rules are checked in order. An `app_and_title` match returns at once because nothing outranks
// it. Otherwise the result stays `title` once any rule matches, and with no rules or no match it
// is empty.
std::optional<Hide> Exclusions::hides(std::string_view app, std::string_view title) const {
    std::optional<Hide> out;
    for (const auto& rule : rules_) {
        if (!rule.matches(app, title)) continue;
        if (rule.hide == Hide::app_and_title) return rule.hide;
        out = rule.hide;
    }
    return out;
}

// For example, a matching `title` rule keeps the app text and sets the title to `kExcluded`.
Window Exclusions::apply(std::string_view app, std::string_view title) const {
    const auto hide = hides(app, title);
    if (!hide) return {std::string(app), std::string(title)};
    return {std::string(*hide == Hide::app_and_title ? kExcluded : app), std::string(kExcluded)};
}

// A non-object, or an empty rule list, is returned unchanged. A missing or non-string app or title
// is matched as empty text. A hidden result holds only "app" and "title"; the app is copied as is,
// and null when absent.
Json Exclusions::apply(const Json& window) const {
    if (rules_.empty() || !window.is_object()) return window;
    const auto text = [&](const char* key) {
        const auto it = window.find(key);
        return it != window.end() && it->is_string()
                   ? std::string_view(it->get_ref<const std::string&>())
                   : std::string_view();
    };
    const auto hide = hides(text("app"), text("title"));
    if (!hide) return window;
    return {{"app", *hide == Hide::app_and_title ? Json(kExcluded) : window.value("app", Json())},
            {"title", kExcluded}};
}

// Keeps this object's rules first, followed by those of `more`.
Exclusions Exclusions::with(const Exclusions& more) const {
    auto rules = rules_;
    rules.insert(rules.end(), more.rules_.begin(), more.rules_.end());
    return Exclusions(std::move(rules));
}

}  // namespace ov_privacy
