// Hostile requests against the real ov-server process. The table's rows are each sent on a
// connection of their own: the answer must carry the row's status and text, nothing may be
// stored, and the server must answer the next request. The sanitizer build runs the same
// table, where any undefined behaviour or stack overflow ends the server and fails the row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov_core/json.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_hostile_input {

using ov_core::Json;
using ov_testing::raw_exchange;
using ov_testing::raw_request;
using ov_testing::RawAnswer;
using ov_testing::ServerProcess;

struct Hostile {
    std::string name;
    std::string request;  // sent as it is; raw_request() makes a well-formed one
    int status;
    std::string answer_part;  // found in the answer's body
};

const std::string kT = "2026-03-01T10:00:00Z";

std::string event(const std::string& timestamp, const std::string& duration,
                  const std::string& data = "{}") {
    return R"({"timestamp": ")" + timestamp + R"(", "duration": )" + duration + R"(, "data": )" +
           data + "}";
}

// A data object nesting `levels` levels: the object itself, then arrays.
std::string nested_data(std::size_t levels) {
    return R"({"x": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

std::string import_body(const std::string& id, const std::string& events) {
    return R"({"buckets": {")" + id + R"(": {"type": "t", "client": "c", "hostname": "h", )" +
           R"("events": [)" + events + "]}}}";
}

// Every row is refused; rows for other hostile forms (framing, headers, slow senders) belong
// here too. The bucket "b" exists and stays empty; "i" is never created.
std::vector<Hostile> hostile_rows(int port) {
    const auto post = [port](const std::string& target, const std::string& body) {
        return raw_request("POST", target, port, body);
    };
    const std::string events = "/api/0/buckets/b/events";
    const std::string heartbeat = "/api/0/buckets/b/heartbeat?pulsetime=5";
    const std::string deep = nested_data(22000);
    return {
        {"event data nested 22,000 levels", post(events, event(kT, "0", deep)), 400,
         "nests deeper than 69 levels"},
        {"heartbeat data nested 22,000 levels", post(heartbeat, event(kT, "0", deep)), 400,
         "nests deeper than 69 levels"},
        {"import data nested 22,000 levels",
         post("/api/0/import", import_body("i", event(kT, "0", deep))), 400,
         "nests deeper than 69 levels"},
        {"event data nested 65 levels", post(events, event(kT, "0", nested_data(65))), 400,
         "data nests deeper than 64 levels"},
        {"bucket nested 100 levels", post("/api/0/buckets/i", std::string(100, '[')), 400,
         "nests deeper"},
        {"whole-number duration 1e13", post(events, event(kT, "10000000000000")), 400,
         "Duration out of range"},
        {"duration 2^64-1", post(events, event(kT, "18446744073709551615")), 400,
         "Duration out of range"},
        {"duration INT64_MIN", post(events, event(kT, "-9223372036854775808")), 400,
         "Duration out of range"},
        {"floating duration 1e13", post(events, event(kT, "1e13")), 400, "Duration out of range"},
        {"duration ending past year 9999",
         post(events, event("9999-12-31T23:00:00Z", "9200000000000")), 400,
         "duration out of range"},
        {"heartbeat duration 1e13", post(heartbeat, event(kT, "10000000000000")), 400,
         "Duration out of range"},
        {"duration 1e400", post(events, event(kT, "1e400")), 400, "1e400' at /duration"},
        {"1e400 in a list of events", post(events, "[" + event(kT, "1e400") + "]"), 400,
         "at /0/duration"},
        {"1e400 inside data", post(events, event(kT, "0", R"({"x": [1, -1e400]})")), 400,
         "at /data/x/1"},
        {"1e400 in a heartbeat", post(heartbeat, event(kT, "1e400")), 400, "at /duration"},
        {"1e400 in a bucket",
         post("/api/0/buckets/i", R"({"type": "t", "client": "c", "hostname": "h", "n": 1e400})"),
         400, "at /n"},
        {"1e400 in an import", post("/api/0/import", import_body("i", event(kT, "1e400"))), 400,
         "at /buckets/i/events/0/duration"},
        {"out-of-range duration in an import",
         post("/api/0/import", import_body("i", event(kT, "10000000000000"))), 400,
         "Duration out of range"},
        {"pulsetime 1e13", post("/api/0/buckets/b/heartbeat?pulsetime=1e13", event(kT, "0")), 400,
         "pulsetime"},
        {"pulsetime 1e400", post("/api/0/buckets/b/heartbeat?pulsetime=1e400", event(kT, "0")), 400,
         "pulsetime"},
        {"negative pulsetime", post("/api/0/buckets/b/heartbeat?pulsetime=-1", event(kT, "0")), 400,
         "pulsetime"},
        {"event id beyond int64",
         post(events, R"({"id": 18446744073709551615, "timestamp": ")" + kT + "\"}"), 400,
         "id out of range"},
    };
}

class HostileInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(
            send("POST", "/api/0/buckets/b", R"({"type": "t", "client": "c", "hostname": "h"})")
                .status,
            200);
    }
    void TearDown() override {
        EXPECT_EQ(server.stop(), 0);
        // UBSan is set to stop the process, but its report is the telling part.
        EXPECT_EQ(server.stderr_text().find("runtime error"), std::string::npos)
            << server.stderr_text();
    }
    RawAnswer send(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
        return raw_exchange(server.port(), raw_request(method, target, server.port(), body));
    }
    ServerProcess server{ov_testing::fresh_db_args()};
};

TEST_F(HostileInput, EachRowIsRefusedAndTheServerGoesOn) {
    for (const Hostile& row : hostile_rows(server.port())) {
        SCOPED_TRACE(row.name);
        const RawAnswer answer = raw_exchange(server.port(), row.request);
        EXPECT_EQ(answer.status, row.status) << answer.head << "\n" << answer.body.substr(0, 500);
        EXPECT_NE(answer.body.find(row.answer_part), std::string::npos)
            << answer.body.substr(0, 500);
        ASSERT_EQ(send("GET", "/api/0/info").status, 200) << server.stderr_text();
    }
    EXPECT_EQ(send("GET", "/api/0/buckets/b/events/count").body, "0");
    EXPECT_EQ(send("GET", "/api/0/buckets/i").status, 404);
}

// The limits' edges that must pass: the deepest data allowed goes in, reads back, exports and
// imports again; a pulse window reaching past the last representable time merges.
TEST_F(HostileInput, TheLimitsThemselvesPass) {
    const std::string data = nested_data(64);
    const RawAnswer stored = send("POST", "/api/0/buckets/b/events", event(kT, "1", data));
    ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
    const RawAnswer exported = send("GET", "/api/0/buckets/b/export");
    ASSERT_EQ(exported.status, 200);
    ASSERT_EQ(send("DELETE", "/api/0/buckets/b").status, 200);
    ASSERT_EQ(send("POST", "/api/0/import", exported.body).status, 200);
    const Json events = Json::parse(send("GET", "/api/0/buckets/b/events").body);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(ov_core::to_json_text(events[0]["data"]), data);

    ASSERT_EQ(send("POST", "/api/0/buckets/far", R"({"type": "t", "client": "c", "hostname": "h"})")
                  .status,
              200);
    ASSERT_EQ(
        send("POST", "/api/0/buckets/far/events", event("9999-12-31T23:00:00Z", "0", R"({"k": 1})"))
            .status,
        200);
    const RawAnswer merged = send("POST", "/api/0/buckets/far/heartbeat?pulsetime=9.2e12",
                                  event("9999-12-31T23:30:00Z", "0", R"({"k": 1})"));
    ASSERT_EQ(merged.status, 200) << merged.body;
    EXPECT_EQ(Json::parse(merged.body)["duration"], 1800.0);
    EXPECT_EQ(send("GET", "/api/0/buckets/far/events/count").body, "1");
}

}  // namespace test_hostile_input
