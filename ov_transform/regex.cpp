#include "ov_transform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

namespace ov_transform {

namespace {

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    return n < 0 ? "PCRE2 error " + std::to_string(code)
                 : std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// One match block per thread: creating it per search would cost more than most searches.
// A single ovector pair is enough, as only whether a match exists is asked.
pcre2_match_data* thread_match_data() {
    struct Holder {
        pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    thread_local Holder holder;
    return holder.data;
}

}  // namespace

struct Regex::Code {
    explicit Code(pcre2_code* c) : code(c) {}
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() { pcre2_code_free(code); }
    pcre2_code* code;
};

Regex::Regex(std::string_view pattern, bool ignore_case) : pattern_(pattern) {
    // Invalid UTF-8 in a subject then simply fails to match instead of aborting the search.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (ignore_case) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, nullptr);
    if (code == nullptr) {
        throw RegexError(error_text(error) + " at offset " + std::to_string(offset));
    }
    // JIT is an optimisation only: where it is unavailable the interpreter runs instead.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = std::make_shared<const Code>(code);
}

bool Regex::search(std::string_view text) const {
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               0, 0, thread_match_data(), nullptr);
    // 0 means "matched, ovector too small", which is still a match.
    return rc >= 0;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    const uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    std::string out(text.size() + replacement.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(
            code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
            nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) throw RegexError(error_text(rc));
        // `length` now holds the size needed.
        out.resize(length);
    }
    throw RegexError(error_text(PCRE2_ERROR_NOMEMORY));
}

}  // namespace ov_transform
