/*
 * Splits a request target into percent-decoded path segments after a given prefix, and its query
 * into a multimap of name/value pairs. Both share percent_decode and return nullopt as soon as any
 * escape is malformed, so callers can refuse the whole target; a target with no query gives an
 * empty map, not nullopt.
 */
#include "ov_server/http/url.hpp"

#include <algorithm>

namespace ov_server::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' needs two more characters: in "a%4" (size 3) the '%' sits at i=1, and 1+2 >= 3
        // rejects it, while "%41" at i=0 passes.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]);
        const int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two hex digits make one byte, e.g. "%2F" gives 2*16+15 = 47.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> path_segments(std::string_view target,
                                                      std::string_view prefix) {
    // The query is cut off before the prefix is matched, so it never becomes part of the last
    // segment.
    target = target.substr(0, target.find('?'));
    if (!target.starts_with(prefix)) return std::nullopt;
    target.remove_prefix(prefix.size());
    std::vector<std::string> out;
    while (true) {
        const auto slash = target.find('/');
        // Segments are split before decoding, so an encoded slash ("%2F") stays inside its
        // segment; when there is no further slash, substr takes the rest.
        auto segment = percent_decode(target.substr(0, slash));
        if (!segment) return std::nullopt;
        out.push_back(std::move(*segment));
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    // One trailing slash is dropped: with prefix "/api/0/", "/api/0/buckets/" yields ["buckets",
    // ""] and then ["buckets"]. A lone empty segment, as when the target is exactly the prefix, is
    // kept.
    if (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

std::optional<std::multimap<std::string, std::string>> query_params(std::string_view target) {
    std::multimap<std::string, std::string> out;
    const auto question = target.find('?');
    if (question == std::string_view::npos) return out;
    const auto form_decode = [](std::string_view s) {
        std::string blanks(s);
        // '+' becomes a space before percent decoding, so an encoded "%2B" still yields a literal
        // '+'.
        std::replace(blanks.begin(), blanks.end(), '+', ' ');
        return percent_decode(blanks);
    };
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs, as in "a&&b", are skipped.
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        auto name = form_decode(pair.substr(0, equals));
        // A name without '=' gets an empty value: "a&b=1" gives {a:"", b:"1"}.
        auto value = form_decode(equals == std::string_view::npos ? std::string_view()
                                                                  : pair.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        out.emplace(std::move(*name), std::move(*value));
    }
    return out;
}

}  // namespace ov_server::http
