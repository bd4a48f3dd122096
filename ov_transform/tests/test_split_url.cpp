// URL splitting by the generic syntax, with ";" parameters for the schemes that use them.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ov_transform/split_url_events.hpp"
#include "tests/support/events.hpp"

namespace test_split_url {

using ov_transform::EventList;
using ov_transform::EventPtr;
using ov_transform::Json;

using ov_testing::event_with;

TEST(SplitUrlEvents, WritesTheSixPartsOfRealUrls) {
    struct Case {
        std::string url;
        // $protocol, $domain, $path, $params, $options, $identifier
        std::array<std::string, 6> parts;
    };
    const Case cases[] = {
        {"https://www.example.com:8443/docs/page;v=2?q=1&r=2#top",
         {"https", "example.com:8443", "/docs/page", "v=2", "q=1&r=2", "top"}},
        {"http://WWW.Example.com/", {"http", "WWW.Example.com", "/", "", "", ""}},
        {"http://www.www.example.com", {"http", "www.example.com", "", "", "", ""}},
        {"HTTPS://user:secret@www.host.example.org:8080/a",
         {"https", "user:secret@www.host.example.org:8080", "/a", "", "", ""}},
        {"ftp://ftp.example.com/pub/file.txt;type=i",
         {"ftp", "ftp.example.com", "/pub/file.txt", "type=i", "", ""}},
        // Only the last segment carries parameters.
        {"http://h/a;x/b;y", {"http", "h", "/a;x/b", "y", "", ""}},
        {"http://h/a;x/b", {"http", "h", "/a;x/b", "", "", ""}},
        {"http://h/a;x;y", {"http", "h", "/a", "x;y", "", ""}},
        {"http://[::1]:5600/api/0/buckets/", {"http", "[::1]:5600", "/api/0/buckets/", "", "", ""}},
        {"https://example.com?x=1", {"https", "example.com", "", "", "x=1", ""}},
        {"https://example.com#a/b?c", {"https", "example.com", "", "", "", "a/b?c"}},
        {"https://example.com/p?a=1#b?c", {"https", "example.com", "/p", "", "a=1", "b?c"}},
        {"https://example.com/p?a=b;c", {"https", "example.com", "/p", "", "a=b;c", ""}},
        // Without a scheme: no "//", so no network location, but parameters are split.
        {"www.example.com/page;p?x#f", {"", "", "www.example.com/page", "p", "x", "f"}},
        {"//cdn.example.com/lib.js", {"", "cdn.example.com", "/lib.js", "", "", ""}},
        {"1http://x;y", {"", "", "1http://x", "y", "", ""}},  // a scheme begins with a letter
        {"localhost:5600/api", {"localhost", "", "5600/api", "", "", ""}},
        {"tel:+1-816-555-1212;ext=5", {"tel", "", "+1-816-555-1212", "ext=5", "", ""}},
        // Schemes without parameters keep the ";" in the path.
        {"file:///home/u/a;b.txt", {"file", "", "/home/u/a;b.txt", "", "", ""}},
        {"chrome-extension://abc/popup.html;x",
         {"chrome-extension", "abc", "/popup.html;x", "", "", ""}},
        {"mailto:someone@example.com?subject=hi",
         {"mailto", "", "someone@example.com", "", "subject=hi", ""}},
        {"about:blank", {"about", "", "blank", "", "", ""}},
        {"", {"", "", "", "", "", ""}},
    };
    const char* keys[] = {"$protocol", "$domain", "$path", "$params", "$options", "$identifier"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const EventList events{event_with({{"url", c.url}})};
        ov_transform::split_url_events(events);
        const Json& data = events[0]->data();
        EXPECT_EQ(data.size(), 7u);
        for (std::size_t i = 0; i < 6; ++i) {
            ASSERT_TRUE(data.contains(keys[i])) << keys[i];
            EXPECT_EQ(data[keys[i]], c.parts[i]) << keys[i];
        }
    }
}

TEST(SplitUrlEvents, ChangesTheCallersEventsWithUrlAndReturnsTheSameList) {
    const EventList events{event_with({{"title", "no url"}}),
                           event_with({{"url", "https://example.com/"}})};

    const EventList& result = ov_transform::split_url_events(events);

    EXPECT_EQ(&result, &events);
    EXPECT_EQ(events[0]->data(), (Json{{"title", "no url"}}));
    EXPECT_EQ(events[1]->data()["$domain"], "example.com");
    const EventList number{event_with({{"url", 3}})};
    EXPECT_THROW(ov_transform::split_url_events(number), ov_core::TypeError);
}

}  // namespace test_split_url
