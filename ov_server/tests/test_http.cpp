// The HTTP layer of the real ov-server against hostile and heavy clients: slow and idle
// connections, bodies over the limit in any transfer encoding, ambiguous headers. Raw sockets
// send what a well-behaved client library would refuse to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "ov_core/json.hpp"
#include "ov_server/api/api.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_http {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ov_core::Json;
using ov_testing::ServerProcess;

// One TCP connection to the server, speaking bytes.
class Raw {
  public:
    // SOCK_CLOEXEC keeps the socket from being inherited by processes this test runs. The
    // constructor throws if either socket or connect fails, so a Raw always holds a connected
    // socket.
    explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    // Copying is deleted, so only one object owns the descriptor and closes it.
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // False once the server has closed or reset the connection.
    bool send(std::string_view bytes) {
        // Loops because send may take only part of the bytes, and retries on EINTR. MSG_NOSIGNAL
        // turns a write to a closed peer into an error rather than a SIGPIPE that would end the
        // test.
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Whether something (an answer or the end) is there to read within `wait`.
    bool readable(std::chrono::milliseconds wait) {
        // Bytes already buffered from an earlier read count as readable without polling.
        if (!pending_.empty()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }

    // The next answer, head and body (by its Content-Length); empty when the connection ends
    // or nothing whole comes within `wait`.
    std::string answer(std::chrono::milliseconds wait = 5000ms) {
        // One deadline covers every read, so a reply that arrives in pieces still gets only `wait`
        // in total.
        const auto deadline = Clock::now() + wait;
        while (true) {
            if (const auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
                // The head, its 4-byte blank line, and Content-Length bytes of body. For example,
                // a 120-byte head with Content-Length 30 needs 154 bytes. A head without
                // Content-Length, such as 100 Continue, counts as having no body.
                const std::size_t size = end + 4 + content_length(pending_.substr(0, end));
                if (pending_.size() >= size) {
                    std::string out = pending_.substr(0, size);
                    // Bytes past this answer stay in pending_ for the next one, which pipelined
                    // answers rely on.
                    pending_.erase(0, size);
                    return out;
                }
            }
            if (fill(deadline) != Read::data) return {};
        }
    }

    // Whether the server ends the connection within `wait`; what it sends before is dropped.
    bool closed_within(std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        Read read;
        while ((read = fill(deadline)) == Read::data) pending_.clear();
        return read == Read::ended;
    }

  private:
    static std::size_t content_length(std::string head) {
        // Lowercases the head so the header name matches in any case. Searching with the leading
        // CRLF skips the status line. 17 is the needle's length, and stoul skips the spaces after
        // the colon.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    enum class Read { data, ended, timed_out };
    // Reads what comes before `deadline`.
    Read fill(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Time already used up, a poll timeout, or a poll error all count as timed_out.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return Read::timed_out;
        char buf[65536];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        // recv returns 0 on an orderly close and a negative value on a reset.
        if (n <= 0) return Read::ended;  // closed, or reset
        pending_.append(buf, static_cast<std::size_t>(n));
        return Read::data;
    }

    int fd_;
    std::string pending_;
};

// The code sits at offsets 9 to 11 of "HTTP/1.x NNN". An empty string (a timeout or close in
// answer()) or anything else gives 0.
int status_of(const std::string& answer) {
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
    return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The server's peak resident memory so far, in MiB.
long peak_memory_mib(pid_t pid) {
    // VmHWM is the peak resident size, given in kB and divided to MiB; -1 when the line cannot be
    // read.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
    }
    return -1;
}

// One chunk of chunked transfer encoding: the hex size, the data, and CRLF. "abc" gives
// "3\r\nabc\r\n", and empty data gives the terminating "0\r\n\r\n".
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test relies on bucket "b" existing and being empty at the start.
        host = "Host: 127.0.0.1:" + server.port_text() + "\r\n";
        const auto res =
            httplib::Client("127.0.0.1", server.port())
                .Post("/api/0/buckets/b", R"({"client":"c","hostname":"h","type":"t"})",
                      "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
    }
    void TearDown() override {
        if (server.pid() > 0) {
            // A clean stop must exit with 0; stderr shows why when it does not.
            EXPECT_EQ(server.stop(), 0) << server.stderr_text();
        }
    }

    httplib::Result fresh_connection_get(const std::string& path) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(3s);
        return client.Get(path);
    }

    // The server still answers a plain request; the number of events in bucket "b".
    std::size_t events_stored() {
        // Also serves as a liveness check: an unanswered request adds a failure and reports 0.
        const auto res = fresh_connection_get("/api/0/buckets/b/events");
        if (!res || res->status != 200) {
            ADD_FAILURE() << "the server no longer answers";
            return 0;
        }
        return Json::parse(res->body).size();
    }

    ov_testing::LogCapture log;
    ServerProcess server{ov_testing::fresh_db_args()};
    std::string host;
    const std::string event = R"({"timestamp": "2026-03-04T10:00:00Z", "duration": 1, "data": {}})";
};

TEST_F(HttpServerTest, SlowAndIdleConnectionsDelayNoOtherClient) {
    // 64 idle and 64 slow connections held open at once.
    constexpr int kEach = 64;
    // Kept-alive connections that had their answer and now wait.
    std::vector<std::unique_ptr<Raw>> idle;
    // Each idle connection completes one request and then stays open, kept alive.
    for (int i = 0; i < kEach; ++i) {
        idle.push_back(std::make_unique<Raw>(server.port()));
        ASSERT_TRUE(idle.back()->send("GET /api/0/info HTTP/1.1\r\n" + host + "\r\n"));
        ASSERT_EQ(status_of(idle.back()->answer()), 200);
    }
    // Connections sending a heartbeat one byte a second.
    const std::string slow_request =
        "POST /api/0/buckets/b/heartbeat?pulsetime=1 HTTP/1.1\r\n" + host +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(event.size()) +
        "\r\n\r\n" + event;
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < kEach; ++i) slow.push_back(std::make_unique<Raw>(server.port()));
    const auto slow_start = Clock::now();
    // Stopped and joined when the test leaves, however it leaves.
    const std::jthread dribble([&](std::stop_token stop) {
        for (std::size_t at = 0; !stop.stop_requested() && at < slow_request.size(); ++at) {
            for (auto& s : slow) s->send(slow_request.substr(at, 1));
            for (int tick = 0; tick < 20 && !stop.stop_requested(); ++tick)
                std::this_thread::sleep_for(50ms);
        }
    });

    // Another client, on a kept-alive connection and on new ones, while they hold on.
    httplib::Client kept("127.0.0.1", server.port());
    kept.set_keep_alive(true);
    kept.set_read_timeout(3s);
    std::vector<double> seconds;
    int failed = 0;
    // For 7 s, alternates a POST on one kept-alive connection with a GET on a new connection, and
    // times each request.
    for (int i = 0; Clock::now() - slow_start < 7s; ++i) {
        const auto t = Clock::now();
        const auto res =
            i % 2 == 0
                ? kept.Post("/api/0/buckets/b/heartbeat?pulsetime=1", event, "application/json")
                : httplib::Client("127.0.0.1", server.port()).Get("/api/0/info");
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t).count());
        if (!res || res->status != 200) ++failed;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(failed, 0);
    // With a 50 ms pause between requests, 7 s should give far more than 20 samples.
    EXPECT_GT(seconds.size(), 20u);
    // The bound is 0.5 s; twice that leaves room for a loaded machine or a sanitizer build.
    EXPECT_LT(*std::max_element(seconds.begin(), seconds.end()), 1.0);

    // A request must arrive whole within its deadline (5 s), whatever its pace.
    for (int i = 0; i < kEach; ++i) {
        // Waits until 10 s after the slow senders started. They are at most about seven bytes into
        // their requests, so the server should have cut them off at its 5 s deadline.
        EXPECT_TRUE(slow[i]->closed_within(
            10s - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - slow_start)))
            << "slow connection " << i;
    }
    // The idle ones are still served after seven seconds.
    ASSERT_TRUE(idle[0]->send("GET /api/0/info HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_EQ(status_of(idle[0]->answer()), 200);

    // Open connections do not hold up the stop.
    const auto stop_start = Clock::now();
    // The idle connections are still open here, and the stop must not wait for them.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_LT(Clock::now() - stop_start, 3s);
}

TEST_F(HttpServerTest, BodiesCountAgainstTheLimitWhileTheyArrive) {
    const std::string post =
        "POST /api/0/buckets/b/events HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
    {
        SCOPED_TRACE("a chunked body within the limit is stored");
        Raw raw(server.port());
        // The body is split after byte 10 into two chunks, then the terminating chunk.
        ASSERT_TRUE(raw.send(post + "Transfer-Encoding: chunked\r\n\r\n" +
                             chunk(event.substr(0, 10)) + chunk(event.substr(10)) + chunk("")));
        const auto answer = raw.answer();
        EXPECT_EQ(status_of(answer), 200) << answer;
        EXPECT_EQ(events_stored(), 1u);
    }
    {
        SCOPED_TRACE("a client that waits for 100 Continue before its body");
        Raw raw(server.port());
        // The head announces a body but the body is not sent until the interim 100 answer arrives;
        // answer() reads that 100 as a head with no body.
        ASSERT_TRUE(raw.send(post + "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(event.size()) + "\r\n\r\n"));
        EXPECT_EQ(status_of(raw.answer()), 100);
        ASSERT_TRUE(raw.send(event));
        EXPECT_EQ(status_of(raw.answer()), 200);
        EXPECT_EQ(events_stored(), 2u);
    }
    {
        SCOPED_TRACE("300 MiB chunked: refused once 16 MiB have come, before the rest is sent");
        Raw raw(server.port());
        ASSERT_TRUE(raw.send(post + "Transfer-Encoding: chunked\r\n\r\n" + chunk("[" + event)));
        // Each chunk carries 2 + 1048572 + 1 = 1048575 bytes. Following the opening "[" plus
        // event, the chunks keep the array valid JSON, so only the size can cause a refusal.
        const std::string mib = chunk(", " + std::string(1024 * 1024 - 4, ' ') + "0");
        int sent = 0;
        while (sent < 300 && !raw.readable(0ms) && raw.send(mib)) ++sent;
        const auto answer = raw.answer();
        EXPECT_EQ(status_of(answer), 413) << answer;
        EXPECT_NE(body_of(answer).find("16 MiB"), std::string::npos) << answer;
        // The refusal must come late enough that nearly 16 MiB was accepted, and well before the
        // client has sent 64 MiB.
        EXPECT_GE(sent, 15);
        EXPECT_LT(sent, 64) << "MiB sent before the answer";
        EXPECT_TRUE(raw.closed_within(5000ms));
        // 625 MiB when the body was buffered whole; the bound leaves room for a sanitizer's
        // own memory.
        EXPECT_LT(peak_memory_mib(server.pid()), 256);
        EXPECT_EQ(events_stored(), 2u);
    }
}

TEST_F(HttpServerTest, AmbiguousOrOversizedHeadsAreRefused) {
    // The loopback Host header these cases build on, each adding one ambiguity or excess.
    const std::string loopback = "Host: 127.0.0.1:" + server.port_text() + "\r\n";
    const std::string post = "POST /api/0/buckets/b/events HTTP/1.1\r\n" + loopback;
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"two Host headers, the second foreign",
         "GET /api/0/info HTTP/1.1\r\n" + loopback + "Host: evil.example\r\n\r\n", 400},
        {"two loopback Host headers",
         "GET /api/0/info HTTP/1.1\r\n" + loopback + "Host: localhost:" + server.port_text() +
             "\r\n\r\n",
         400},
        {"no Host", "GET /api/0/info HTTP/1.1\r\n\r\n", 403},
        {"a second, foreign Origin",
         "GET /api/0/info HTTP/1.1\r\n" + loopback + "Origin: http://localhost:" +
             server.port_text() + "\r\nOrigin: http://evil.example\r\n\r\n",
         403},
        {"Content-Length and chunked",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked and Content-Length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        {"two different Content-Lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n[]",
         400},
        {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n[]", 501},
        {"chunked before another coding",
         post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 501},
        {"two Transfer-Encoding headers",
         post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n", 400},
        {"Content-Length over 16 MiB", post + "Content-Length: 16777217\r\n\r\n[]", 413},
        {"target over 8 KiB",
         "GET /api/0/buckets/" + std::string(9000, 'x') + " HTTP/1.1\r\n" + loopback + "\r\n", 414},
        {"head over 64 KiB",
         "GET /api/0/info HTTP/1.1\r\n" + loopback + "X-Filler: " + std::string(70000, 'x') +
             "\r\n\r\n",
         431},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"bad percent-encoding in the query",
         "GET /api/0/buckets/b/events?limit=%zz HTTP/1.1\r\n" + loopback + "\r\n", 400},
        {"a target in absolute form naming another host",
         "GET http://evil.example/api/0/info HTTP/1.1\r\n" + loopback + "\r\n", 400},
        {"a target in absolute form naming a loopback host on another port",
         "GET http://127.0.0.1:1/api/0/info HTTP/1.1\r\n" + loopback + "\r\n", 400},
        {"a target that is no path", "GET api/0/info HTTP/1.1\r\n" + loopback + "\r\n", 400},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Raw raw(server.port());
        ASSERT_TRUE(raw.send(k.request));
        const auto answer = raw.answer();
        EXPECT_EQ(status_of(answer), k.status) << answer;
        // Parsing without exceptions makes an invalid body a discarded value, on which contains is
        // false, so each refusal must carry a JSON message.
        EXPECT_TRUE(Json::parse(body_of(answer), nullptr, false).contains("message")) << answer;
    }
    // Every case above was refused, so nothing was stored.
    EXPECT_EQ(events_stored(), 0u);
}

// A target in absolute form naming this server is served by its path.
TEST_F(HttpServerTest, AnAbsoluteTargetNamingThisServerIsItsPath) {
    Raw raw(server.port());
    // The absolute form names this server's own address and port.
    ASSERT_TRUE(raw.send("GET http://127.0.0.1:" + server.port_text() + "/api/0/info HTTP/1.1\r\n" +
                         host + "\r\n"));
    const auto answer = raw.answer();
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_TRUE(Json::parse(body_of(answer)).contains("hostname")) << answer;
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
    Raw raw(server.port());
    const std::string info = "GET /api/0/info HTTP/1.1\r\n" + host + "\r\n";
    // All three requests go out in one send; the answers must come back in request order, and
    // answer() keeps bytes beyond each answer for the next.
    ASSERT_TRUE(raw.send(info + "GET /api/0/nothing HTTP/1.1\r\n" + host + "\r\n" + info));
    EXPECT_EQ(status_of(raw.answer()), 200);
    EXPECT_EQ(status_of(raw.answer()), 404);
    EXPECT_EQ(status_of(raw.answer()), 200);
    // Connection: close is honoured once the answer is out.
    ASSERT_TRUE(raw.send("GET /api/0/info HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
    EXPECT_EQ(status_of(raw.answer()), 200);
    EXPECT_TRUE(raw.closed_within(2000ms));
}

TEST(ApiParams, FormDecodesTheQuery) {
    using Params = std::multimap<std::string, std::string>;
    struct Case {
        const char* target;
        std::optional<Params> expected;
    };
    // '+' decodes to a space, an empty pair from "&&" is skipped, a name without '=' gets an empty
    // value, and escapes are decoded in names as in values, with the bytes left as they are. An
    // invalid or truncated escape makes the whole query nullopt.
    const std::vector<Case> cases = {
        {"/api/0/info", Params{}},
        {"/api/0/x?", Params{}},
        {"/api/0/x?a=1&b=two+words&&c", Params{{"a", "1"}, {"b", "two words"}, {"c", ""}}},
        {"/api/0/x?start=2026-03-04T10:00:00%2B01:00",
         Params{{"start", "2026-03-04T10:00:00+01:00"}}},
        {"/api/0/x?a=1&a=2", Params{{"a", "1"}, {"a", "2"}}},
        {"/api/0/x?na%6De=%C3%A9", Params{{"name", "\xC3\xA9"}}},
        {"/api/0/x?a=%zz", std::nullopt},
        {"/api/0/x?a=%4", std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(ov_server::api_params(k.target), k.expected) << k.target;
}

}  // namespace test_http
