// Any text as a query program, parsed and run over one day of a small store in memory with low
// limits: it answers with JSON or fails with QueryError, nothing else.
#include <chrono>
#include <string>

#include "fuzz/support.hpp"
#include "ov_query/query.hpp"
#include "ov_query/tests/memory_source.hpp"

namespace {

using ov_core::Event;
using ov_core::Json;

constexpr char kDay[] = "2026-03-02T00:00:00+00:00/2026-03-03T00:00:00+00:00";

ov_query_testing::MemorySource& fixture() {
    // The store is built once per process by this lambda, and every input queries the same
    // instance.
    static ov_query_testing::MemorySource source = [] {
        ov_query_testing::MemorySource s;
        s.add_bucket("ov-watcher-window_host", "currentwindow", "host");
        s.add_bucket("ov-watcher-afk_host", "afkstatus", "host");
        s.add_bucket("ov-watcher-web-firefox", "web.tab.current", "host");
        const char* apps[] = {"Code", "Firefox", "Terminal", "Code", "Firefox", "Code"};
        // The last title is empty.
        const char* titles[] = {"main.cpp - orvalis", "News", "bash", "query.cpp", "Docs", ""};
        for (int i = 0; i < 6; ++i) {
            // The six window events start at 08:10, 08:20, 08:30, 09:10, 09:20 and 09:30. For
            // example i = 4 gives hour 8 + 4/3 = 9 and minute 10 + 10·(4%3) = 20.
            const std::string start = "2026-03-02T0" + std::to_string(8 + i / 3) + ":" +
                                      std::to_string(10 + 10 * (i % 3)) + ":00Z";
            s.add("ov-watcher-window_host",
                  Event({}, start, 300 + 60 * i, Json{{"app", apps[i]}, {"title", titles[i]}}));
            // The status is "afk" only for i = 2 and 5, at 08:30 and 09:30.
            s.add("ov-watcher-afk_host",
                  Event({}, start, 500, Json{{"status", i % 3 == 2 ? "afk" : "not-afk"}}));
        }
        // This URL carries a port, a path parameter, a query and a fragment. The next is a file
        // URL with an empty host and no "audible" key.
        s.add("ov-watcher-web-firefox",
              Event({}, "2026-03-02T08:20:00Z", 120,
                    Json{{"url", "https://www.example.org:8080/a/b;p?q=1#frag"},
                         {"title", "Example"},
                         {"audible", false}}));
        s.add("ov-watcher-web-firefox",
              Event({}, "2026-03-02T08:25:00Z", 60,
                    Json{{"url", "file:///home/u/x.html"}, {"title", "Local"}}));
        return s;
    }();
    return source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ov_fuzz::check;
    static const bool quiet = (ov_fuzz::quiet_logging(), true);
    (void)quiet;
    static const ov_query::Period day = ov_query::parse_period(kDay);

    // Each input is held to 4096 bytes of text, 20,000 events, 500 ms and depth 16.
    ov_query::Limits limits;
    limits.max_text_bytes = 4096;
    limits.max_events = 20'000;
    limits.timeout = std::chrono::milliseconds(500);
    limits.max_depth = 16;
    try {
        const ov_query::Query query(ov_fuzz::text_of(data, size), limits);
        // Each input gets a fresh budget, so one run's usage does not carry into the next.
        ov_query::Query::Budget budget(limits);
        // Only QueryError is caught; any other exception escapes and ends the run as a failure.
        const auto result = query.run(day, fixture(), budget);
        // The answer is spliced into the server's JSON body as it is.
        check(Json::accept(result.json), "the answer is JSON");
    } catch (const ov_query::QueryError&) {
    }
    return 0;
}
