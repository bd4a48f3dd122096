// Pausing tracking: the pause service in process with a clock the test sets, through the API's
// router on both of its paths, and the real server across a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/api/pause.hpp"
#include "ov_server/api/router.hpp"
#include "ov_server/store/pause_store.hpp"
#include "ov_server/store/storage.hpp"
#include "tests/support/events.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_pause {

using ov_core::Event;
using ov_core::Json;
using ov_server::Micros;
using ov_server::PauseService;
using ov_testing::at;

// Microseconds in one second, the unit Micros counts in.
constexpr Micros kSecond = 1'000'000;
const Micros kStart = ov_testing::kT0.time_since_epoch().count();
const std::string kHost = "desk";
const std::string kPaused = "ov-paused_desk";

// Seconds after kStart as Micros; for example t(1.5) is kStart + 1'500'000.
Micros t(double seconds) {
    return kStart + static_cast<Micros>(seconds * kSecond);
}

// A server's store, pause and API in process, at a time the test chooses.
class Paused : public ::testing::Test {
  protected:
    // Sets up a local "window" bucket on host desk and an imported bucket from host laptop, owned
    // by device "dev-2".
    Paused() {
        storage.create_bucket({"window", "currentwindow", "w", kHost, 0, 0});
        // A copy of another computer's bucket, read from the sync folder.
        storage.import_buckets(
            {{{"laptop-window", "currentwindow", "w", "laptop", 0, 0, "dev-2"}, {}}});
        start_service();
    }
    // Rebuilds service, Api and router over the same storage and pause_store, which is how the
    // tests stand in for a restart. The old service is destroyed before the new one is built; the
    // Api takes the service pointer and the router takes the Api, hence this order.
    void start_service() {
        service.reset();
        service = std::make_unique<PauseService>(storage, pause_store, kHost, nullptr,
                                                 [this] { return clock.load(); });
        api = std::make_unique<ov_server::Api>(storage, ov_server::ServerInfo{kHost, "0", "dev-1"},
                                               nullptr, nullptr, nullptr, service.get());
        router = std::make_unique<ov_server::Router>(*api);
    }

    // An answer as the router gives it, from the event loop's quick write or from a worker.
    ov_server::http::Response send(const std::string& method, const std::string& target,
                                   const std::string& body = "", bool on_loop = false) {
        ov_server::http::Request request{method, target, "127.0.0.1", {}, "", body};
        // route gives either a finished Response or a Work item. With on_loop the Work must also
        // report short_write, meaning it may run on the event loop.
        auto routed = router->route(request);
        if (auto* answer = std::get_if<ov_server::http::Response>(&routed)) return *answer;
        auto& work = *std::get<std::unique_ptr<ov_server::http::Work>>(routed);
        EXPECT_TRUE(!on_loop || work.short_write()) << target;
        return work.run(on_loop);
    }
    Json status() { return Json::parse(send("GET", "/api/0/pause").body); }
    std::vector<std::pair<Micros, Micros>> spans(const std::string& bucket) {
        std::vector<std::pair<Micros, Micros>> out;
        for (const auto& e : storage.events(bucket)) out.emplace_back(e.start, e.end);
        return out;
    }

    ov_testing::LogCapture log;
    // Storage and PauseStore open the same database file; db is declared first so it is set before
    // both.
    std::filesystem::path db = ov_testing::fresh_dir("pause") / "ov.sqlite";
    ov_server::Storage storage{db};
    ov_server::PauseStore pause_store{db};
    std::atomic<Micros> clock{kStart};
    std::unique_ptr<PauseService> service;
    std::unique_ptr<ov_server::Api> api;
    std::unique_ptr<ov_server::Router> router;
};

std::string heartbeat_body(double seconds, double duration = 0) {
    return at(seconds, duration, {{"app", "xterm"}}).to_json_str();
}

// Each case gets its own 100-second block. It pauses at x, writes at x + 5 (answered 200 but not
// stored), resumes at x + 10, then writes at x + 11, which is stored.
TEST_F(Paused, WritesToThisComputersBucketsAreAnsweredAndDroppedThenStoredAfterResume) {
    struct Case {
        const char* name;
        std::string target;
        bool on_loop;
        std::string body_prefix, body_suffix;  // around the event
    };
    const std::vector<Case> cases = {
        {"heartbeat on the loop", "/api/0/buckets/window/heartbeat?pulsetime=5", true, "", ""},
        {"heartbeat on a worker", "/api/0/buckets/window/heartbeat?pulsetime=5", false, "", ""},
        {"events on the loop", "/api/0/buckets/window/events", true, "[", "]"},
        {"events on a worker", "/api/0/buckets/window/events", false, "[", "]"},
    };
    double at_second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = storage.event_count("window");
        clock = t(at_second);
        ASSERT_EQ(send("POST", "/api/0/pause", R"({"until_resumed": true})").status, 200);
        clock = t(at_second + 5);
        const auto held =
            send("POST", c.target, c.body_prefix + heartbeat_body(at_second + 5) + c.body_suffix,
                 c.on_loop);
        EXPECT_EQ(held.status, 200) << held.body;
        EXPECT_EQ(storage.event_count("window"), before);

        clock = t(at_second + 10);
        ASSERT_EQ(send("POST", "/api/0/resume").status, 200);
        clock = t(at_second + 11);
        const auto stored =
            send("POST", c.target, c.body_prefix + heartbeat_body(at_second + 11) + c.body_suffix,
                 c.on_loop);
        EXPECT_EQ(stored.status, 200) << stored.body;
        EXPECT_EQ(storage.event_count("window"), before + 1);
        at_second += 100;
    }
    // One span per pause, from its start to its resume.
    const auto paused = spans(kPaused);
    ASSERT_EQ(paused.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Spans come back newest first, so case i's span, [100i, 100i + 10], sits at index size −
        // 1 − i.
        const auto& span = paused[cases.size() - 1 - i];  // newest first
        EXPECT_EQ(span, std::make_pair(t(100.0 * i), t(100.0 * i + 10)));
    }
}

TEST_F(Paused, CopiesUnknownBucketsAndThePausedBucketAnswerAsWithoutAPause) {
    ASSERT_EQ(send("POST", "/api/0/pause", R"({"until_resumed": true})").status, 200);
    clock = t(1);
    struct Case {
        std::string bucket;
        int status;
        std::int64_t stored;  // events in the bucket afterwards
    };
    for (const Case& c :
         std::vector<Case>{{"laptop-window", 403, 0}, {"nobody", 404, -1}, {kPaused, 200, 2}}) {
        SCOPED_TRACE(c.bucket);
        for (const bool on_loop : {true, false}) {
            const auto answer = send("POST", "/api/0/buckets/" + c.bucket + "/events",
                                     "[" + heartbeat_body(1 + on_loop) + "]", on_loop);
            EXPECT_EQ(answer.status, c.status) << answer.body;
        }
        if (c.stored >= 0) {
            // The paused bucket also holds the span of the pause itself.
            EXPECT_EQ(storage.event_count(c.bucket), c.stored + (c.bucket == kPaused ? 1 : 0));
        }
    }
}

// admit clips an event against the pauses: it gives nullopt when nothing is left, or the part
// outside them. For example, 15 + 10 runs to 25, and against the pause [10, 20] it keeps [20, 25],
// giving {20, 5}. 50 + 60 meets the pause that began at 100 and keeps {50, 50}. A 90 s heartbeat
// is kept, though admitted at clock 150, because it lies before that pause.
TEST_F(Paused, AnEventIsKeptOnlyOutsideThePauses) {
    // One pause ended ([10, 20]), one under way since 100.
    clock = t(10);
    service->pause(std::nullopt);
    clock = t(20);
    service->resume();
    clock = t(100);
    service->pause(std::nullopt);
    clock = t(150);
    struct Case {
        double start, duration;
        std::optional<std::pair<double, double>> kept;  // start and duration
    };
    const std::vector<Case> cases = {
        {0, 5, {{0, 5}}},        // before the first pause
        {5, 5, {{5, 5}}},        // ending where it starts
        {5, 10, {{5, 5}}},       // into it: the part before
        {12, 3, std::nullopt},   // inside it
        {12, 0, std::nullopt},   // a heartbeat inside it
        {15, 10, {{20, 5}}},     // out of it: the part after
        {20, 3, {{20, 3}}},      // starting at its end
        {50, 60, {{50, 50}}},    // into the pause under way
        {100, 0, std::nullopt},  // at its start
        {140, 5, std::nullopt},  // inside it
        {90, 0, {{90, 0}}},      // a late heartbeat from before it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.duration));
        const auto kept = service->admit("window", at(c.start, c.duration, {{"n", 1}}));
        ASSERT_EQ(kept.has_value(), c.kept.has_value());
        if (kept) {
            EXPECT_EQ(*kept, at(c.kept->first, c.kept->second, {{"n", 1}}));
        }
        // The paused bucket keeps everything.
        EXPECT_TRUE(service->admit(kPaused, at(c.start, c.duration)));
    }
}

// A 900-second pause from 10:00 runs until 10:15; at 180 s, 720 s remain, shown as "12m".
TEST_F(Paused, ATimedPauseEndsByItselfAndSaysWhatIsLeft) {
    ASSERT_EQ(send("POST", "/api/0/pause", R"({"duration": 900})").status, 200);
    clock = t(180);
    Json s = status();
    EXPECT_EQ(s["paused"], true);
    EXPECT_EQ(s["since"], "2026-03-04T10:00:00+00:00");
    EXPECT_EQ(s["until"], "2026-03-04T10:15:00+00:00");
    EXPECT_EQ(s["remaining"], 720);
    EXPECT_EQ(s["remaining_text"], "12m");

    // Past its end a write is stored before anything noted the end.
    clock = t(901);
    const auto answer =
        send("POST", "/api/0/buckets/window/heartbeat?pulsetime=5", heartbeat_body(901), true);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(storage.event_count("window"), 1);
    service->tick();
    s = status();
    EXPECT_EQ(s, Json::parse(R"({"paused": false, "since": null, "until": null,
                                 "remaining": null, "remaining_text": null})"));
    // The span ends at the pause's own end, 900 s, not at 901 s when tick() ran.
    EXPECT_EQ(spans(kPaused), (std::vector<std::pair<Micros, Micros>>{{t(0), t(900)}}));
}

TEST_F(Paused, PausingAgainKeepsTheStartAndTakesTheNewEnd) {
    service->pause(std::chrono::minutes(15));
    clock = t(60);
    // Pausing again at 60 s keeps the start at 10:00; the new end is 60 + 3600 s after it, 11:01.
    const Json s = Json::parse(send("POST", "/api/0/pause", R"({"duration": 3600})").body);
    EXPECT_EQ(s["since"], "2026-03-04T10:00:00+00:00");
    EXPECT_EQ(s["until"], "2026-03-04T11:01:00+00:00");
    EXPECT_EQ(Json::parse(send("POST", "/api/0/pause", R"({"until_resumed": true})").body)["until"],
              nullptr);
    // Repeated pauses extend one span rather than adding new ones.
    EXPECT_EQ(spans(kPaused).size(), 1u);
}

TEST_F(Paused, ARestartKeepsThePauseAndItsSpanGrowsOn) {
    service->pause(std::nullopt);
    clock = t(10);
    // tick() stretches the open span's end to the current time.
    service->tick();
    EXPECT_EQ(spans(kPaused), (std::vector<std::pair<Micros, Micros>>{{t(0), t(10)}}));

    clock = t(100);
    // The restart at 100 s finds the pause still under way and stretches its span to 100 s at
    // once.
    start_service();
    EXPECT_EQ(status()["paused"], true);
    EXPECT_EQ(status()["since"], "2026-03-04T10:00:00+00:00");
    EXPECT_EQ(spans(kPaused), (std::vector<std::pair<Micros, Micros>>{{t(0), t(100)}}));
    EXPECT_EQ(
        send("POST", "/api/0/buckets/window/heartbeat?pulsetime=5", heartbeat_body(100)).status,
        200);
    EXPECT_EQ(storage.event_count("window"), 0);

    clock = t(120);
    service->resume();
    EXPECT_EQ(spans(kPaused), (std::vector<std::pair<Micros, Micros>>{{t(0), t(120)}}));
}

TEST_F(Paused, ATimedPauseThatRanOutDuringARestartEndsAtItsEnd) {
    service->pause(std::chrono::seconds(60));
    // The restart comes at 300 s, long after the 60-second pause ran out.
    clock = t(300);
    start_service();
    EXPECT_EQ(status()["paused"], false);
    // The span is closed at the pause's end, 60 s, not at the restart time.
    EXPECT_EQ(spans(kPaused), (std::vector<std::pair<Micros, Micros>>{{t(0), t(60)}}));
    // A late write from inside the pause that ended is still held back after the restart.
    EXPECT_FALSE(service->admit("window", at(30, 5)));
}

TEST_F(Paused, BadBodiesAreRefused) {
    // Each body is refused: no body, a non-object, an empty object, a duration that is zero,
    // negative, a string or out of range, until_resumed false or a string, both keys together, or
    // an unknown key.
    for (const std::string body :
         {"", "{}", "[]", "5", R"({"duration": 0})", R"({"duration": -60})",
          R"({"duration": "15m"})", R"({"duration": 1e300})", R"({"until_resumed": false})",
          R"({"until_resumed": "yes"})", R"({"duration": 60, "until_resumed": true})",
          R"({"minutes": 15})"}) {
        const auto answer = send("POST", "/api/0/pause", body);
        EXPECT_EQ(answer.status, 400) << body << ": " << answer.body;
        EXPECT_TRUE(Json::parse(answer.body).contains("message")) << answer.body;
    }
    EXPECT_EQ(status()["paused"], false);
    // A refused pause must not even create the paused bucket.
    EXPECT_FALSE(storage.bucket(kPaused));
}

// The real program: a pause survives a restart of ov-server.
TEST(PauseServer, APauseSurvivesARestart) {
    // The pause is started in one real server process and resumed in a second one on the same
    // database file, and the span it leaves is then read back over HTTP.
    ov_testing::LogCapture log;
    const auto db = ov_testing::fresh_dir("pause-db") / "ov.sqlite";
    const std::vector<std::string> args = {"--db", db.string(), "--testing"};
    std::string since;
    {
        ov_testing::ServerProcess server(args);
        httplib::Client c("127.0.0.1", server.port());
        const auto res = c.Post("/api/0/pause", R"({"until_resumed": true})", "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        since = Json::parse(res->body)["since"];
        EXPECT_EQ(server.stop(), 0);
    }
    ov_testing::ServerProcess server(args);
    httplib::Client c("127.0.0.1", server.port());
    const Json s = Json::parse(c.Get("/api/0/pause")->body);
    EXPECT_EQ(s["paused"], true);
    EXPECT_EQ(s["since"], since);
    const auto res = c.Post("/api/0/resume", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(Json::parse(res->body)["paused"], false);
    const std::string host = Json::parse(c.Get("/api/0/info")->body)["hostname"];
    const Json span =
        Json::parse(c.Get(("/api/0/buckets/ov-paused_" + host + "/events").c_str())->body);
    ASSERT_EQ(span.size(), 1u) << span;
    // Instants are compared, not strings, so the offset the event is written with does not matter.
    EXPECT_EQ(ov_core::parse_iso8601(span[0]["timestamp"].get<std::string>()).instant,
              ov_core::parse_iso8601(since).instant);
    EXPECT_EQ(span[0]["data"], Json::parse(R"({"status": "paused"})"));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace test_pause
