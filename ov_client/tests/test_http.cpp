/*
 * Tests the client's HTTP layer against a raw socket server that records the exact bytes of each
 * request and the index of the connection that carried it, and that plays back replies queued with
 * reply(). Each test scripts the next replies, drives either the client or http::exchange
 * directly, and then checks what the server received or what was thrown. The tests cover the wire
 * format of requests, reuse and replacement of kept-alive connections, reading bodies under each
 * framing, the wording of transport errors, and the per-exchange deadline.
 */
#include <gtest/gtest.h>

#include "ov_client/client.hpp"
#include "ov_client/http.hpp"
#include "raw_server.hpp"
#include "tests/support/log_capture.hpp"

namespace test_http {

using ov_client::OrvalisClient;
using ov_client::RequestError;
using ov_testing::RawReply;
using ov_testing::RawServer;

class HttpTest : public ::testing::Test {
  protected:
    RawServer server;
    ov_testing::LogCapture log;
    // Members initialise in declaration order, so server is already bound when this line asks it
    // for its port.
    OrvalisClient client{"ov-test-http", false, "127.0.0.1", std::to_string(server.port())};
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; }
};

TEST_F(HttpTest, RequestsGoOutByteForByte) {
    client.get_info();
    client.heartbeat("b", ov_core::Event({}, "2026-03-04T05:06:07Z", 0, {{"a", 1}}), 2.0);
    client.delete_bucket("b", true);
    const auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].bytes, "GET /api/0/info HTTP/1.1\r\n" + host() + "Accept: */*\r\n\r\n");
    // Key order, a null id, +00:00 in place of Z and 0.0 in place of 0 must all match byte for
    // byte, because the comparison is on raw bytes.
    const std::string event =
        R"({"id": null, "timestamp": "2026-03-04T05:06:07+00:00", "duration": 0.0, "data": {"a": 1}})";
    // Content-Length is the byte count of the event string, so the header and the body are checked
    // to agree.
    EXPECT_EQ(received[1].bytes, "POST /api/0/buckets/b/heartbeat?pulsetime=2.0 HTTP/1.1\r\n" +
                                     host() +
                                     "Accept: */*\r\nContent-type: application/json\r\n"
                                     "charset: utf-8\r\nContent-Length: " +
                                     std::to_string(event.size()) + "\r\n\r\n" + event);
    // With force set, the DELETE carries force=1 and a two-byte "{}" body, while the GET above
    // carries neither Content-type nor a body.
    EXPECT_EQ(received[2].bytes, "DELETE /api/0/buckets/b?force=1 HTTP/1.1\r\n" + host() +
                                     "Accept: */*\r\nContent-type: application/json\r\n"
                                     "Content-Length: 2\r\n\r\n{}");
}

TEST_F(HttpTest, OneConnectionServesAThreadUntilTheServerEndsIt) {
    client.get_info();
    client.get_info();
    // The server closes the connection after this answer, as it said it would.
    server.reply(RawServer::answer(200, "{}", "Connection: close\r\n"));
    client.get_info();
    server.reply(RawServer::answer(200, "{}"));
    client.get_info();
    // A kept-alive connection the server has since closed is replaced without an error.
    server.close_idle();
    client.get_info();
    std::vector<int> connections;
    for (const auto& r : server.received()) connections.push_back(r.connection);
    // Trace: the first three requests share connection 0; the third reply ends it with Connection:
    // close, so the fourth opens connection 1; close_idle drops that one, so the fifth opens
    // connection 2.
    EXPECT_EQ(connections, (std::vector<int>{0, 0, 0, 1, 2}));
}

TEST_F(HttpTest, AnswersAreReadWhateverTheirFraming) {
    // 9 << 20 is 9 × 1,048,576 = 9,437,184 bytes.
    const std::string big(9 << 20, 'x');  // past the 8 MB a parser might allow by default
    struct Case {
        const char* name;
        std::string reply;
        // Whether the server closes the connection after the reply; the "until close" case has no
        // length header and depends on this to mark the end of its body.
        bool close;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
         false, "hello"},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nhello", true, "hello"},
        {"large",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         false, big},
        {"status only", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply(RawReply{c.reply, c.close, false});
        const auto response = ov_client::http::exchange("GET", server.url("/x"), nullptr, {});
        EXPECT_EQ(response.status, c.name == std::string("status only") ? 204 : 200);
        // The size is compared on its own so that a mismatch prints two numbers; EXPECT_TRUE on
        // the bodies then avoids printing the 9 MiB string on failure.
        EXPECT_EQ(response.body.size(), c.body.size());
        EXPECT_TRUE(response.body == c.body);
    }
}

TEST_F(HttpTest, TransportFailuresNameTheirKindAndTheRequest) {
    // The port of a server that is destroyed at the end of the inner block, so connecting to it
    // afterwards is refused.
    int closed_port;
    {
        RawServer gone;
        closed_port = gone.port();
    }
    const std::string down = "http://127.0.0.1:" + std::to_string(closed_port) + "/api/0/info";
    struct Case {
        const char* name;
        RawReply reply;
        std::string url;
        std::string message;
    };
    // Each message is the kind of failure followed by the method and full URL in parentheses.
    const std::vector<Case> cases = {
        {"refused", {}, down, "Couldn't connect to server (GET " + down + ")"},
        {"closed without answer",
         {"", true, false},
         server.url("/a"),
         "Server returned nothing (no headers, no data) (GET " + server.url("/a") + ")"},
        {"not HTTP",
         {"SSH-2.0-OpenSSH\r\n\r\n", true, false},
         server.url("/b"),
         "Unsupported protocol (GET " + server.url("/b") + ")"},
        {"cut short",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false},
         server.url("/c"),
         "Transferred a partial file (GET " + server.url("/c") + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply(c.reply);
        try {
            ov_client::http::exchange("GET", c.url, nullptr, {});
            ADD_FAILURE() << "no error";
        } catch (const RequestError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A server that takes the request and never answers holds the thread only until the deadline.
TEST_F(HttpTest, AnExchangeEndsAtItsDeadline) {
    // The server takes the request and then stays silent (see the comment above the test), so the
    // exchange can only end by timing out.
    server.reply(RawReply{"", false, true});
    const ov_client::http::Timeouts short_wait{std::chrono::seconds(5),
                                               std::chrono::milliseconds(200)};
    try {
        ov_client::http::exchange("POST", server.url("/slow"), nullptr, {}, short_wait);
        ADD_FAILURE() << "no error";
    } catch (const RequestError& e) {
        EXPECT_EQ(std::string(e.what()), "Timeout was reached (POST " + server.url("/slow") + ")");
    }
    // The next exchange starts afresh.
    server.reply(RawServer::answer(200, "{}"));
    EXPECT_EQ(ov_client::http::exchange("GET", server.url("/next"), nullptr, {}).body, "{}");
    // Connection index 1 shows that the connection which timed out was dropped rather than reused.
    EXPECT_EQ(server.received().back().connection, 1);
}

}  // namespace test_http
