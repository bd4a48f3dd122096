#pragma once
// A compiled Perl-style pattern (PCRE2, UTF-8 with Unicode character classes), shared by the
// classifiers, filter_keyvals_regex and simplify_string. Compiled once, used many times; safe to
// use from several threads at once.
#include <memory>
#include <string>
#include <string_view>

#include "ov_transform/errors.hpp"

namespace ov_transform {

class Regex {
  public:
    // Throws RegexError with the engine's message and the offset when the pattern does not
    // compile.
    explicit Regex(std::string_view pattern, bool ignore_case = false);

    const std::string& pattern() const { return pattern_; }

    // True when the pattern is found anywhere in `text`. Invalid UTF-8 in `text` never matches
    // but does not fail, so a stray byte in a title cannot break a classification.
    bool search(std::string_view text) const;

    // `text` with every match replaced by the literal `replacement`.
    std::string replace_all(std::string_view text, std::string_view replacement) const;

  private:
    struct Code;
    std::string pattern_;
    std::shared_ptr<const Code> code_;
};

}  // namespace ov_transform
