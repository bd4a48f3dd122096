#pragma once
// Which browser extensions may reach the API, and where. A browser names the origin of every
// request an extension sends; the server refuses foreign origins, so that no web page can read
// or write the user's data. The suite's own browser watcher is let through to what it needs and
// nothing more: the server's info (its host name), the settings (the exclusion rules it applies)
// and its own web buckets (read, create, heartbeats).
//
// Chromium: the watcher's id is pinned by the public key in its manifest, so only that origin
// passes. Firefox gives every installation a random moz-extension://<uuid> origin, so any
// Firefox extension passes, but only to the same few routes: at worst another extension the
// user installed could add heartbeats to a web bucket, never read events or change anything
// else. (Pairing each Firefox installation would close that too, at the price of a step for
// every user; any local program can already write those heartbeats without a browser.)
#include <string>
#include <string_view>
#include <vector>

namespace ov_server {

// The id Chromium derives from the key in browser/manifest.chromium.json.
inline constexpr std::string_view kChromiumExtensionId = "pemhfdpdnnibggjiikihibbaokhodebe";

// The prefix of the browser watcher's bucket ids ("ov-watcher-web-chrome_<host>").
inline constexpr std::string_view kWebBucketPrefix = "ov-watcher-web-";

// Whether `origin` is the suite's browser watcher in Chromium or Firefox.
bool is_watcher_extension_origin(std::string_view origin);

// Whether a request with that origin may reach `method` on the API path `path` (the segments
// after /api/0/).
bool extension_origin_allowed(std::string_view origin, std::string_view method,
                              const std::vector<std::string>& path);

}  // namespace ov_server
