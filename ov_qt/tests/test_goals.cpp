// Goal notifications: which of the server's goal states call for a notice, the record of those
// given across restarts, and the checker against a real server with a stand-in notification
// service on a private session bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <cstdio>
#include <fstream>

#include "ov_core/json.hpp"
#include "ov_qt/goal_notices.hpp"
#include "ov_qt/platform.hpp"
#include "ov_qt/tests/standin.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_goals {

using namespace std::chrono_literals;
using ov_core::Json;
using ov_qt::GoalNotice;

// Builds one entry shaped like an element of the server's progress "goals" array. Its text is
// "<key> is <state>", and its key and start later form the notice id "<key>@<start>".
Json goal_state(const std::string& key, const std::string& state, bool applies = true) {
    return {{"key", key},
            {"start", "2026-03-03T00:00:00+01:00"},
            {"applies", applies},
            {"state", state},
            {"text", key + " is " + state}};
}

// Only "over" and "met" with applies true call for a notice, as "Limit passed" and "Goal met".
// That leaves a and b out of the five. The record file lies in a directory that does not exist
// yet, and reading it back below shows that add creates it.
TEST(GoalNotices, OnlyALimitPassedOrAGoalMetOnADayItAppliesIsToldAndOnlyOnce) {
    const auto file = ov_testing::fresh_dir("notices") / "sub" / "goal-notices.json";
    ov_qt::GoalNoticeLog log(file);
    const Json progress = {
        {"goals",
         Json::array({goal_state("a", "over"), goal_state("b", "met"), goal_state("c", "within"),
                      goal_state("d", "not_yet"), goal_state("e", "over", false)})}};
    const auto due = ov_qt::due_notices(progress, log);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].summary, "Limit passed");
    EXPECT_EQ(due[0].body, "a is over");
    EXPECT_EQ(due[1].summary, "Goal met");
    EXPECT_EQ(due[0].id, "a@2026-03-03T00:00:00+01:00");
    // add returns true for an id that is new to the record. Once both are recorded, the same
    // answer calls for nothing.
    for (const auto& n : due) EXPECT_TRUE(log.add(n.id));
    EXPECT_TRUE(ov_qt::due_notices(progress, log).empty());

    // Read back by the next run; the same goal in another period is told again.
    const ov_qt::GoalNoticeLog again(file);
    EXPECT_TRUE(ov_qt::due_notices(progress, again).empty());
    Json next_day = progress;
    // A new start gives goal a the new id "a@2026-03-04T00:00:00+01:00", so only a is due. Goal
    // b's id is unchanged and already recorded.
    next_day["goals"][0]["start"] = "2026-03-04T00:00:00+01:00";
    ASSERT_EQ(ov_qt::due_notices(next_day, again).size(), 1u);

    // Answers that are not a progress answer call for nothing.
    for (const char* text : {"null", "[]", R"({"goals": 3})", R"({"goals": [7, {"state": 1}]})"})
        EXPECT_TRUE(ov_qt::due_notices(Json::parse(text), again).empty()) << text;
}

// A record file that fails to parse counts as empty. The next add rewrites the file, so a new log
// reads x@y back.
TEST(GoalNotices, AnUnreadableRecordIsSetAsideNotFatal) {
    const auto file = ov_testing::fresh_dir("notices") / "goal-notices.json";
    ov_qt_testing::write_file(file, "{not json", ov_qt_testing::kPlain);
    ov_qt::GoalNoticeLog log(file);
    EXPECT_FALSE(log.contains("x@y"));
    EXPECT_TRUE(log.add("x@y"));
    EXPECT_TRUE(ov_qt::GoalNoticeLog(file).contains("x@y"));
}

// A private session bus (dbus-daemon), ended with the test.
class PrivateBus {
  public:
    PrivateBus() {
        // With --fork, the daemon prints its bus address on the first line and its pid on the
        // second. If it fails to start, the address stays empty, and GoalChecker::SetUp asserts on
        // that.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        char line[512] = {};
        // trimmed drops the newline that fgets keeps.
        if (out && std::fgets(line, sizeof line, out)) address_ = QString(line).trimmed();
        if (out && std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        if (out) ::pclose(out);
    }
    ~PrivateBus() {
        // The guard keeps kill away from pid 0, which would signal this whole process group when
        // the pid line was never read.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const QString& address() const { return address_; }

  private:
    QString address_;
    pid_t pid_ = 0;
};

// The desktop's notification service as far as the checker uses it: Notify, recorded.
class NotificationService : public QDBusVirtualObject {
  public:
    // Filled in call order. The reply id for each Notify is this vector's new size, so ids start
    // at 1.
    std::vector<std::pair<std::string, std::string>> received;  // summary, body

    // Describes the Notify signature of the freedesktop notification spec: eight inputs (app name,
    // replaced id, icon, summary, body, actions, hints, timeout) and a uint id out.
    QString introspect(const QString&) const override {
        return R"(<interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
</interface>)";
    }
    // Arguments 3 and 4 are the summary and the body. Any other call, or a Notify with the wrong
    // number of arguments, is left unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != "Notify" || message.arguments().size() != 8) return false;
        received.emplace_back(message.arguments()[3].toString().toStdString(),
                              message.arguments()[4].toString().toStdString());
        connection.send(message.createReply(QVariant::fromValue(uint(received.size()))));
        return true;
    }
};

// The bus traffic of this process is handled on the Qt event loop. The loop therefore runs for up
// to 20 ms on each pass of the wait, or replies and calls would never be delivered.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return ov_qt_testing::wait_until(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return condition();
        },
        limit);
}

// The checker against the real server: a fixture day of window and AFK events, goals in the
// server's settings, notices read from the stand-in service.
class GoalChecker : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toLocal8Bit().constData(), 1);
        service_bus = QDBusConnection::connectToBus(bus.address(), "stand-in service");
        // A second, named connection owns the service name. The service receives on it, and
        // TearDown drops it by that name.
        ASSERT_TRUE(service_bus.registerVirtualObject("/org/freedesktop/Notifications", &service));
        ASSERT_TRUE(service_bus.registerService("org.freedesktop.Notifications"));
        // Two daily goals: Media at most one hour, and all categories (null) at least two hours.
        ask("POST", "/api/0/settings/goals",
            R"([{"category": ["Media"], "kind": "at_most", "seconds": 3600, "per": "day"},
                {"category": null, "kind": "at_least", "seconds": 7200, "per": "day"}])");
        // The two buckets the events are posted to below, for the host "desk".
        for (const char* kind : {"window", "afk"}) {
            ask("POST", std::string("/api/0/buckets/ov-watcher-") + kind + "_desk",
                Json{{"type", kind == std::string("window") ? "currentwindow" : "afkstatus"},
                     {"client", "test"},
                     {"hostname", "desk"}}
                    .dump());
        }
    }
    void TearDown() override {
        service_bus.unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus("stand-in service");
    }

    // A non-200 answer fails the test. The body is parsed without exceptions, so a bad body yields
    // a discarded value instead of throwing.
    Json ask(const std::string& method, const std::string& target, const std::string& body = "") {
        const auto answer = ov_testing::raw_exchange(
            server.port(), ov_testing::raw_request(method, target, server.port(), body));
        EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
        return Json::parse(answer.body, nullptr, false);
    }
    // `minutes` of a video player from `at` (UTC), the user present throughout.
    void watch(const std::string& at, int minutes) {
        // The window event and the not-afk event cover the same span, so the whole span counts as
        // active time. The test expects the server to file it under Media.
        const Json window = {{"timestamp", at},
                             {"duration", minutes * 60},
                             {"data", {{"app", "vlc"}, {"title", "film"}}}};
        const Json afk = {
            {"timestamp", at}, {"duration", minutes * 60}, {"data", {{"status", "not-afk"}}}};
        ask("POST", "/api/0/buckets/ov-watcher-window_desk/events", Json::array({window}).dump());
        ask("POST", "/api/0/buckets/ov-watcher-afk_desk/events", Json::array({afk}).dump());
    }
    // Each notice goes to platform::notify. The callback given with it records the notice in
    // fallbacks. The day lambda reads through the pointer, so a test moves the checker to a new
    // day by changing its string.
    std::unique_ptr<ov_qt::GoalChecker> checker(std::string* day) {
        return std::make_unique<ov_qt::GoalChecker>(
            ov_qt::ServerAddress{"127.0.0.1", server.port()}, log_file,
            [this](const GoalNotice& n) {
                ov_qt::platform::notify(n.summary, n.body, [this, n] { fallbacks.push_back(n); });
            },
            nullptr, 1h, [day] { return std::optional<std::string>(*day); });
    }
    // One round of the checker, and what reached the service from it.
    std::vector<std::pair<std::string, std::string>> round(ov_qt::GoalChecker& c) {
        // Only the notices that arrive after this index are returned, so each round reports just
        // its own.
        const auto before = service.received.size();
        c.check();
        // The notices leave without waiting for the desktop: let them arrive, then a little more
        // to catch a second one that should not be there.
        pump_until([&] { return service.received.size() > before; }, 3s);
        pump_until([] { return false; }, 100ms);
        return {service.received.begin() + static_cast<std::ptrdiff_t>(before),
                service.received.end()};
    }

    // QCoreApplication keeps references to argc and argv, so both are members declared before app
    // and live as long as it does.
    int argc = 1;
    char arg0[8] = "ov-qt";
    char* argv[1] = {arg0};
    QCoreApplication app{argc, argv};
    PrivateBus bus;
    NotificationService service;
    QDBusConnection service_bus{"none"};
    // TZ=UTC makes the server's days line up with the UTC timestamps in the events.
    ov_testing::ServerProcess server{
        ov_testing::fresh_db_args(), ov_testing::free_port(), true, {"TZ=UTC"}};
    std::filesystem::path log_file = ov_testing::fresh_dir("notices") / "goal-notices.json";
    std::vector<GoalNotice> fallbacks;
};

using Notices = std::vector<std::pair<std::string, std::string>>;

TEST_F(GoalChecker, ALimitPassedIsToldOnceAlsoAfterARestartAndAgainTheNextDay) {
    std::string day = "2026-03-03";
    // 50 minutes is below the one-hour limit, so the first round tells nothing.
    watch("2026-03-03T09:00:00Z", 50);
    auto first = checker(&day);
    EXPECT_EQ(round(*first), Notices{});

    // At 09:59 the hour of Media is passed.
    watch("2026-03-03T09:50:00Z", 12);
    EXPECT_EQ(round(*first),
              (Notices{{"Limit passed", "Media: 1h 02m today, over your 1h limit"}}));
    EXPECT_EQ(round(*first), Notices{});
    first.reset();
    // A new checker on the same log file reads the record, so the notice is not told again.
    auto second = checker(&day);
    EXPECT_EQ(round(*second), Notices{});

    // The two hours of the at-least goal are met: that is told too, once.
    watch("2026-03-03T10:30:00Z", 60);
    EXPECT_EQ(round(*second),
              (Notices{{"Goal met", "All active time: 2h 02m today, your 2h goal is met"}}));

    // On the new day, 61 minutes of Media passes the limit again, while 61 minutes of active time
    // is short of the two-hour goal.
    day = "2026-03-04";
    watch("2026-03-04T09:00:00Z", 61);
    EXPECT_EQ(round(*second),
              (Notices{{"Limit passed", "Media: 1h 01m today, over your 1h limit"}}));
    EXPECT_TRUE(fallbacks.empty());
}

TEST_F(GoalChecker, NothingIsToldWhileTheUserTurnedNotificationsOff) {
    std::string day = "2026-03-03";
    // 70 minutes of Media is over the limit. Nothing is told while the setting is false. After it
    // turns true one notice arrives, so nothing was recorded while it was off.
    watch("2026-03-03T09:00:00Z", 70);
    ask("POST", "/api/0/settings/goal_notifications", "false");
    auto c = checker(&day);
    EXPECT_EQ(round(*c), Notices{});
    ask("POST", "/api/0/settings/goal_notifications", "true");
    EXPECT_EQ(round(*c).size(), 1u);
}

TEST_F(GoalChecker, WithoutANotificationServiceTheTrayMessageServes) {
    // The name is dropped, and the test waits until the bus itself reports it gone. Only then is
    // the notify call bound to fail over to the tray-message callback.
    service_bus.unregisterService("org.freedesktop.Notifications");
    ASSERT_TRUE(pump_until(
        [&] {
            return !service_bus.interface()
                        ->isServiceRegistered("org.freedesktop.Notifications")
                        .value();
        },
        3s));
    std::string day = "2026-03-03";
    watch("2026-03-03T09:00:00Z", 70);
    auto c = checker(&day);
    // The service receives nothing, and the one notice for 70 minutes ("1h 10m") reaches the
    // fallback instead.
    EXPECT_EQ(round(*c), Notices{});
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(fallbacks[0].body, "Media: 1h 10m today, over your 1h limit");
}

}  // namespace test_goals
