// POST /api/0/query/: the route over a real store (in process), its cache and limits, and the
// whole road through OrvalisClient::query to the real ov-server process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "ov_core/dirs.hpp"

#include "ov_client/client.hpp"
#include "ov_core/json.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/api/query.hpp"
#include "tests/support/events.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_query_route {

using namespace std::chrono_literals;
using ov_core::DateTime;
using ov_core::Event;
using ov_core::Json;
using ov_server::ApiRequest;
using ov_server::ApiResponse;

// kDay is the UTC midnight that the test events are placed against; kDayPeriod below covers
// exactly the day that starts there.
const DateTime kDay = ov_core::parse_iso8601("2026-03-02T00:00:00+00:00");

// Builds a test event through event_at from kDay with a time and a duration in seconds; the tests
// treat a negative time such as -3600 as lying on the day before kDayPeriod.
Event at(double seconds, double duration, Json data) {
    return ov_testing::event_at(kDay.instant, seconds, duration, std::move(data));
}

// The query goes as a one-element array of lines; AnswersOneResultPerPeriod shows the route also
// takes a query split over several lines.
Json query_body(const std::string& text, const std::vector<std::string>& periods) {
    return {{"timeperiods", periods}, {"query", Json::array({text})}};
}

const std::string kDayPeriod = "2026-03-02T00:00:00+00:00/2026-03-03T00:00:00+00:00";
// The total of every duration in bucket w; with only the fixture's two events this is 5 + 7 = 12.
const std::string kTotal = "return sum_durations(query_bucket(\"w\"))";

// Each test gets a fresh database holding bucket w with two events, one at 10 s lasting 5 s and
// one at 20 s lasting 7 s, and an Api that reaches the store and the query service in process,
// with no network.
class QueryRoute : public ::testing::Test {
  protected:
    QueryRoute() {
        storage.create_bucket({"w", "currentwindow", "c", "h", 0, 0});
        storage.insert_events("w", {at(10, 5, {{"app", "a"}}), at(20, 7, {{"app", "b"}})});
    }

    // Sends a query through the in-process Api; params carries URL parameters such as name and
    // cache.
    ApiResponse post(const Json& body, std::multimap<std::string, std::string> params = {}) {
        return api.handle({"POST", {"query"}, std::move(params), ov_core::to_json_text(body)});
    }
    // Posts one heartbeat to w with pulsetime 0 through the Api, so the write passes the same
    // route the query cache watches.
    ApiResponse heartbeat(const Event& e) {
        return api.handle(
            {"POST", {"buckets", "w", "heartbeat"}, {{"pulsetime", "0"}}, e.to_json_str()});
    }
    // Asks under the name "n" with cache=1, the pair the route needs before it keeps an answer;
    // BadRequestsAre400WithTheirMessage shows cache without a name is refused.
    ApiResponse cached(const std::string& text, const std::string& period) {
        return post(query_body(text, {period}), {{"name", "n"}, {"cache", "1"}});
    }

    // Members are built in declaration order, and queries takes storage and settings while api
    // takes storage and queries, so moving a line above one it depends on would hand it an unbuilt
    // object.
    ov_server::Storage storage{ov_testing::fresh_dir("db") / "q.sqlite"};
    ov_server::QuerySettings settings;
    ov_server::QueryService queries{storage, settings};
    ov_server::Api api{storage, {"h", "0", "d", true}, &queries};
};

TEST_F(QueryRoute, AnswersOneResultPerPeriod) {
    const ApiResponse r =
        post({{"timeperiods", {kDayPeriod, "2026-03-02T00:00:12+00:00/2026-03-02T00:00:22+00:00"}},
              {"query", {"w = query_bucket(", "  \"w\")", "return sum_durations(w)"}}});
    EXPECT_EQ(r.status, 200) << r.body;
    // The whole day sums both events, 5 + 7 = 12; the second period from 12 s to 22 s holds 3 s of
    // the first event (12 to 15) and 2 s of the second (20 to 22), so 5, answered in period order.
    EXPECT_EQ(r.body, "[12.0, 5.0]");
}

TEST_F(QueryRoute, LongPeriodsAreReadPieceByPieceWithEveryEventOnce) {
    // The store is read an hour at a time: events on and across those borders, and one that
    // spans several of them.
    storage.insert_events("w", {at(3599, 2, {{"app", "across"}}), at(7200, 0, {{"app", "on"}}),
                                at(3000, 9000, {{"app", "long"}}), at(10799, 1, {{"app", "end"}}),
                                at(10800, 1, {{"app", "on end"}})});
    // Expected apps follow the order of their events' start times: a at 10, b at 20, long at 3000,
    // across at 3599, on at 7200, end at 10799 and on end at 10800.
    const ApiResponse r = post(
        query_body("return merge_events_by_keys(query_bucket(\"w\"), [\"app\"])", {kDayPeriod}));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json result = Json::parse(r.body)[0];
    std::vector<std::string> apps;
    double total = 0;
    for (const Json& e : result) {
        apps.push_back(e["data"]["app"]);
        total += e["duration"].get<double>();
    }
    EXPECT_EQ(apps, (std::vector<std::string>{"a", "b", "long", "across", "on", "end", "on end"}));
    // The total is 12 from a and b, 2 across, 0 on, 9000 long, 1 end and 1 on end; counting the
    // long event again for each hour it crosses would add another 9000 per extra count.
    EXPECT_EQ(total, 12.0 + 2 + 0 + 9000 + 1 + 1);
}

TEST_F(QueryRoute, BadRequestsAre400WithTheirMessage) {
    struct Case {
        const char* what;
        std::string body;
        std::multimap<std::string, std::string> params;
        std::string message;
    };
    const Case cases[] = {
        {"not JSON", "{", {}, "Invalid JSON"},
        {"no periods", R"({"query": ["return 1"]})", {}, "'timeperiods'"},
        {"line not text", R"({"timeperiods": [], "query": [1]})", {}, "must be texts"},
        {"period without offset",
         ov_core::to_json_text(query_body("return 1", {"2026-03-02T00:00:00/2026-03-03T00:00:00"})),
         {},
         "start and end need a UTC offset"},
        {"syntax",
         ov_core::to_json_text(query_body("x = \nreturn x", {kDayPeriod})),
         {},
         "Line 1, column 5: expected a value"},
        {"unknown bucket",
         ov_core::to_json_text(query_body("return query_bucket(\"nope\")", {kDayPeriod})),
         {},
         "Line 1, column 21, in query_bucket: there is no bucket 'nope'"},
        {"cache without name",
         ov_core::to_json_text(query_body("return 1", {kDayPeriod})),
         {{"cache", "1"}},
         "You are not allowed to do caching without a query name"},
    };
    // Each case needs status 400 and a message that contains the given phrase, not one equal to
    // it, so wording around the phrase may change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ApiResponse r = api.handle({"POST", {"query"}, c.params, c.body});
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(Json::parse(r.body)["message"].get<std::string>().find(c.message),
                  std::string::npos)
            << r.body;
    }
}

TEST_F(QueryRoute, CachedResultsLastUntilAWriteInTheirPeriod) {
    // Writes straight into the store bypass the API, so the cache does not learn of them: an
    // answer that stays the same afterwards came from the cache.
    EXPECT_EQ(cached(kTotal, kDayPeriod).body, "[12.0]");
    storage.insert_events("w", {at(100, 1, {{"app", "c"}})});
    EXPECT_EQ(cached(kTotal, kDayPeriod).body, "[12.0]");
    // The same query without cache=1 is computed afresh and sees 13, while only the one named
    // entry sits in the cache.
    EXPECT_EQ(post(query_body(kTotal, {kDayPeriod})).body, "[13.0]") << "without cache=1";
    EXPECT_EQ(queries.cache().entries(), 1u);

    // A heartbeat on another day leaves it; one inside the period drops it.
    EXPECT_EQ(heartbeat(at(-3600, 1, {{"app", "x"}})).status, 200);
    EXPECT_EQ(cached(kTotal, kDayPeriod).body, "[12.0]");
    // A 2 s heartbeat at 200 s falls inside the period and drops the entry, so the recount takes
    // in the direct insert too: 12 + 1 + 2 = 15.
    EXPECT_EQ(heartbeat(at(200, 2, {{"app", "x"}})).status, 200);
    EXPECT_EQ(cached(kTotal, kDayPeriod).body, "[15.0]");

    // Deleting an event inside the period drops it too.
    const auto rows = storage.events("w", 1, kDay.instant.time_since_epoch().count(),
                                     kDay.instant.time_since_epoch().count() + 86'400'000'000);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(api.handle({"DELETE", {"buckets", "w", "events", std::to_string(rows[0].id)}, {}, ""})
                  .status,
              200);
    EXPECT_EQ(cached(kTotal, kDayPeriod).body, "[13.0]");

    // And so do events posted into it.
    const std::string posted = "[" + at(300, 4, {{"app", "d"}}).to_json_str() + "]";
    EXPECT_EQ(api.handle({"POST", {"buckets", "w", "events"}, {}, posted}).status, 200);
    EXPECT_EQ(cached(kTotal, kDayPeriod).body, "[17.0]");
}

TEST_F(QueryRoute, PeriodsReachingTheFutureAreNeverCached) {
    // The period ends an hour after now, so its answer can still change; the direct insert shows
    // up at once as 13 and the cache stays empty.
    const auto later =
        std::chrono::time_point_cast<ov_core::Microseconds>(std::chrono::system_clock::now() + 1h);
    const std::string open_period =
        "2026-03-02T00:00:00+00:00/" + ov_core::format_iso8601(DateTime::utc(later));
    EXPECT_EQ(cached(kTotal, open_period).body, "[12.0]");
    storage.insert_events("w", {at(100, 1, {{"app", "c"}})});
    EXPECT_EQ(cached(kTotal, open_period).body, "[13.0]");
    EXPECT_EQ(queries.cache().entries(), 0u);
}

TEST_F(QueryRoute, TimeLimitAnswers503AndTheStoreStaysUsable) {
    // 20,000 one-second events give the query enough to read that a 1 ms limit stops it.
    std::vector<Event> many;
    for (int i = 0; i < 20000; ++i) many.push_back(at(1000 + i, 1, {{"app", "z"}}));
    storage.insert_events("w", many);
    settings.limits.timeout = 1ms;
    // slow is built after the limit is set, so it runs with 1 ms while the fixture's api stays in
    // use for the later checks.
    ov_server::QueryService slow(storage, settings);
    const ov_server::Api slow_api{storage, {"h", "0", "d", true}, &slow};
    const ApiResponse r = slow_api.handle(
        {"POST", {"query"}, {}, ov_core::to_json_text(query_body(kTotal, {kDayPeriod}))});
    EXPECT_EQ(r.status, 503);
    // The message gives the limit in seconds, 1 ms as 0.001 s.
    EXPECT_EQ(Json::parse(r.body)["message"],
              "The query took longer than the limit of 0.001 s and was stopped");
    // After the stop, a write and a full query still work: 12 + 20000 + 1 = 20013, the heartbeat
    // at 50000 s lying inside the day's 86,400 s.
    EXPECT_EQ(heartbeat(at(50000, 1, {{"app", "x"}})).status, 200);
    EXPECT_EQ(post(query_body(kTotal, {kDayPeriod})).body, "[20013.0]");
}

TEST_F(QueryRoute, EventLimitAnswers400) {
    // The day holds two events, one more than the limit of 1, and exceeding the event limit
    // answers 400, not the 503 a timeout gives.
    settings.limits.max_events = 1;
    ov_server::QueryService small(storage, settings);
    const ov_server::Api small_api{storage, {"h", "0", "d", true}, &small};
    const ApiResponse r = small_api.handle(
        {"POST", {"query"}, {}, ov_core::to_json_text(query_body(kTotal, {kDayPeriod}))});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("more than the limit of 1 events"), std::string::npos) << r.body;
}

// The real program, its settings file and the client library.
class QueryServer : public ::testing::Test {
  protected:
    // The settings file is written before the process starts so the server reads it at launch; an
    // empty text leaves whatever file is there.
    void start(const std::string& settings_text = "") {
        if (!settings_text.empty()) {
            std::ofstream(ov_core::dirs::get_config_dir("ov-server") / "ov-server.toml")
                << settings_text;
        }
        server = std::make_unique<ov_testing::ServerProcess>(ov_testing::fresh_db_args());
        client = std::make_unique<ov_client::OrvalisClient>("query-test", true, "127.0.0.1",
                                                            server->port_text());
    }
    // The client goes first, then the server is stopped; a non-zero exit status fails the test and
    // prints the server's stderr.
    void TearDown() override {
        client.reset();
        if (server) {
            EXPECT_EQ(server->stop(), 0) << server->stderr_text();
        }
    }

    ov_testing::LogCapture log;
    std::unique_ptr<ov_testing::ServerProcess> server;
    std::unique_ptr<ov_client::OrvalisClient> client;
};

// Window events are editor 0 to 60, browser 60 to 90 and editor 90 to 120, while afk reports
// not-afk 0 to 70, afk 70 to 100 and not-afk 100 to 200.
TEST_F(QueryServer, ClientQueriesTheRealServer) {
    start();
    auto& c = *client;
    c.create_bucket("ov-watcher-window_h", "currentwindow");
    c.create_bucket("ov-watcher-afk_h", "afkstatus");
    c.insert_events("ov-watcher-window_h", {at(0, 60, {{"app", "editor"}, {"title", "a"}}),
                                            at(60, 30, {{"app", "browser"}, {"title", "b"}}),
                                            at(90, 30, {{"app", "editor"}, {"title", "c"}})});
    c.insert_events("ov-watcher-afk_h",
                    {at(0, 70, {{"status", "not-afk"}}), at(70, 30, {{"status", "afk"}}),
                     at(100, 100, {{"status", "not-afk"}})});
    const std::string text =
        "window = query_bucket(find_bucket(\"ov-watcher-window_\"))\n"
        "afk = query_bucket(find_bucket_by_type(\"afkstatus\"))\n"
        "active = filter_period_intersect(window, filter_keyvals(afk, \"status\", "
        "[\"not-afk\"]))\n"
        "return sort_by_duration(merge_events_by_keys(active, [\"app\"]))\n";
    // Periods at +01:00 and -05:00, sent in the caller's offsets.
    const DateTime start = DateTime::at_offset(kDay.instant, 60min);
    const DateTime end = DateTime::at_offset(kDay.instant + 24h, -300min);
    // The second round goes under the same name "by-app" with caching on, so it must give the same
    // answer as the first.
    for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
        // The second period runs from start to start, so it is empty and answers [].
        const Json result = c.query(text, {{start, end}, {start, start}}, "by-app", true);
        ASSERT_EQ(result.size(), 2u);
        ASSERT_EQ(result[0].size(), 2u) << result;
        EXPECT_EQ(result[0][0]["data"]["app"], "editor");
        EXPECT_EQ(result[0][0]["duration"], 80.0);  // 0-60 and 100-120
        EXPECT_EQ(result[0][1]["data"]["app"], "browser");
        EXPECT_EQ(result[0][1]["duration"], 10.0);  // 60-70
        EXPECT_EQ(result[1], Json::array());
    }
    // A heartbeat inside the period reaches the next cached answer.
    c.heartbeat("ov-watcher-window_h", at(150, 10, {{"app", "editor"}, {"title", "c"}}), 0);
    const Json result = c.query(text, {{start, end}}, "by-app", true);
    EXPECT_EQ(result[0][0]["duration"], 90.0);  // and now 150-160
    try {
        // A query the server refuses with 400 reaches the caller as HttpStatusError carrying that
        // status.
        c.query("return flood(\n  nosuch)", {{start, end}});
        ADD_FAILURE() << "no error";
    } catch (const ov_client::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 400);
    }
}

TEST_F(QueryServer, LimitsFromTheSettingsFileWhileOtherRequestsAreAnswered) {
    // The settings file sets a 0.05 s time limit and a 300-byte limit on query text.
    start("[query]\ntimeout = 0.05\nmax_text_bytes = 300\n");
    auto& c = *client;
    c.create_bucket("b", "t");
    std::vector<Event> many;
    for (int i = 0; i < 50000; ++i)
        many.push_back(at(i, 1, {{"app", "a" + std::to_string(i % 7)}}));
    c.insert_events("b", many);

    httplib::Client http("127.0.0.1", server->port());
    http.set_read_timeout(60, 0);
    const auto post = [&](const std::string& text) {
        return http.Post("/api/0/query/", ov_core::to_json_text(query_body(text, {kDayPeriod})),
                         "application/json");
    };
    std::string slow_answer;
    int slow_status = 0;
    // The slow query runs on its own thread and its own connection while the main client asks for
    // info and sends a heartbeat, so those answers show the server keeps serving during a long
    // query.
    std::thread slow([&] {
        httplib::Client own("127.0.0.1", server->port());
        own.set_read_timeout(60, 0);
        const auto r = own.Post("/api/0/query/",
                                ov_core::to_json_text(query_body(
                                    "w = query_bucket(\"b\")\nx = query_bucket(\"b\")\n"
                                    "y = query_bucket(\"b\")\nreturn sum_durations(flood(w))",
                                    {kDayPeriod})),
                                "application/json");
        // If the request fails outright, slow_status stays 0 and the 503 check below fails.
        if (r) {
            slow_status = r->status;
            slow_answer = r->body;
        }
    });
    // Meanwhile the server answers as usual.
    EXPECT_NO_THROW(c.get_info());
    EXPECT_NO_THROW(c.heartbeat("b", at(60000, 1, {{"app", "z"}}), 0));
    slow.join();
    EXPECT_EQ(slow_status, 503) << slow_answer;
    EXPECT_NE(slow_answer.find("longer than the limit of 0.05 s"), std::string::npos);

    // The text is "return 1 #" plus 300 x's, 310 bytes, over the 300-byte limit.
    const auto long_text = post("return 1 #" + std::string(300, 'x'));
    ASSERT_TRUE(long_text);
    EXPECT_EQ(long_text->status, 400);
    EXPECT_NE(long_text->body.find("more than the limit of 300"), std::string::npos);
    const auto small = post("return sum_durations(flood(query_bucket(\"b\")))");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 503) << "50,000 events take longer than 50 ms to read and flood";
    const auto quick = post("return 1");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status, 200);
    EXPECT_EQ(quick->body, "[1]");
}

// The server's resident memory in KiB, as the system counts it.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// A query that doubles its events stops at the memory limit with a 400 naming it, and the
// memory it took goes back to the system.
TEST_F(QueryServer, ARunawayQueryStopsAtTheMemoryLimitAndItsMemoryIsReturned) {
    // The limit is 67108864 bytes, the 64 MiB named in the expected message.
    start("[query]\nmax_memory_bytes = 67108864\n");
    auto& c = *client;
    c.create_bucket("b", "t");
    std::vector<Event> many;
    for (int i = 0; i < 2000; ++i) {
        many.push_back(
            at(i, 1, {{"app", "a" + std::to_string(i % 7)}, {"title", "t" + std::to_string(i)}}));
    }
    c.insert_events("b", many);
    const long before = resident_kib(server->pid());
    ASSERT_GT(before, 0);

    std::string text = "x = query_bucket(\"b\")\nrules = [[\"Work\", {\"regex\": \"a1\"}]]\n";
    // Each of the 30 lines doubles x with concat, so 2000 events would grow toward 2000 × 2^30,
    // far past what 64 MiB holds.
    for (int i = 0; i < 30; ++i) text += "x = categorize(concat(x, x), rules)\n";
    text += "return sum_durations(x)";
    httplib::Client http("127.0.0.1", server->port());
    http.set_read_timeout(120, 0);
    const auto r = http.Post("/api/0/query/", ov_core::to_json_text(query_body(text, {kDayPeriod})),
                             "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Json::parse(r->body)["message"],
              "The query needs more than 64 MiB (query.max_memory_bytes) and was stopped");

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep what is freed (ASan in its quarantine) and stand in for
    // the server's own: only the stop is theirs to check.
    return;
#endif
    // Freed pages go back after the allocator's decay time (about a second).
    const long near = before + 16 * 1024;
    long now = resident_kib(server->pid());
    for (int i = 0; i < 300 && now > near; ++i) {
        std::this_thread::sleep_for(100ms);
        now = resident_kib(server->pid());
    }
    EXPECT_LE(now, near) << "resident before: " << before << " KiB";
}

}  // namespace test_query_route
