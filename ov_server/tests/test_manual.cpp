// Manual entries and the timer: the routes in process over a store of their own, and the
// real server across a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/store/storage.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_manual {

using ov_core::Json;
using ov_server::Micros;

const std::string kManual = "ov-manual_desk";

// Turns microseconds since the epoch into an ISO 8601 UTC string, so bounds can be set relative to
// now_micros(), such as the "future" end or an entry just after now.
std::string iso(Micros t) {
    return ov_core::format_iso8601(
        ov_core::DateTime::utc(ov_core::TimePoint{ov_core::Microseconds{t}}));
}

// Each test gets its own SQLite store in a fresh directory and an Api over it with server info
// {"desk", "0", "dev-1"}; requests go straight to Api::handle, with no HTTP in between.
class Manual : public ::testing::Test {
  protected:
    ov_server::ApiResponse send(const std::string& method, const std::string& path,
                                const std::string& body = "") {
        // The request's path is what api_path makes of the string, so only paths it accepts are
        // passed here.
        ov_server::ApiRequest r{method, *ov_server::api_path(path), {}, body};
        return api.handle(r);
    }
    // Uses a non-fatal EXPECT, so a wrong status is reported with the request and answer and the
    // test goes on, parsing whatever body came back.
    Json json(const std::string& method, const std::string& path, const std::string& body = "") {
        const auto answer = send(method, path, body);
        EXPECT_EQ(answer.status, 200)
            << method << " " << path << " " << body << ": " << answer.body;
        return Json::parse(answer.body);
    }
    // Returns each stored event's data, newest first, which is the order storage.events gives and
    // the timer test relies on. If the bucket was never created it returns an empty list, which is
    // how a refused request shows that it stored nothing.
    std::vector<Json> stored() {
        std::vector<Json> out;
        if (!storage.bucket(kManual)) return out;
        for (const auto& e : storage.events(kManual)) out.push_back(Json::parse(e.data));
        return out;
    }
    Json entry(const std::string& label, const std::string& start, const std::string& end,
               const Json& category = nullptr) {
        Json body = {{"label", label}, {"start", start}, {"end", end}};
        // With no category the key is left out of the body entirely, not sent as null.
        if (!category.is_null()) body["category"] = category;
        return json("POST", "/api/0/manual", body.dump());
    }

    ov_testing::LogCapture log;
    // Members are set up in the order they are declared, so the store exists before the Api that
    // is handed it at the next line.
    ov_server::Storage storage{ov_testing::fresh_dir("manual") / "ov.sqlite"};
    ov_server::Api api{storage, {"desk", "0", "dev-1"}};
};

TEST_F(Manual, BadEntriesAreRefusedWithTheReasonAndStoreNothing) {
    // One hour ahead of now (3600 × 1'000'000 µs), so the "future" case has an end that lies
    // clearly after the present.
    const std::string later = iso(ov_server::now_micros() + 3600LL * 1'000'000);
    const struct {
        std::string body;
        std::string reason;
    } cases[] = {
        {R"([])", "JSON object"},
        {R"({"start": "2026-03-04T14:00:00Z", "end": "2026-03-04T15:00:00Z"})", "label"},
        {R"({"label": "  ", "start": "2026-03-04T14:00:00Z", "end": "2026-03-04T15:00:00Z"})",
         "label: must not be empty"},
        {R"({"label": 7, "start": "2026-03-04T14:00:00Z", "end": "2026-03-04T15:00:00Z"})",
         "label"},
        {R"({"label": "x", "end": "2026-03-04T15:00:00Z"})", "start"},
        {R"({"label": "x", "start": "soon", "end": "2026-03-04T15:00:00Z"})", "start"},
        {R"({"label": "x", "start": "2026-03-04T15:00:00Z", "end": "2026-03-04T15:00:00Z"})",
         "end must come after start"},
        {R"({"label": "x", "start": "2026-03-04T16:00:00Z", "end": "2026-03-04T15:00:00Z"})",
         "end must come after start"},
        {R"({"label": "x", "start": "2026-03-04T14:00:00Z", "end": ")" + later + R"("})", "future"},
        {R"({"label": "x", "category": "Work", "start": "2026-03-04T14:00:00Z",
             "end": "2026-03-04T15:00:00Z"})",
         "category"},
        {R"({"label": "x", "category": [], "start": "2026-03-04T14:00:00Z",
             "end": "2026-03-04T15:00:00Z"})",
         "category"},
        {R"({"label": "x", "category": ["Work", ""], "start": "2026-03-04T14:00:00Z",
             "end": "2026-03-04T15:00:00Z"})",
         "category"},
        {R"({"label": "x", "start": "2026-03-04T14:00:00Z", "end": "2026-03-04T15:00:00Z",
             "duration": 5})",
         "Unknown member 'duration'"},
    };
    for (const auto& c : cases) {
        const auto answer = send("POST", "/api/0/manual", c.body);
        EXPECT_EQ(answer.status, 400) << c.body;
        // Only checks that the reason appears somewhere in the message, so a message can change
        // wording around it without breaking the test.
        EXPECT_NE(Json::parse(answer.body)["message"].get<std::string>().find(c.reason),
                  std::string::npos)
            << c.body << " -> " << answer.body;
    }
    // A refused body must not even create the manual bucket, or stored() would not be empty.
    EXPECT_TRUE(stored().empty());
}

TEST_F(Manual, AnEntryIsStoredInTheManualBucketAndAnsweredWithItsId) {
    // The label is trimmed to "Standup". The +01:00 start is 13:00Z, and 14:00 to 14:30 gives a
    // duration of 1800 seconds.
    const Json answer = entry(" Standup ", "2026-03-04T14:00:00+01:00", "2026-03-04T14:30:00+01:00",
                              {"Work", "Meetings"});
    const auto bucket = storage.bucket(kManual);
    ASSERT_TRUE(bucket);
    EXPECT_EQ(bucket->type, "manual");
    EXPECT_EQ(bucket->hostname, "desk");
    const auto events = storage.events(kManual);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(answer["id"], events[0].id);
    EXPECT_EQ(answer["duration"], 1800.0);
    // Instants are compared, not strings, so the offset the answer uses does not matter.
    EXPECT_EQ(ov_core::parse_iso8601(answer["timestamp"].get<std::string>()).instant,
              ov_core::parse_iso8601("2026-03-04T13:00:00Z").instant);
    EXPECT_EQ(Json::parse(events[0].data),
              Json::parse(R"({"label": "Standup", "category": ["Work", "Meetings"]})"));

    // Entries never overlap, so that no second counts twice; touching is fine.
    const auto overlap = send("POST", "/api/0/manual",
                              R"({"label": "Call", "start": "2026-03-04T13:29:00Z",
                                  "end": "2026-03-04T13:40:00Z"})");
    // 409 Conflict, and the body names the entry it would overlap, which is Standup, 13:00 to
    // 13:30Z.
    EXPECT_EQ(overlap.status, 409) << overlap.body;
    EXPECT_NE(overlap.body.find("Standup"), std::string::npos) << overlap.body;
    // This starts exactly at 13:30Z, where Standup ends, so it touches Standup without overlapping
    // and is accepted.
    entry("Call", "2026-03-04T13:30:00Z", "2026-03-04T13:40:00Z");
    EXPECT_EQ(storage.events(kManual).size(), 2u);
}

// Setup: "Call" at 08:00 with ["Old"], Task 0 to Task 8 from 10:00 to 18:00, then "Call" again at
// 20:00 with ["Work", "Calls"]. The answer keeps eight labels: the later Call with its newest
// category, then Task 8 down to Task 2. Task 1 and Task 0 fall off, and the second Call appears
// once.
TEST_F(Manual, RecentLabelsAreDistinctNewestFirstWithTheirLastCategory) {
    EXPECT_EQ(json("GET", "/api/0/manual/labels"), Json::array());
    entry("Call", "2026-03-04T08:00:00Z", "2026-03-04T08:10:00Z", {"Old"});
    for (int i = 0; i < 9; ++i) {
        const std::string hour = std::to_string(10 + i);
        entry("Task " + std::to_string(i), "2026-03-04T" + hour + ":00:00Z",
              "2026-03-04T" + hour + ":10:00Z");
    }
    entry("Call", "2026-03-04T20:00:00Z", "2026-03-04T20:10:00Z", {"Work", "Calls"});
    const Json labels = json("GET", "/api/0/manual/labels");
    ASSERT_EQ(labels.size(), 8u) << labels;
    EXPECT_EQ(labels[0], Json::parse(R"({"label": "Call", "category": ["Work", "Calls"]})"));
    // An entry posted without a category is listed with an explicit null category.
    EXPECT_EQ(labels[1], Json::parse(R"({"label": "Task 8", "category": null})"));
    EXPECT_EQ(labels[7]["label"], "Task 2");
}

TEST_F(Manual, OneTimerAtATimeAndStoppingLeavesAClosedEntry) {
    EXPECT_EQ(json("GET", "/api/0/timer")["running"], false);
    const Json first = json("POST", "/api/0/timer/start", R"({"label": "Reading"})");
    EXPECT_EQ(first["running"], true);
    EXPECT_EQ(first["label"], "Reading");
    EXPECT_EQ(first["elapsed"], 0);
    // Starting while a timer runs is accepted and closes the running one rather than being
    // refused.
    json("POST", "/api/0/timer/start", R"({"label": "Writing", "category": ["Work"]})");

    const Json now = json("GET", "/api/0/timer");
    EXPECT_EQ(now["label"], "Writing");
    EXPECT_EQ(now["category"], Json::parse(R"(["Work"])"));
    EXPECT_TRUE(now["elapsed_text"].is_string());
    // The first timer was closed when the second began: one running entry, one closed.
    auto data = stored();
    ASSERT_EQ(data.size(), 2u);
    // A running timer is a stored entry whose data carries "running": true; the closed one has no
    // such key.
    EXPECT_EQ(data[0], Json::parse(R"({"label": "Writing", "category": ["Work"],
                                       "running": true})"));
    EXPECT_EQ(data[1], Json::parse(R"({"label": "Reading"})"));
    const auto reading = storage.events(kManual)[1];
    // The start the timer answered with, read back as microseconds, is the stored start of the
    // Reading entry, and Reading ends exactly where Writing begins, with no gap and no overlap.
    EXPECT_EQ(ov_core::parse_iso8601(first["start"].get<std::string>())
                  .instant.time_since_epoch()
                  .count(),
              reading.start);
    EXPECT_EQ(reading.end, storage.events(kManual)[0].start);

    const Json stopped = json("POST", "/api/0/timer/stop");
    EXPECT_EQ(stopped["running"], false);
    // Stopping drops the "running" key from the stored data and answers with the closed event
    // under "stopped".
    EXPECT_EQ(stopped["stopped"]["data"],
              Json::parse(R"({"label": "Writing", "category": ["Work"]})"));
    data = stored();
    EXPECT_EQ(data.size(), 2u);
    for (const auto& d : data) EXPECT_FALSE(d.contains("running")) << d;
    // Stopping with nothing running still answers 200, with "stopped" null.
    EXPECT_EQ(json("POST", "/api/0/timer/stop")["stopped"], nullptr);
    EXPECT_EQ(send("POST", "/api/0/timer/start", R"({"label": ""})").status, 400);
    EXPECT_EQ(json("GET", "/api/0/timer")["running"], false);

    // An entry may end a little after now (clocks differ); a timer does not start inside it.
    const Micros at = ov_server::now_micros();
    // The entry runs from 1 ms to 30 s after now. Its end in the near future is accepted, and a
    // timer starting now would run on into it, so the start gets 409.
    entry("Call", iso(at + 1'000), iso(at + 30'000'000));
    EXPECT_EQ(send("POST", "/api/0/timer/start", R"({"label": "Late"})").status, 409);
    EXPECT_EQ(json("GET", "/api/0/timer")["running"], false);
}

// The timer starts at about now. "before" is one minute earlier, so the Earlier entry [before − 60
// s, before] is free. Both [before, now], which covers the timer's start, and [now + 1 ms, now +
// 20 s], which lies after it, are refused with 409 naming "Focus".
TEST_F(Manual, ARunningTimerReachesOnwardSoEntriesAfterItsStartAreRefused) {
    const Micros before = ov_server::now_micros() - 60'000'000;
    json("POST", "/api/0/timer/start", R"({"label": "Focus"})");
    // Earlier time is free; what lies after the start, even a little in the future, is the
    // timer's.
    entry("Earlier", iso(before - 60'000'000), iso(before));
    const Micros now = ov_server::now_micros();
    for (const auto& [from, to] :
         {std::pair{before, now}, std::pair{now + 1'000, now + 20'000'000}}) {
        const auto answer =
            send("POST", "/api/0/manual",
                 Json{{"label", "Call"}, {"start", iso(from)}, {"end", iso(to)}}.dump());
        EXPECT_EQ(answer.status, 409) << answer.body;
        EXPECT_NE(answer.body.find("Focus"), std::string::npos) << answer.body;
    }
    // Only the running Focus timer and the Earlier entry are stored.
    EXPECT_EQ(stored().size(), 2u);
}

// Runs two real server processes, one after the other, on one database file: the timer is started
// in the first and must still be running, with the same start, in the second.
TEST(ManualServer, ATimerSurvivesARestart) {
    ov_testing::LogCapture log;
    const auto db = ov_testing::fresh_dir("manual-db") / "ov.sqlite";
    const std::vector<std::string> args = {"--db", db.string(), "--testing"};
    std::string start;
    {
        ov_testing::ServerProcess server(args);
        httplib::Client c("127.0.0.1", server.port());
        const auto res =
            c.Post("/api/0/timer/start", R"({"label": "Meeting"})", "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        // Kept as the exact string, since after the restart it must come back unchanged, both in
        // the timer's status and as the stopped event's timestamp.
        start = Json::parse(res->body)["start"];
        EXPECT_EQ(server.stop(), 0);
    }
    ov_testing::ServerProcess server(args);
    httplib::Client c("127.0.0.1", server.port());
    const Json s = Json::parse(c.Get("/api/0/timer")->body);
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["label"], "Meeting");
    EXPECT_EQ(s["start"], start);
    const auto res = c.Post("/api/0/timer/stop", "", "application/json");
    ASSERT_TRUE(res);
    const Json stopped = Json::parse(res->body);
    EXPECT_EQ(stopped["running"], false);
    EXPECT_EQ(stopped["stopped"]["timestamp"], start);
    EXPECT_EQ(stopped["stopped"]["data"], Json::parse(R"({"label": "Meeting"})"));
    // The real host name is not known ahead of time, so the bucket name ov-manual_<host> is built
    // from what /api/0/info reports.
    const std::string host = Json::parse(c.Get("/api/0/info")->body)["hostname"];
    const Json events =
        Json::parse(c.Get(("/api/0/buckets/ov-manual_" + host + "/events").c_str())->body);
    // Exactly one event: stopping after the restart closed the same entry rather than adding a
    // second one.
    EXPECT_EQ(events.size(), 1u) << events;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace test_manual
