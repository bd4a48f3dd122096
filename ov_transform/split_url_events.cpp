/*
 * Splits URL strings into parts and writes those parts into the caller's events. split_url peels
 * parts off a string_view from the left (scheme, then network location) and from the right
 * (fragment, then query, then params), and what is left is the path. cut_after makes the
 * right-hand cuts by shrinking the view in place. split_url_events calls split_url on each event's
 * url text and stores the six parts under $-prefixed keys in that same event's data.
 */
#include "ov_transform/split_url_events.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ov_transform {

namespace {

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
    return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool uses_params(std::string_view scheme) {
    // The empty scheme is listed so that URLs without a scheme also have their params split off.
    static constexpr std::array<std::string_view, 15> schemes{
        "",     "ftp",   "hdl",  "http",  "https", "imap", "mms", "prospero",
        "rtsp", "rtspu", "sftp", "shttp", "sip",   "sips", "tel"};
    return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

// Splits `rest` at the first occurrence of `delimiter`: `rest` keeps the text before it and
// the text after it is returned; without one, nothing changes and the result is empty.
std::string_view cut_after(std::string_view& rest, char delimiter) {
    const auto at = rest.find(delimiter);
    if (at == std::string_view::npos) return {};
    std::string_view after = rest.substr(at + 1);
    rest = rest.substr(0, at);
    return after;
}

}  // namespace

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    std::string_view rest = url;

    const auto colon = rest.find(':');
    // A character outside the scheme set before the colon means there is no scheme: "a/b:c" keeps
    // its whole text for the later steps.
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
        std::all_of(rest.begin(), rest.begin() + colon, is_scheme_char)) {
        parts.scheme.assign(rest.substr(0, colon));
        std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
        rest = rest.substr(colon + 1);
    }

    if (rest.starts_with("//")) {
        const auto end = rest.find_first_of("/?#", 2);
        // When no "/", "?" or "#" follows, npos serves as the length and the rest of the text is
        // taken; otherwise end - 2 is the length counted from position 2. "//host:80/p" gives
        // netloc host:80 and leaves "/p".
        parts.netloc.assign(rest.substr(2, end == std::string_view::npos ? end : end - 2));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }

    // The fragment is cut before the query, so a "?" inside the fragment stays there: "a?b#c?d"
    // gives query b and fragment c?d.
    parts.fragment.assign(cut_after(rest, '#'));
    parts.query.assign(cut_after(rest, '?'));

    if (uses_params(parts.scheme)) {
        // Only the last path segment carries parameters.
        const auto last_slash = rest.rfind('/');
        // Searching from the last slash keeps params to the last segment: "/a;x/b;y" gives path
        // /a;x/b and params y. With no slash, the search starts at 0.
        const auto semicolon =
            rest.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
        if (semicolon != std::string_view::npos) {
            parts.params.assign(rest.substr(semicolon + 1));
            rest = rest.substr(0, semicolon);
        }
    }
    parts.path.assign(rest);
    return parts;
}

const EventList& split_url_events(const EventList& events) {
    for (const EventPtr& event : events) {
        ov_core::Meter::step();
        // Read before the change, so that events without a URL keep sharing their data.
        const Json& seen = std::as_const(*event).data();
        const auto it = seen.find("url");
        if (it == seen.end()) continue;
        if (!it->is_string()) {
            throw ov_core::TypeError("Value under url must be a text, not " +
                                     ov_core::json_type_name(*it));
        }
        // The URL is split before the mutable data() is taken, because `it` points into the data
        // read through const.
        const UrlParts parts = split_url(it->get_ref<const std::string&>());
        Json& data = event->data();
        std::string_view domain = parts.netloc;
        if (domain.starts_with("www.")) domain.remove_prefix(4);
        data["$protocol"] = parts.scheme;
        data["$domain"] = std::string(domain);
        data["$path"] = parts.path;
        data["$params"] = parts.params;
        data["$options"] = parts.query;
        data["$identifier"] = parts.fragment;
    }
    // The same list is returned, and its events now carry the new keys.
    return events;
}

}  // namespace ov_transform
