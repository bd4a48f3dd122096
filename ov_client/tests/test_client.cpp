/*
 * Tests OrvalisClient against a RecordingServer on loopback: the exact method, target, body and
 * content headers of each API call, how answers are decoded, which error type each malformed or
 * refused answer raises and which lines it logs, transport failures and an IPv6 literal host. The
 * settings tests check how mode, host and port overrides and the user's settings file shape the
 * server address, the lock name and the commit interval. Each ClientTest gets its own server, log
 * capture and client, declared in that order so the client is built with the server's port.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "ov_client/client.hpp"
#include "ov_core/config.hpp"
#include "ov_core/dirs.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_server.hpp"

namespace test_client {

using namespace std::chrono;
using ov_client::HttpStatusError;
using ov_client::OrvalisClient;
using ov_client::RequestError;
using ov_client::ResponseError;
using ov_core::DateTime;
using ov_core::Event;
using ov_core::Json;
using ov_testing::Answer;
using ov_testing::LogCapture;
using ov_testing::RecordingServer;

// Text without an offset gives a zone-less time, which query refuses.
DateTime at(const char* text) {
    return ov_core::parse_iso8601(text);
}

class ClientTest : public ::testing::Test {
  protected:
    RecordingServer server;
    LogCapture log;
    // Member order matters: server and log are constructed before the client that reads the
    // server's port.
    OrvalisClient client{"ov-test-client", false, "127.0.0.1", server.port_text()};
};

TEST_F(ClientTest, EachOperationSendsItsExactRequest) {
    const Event event({}, "2026-03-04T05:06:07.5Z", 2.5, {{"status", "afk"}});
    const std::string event_text =
        R"({"id": null, "timestamp": "2026-03-04T05:06:07.500000+00:00", "duration": 2.5, )"
        R"("data": {"status": "afk"}})";
    const std::string host = ov_client::machine_hostname();
    // kNone marks bodiless requests. JSON bodies carry Content-Type "application/json" and, except
    // for DELETE's "{}" body, also a separate "charset: utf-8" header.
    enum Headers { kNone, kJsonAndCharset, kJsonOnly };
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* method;
        std::string target;
        std::string body;
        Headers headers;
        Answer answer = {};
    };
    // A case gives its own answer only when the call decodes a shape the default answer would not
    // satisfy, such as a list of events or a count.
    const std::vector<Case> cases = {
        {"get_info", [&] { client.get_info(); }, "GET", "/api/0/info", "", kNone},
        {"get_events defaults",
         [&] { client.get_events("b"); },
         "GET",
         "/api/0/buckets/b/events?limit=-1",
         "",
         kNone,
         {200, "[]"}},
        {"get_events with times",
         [&] {
             // Times keep their own offsets and are percent-encoded in the query: ":" becomes %3A
             // and "+" becomes %2B, while "-02:30" keeps its minus and the microseconds stay.
             client.get_events("b", 10, at("2026-03-04T00:00:00+01:00"),
                               at("2026-03-05T00:00:00.000001-02:30"));
         },
         "GET",
         "/api/0/buckets/b/events?limit=10&start=2026-03-04T00%3A00%3A00%2B01%3A00"
         "&end=2026-03-05T00%3A00%3A00.000001-02%3A30",
         "",
         kNone,
         {200, "[]"}},
        {"get_event",
         [&] { client.get_event("b", 42); },
         "GET",
         "/api/0/buckets/b/events/42",
         "",
         kNone,
         {200, event_text}},
        {"get_eventcount never sends limit",
         [&] { client.get_eventcount("b", 5, at("2026-03-04T00:00:00Z")); },
         "GET",
         "/api/0/buckets/b/events/count?start=2026-03-04T00%3A00%3A00%2B00%3A00",
         "",
         kNone,
         {200, "3"}},
        {"insert_event", [&] { client.insert_event("b", event); }, "POST",
         "/api/0/buckets/b/events", "[" + event_text + "]", kJsonAndCharset},
        {"insert_events",
         [&] {
             // Several events are written as one JSON list joined by ", ".
             client.insert_events("b", {event, event});
         },
         "POST", "/api/0/buckets/b/events", "[" + event_text + ", " + event_text + "]",
         kJsonAndCharset},
        {"delete_event", [&] { client.delete_event("b", std::string("e1")); }, "DELETE",
         "/api/0/buckets/b/events/e1", "{}", kJsonOnly},
        {"heartbeat floating", [&] { client.heartbeat("b", event, 2.0); }, "POST",
         "/api/0/buckets/b/heartbeat?pulsetime=2.0", event_text, kJsonAndCharset},
        {"heartbeat whole", [&] { client.heartbeat("b", event, ov_core::Number(180) + 5); }, "POST",
         "/api/0/buckets/b/heartbeat?pulsetime=185", event_text, kJsonAndCharset},
        {"heartbeat fraction", [&] { client.heartbeat("b", event, 0.5); }, "POST",
         "/api/0/buckets/b/heartbeat?pulsetime=0.5", event_text, kJsonAndCharset},
        {"get_buckets", [&] { client.get_buckets(); }, "GET", "/api/0/buckets/", "", kNone},
        {"create_bucket", [&] { client.create_bucket("b", "afkstatus"); }, "POST",
         "/api/0/buckets/b",
         R"({"client": "ov-test-client", "hostname": )" + ov_core::to_json_text(Json(host)) +
             R"(, "type": "afkstatus"})",
         kJsonAndCharset},
        {"delete_bucket", [&] { client.delete_bucket("b"); }, "DELETE", "/api/0/buckets/b", "{}",
         kJsonOnly},
        {"delete_bucket forced", [&] { client.delete_bucket("b", true); }, "DELETE",
         "/api/0/buckets/b?force=1", "{}", kJsonOnly},
        {"export_all", [&] { client.export_all(); }, "GET", "/api/0/export", "", kNone},
        {"export_bucket", [&] { client.export_bucket("b"); }, "GET", "/api/0/buckets/b/export", "",
         kNone},
        {"import_bucket",
         [&] {
             // The bucket is wrapped under "buckets", keyed by its id.
             client.import_bucket(Json{{"id", "b"}, {"type", "t"}});
         },
         "POST", "/api/0/import", R"({"buckets": {"b": {"id": "b", "type": "t"}}})",
         kJsonAndCharset},
        {"query",
         [&] {
             // Query text is split on "\n" only: "a\nb\r\n" gives "a", "b\r" and a last empty
             // line; the "Z" end is written back as +00:00.
             client.query("a\nb\r\n",
                          {{at("2026-03-04T00:00:00+01:00"), at("2026-03-05T00:00:00Z")}});
         },
         "POST",
         "/api/0/query/",
         R"({"timeperiods": ["2026-03-04T00:00:00+01:00/2026-03-05T00:00:00+00:00"], )"
         R"("query": ["a", "b\r", ""]})",
         kJsonAndCharset,
         {200, "[]"}},
        {"query cached",
         [&] { client.query("x", {}, "my q", true); },
         "POST",
         "/api/0/query/?name=my+q&cache=1",
         R"({"timeperiods": [], "query": ["x"]})",
         kJsonAndCharset,
         {200, "[]"}},
        {"query name without cache",
         [&] { client.query("x", {}, "n"); },
         "POST",
         "/api/0/query/",
         R"({"timeperiods": [], "query": ["x"]})",
         kJsonAndCharset,
         {200, "[]"}},
        // Ids are one path segment: they can never change which path or query is asked for.
        {"bucket id with reserved characters",
         [&] { client.get_events("a/b?c#d e%"); },
         "GET",
         "/api/0/buckets/a%2Fb%3Fc%23d%20e%25/events?limit=-1",
         "",
         kNone,
         {200, "[]"}},
        {"event id with a slash", [&] { client.delete_event("b", std::string("../x")); }, "DELETE",
         "/api/0/buckets/b/events/..%2Fx", "{}", kJsonOnly},
    };
    // Each case clears what the server recorded and sets its answer, so exactly one request
    // belongs to each call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear();
        server.respond(c.answer);
        c.call();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), c.headers == kNone ? "" : "application/json");
        EXPECT_EQ(r.has_header("charset"), c.headers == kJsonAndCharset);
        if (c.headers == kJsonAndCharset) {
            EXPECT_EQ(r.header("charset"), "utf-8");
        }
    }
    // None of these successful calls logs anything.
    EXPECT_TRUE(log.take_messages().empty());
}

TEST_F(ClientTest, DecodesAnswers) {
    // The second event has no duration or data and only a date as its timestamp, yet still
    // decodes.
    server.respond(Answer{200, R"([{"id": 1, "timestamp": "2026-03-04T05:06:07Z", "duration": 1.5,
                                 "data": {"app": "x"}}, {"id": 2, "timestamp": "2026-03-04"}])"});
    const auto events = client.get_events("b");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<std::int64_t>(events[0].id()), 1);
    // This holds even though the decoded event has id 1, which is why the id is checked on its own
    // above.
    EXPECT_EQ(events[0], Event({}, "2026-03-04T05:06:07Z", 1.5, {{"app", "x"}}));

    // A plain-text count surrounded by whitespace is still read as 17.
    server.respond(Answer{200, " 17\n", "text/plain"});
    EXPECT_EQ(client.get_eventcount("b"), 17);

    server.respond(Answer{200, R"({"b": {"id": "b"}})"});
    EXPECT_EQ(client.get_buckets(), Json::parse(R"({"b": {"id": "b"}})"));
}

TEST_F(ClientTest, BadAnswersGiveClearErrors) {
    struct Case {
        const char* name;
        Answer answer;
        std::function<void()> call;
    };
    // Each of these is a ResponseError: a body that is not JSON, the wrong JSON shape, or a count
    // that is not a whole number with nothing else after it.
    const std::vector<Case> cases = {
        {"info not JSON", {200, "<html>", "text/html"}, [&] { client.get_info(); }},
        {"events not a list", {200, "{}"}, [&] { client.get_events("b"); }},
        {"count not a number", {200, "many", "text/plain"}, [&] { client.get_eventcount("b"); }},
        {"count empty", {200, "", "text/plain"}, [&] { client.get_eventcount("b"); }},
        {"count with junk", {200, "12abc", "text/plain"}, [&] { client.get_eventcount("b"); }},
    };
    for (const auto& c : cases) {
        server.respond(c.answer);
        EXPECT_THROW(c.call(), ResponseError) << c.name;
    }
    server.respond(Answer{200, R"([{"id": 1, "timestamp": "soon"}])"});
    // A bad timestamp inside an otherwise valid list comes out as the parser's IsoParseError, not
    // as ResponseError.
    EXPECT_THROW(client.get_events("b"), ov_core::IsoParseError);
}

TEST_F(ClientTest, MissingEventIsNoEventAfterTheWarnings) {
    // get_event turns 404 into nullopt, but still logs the status line and then the JSON message.
    server.respond(Answer{404, R"({"message": "There is no event with id 9"})"});
    EXPECT_EQ(client.get_event("b", 9), std::nullopt);
    const std::string url = "http://127.0.0.1:" + server.port_text() + "/api/0/buckets/b/events/9";
    EXPECT_EQ(log.take_messages(),
              (std::vector<std::string>{
                  "404 Client Error: Not Found for url: " + url,
                  R"(Error message received: {"message": "There is no event with id 9"})"}));
}

TEST_F(ClientTest, ServerErrorsAreLoggedThenRaised) {
    server.respond(Answer{500, "Internal failure", "text/plain"});
    const Event event({}, "2026-03-04T05:06:07Z");
    try {
        client.insert_event("b", event);
        FAIL() << "no error";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_EQ(e.body(), "Internal failure");
    }
    // A body that is not JSON adds no second line.
    EXPECT_EQ(log.take_messages(),
              std::vector<std::string>{
                  "500 Server Error: Internal Server Error for url: http://127.0.0.1:" +
                  server.port_text() + "/api/0/buckets/b/events"});

    // This body is JSON, so besides the status line a second line with the message is logged.
    server.respond(Answer{400, R"({"message": "bad"})"});
    EXPECT_THROW(client.get_event("b", 1), HttpStatusError);  // only 404 means no event
    EXPECT_EQ(log.take_messages().size(), 2u);
}

TEST_F(ClientTest, QueryRefusesBeforeSendingAnything) {
    // The missing name is reported first, before the zone-less period would be.
    EXPECT_THROW(
        {
            try {
                // Caching without a name fails first, even with a zone-less period.
                client.query("x", {{at("2026-03-04T00:00:00"), at("2026-03-05T00:00:00")}}, "",
                             true);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "You are not allowed to do caching without a query name");
                throw;
            }
        },
        std::runtime_error);
    // A period is refused when either of its ends lacks a zone.
    for (const auto& period : std::vector<ov_client::TimePeriod>{
             {at("2026-03-04T00:00:00"), at("2026-03-05T00:00:00Z")},
             {at("2026-03-04T00:00:00Z"), at("2026-03-05T00:00:00")}}) {
        try {
            client.query("x", {period});
            ADD_FAILURE() << "accepted a zone-less period";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "start/stop needs to have a timezone set");
        }
    }
    // None of the refused queries reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(ClientTransport, ServerDownIsARequestErrorWithoutLogLine) {
    int port;
    {
        RecordingServer gone;
        // The server is destroyed at the end of this block, leaving a port on which nothing is
        // listening.
        port = gone.port();
    }
    LogCapture log;
    OrvalisClient client("ov-test-down", false, "127.0.0.1", std::to_string(port));
    // HttpStatusError is caught before RequestError, so a status answer fails the test instead of
    // passing as a transport failure.
    try {
        client.get_info();
        FAIL() << "no error";
    } catch (const HttpStatusError&) {
        FAIL() << "a transport failure is no status error";
    } catch (const RequestError&) {
    }
    // Unlike status errors, a transport failure logs nothing.
    EXPECT_TRUE(log.take_messages().empty());
}

// The bracketed address reaches a server on the IPv6 loopback.
TEST(ClientTransport, ReachesAnIpv6Literal) {
    httplib::Server server;
    server.Get("/api/0/info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"hostname": "v6"})", "application/json");
    });
    server.set_keep_alive_max_count(1);  // else stop() waits for the kept-alive connection
    // Returns a negative port when ::1 cannot be bound on this machine.
    const int port = server.bind_to_any_port("::1");
    if (port < 0) GTEST_SKIP() << "no IPv6 loopback here";
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    LogCapture log;
    OrvalisClient client("ov-test-v6", false, "::1", std::to_string(port));
    Json info;
    // The error is recorded instead of thrown, so stop and join below still run.
    try {
        info = client.get_info();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    server.stop();
    thread.join();
    EXPECT_EQ(info["hostname"], "v6");
}

TEST(ClientSettings, AddressAndLockFollowModeAndOverrides) {
    struct Case {
        bool testing;
        std::optional<std::string> host, port;
        const char* address;
        const char* lock;
        long long commit_interval;
    };
    // Testing mode defaults to port 5666 and a commit interval of 5, otherwise 5600 and 10. Empty
    // strings count as no override. The lock name is "<client>-at-<host>-on-<port>", with the host
    // exactly as given, brackets included.
    const Case cases[] = {
        {false, std::nullopt, std::nullopt, "http://127.0.0.1:5600", "ov-x-at-127.0.0.1-on-5600",
         10},
        {true, std::nullopt, std::nullopt, "http://127.0.0.1:5666", "ov-x-at-127.0.0.1-on-5666", 5},
        {false, "localhost", "5666", "http://localhost:5666", "ov-x-at-localhost-on-5666", 10},
        {true, "", "", "http://127.0.0.1:5666", "ov-x-at-127.0.0.1-on-5666", 5},
        {false, "db.invalid", std::nullopt, "http://db.invalid:5600", "ov-x-at-db.invalid-on-5600",
         10},
        // An IPv6 literal is bracketed in the URL, once.
        {false, "::1", "5791", "http://[::1]:5791", "ov-x-at-::1-on-5791", 10},
        {false, "[::1]", "5791", "http://[::1]:5791", "ov-x-at-[::1]-on-5791", 10},
    };
    for (const auto& c : cases) {
        const OrvalisClient client("ov-x", c.testing, c.host, c.port);
        EXPECT_EQ(client.server_address(), c.address);
        EXPECT_EQ(client.lock_name(), c.lock);
        EXPECT_EQ(client.commit_interval(),
                  ov_core::Number(static_cast<std::int64_t>(c.commit_interval)));
        // Constructing a client leaves its lock file in the cache directory.
        EXPECT_TRUE(std::filesystem::exists(ov_core::dirs::get_cache_dir("client_locks") / c.lock));
    }
    // The settings file was written on first start with the defaults commented out.
    const auto file = ov_core::dirs::get_config_dir("ov-client") / "ov-client.toml";
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The file starts with "#[server]" and ends with the 20 characters "#commit_interval = 5",
    // with no newline after them.
    EXPECT_EQ(text.substr(0, 9), "#[server]");
    EXPECT_EQ(text.substr(text.size() - 20), "#commit_interval = 5");
}

TEST(ClientSettings, UserFileOverridesKeepTheirKind) {
    const auto file = ov_core::dirs::get_config_dir("ov-client") / "ov-client.toml";
    const auto restore = [&] { std::filesystem::remove(file); };
    {
        // The port is an integer, and a float commit interval keeps its kind and its text "2.5".
        std::ofstream(file) << "[server]\nport = 5700\n[client]\ncommit_interval = 2.5\n";
        const OrvalisClient client("ov-y");
        EXPECT_EQ(client.server_address(), "http://127.0.0.1:5700");
        EXPECT_EQ(client.commit_interval(), ov_core::Number(2.5));
        EXPECT_EQ(client.commit_interval().text(), "2.5");
    }
    {
        std::ofstream(file) << "[server]\nhostname = \"fe80::1\"\n";
        // An IPv6 host from the file is bracketed in the address just as one passed in directly.
        EXPECT_EQ(OrvalisClient("ov-y").server_address(), "http://[fe80::1]:5600");
    }
    {
        // Values of the wrong kind raise ConfigError: a boolean port, or "server" given as a
        // number instead of a table.
        std::ofstream(file) << "[server]\nport = true\n";
        EXPECT_THROW(OrvalisClient("ov-y"), ov_core::config::ConfigError);
        std::ofstream(file) << "server = 5\n";
        EXPECT_THROW(OrvalisClient("ov-y"), ov_core::config::ConfigError);
    }
    // Removes the file written here, so its overrides do not carry over to other tests.
    restore();
}

}  // namespace test_client
