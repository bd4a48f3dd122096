// The browser watcher's origins and the routes they may reach; every other origin refused.
#include <gtest/gtest.h>

#include "ov_server/api/extension_origin.hpp"

namespace test_extension_origin {

using ov_server::extension_origin_allowed;

// Built from the server's own constant, so the test follows whatever extension id the server
// accepts.
const std::string kChromium = "chrome-extension://" + std::string(ov_server::kChromiumExtensionId);
// The only Firefox form accepted is this exact lowercase UUID. The cases below refuse the same
// UUID in uppercase and with a trailing slash.
const std::string kFirefox = "moz-extension://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

TEST(ExtensionOrigin, OnlyTheWatcherOriginsOnTheWatcherRoutes) {
    struct Case {
        std::string origin;
        std::string method;
        std::vector<std::string> path;
        bool allowed;
    };
    // The heartbeat route of a web watcher bucket. The refused cases reuse it, so only the origin
    // differs from an allowed request.
    const std::vector<std::string> heartbeat = {"buckets", "ov-watcher-web-chrome_box",
                                                "heartbeat"};
    // Accepted are only GET or HEAD on info, GET on settings or one setting under it, GET or POST
    // on a bucket named ov-watcher-web- plus a suffix, and POST on that bucket's heartbeat.
    // Anything deeper, any other method, and any bucket outside that prefix are refused.
    const std::vector<Case> cases = {
        // What the watcher does, from either browser.
        {kChromium, "GET", {"info"}, true},
        {kFirefox, "GET", {"info"}, true},
        {kChromium, "HEAD", {"info"}, true},
        {kChromium, "GET", {"settings"}, true},
        {kFirefox, "GET", {"settings", "exclude_rules"}, true},
        {kChromium, "GET", {"buckets", "ov-watcher-web-chrome_box"}, true},
        {kChromium, "POST", {"buckets", "ov-watcher-web-chrome_box"}, true},
        {kChromium, "POST", heartbeat, true},
        {kFirefox, "POST", {"buckets", "ov-watcher-web-firefox_box", "heartbeat"}, true},
        // Other origins, on the same routes.
        {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "POST", heartbeat, false},
        {"chrome-extension://" + std::string(ov_server::kChromiumExtensionId) + "x", "POST",
         heartbeat, false},
        {"moz-extension://not-a-uuid", "POST", heartbeat, false},
        {"moz-extension://0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "POST", heartbeat, false},
        {"moz-extension://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/", "POST", heartbeat, false},
        {"http://evil.example", "POST", heartbeat, false},
        {"http://evil.example", "GET", {"info"}, false},
        {"null", "GET", {"info"}, false},
        {"", "GET", {"info"}, false},
        // The watcher's origin beyond its routes.
        {kChromium, "GET", {"buckets"}, false},
        {kChromium, "GET", {"buckets", "ov-watcher-web-chrome_box", "events"}, false},
        {kChromium, "POST", {"buckets", "ov-watcher-web-chrome_box", "events"}, false},
        {kChromium, "DELETE", {"buckets", "ov-watcher-web-chrome_box"}, false},
        {kChromium, "POST", {"buckets", "ov-watcher-window_box"}, false},
        {kChromium, "POST", {"buckets", "ov-watcher-window_box", "heartbeat"}, false},
        {kChromium, "POST", {"buckets", "ov-watcher-web-"}, false},
        {kFirefox, "POST", {"settings", "exclude_rules"}, false},
        {kFirefox, "POST", {"settings"}, false},
        {kFirefox, "DELETE", {"settings", "categories"}, false},
        {kChromium, "POST", {"query"}, false},
        {kChromium, "GET", {"export"}, false},
        {kChromium, "GET", {"settings", "a", "b"}, false},
        {kChromium, "GET", {}, false},
    };
    for (const auto& c : cases) {
        std::string path;
        // The path text is built only for the trace message. The function itself receives the path
        // segments.
        for (const auto& s : c.path) path += "/" + s;
        SCOPED_TRACE(c.origin + " " + c.method + " " + path);
        EXPECT_EQ(extension_origin_allowed(c.origin, c.method, c.path), c.allowed);
    }
}

}  // namespace test_extension_origin
