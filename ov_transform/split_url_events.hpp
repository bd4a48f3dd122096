#pragma once
// Splitting the "url" of events into its parts.
#include <string>
#include <string_view>

#include "ov_transform/events.hpp"

namespace ov_transform {

// The parts of a URL by the generic syntax scheme://netloc/path;params?query#fragment, each
// without its delimiter; a missing part is empty.
struct UrlParts {
    std::string scheme;  // lower case
    std::string netloc;  // user information and port included
    std::string path;
    std::string params;  // only for the schemes that use them, see split_url
    std::string query;
    std::string fragment;

    friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Splits a URL. The scheme is the text before the first ":" when it starts with an ASCII letter
// and holds only letters, digits, "+", "-" and "."; the network location follows "//" up to the
// next "/", "?" or "#"; the fragment follows the first "#", the query the first "?" before it.
// For URLs without a scheme and for the schemes ftp, hdl, http, https, imap, mms, prospero,
// rtsp, rtspu, sftp, shttp, sip, sips and tel, the parameters after the first ";" of the last
// path segment are split off the path (RFC 1808); for other schemes they stay in the path.
UrlParts split_url(std::string_view url);

// For each event whose data has "url", writes "$protocol", "$domain" (the network location
// without a leading "www.", compared case-sensitively), "$path", "$params", "$options" (the
// query) and "$identifier" (the fragment) into that event's own data. Events without "url" are
// left alone; a "url" that is not text fails with ov_core::TypeError. Returns `events` itself.
const EventList& split_url_events(const EventList& events);
// The result refers to the argument, so a temporary list is refused.
const EventList& split_url_events(EventList&& events) = delete;

}  // namespace ov_transform
