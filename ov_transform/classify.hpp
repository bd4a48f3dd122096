#pragma once
// Classification of events by regular-expression rules over their data. categorize gives each
// event one category (the deepest match, ties to the later rule) under "$category"; tag gives
// each event every matching tag under "$tags". Both write into the caller's events.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ov_transform/events.hpp"
#include "ov_transform/regex.hpp"

namespace ov_transform {

// A path in the category tree, e.g. {"Work", "Programming"}.
using Category = std::vector<std::string>;
using Tag = std::string;

class Rule {
  public:
    // From a definition object with the optional keys "regex" (text), "select_keys" (list of
    // texts) and "ignore_case" (boolean); other keys are ignored. An empty or missing pattern
    // gives a rule that never matches. Throws RegexError when the pattern does not compile and
    // ov_core::TypeError when a key holds a value of the wrong kind.
    explicit Rule(const Json& definition);

    // True when the pattern is found in one of the searched values that is text: the values
    // of select_keys in their order, or else every data value. Other values are skipped.
    bool match(const Event& event) const;

    const std::optional<Regex>& regex() const { return regex_; }
    const std::optional<std::vector<std::string>>& select_keys() const { return select_keys_; }
    bool ignore_case() const { return ignore_case_; }

  private:
    std::optional<Regex> regex_;
    std::optional<std::vector<std::string>> select_keys_;
    bool ignore_case_ = false;
};

using CategoryRules = std::vector<std::pair<Category, Rule>>;
using TagRules = std::vector<std::pair<Tag, Rule>>;

// Sets "$category" in every event's data (replacing any earlier value) and returns a new list
// of the same events. Without any match the category is {"Uncategorized"}.
EventList categorize(const EventList& events, const CategoryRules& classes);

// Sets "$tags" in every event's data to the tags of all matching rules, in the order of
// `classes`, and returns a new list of the same events.
EventList tag(const EventList& events, const TagRules& classes);

}  // namespace ov_transform
