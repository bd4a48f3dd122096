/*
 * Decides whether a request from a browser extension origin may reach an API path given as a list
 * of segments. The origin must be the one known Chromium extension id, or a moz-extension origin
 * whose host is a well-formed UUID. Such an origin may only read "info" and "settings", and may
 * read a web bucket, post to it, or post to its heartbeat. Every other method, path or origin is
 * refused.
 */
#include "ov_server/api/extension_origin.hpp"

#include <algorithm>

namespace ov_server {

namespace {

// A UUID in its 8-4-4-4-12 form of lower-case hex digits, as Firefox writes it.
bool is_uuid(std::string_view s) {
    // 36 characters are 32 hex digits plus dashes at 8, 13, 18 and 23; upper-case hex is refused.
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_web_bucket(const std::string& id) {
    // The id must be longer than the prefix, so the bare prefix alone is not a web bucket.
    return id.size() > kWebBucketPrefix.size() && id.starts_with(kWebBucketPrefix);
}

}  // namespace

bool is_watcher_extension_origin(std::string_view origin) {
    constexpr std::string_view chromium = "chrome-extension://";
    constexpr std::string_view firefox = "moz-extension://";
    // Chromium origins must match the one extension id exactly, while any moz-extension UUID is
    // accepted.
    if (origin.starts_with(chromium)) return origin.substr(chromium.size()) == kChromiumExtensionId;
    if (origin.starts_with(firefox)) return is_uuid(origin.substr(firefox.size()));
    return false;
}

bool extension_origin_allowed(std::string_view origin, std::string_view method,
                              const std::vector<std::string>& path) {
    if (!is_watcher_extension_origin(origin) || path.empty()) return false;
    // HEAD counts as a read, just like GET.
    const bool get = method == "GET" || method == "HEAD";
    if (path.size() == 1 && path[0] == "info") return get;
    // Allows "settings" and "settings/<key>" to be read, but nothing deeper.
    if (path[0] == "settings") return get && path.size() <= 2;
    if (path[0] != "buckets" || path.size() < 2 || !is_web_bucket(path[1])) return false;
    // The bucket itself may be read or posted to; of its sub-paths only "heartbeat" is reachable,
    // and only by POST, so events and export are refused.
    if (path.size() == 2) return get || method == "POST";
    return path.size() == 3 && path[2] == "heartbeat" && method == "POST";
}

}  // namespace ov_server
