// The real ov-server process, driven over loopback by OrvalisClient and by raw requests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "ov_client/client.hpp"
#include "ov_core/dirs.hpp"
#include "ov_server/api/extension_origin.hpp"
#include "ov_server/sync/device.hpp"
#include "tests/support/events.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace ov_core {
// Failure messages show events in their JSON form.
void PrintTo(const Event& event, std::ostream* out) {
    *out << event.to_json_str();
}
}  // namespace ov_core

namespace test_api {

using namespace std::chrono_literals;
using ov_client::HttpStatusError;
using ov_client::OrvalisClient;
using ov_core::DateTime;
using ov_core::Event;
using ov_core::EventId;
using ov_core::Json;
using ov_testing::ServerProcess;

// A fixed reference instant. Every time in these tests is an offset from it.
const DateTime kT0 = ov_core::parse_iso8601("2026-03-04T10:00:00+00:00");

using ov_testing::at;

// Gives the instant `seconds` after `kT0`, written at a UTC offset of `offset_minutes`. The
// instant does not depend on the offset: `offset_time(12, 120)` and `offset_time(12, 0)` are the
// same moment. Seconds become whole microseconds by truncation, so 15.5 gives 15500000.
DateTime offset_time(double seconds, int offset_minutes) {
    return DateTime::at_offset(
        kT0.instant + std::chrono::microseconds(static_cast<long>(seconds * 1e6)),
        std::chrono::minutes(offset_minutes));
}

using ov_testing::fresh_db_args;

// Turns a client call into an HTTP status: 200 when it returns, otherwise the status carried by
// `HttpStatusError`. Any other exception propagates and fails the test.
int status_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const HttpStatusError& e) {
        return static_cast<int>(e.status());
    }
    return 200;
}

// A running testing-mode server with its own database and a client for it.
class ServerTest : public ::testing::Test {
  protected:
    // The client goes first, then the server must stop with exit status 0. Its stderr is shown if
    // it does not.
    void TearDown() override {
        client.reset();
        EXPECT_EQ(server.stop(), 0) << server.stderr_text();
    }
    // Replaces any earlier client. The returned reference stays valid until the next call or
    // `TearDown`.
    OrvalisClient& make_client(const std::string& name = "test-client") {
        client = std::make_unique<OrvalisClient>(name, true, "127.0.0.1", server.port_text());
        return *client;
    }

    ov_testing::LogCapture log;  // keeps the client's expected warnings off the test output
    // Each test starts its own server process on fresh database arguments when the fixture is
    // built.
    ServerProcess server{fresh_db_args()};
    std::unique_ptr<OrvalisClient> client;
};

TEST_F(ServerTest, EveryClientOperationRoundTrips) {
    auto& c = make_client();
    const Json info = c.get_info();
    EXPECT_EQ(info["testing"], true);
    EXPECT_EQ(info["hostname"], ov_client::machine_hostname());
    // The device id must have the UUID form the server's sync code checks for.
    EXPECT_TRUE(ov_server::is_uuid(info["device_id"].get<std::string>())) << info;
    EXPECT_FALSE(info["version"].get<std::string>().empty());

    c.create_bucket("b1", "afkstatus");
    c.create_bucket("b1", "afkstatus");  // an existing bucket is not an error (304)
    const Json buckets = c.get_buckets();
    ASSERT_TRUE(buckets.contains("b1")) << buckets;
    EXPECT_EQ(buckets["b1"]["type"], "afkstatus");
    EXPECT_EQ(buckets["b1"]["client"], "test-client");
    EXPECT_EQ(buckets["b1"]["hostname"], ov_client::machine_hostname());

    const std::vector<Event> posted = {at(0, 5, {{"n", 0}}), at(10, 5, {{"n", 1}}),
                                       at(20, 0.5, {{"n", 2}, {"s", "\u00e9"}})};
    c.insert_events("b1", posted);
    c.insert_event("b1", at(30, 1, {{"n", 3}}));

    const auto all = c.get_events("b1");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], at(30, 1, {{"n", 3}}));  // newest first
    EXPECT_EQ(all[1], posted[2]);
    EXPECT_EQ(all[3], posted[0]);
    // A limit of 2 returns the two newest events, so the second is `posted[2]`.
    EXPECT_EQ(c.get_events("b1", 2).size(), 2u);
    EXPECT_EQ(c.get_events("b1", 2)[1], posted[2]);

    // Periods meeting [start, end], the times given at +02:00 and -05:30.
    struct Range {
        double start, end;
        std::vector<int> expected;  // values of "n", newest first
    };
    // The stored events cover n=0 0..5, n=1 10..15, n=2 20..20.5 and n=3 30..31. The range 4..20
    // meets n=0 (ends at 5), n=1, and n=2, which starts exactly at 20. It leaves out n=3, so the
    // result is {2, 1, 0}. The range 15.5..19.9 falls in the gap between n=1 and n=2, so it
    // matches nothing.
    for (const Range& r : std::vector<Range>{{12, 19, {1}},
                                             {15, 15, {1}},  // touching an end counts
                                             {15.5, 19.9, {}},
                                             {4, 20, {2, 1, 0}},
                                             {-100, -1, {}}}) {
        // The start is given at +02:00 and the end at -05:30, so the server must compare instants,
        // not the written clock times.
        const auto got =
            c.get_events("b1", -1, offset_time(r.start, 120), offset_time(r.end, -330));
        std::vector<int> ns;
        for (const auto& e : got) ns.push_back(e.data()["n"].get<int>());
        EXPECT_EQ(ns, r.expected) << r.start << ".." << r.end;
        // The count endpoint must agree with the event list for the same range.
        EXPECT_EQ(c.get_eventcount("b1", -1, offset_time(r.start, 120), offset_time(r.end, -330)),
                  static_cast<std::int64_t>(r.expected.size()));
    }
    EXPECT_EQ(c.get_eventcount("b1"), 4);

    const EventId id = all[1].id();
    // Events stored through this server carry integer ids.
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(id));
    EXPECT_EQ(c.get_event("b1", id), std::optional<Event>(posted[2]));
    c.delete_event("b1", id);
    EXPECT_EQ(c.get_event("b1", id), std::nullopt);
    // A second delete of the same id is a 404, not a silent success.
    EXPECT_EQ(status_of([&] { c.delete_event("b1", id); }), 404);

    const Json exported = c.export_bucket("b1");
    EXPECT_EQ(exported["buckets"]["b1"]["type"], "afkstatus");
    // Three events remain after the deletion above.
    EXPECT_EQ(exported["buckets"]["b1"]["events"].size(), 3u);
    EXPECT_EQ(c.export_all()["buckets"].size(), 1u);

    // Query text that cannot be run is refused with 400.
    EXPECT_EQ(status_of([&] { c.query("x", {{offset_time(0, 0), offset_time(1, 0)}}); }), 400);

    c.delete_bucket("b1");  // testing mode: no force needed
    EXPECT_FALSE(c.get_buckets().contains("b1"));
    // Once the bucket is gone, reading its events is a 404.
    EXPECT_EQ(status_of([&] { c.get_events("b1"); }), 404);
}

TEST_F(ServerTest, HeartbeatsMergeByThePulseTimeRule) {
    auto& c = make_client();
    c.create_bucket("hb", "test");
    const Json a = {{"app", "a"}}, b = {{"app", "b"}}, neg = {{"app", "neg"}},
               late = {{"app", "late"}};
    struct Step {
        double t, duration;
        Json data;
        double pulsetime;
    };
    const std::vector<Step> steps = {
        {0, 0, a, 2},      // first: a new event
        {1, 0, a, 2},      // equal data within the window: merged, 1 s
        {1, 0, a, 2},      // duplicate: harmless
        {3, 0, a, 2},      // at the window's end (1 + 2): merged, 3 s
        {3, 0, a, 2},      // duplicate again
        {6, 0, a, 2},      // gap (window ended at 5): new event
        {7, 0, b, 2},      // other data: new event
        {7, 3, b, 0},      // same start, longer: merged, 3 s
        {7, 3, b, 0},      // duplicate
        {20, -1, neg, 5},  // negative duration: stored as it is
        {20, -1, neg, 5},  // its duplicate is not stored twice
        {15, 0, late, 5},  // stamped before the latest event: new event
        {15, 0, late, 5},  // its duplicate is not stored twice
    };
    for (const auto& s : steps) c.heartbeat("hb", at(s.t, s.duration, s.data), s.pulsetime);

    // The first "a" event ends with 3 s, because the heartbeat at 3 falls exactly at the end of
    // the window 1 + 2. The heartbeat at 6 is past the window, which ended at 5, so it starts a
    // new event.
    const std::vector<Event> expected = {at(20, -1, neg), at(15, 0, late), at(7, 3, b), at(6, 0, a),
                                         at(0, 3, a)};
    EXPECT_EQ(c.get_events("hb"), expected);
}

TEST_F(ServerTest, RawAnswersAndBadInput) {
    auto& c = make_client();
    c.create_bucket("b", "test");
    // A raw HTTP client, so the test can see status codes, headers and bodies the typed client
    // hides.
    httplib::Client raw("127.0.0.1", server.port());
    const std::string port = server.port_text();

    // The heartbeat answers the resulting event, with its id.
    auto res = raw.Post("/api/0/buckets/b/heartbeat?pulsetime=5",
                        at(0, 1, {{"k", 1}}).to_json_str(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The event at 4 lies within pulsetime 5 of the event at 0 and has equal data, so the two
    // merge into one event from 0 lasting 4 s.
    res = raw.Post("/api/0/buckets/b/heartbeat?pulsetime=5", at(4, 0, {{"k", 1}}).to_json_str(),
                   "application/json");
    ASSERT_TRUE(res);
    const Json merged = Json::parse(res->body);
    EXPECT_TRUE(merged["id"].is_number_integer());
    EXPECT_EQ(Event::from_json(merged), at(0, 4, {{"k", 1}}));

    const std::string event = at(0, 0, {}).to_json_str();
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::string body;
        httplib::Headers headers;
        int status;
        std::string message_part;
    };
    // Each case names a request and the status it must get, plus a fragment its JSON message must
    // contain.
    const std::vector<Case> cases = {
        {"invalid JSON", "POST", "/api/0/buckets/x", "{not json", {}, 400, "Invalid JSON"},
        {"type not text",
         "POST",
         "/api/0/buckets/x",
         R"({"client": "c", "hostname": "h", "type": 5})",
         {},
         400,
         "'type'"},
        {"hostname missing",
         "POST",
         "/api/0/buckets/x",
         R"({"client": "c", "type": "t"})",
         {},
         400,
         "'hostname'"},
        {"bucket id too long",
         "POST",
         "/api/0/buckets/" + std::string(256, 'x'),
         R"({"client": "c", "hostname": "h", "type": "t"})",
         {},
         400,
         "longer than 255"},
        {"control character in id",
         "POST",
         "/api/0/buckets/a%01b",
         R"({"client": "c", "hostname": "h", "type": "t"})",
         {},
         400,
         "control"},
        {"duration as text",
         "POST",
         "/api/0/buckets/b/events",
         R"([{"timestamp": "2026-03-04T10:00:00Z", "duration": "5"}])",
         {},
         400,
         "Couldn't parse duration"},
        {"no timestamp",
         "POST",
         "/api/0/buckets/b/events",
         R"({"duration": 1})",
         {},
         400,
         "timestamp"},
        {"data not an object",
         "POST",
         "/api/0/buckets/b/events",
         R"({"timestamp": "2026-03-04T10:00:00Z", "data": [1]})",
         {},
         400,
         "data"},
        {"unknown bucket", "GET", "/api/0/buckets/nope/events", "", {}, 404, "nope"},
        {"heartbeat to unknown bucket",
         "POST",
         "/api/0/buckets/nope/heartbeat?pulsetime=1",
         event,
         {},
         404,
         "nope"},
        {"unknown event", "GET", "/api/0/buckets/b/events/999", "", {}, 404, "999"},
        {"missing pulsetime", "POST", "/api/0/buckets/b/heartbeat", event, {}, 400, "pulsetime"},
        {"pulsetime not a number",
         "POST",
         "/api/0/buckets/b/heartbeat?pulsetime=soon",
         event,
         {},
         400,
         "pulsetime"},
        {"bad limit", "GET", "/api/0/buckets/b/events?limit=ten", "", {}, 400, "limit"},
        {"bad start", "GET", "/api/0/buckets/b/events?start=yesterday", "", {}, 400, "start"},
        {"unknown path", "GET", "/api/0/nothing", "", {}, 404, "nothing"},
        {"query without lines", "POST", "/api/0/query/", "{}", {}, 400, "'query'"},
        {"oversized body",
         "POST",
         "/api/0/buckets/b/events",
         std::string(16 * 1024 * 1024 + 1, ' '),
         {},
         413,
         "16 MiB"},
        {"foreign Host", "GET", "/api/0/info", "", {{"Host", "evil.example:" + port}}, 403, "Host"},
        {"loopback Host, other port",
         "GET",
         "/api/0/info",
         "",
         {{"Host", "127.0.0.1:1"}},
         403,
         "Host"},
        {"foreign Origin",
         "POST",
         "/api/0/buckets/x",
         R"({"client": "c", "hostname": "h", "type": "t"})",
         {{"Origin", "http://evil.example"}},
         403,
         "Origin"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new connection for each case, so a connection the server closed after refusing one
        // request does not fail the next.
        httplib::Client one("127.0.0.1", server.port());
        const auto r = std::string(k.method) == "GET"
                           ? one.Get(k.path.c_str(), k.headers)
                           : one.Post(k.path.c_str(), k.headers, k.body, "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, k.status) << r->body;
        // No answer, refused or not, grants cross-origin reading.
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
        // Parses without throwing, so a body that is not JSON fails the assertion instead of
        // aborting the loop.
        const Json body = Json::parse(r->body, nullptr, false);
        ASSERT_TRUE(body.is_object() && body["message"].is_string()) << r->body;
        EXPECT_NE(body["message"].get<std::string>().find(k.message_part), std::string::npos)
            << body;
        // The server keeps serving, and nothing was stored by the refused request.
        EXPECT_EQ(c.get_info()["testing"], true);
    }
    EXPECT_FALSE(c.get_buckets().contains("x"));
    // Only the two heartbeats above were stored, merged into one event. No refused request added
    // anything.
    EXPECT_EQ(c.get_eventcount("b"), 1);

    // Loopback names with the right port pass.
    for (const std::string& host : {"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port}) {
        const auto r = raw.Get("/api/0/info", {{"Host", host}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << host;
    }
}

// The browser watcher's requests carry its extension's origin: they pass on its own routes,
// while the same requests from a web page's origin, or another extension's, are refused.
TEST_F(ServerTest, BrowserWatcherOriginPassesOnlyOnItsRoutes) {
    auto& c = make_client();
    c.create_bucket("ov-watcher-window_box", "currentwindow");
    httplib::Client raw("127.0.0.1", server.port());
    // The server's own constant for the extension id, so this origin is the one it accepts.
    const std::string chromium =
        "chrome-extension://" + std::string(ov_server::kChromiumExtensionId);
    const std::string firefox = "moz-extension://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string page = "http://evil.example";
    const std::string create =
        R"({"client": "ov-watcher-web", "hostname": "box", "type": "web.tab.current"})";
    const std::string beat = at(0, 0, {{"url", "http://a.example/"}}).to_json_str();
    struct Case {
        std::string origin;
        const char* method;
        std::string path;
        std::string body;
        int status;
    };
    // Page origins, and an extension origin with another id, are refused on every route. The
    // watcher's origins pass on info, on reading settings, and on creating and heartbeating its
    // own web buckets.
    const std::vector<Case> cases = {
        {page, "GET", "/api/0/info", "", 403},
        {page, "POST", "/api/0/buckets/ov-watcher-web-chrome_box", create, 403},
        {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "POST",
         "/api/0/buckets/ov-watcher-web-chrome_box", create, 403},
        {chromium, "GET", "/api/0/info", "", 200},
        {chromium, "GET", "/api/0/settings", "", 200},
        {chromium, "POST", "/api/0/buckets/ov-watcher-web-chrome_box", create, 200},
        {chromium, "POST", "/api/0/buckets/ov-watcher-web-chrome_box/heartbeat?pulsetime=2", beat,
         200},
        {firefox, "POST", "/api/0/buckets/ov-watcher-web-firefox_box", create, 200},
        {firefox, "POST", "/api/0/buckets/ov-watcher-web-firefox_box/heartbeat?pulsetime=2", beat,
         200},
        {page, "POST", "/api/0/buckets/ov-watcher-web-firefox_box/heartbeat?pulsetime=2", beat,
         403},
        // The watcher's origin beyond its routes.
        {chromium, "GET", "/api/0/buckets/ov-watcher-web-chrome_box/events", "", 403},
        {firefox, "GET", "/api/0/buckets/", "", 403},
        {firefox, "POST", "/api/0/buckets/ov-watcher-window_box/heartbeat?pulsetime=2", beat, 403},
        {chromium, "POST", "/api/0/settings/duration_format", R"("hms")", 403},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.origin + " " + k.method + " " + k.path);
        const httplib::Headers headers = {{"Origin", k.origin}};
        const auto r = std::string(k.method) == "GET"
                           ? raw.Get(k.path.c_str(), headers)
                           : raw.Post(k.path.c_str(), headers, k.body, "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, k.status) << r->body;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    }
    // Only what passed was stored.
    EXPECT_EQ(c.get_eventcount("ov-watcher-web-chrome_box"), 1);
    EXPECT_EQ(c.get_eventcount("ov-watcher-web-firefox_box"), 1);
    EXPECT_EQ(c.get_eventcount("ov-watcher-window_box"), 0);
    const auto format = raw.Get("/api/0/settings/duration_format");
    ASSERT_TRUE(format);
    // The refused settings write must not have changed the stored value.
    EXPECT_NE(Json::parse(format->body), Json("hms")) << format->body;
}

TEST_F(ServerTest, TwoClientsPostToDifferentBucketsAtOnce) {
    // Each thread sends 150 heartbeats with alternating data, so none merge. It also inserts one
    // event for i = 0, 10, ..., 140, 15 in all. That gives 150 + 15 = 165 events per bucket.
    constexpr int kEach = 150;
    const auto run = [&](const std::string& name) {
        OrvalisClient own(name, true, "127.0.0.1", server.port_text());
        own.create_bucket(name, "test");
        for (int i = 0; i < kEach; ++i) {
            // Alternating data: each heartbeat becomes an event of its own.
            own.heartbeat(name, at(i, 0, {{"i", i % 2}}), 10.0);
            if (i % 10 == 0) own.insert_event(name, at(1000 + i, 1, {{"x", i}}));
        }
    };
    // Each thread has its own client and bucket, and both run at once against the one server.
    std::thread first(run, "client-one");
    std::thread second(run, "client-two");
    first.join();
    second.join();
    auto& c = make_client();
    for (const char* name : {"client-one", "client-two"}) {
        EXPECT_EQ(c.get_eventcount(name), kEach + kEach / 10) << name;
        // The insert at 1000 + 140 = 1140 is later than every heartbeat, so it is the newest
        // event.
        EXPECT_EQ(c.get_events(name, 1)[0], at(1140, 1, {{"x", 140}}));
    }
}

TEST(ServerProgram, DataAndDeviceIdSurviveARestart) {
    ov_testing::LogCapture log;
    // The default database of testing mode, in the data directory.
    ServerProcess first({"--testing"});
    Json info;
    {
        OrvalisClient c("restart-1", true, "127.0.0.1", first.port_text());
        info = c.get_info();
        c.create_bucket("kept", "test");
        c.insert_events("kept", {at(0, 1, {{"n", 1}}), at(5, 1, {{"n", 2}})});
        c.heartbeat("kept", at(9, 0, {{"n", 3}}), 1.0);
        // Heartbeats at 9 and 10 with equal data and pulsetime 1 merge into one event at 9 lasting
        // 1 s. This is the first event expected after the restart.
        c.heartbeat("kept", at(10, 0, {{"n", 3}}), 1.0);
    }
    EXPECT_EQ(first.stop(), 0) << first.stderr_text();
    // A clean stop writes its shutdown line to stderr.
    EXPECT_NE(first.stderr_text().find("shutting down"), std::string::npos);

    const auto folder = ov_core::dirs::get_data_dir("ov-server");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the owner may enter the data directory, and only the owner may read or write the
    // database file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "ov-server-testing.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ServerProcess second({"--testing"});
    OrvalisClient c("restart-2", true, "127.0.0.1", second.port_text());
    // The device id is kept across the restart rather than created anew.
    EXPECT_EQ(c.get_info()["device_id"], info["device_id"]);
    EXPECT_EQ(c.get_events("kept"), (std::vector<Event>{at(9, 1, {{"n", 3}}), at(5, 1, {{"n", 2}}),
                                                        at(0, 1, {{"n", 1}})}));
    EXPECT_EQ(second.stop(), 0) << second.stderr_text();
}

TEST_F(ServerTest, ExportDeleteImportGivesTheSameEvents) {
    auto& c = make_client();
    c.create_bucket("w", "currentwindow");
    c.create_bucket("a", "afkstatus");
    c.insert_events("w", {at(0, 2, {{"app", "x"}, {"title", "t"}}), at(2, 3.25, {{"app", "y"}})});
    c.insert_events("a", {at(0, 60, {{"status", "not-afk"}})});
    const Json before = c.export_all();
    ASSERT_EQ(before["buckets"].size(), 2u);

    c.delete_bucket("w");
    c.delete_bucket("a");
    EXPECT_TRUE(c.get_buckets().empty());
    for (const auto& [id, bucket] : before["buckets"].items()) c.import_bucket(bucket);

    const Json after = c.export_all();
    for (const char* id : {"w", "a"}) {
        const Json& was = before["buckets"][id];
        const Json& is = after["buckets"][id];
        // Bucket metadata must come back member by member as it was exported.
        for (const char* member : {"id", "type", "client", "hostname", "created"}) {
            EXPECT_EQ(is[member], was[member]) << id << " " << member;
        }
        std::vector<Event> was_events, is_events;
        // Events are compared as `Event` values, so the check follows `Event` equality rather than
        // the JSON text.
        for (const auto& e : was["events"]) was_events.push_back(Event::from_json(e));
        for (const auto& e : is["events"]) is_events.push_back(Event::from_json(e));
        EXPECT_EQ(is_events, was_events) << id;
    }

    // An existing id refuses the whole import: the new bucket beside it is not created.
    Json both = {{"buckets",
                  {{"new", {{"id", "new"}, {"type", "t"}, {"client", "c"}, {"hostname", "h"}}},
                   {"w", before["buckets"]["w"]}}}};
    const auto res = httplib::Client("127.0.0.1", server.port())
                         .Post("/api/0/import", ov_core::to_json_text(both), "application/json");
    ASSERT_TRUE(res);
    // 409: the import is refused as a whole because "w" already exists.
    EXPECT_EQ(res->status, 409);
    EXPECT_FALSE(c.get_buckets().contains("new"));
    EXPECT_EQ(c.get_eventcount("w"), 2);

    // Asked to, it skips the existing bucket (its events untouched) and imports the rest,
    // saying which was which; a value it does not know is refused.
    httplib::Client raw("127.0.0.1", server.port());
    // `skip_existing` accepts only values the server knows, and "maybe" is refused with 400 before
    // anything is imported.
    const auto bad = raw.Post("/api/0/import?skip_existing=maybe", ov_core::to_json_text(both),
                              "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_FALSE(c.get_buckets().contains("new"));
    const auto skipped = raw.Post("/api/0/import?skip_existing=true", ov_core::to_json_text(both),
                                  "application/json");
    ASSERT_TRUE(skipped);
    ASSERT_EQ(skipped->status, 200) << skipped->body;
    // The answer lists the imported bucket ids and the skipped ones separately.
    EXPECT_EQ(Json::parse(skipped->body),
              Json::parse(R"({"imported": ["new"], "skipped": ["w"]})"));
    EXPECT_TRUE(c.get_buckets().contains("new"));
    // The skipped bucket keeps its two events, with nothing added to it.
    EXPECT_EQ(c.get_eventcount("w"), 2);
}

// Long answers are written into buffers the server reuses: a later answer, long or short,
// carries nothing of an earlier one.
TEST_F(ServerTest, ReusedAnswerBuffersStartEmpty) {
    auto& c = make_client();
    c.create_bucket("long", "test");
    c.create_bucket("short", "test");
    std::vector<Event> many;
    // 600 events, each with a 200-character title, make an answer well over 100,000 bytes.
    for (int i = 0; i < 600; ++i) many.push_back(at(i, 1, {{"title", std::string(200, 'x')}}));
    c.insert_events("long", many);
    c.insert_events("short", {at(0, 2, {{"app", "y"}})});
    httplib::Client raw("127.0.0.1", server.port());
    const auto body = [&](const std::string& path) {
        const auto res = raw.Get(path);
        EXPECT_TRUE(res && res->status == 200) << path;
        return res ? res->body : std::string();
    };
    const std::string all = body("/api/0/buckets/long/events");
    ASSERT_GT(all.size(), 100'000u);
    const Json all_events = Json::parse(all);
    ASSERT_EQ(all_events.size(), 600u);
    const std::string one = body("/api/0/buckets/short/events");
    ASSERT_EQ(Json::parse(one).size(), 1u) << one.substr(0, 200);
    // Long and short answers alternate for three rounds. Each must equal its first answer byte for
    // byte, or the parse of it.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(body("/api/0/buckets/short/events"), one);
        EXPECT_EQ(Json::parse(body("/api/0/buckets/long/events?limit=1")),
                  Json::array({all_events[0]}));
        const Json exported = Json::parse(body("/api/0/buckets/short/export"));
        EXPECT_EQ(exported["buckets"]["short"]["events"], Json::parse(one));
        EXPECT_EQ(body("/api/0/buckets/long/events"), all);
    }
}

TEST(ServerProgram, DeletingABucketOutsideTestingNeedsForce) {
    ov_testing::LogCapture log;
    // The `false` argument starts a server outside testing mode, where deletion needs force.
    ServerProcess server(fresh_db_args(false));
    {
        OrvalisClient c("force-test", false, "127.0.0.1", server.port_text());
        c.create_bucket("b", "test");
        try {
            c.delete_bucket("b");
            // Reached only if the delete succeeded without force.
            ADD_FAILURE() << "deleted without force";
        } catch (const HttpStatusError& e) {
            EXPECT_EQ(e.status(), 403);
            // The refusal names `force` in its body.
            EXPECT_NE(std::string(e.body()).find("force"), std::string::npos);
        }
        EXPECT_TRUE(c.get_buckets().contains("b"));
        c.delete_bucket("b", true);
        EXPECT_FALSE(c.get_buckets().contains("b"));
    }
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
}

TEST(ServerProgram, APortInUseEndsWithOneErrorLineAndStatusOne) {
    ServerProcess first(fresh_db_args());
    // The second server is given the port the first already holds.
    ServerProcess second(fresh_db_args(), first.port(), false);
    // The second server must exit with status 1 rather than keep running.
    EXPECT_EQ(second.wait_exit(), 1);
    const std::string text = second.stderr_text();
    std::vector<std::string> errors;
    std::istringstream lines(text);
    // Only lines containing ERROR are kept. There must be exactly one, naming the port and saying
    // it is in use.
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ERROR") != std::string::npos) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << text;
    EXPECT_NE(errors[0].find(first.port_text()), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("in use"), std::string::npos) << errors[0];
    EXPECT_EQ(first.stop(), 0);
}

}  // namespace test_api
