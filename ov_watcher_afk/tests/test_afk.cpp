#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ov_core/isotime.hpp"
#include "ov_process/interrupt.hpp"
#include "ov_watcher_afk/afk.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

namespace test_afk {

using namespace std::chrono_literals;
using ov_core::Event;
using ov_core::Number;
using ov_core::TimePoint;
using ov_testing::LogCapture;
using ov_testing::RecordingServer;
using ov_watcher_afk::AFKWatcher;
using ov_watcher_afk::Environment;
using ov_watcher_afk::Options;
using Level = ov_core::log::Level;

TimePoint at(const char* text) {
    return ov_core::parse_iso8601(text).instant;
}

struct Sent {
    std::string bucket;
    Event event;
    Number pulsetime;
};

// A clock that moves only when the loop sleeps, a scripted last-input source, and a parent
// that goes away once the script is used up.
class FakeWorld {
  public:
    explicit FakeWorld(std::vector<double> readings) : readings_(std::move(readings)) {}

    Environment environment(bool record_heartbeats = true) {
        Environment env;
        env.now = [this] { return now; };
        env.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            if (on_sleep) on_sleep(sleeps.size());
            now +=
                std::chrono::round<ov_core::Microseconds>(std::chrono::duration<double>(seconds));
        };
        env.parent_gone = [this] { return next_ >= readings_.size(); };
        env.seconds_since_last_input = [this] {
            if (fail_at && *fail_at == next_) throw std::runtime_error("source broke");
            return readings_.at(next_++);
        };
        if (record_heartbeats) {
            env.send = [this](const std::string& bucket, Event event, const Number& pulsetime) {
                sent.push_back({bucket, std::move(event), pulsetime});
            };
        }
        return env;
    }

    TimePoint now = at("2026-03-04T05:06:07.123Z");
    std::vector<double> sleeps;
    std::vector<Sent> sent;
    std::function<void(std::size_t)> on_sleep;
    std::optional<std::size_t> fail_at;

  private:
    std::vector<double> readings_;
    std::size_t next_ = 0;
};

Event heartbeat(const char* status, const char* timestamp, double duration = 0) {
    return Event({}, timestamp, duration, {{"status", status}});
}

class AfkWatcherLoop : public ::testing::Test {
  protected:
    Options options(Number timeout, Number poll_time) {
        Options o;
        o.host = "127.0.0.1";
        o.port = server.port_text();
        o.timeout = timeout;
        o.poll_time = poll_time;
        return o;
    }
    std::vector<std::string> info_lines() {
        std::vector<std::string> lines;
        for (auto& e : log.take()) {
            if (e.level == Level::INFO && e.logger == "ov_watcher_afk.afk")
                lines.push_back(e.message);
        }
        return lines;
    }

    RecordingServer server;
    LogCapture log;
};

TEST_F(AfkWatcherLoop, StatusTableDecidesTheHeartbeats) {
    struct Case {
        const char* name;
        std::vector<double> readings;  // seconds since last input, one per 5 s poll
        std::vector<Event> expected;
        std::vector<std::string> info;
    };
    const std::vector<Case> cases = {
        {"present, away at exactly the timeout, away, back, present",
         {0, 5, 10, 15, 3, 8.25},
         {heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("afk", "2026-03-04T05:06:07.124Z", 10),
          // Still away: the span that the change opened, up to this poll.
          heartbeat("afk", "2026-03-04T05:06:07.124Z", 14.999),
          heartbeat("afk", "2026-03-04T05:06:24.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:24.124Z"),
          // The input read earlier than the present stamp just sent: kept at that stamp,
          // never an event of its own before it.
          heartbeat("not-afk", "2026-03-04T05:06:24.124Z")},
         {"Became AFK", "No longer AFK", "afkwatcher stopped because parent process died"}},
        // The last input read 2 ms later at one poll than at the next (idle time in whole
        // milliseconds): the away span starts after every present stamp sent, so the server
        // extends its one event, and ends at the poll all the same.
        {"last input read later, then away",
         {0, 4.998, 10, 15},
         {heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:07.125Z"),
          heartbeat("not-afk", "2026-03-04T05:06:07.125Z"),
          heartbeat("afk", "2026-03-04T05:06:07.126Z", 9.998),
          heartbeat("afk", "2026-03-04T05:06:07.126Z", 14.997)},
         {"Became AFK", "afkwatcher stopped because parent process died"}},
        // Back from away, then the same input read 1 ms earlier at the next poll (the
        // return is stamped at the poll, the idle time counts from the input).
        {"back, then the input read earlier",
         {0, 5, 10, 0, 5.001},
         {heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("afk", "2026-03-04T05:06:07.124Z", 10),
          heartbeat("afk", "2026-03-04T05:06:22.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:22.124Z"),
          heartbeat("not-afk", "2026-03-04T05:06:22.124Z")},
         {"Became AFK", "No longer AFK", "afkwatcher stopped because parent process died"}},
        // Back with the input read just before the end of the away time already sent: the
        // span ends there, and present time starts after it, never inside it.
        {"back, the input read inside the away time sent",
         {0, 5, 10, 5},
         {heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("not-afk", "2026-03-04T05:06:07.123Z"),
          heartbeat("afk", "2026-03-04T05:06:07.124Z", 10),
          heartbeat("afk", "2026-03-04T05:06:17.124Z"),
          heartbeat("not-afk", "2026-03-04T05:06:17.125Z")},
         {"Became AFK", "No longer AFK", "afkwatcher stopped because parent process died"}},
        {"idle beyond the timeout at the first poll",
         {200.5},
         {heartbeat("not-afk", "2026-03-04T05:02:46.623Z"),
          heartbeat("afk", "2026-03-04T05:02:46.624Z", 200.5)},
         {"Became AFK", "afkwatcher stopped because parent process died"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world(c.readings);
        AFKWatcher watcher(options(Number(10), Number(5)), true, world.environment());
        watcher.heartbeat_loop();

        std::vector<Event> events;
        for (const auto& s : world.sent) {
            EXPECT_EQ(s.bucket, "ov-watcher-afk_" + ov_client::machine_hostname());
            EXPECT_EQ(s.pulsetime, Number(15));
            events.push_back(s.event);
        }
        EXPECT_EQ(events, c.expected);
        EXPECT_EQ(world.sleeps, std::vector<double>(c.readings.size(), 5.0));
        EXPECT_EQ(info_lines(), c.info);
    }
}

TEST_F(AfkWatcherLoop, InterruptEndsTheLoopCleanlyAndOtherErrorsPassThrough) {
    FakeWorld interrupted({0, 0, 0});
    interrupted.on_sleep = [](std::size_t n) {
        if (n == 2) throw ov_process::KeyboardInterrupt();
    };
    AFKWatcher watcher(options(Number(10), Number(5)), true, interrupted.environment());
    EXPECT_NO_THROW(watcher.heartbeat_loop());
    EXPECT_EQ(interrupted.sent.size(), 2u);
    EXPECT_EQ(info_lines(),
              std::vector<std::string>{"ov-watcher-afk stopped by keyboard interrupt"});

    FakeWorld broken({0, 0, 0});
    broken.fail_at = 1;
    AFKWatcher failing(options(Number(10), Number(5)), true, broken.environment());
    EXPECT_THROW(failing.heartbeat_loop(), std::runtime_error);
    EXPECT_EQ(broken.sent.size(), 1u);
}

TEST_F(AfkWatcherLoop, PingHandsTheEventToTheQueuedHeartbeat) {
    FakeWorld world({});
    AFKWatcher watcher(options(Number(180.0), Number(5)), true, world.environment(false));
    watcher.ping(true, at("2026-03-04T05:06:07.123456Z"), 12.5);
    const Event* pending = watcher.client().pending_heartbeat(watcher.bucketname());
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(*pending, heartbeat("afk", "2026-03-04T05:06:07.123Z", 12.5));
    EXPECT_TRUE(server.requests().empty()) << "a queued heartbeat is not sent at once";
}

TEST_F(AfkWatcherLoop, RunRegistersTheBucketPostsThroughTheQueueAndDisconnects) {
    FakeWorld world({0, 100, 100});
    const std::string bucket = "ov-watcher-afk_" + ov_client::machine_hostname();
    // After the second poll the status change has queued the first span; hold the loop until
    // the queue thread has delivered it.
    world.on_sleep = [&](std::size_t n) {
        if (n != 3) return;
        for (int i = 0; i < 1000; ++i) {
            for (const auto& r : server.requests()) {
                if (r.target.find("/heartbeat") != std::string::npos) return;
            }
            std::this_thread::sleep_for(10ms);
        }
    };
    AFKWatcher watcher(options(Number(10), Number(5)), true, world.environment(false));
    watcher.run();

    EXPECT_EQ(world.sleeps.front(), 1.0) << "the start-up pause";
    EXPECT_EQ(info_lines().front(), "ov-watcher-afk started");
    EXPECT_FALSE(watcher.client().request_queue().is_alive());
    bool created = false;
    std::string heartbeat_target, heartbeat_body;
    for (const auto& r : server.requests()) {
        if (r.method == "POST" && r.path == "/api/0/buckets/" + bucket) {
            created = r.body.find("\"afkstatus\"") != std::string::npos;
        }
        if (r.target.find("/heartbeat") != std::string::npos && heartbeat_target.empty()) {
            heartbeat_target = r.target;
            heartbeat_body = r.body;
        }
    }
    EXPECT_TRUE(created);
    EXPECT_EQ(heartbeat_target, "/api/0/buckets/" + bucket + "/heartbeat?pulsetime=15");
    // The clock moved 1 s during the start-up pause.
    EXPECT_EQ(heartbeat_body, heartbeat("not-afk", "2026-03-04T05:06:08.123Z").to_json_str());
}

TEST_F(AfkWatcherLoop, RunDisconnectsWhenThePollFails) {
    FakeWorld world({0, 0});
    world.fail_at = 1;
    AFKWatcher watcher(options(Number(10), Number(5)), true, world.environment());
    EXPECT_THROW(watcher.run(), std::runtime_error);
    EXPECT_FALSE(watcher.client().request_queue().is_alive());

    // An interrupt during the start-up pause is not the loop's to catch.
    FakeWorld early({0});
    early.on_sleep = [](std::size_t) { throw ov_process::KeyboardInterrupt(); };
    AFKWatcher starting(options(Number(10), Number(5)), true, early.environment());
    EXPECT_THROW(starting.run(), ov_process::KeyboardInterrupt);
    EXPECT_TRUE(early.sent.empty());
}

// The poll loop with a fake clock and idle readings, through the real client and the real
// server: an away span must be stored as one "afk" event covering the span, not as one event
// per poll that overlap each other.
TEST(AfkWatcherOnServer, AnAwaySpanIsOneEventAndNoEventsOverlap) {
    // A database of its own, so the events of other tests' servers stay out of it.
    const auto db = ov_testing::fresh_dir("afk-span") / "events.db";
    ov_testing::ServerProcess server{{"--testing", "--db", db.string()}};
    LogCapture quiet;
    // One reading per 5 s poll from t0: input at t0, away from the third poll (timeout 10)
    // through the thirteenth, input again 2 s before the fourteenth poll (t0 + 63 s), then no
    // more input. The client holds the latest heartbeat until one it cannot join: the next
    // away span's first heartbeat sends the present time before it.
    std::vector<double> readings = {0, 5};
    for (int s = 10; s <= 60; s += 5) readings.push_back(s);
    for (int s : {2, 7, 12}) readings.push_back(s);
    FakeWorld world(readings);
    // A day of its own: heartbeats that other tests left in the same queue store may arrive
    // too, and are told apart by their time.
    world.now = at("2026-06-01T08:00:00.250Z");
    const TimePoint t0 = world.now;

    Options options;
    options.host = "127.0.0.1";
    options.port = server.port_text();
    options.timeout = Number(10);
    options.poll_time = Number(5);
    AFKWatcher watcher(options, true, world.environment(false));
    watcher.client().create_bucket(watcher.bucketname(), "afkstatus", /*queued=*/true);
    const auto connection = watcher.client().connected();
    watcher.heartbeat_loop();

    ov_client::OrvalisClient reader("afk-span-reader", true, "127.0.0.1", server.port_text());
    std::vector<Event> events;
    const auto is = [](const Event& e, const char* status) {
        return e.data().at("status") == status;
    };
    // The return is in once the "not-afk" event that follows the span has arrived.
    ASSERT_TRUE(ov_testing::eventually([&] {
        try {
            events = reader.get_events(watcher.bucketname());
        } catch (const ov_client::HttpStatusError&) {
            return false;  // no bucket yet
        }
        std::erase_if(events, [&](const Event& e) { return TimePoint(e.timestamp()) < t0; });
        std::sort(events.begin(), events.end(),
                  [](const Event& a, const Event& b) { return a.timestamp() < b.timestamp(); });
        return !events.empty() && is(events.back(), "not-afk") &&
               TimePoint(events.back().timestamp()) > t0 + 60s;
    })) << server.stderr_text();

    std::vector<Event> away;
    for (const auto& e : events) {
        if (is(e, "afk")) away.push_back(e);
    }
    ASSERT_EQ(away.size(), 1u) << "one event per away span";
    EXPECT_EQ(TimePoint(away[0].timestamp()), t0 + 1ms) << "just after the last input";
    EXPECT_EQ(away[0].end(), t0 + 63s) << "up to the input that ended it";
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_LE(events[i - 1].end(), TimePoint(events[i].timestamp()))
            << "events " << i - 1 << " and " << i << " overlap";
    }
}

}  // namespace test_afk
