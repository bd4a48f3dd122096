/*
 * Tests the window watcher's heartbeat loop, its refresher for exclusion rules and its dispatch by
 * platform. The WindowLoop fixture drives heartbeat_loop through LoopHooks bound to its own state.
 * The clock is scripted: each lookup advances it 250 ms and each sleep by the requested seconds.
 * The parent counts as gone once every scripted lookup has been used, so each run ends by itself
 * after exactly as many polls as lookups. Sent heartbeats, sleeps and requested strategies collect
 * in vectors that the tests compare. Tests that call run more than once reset clock, polls and
 * sent themselves, since run does not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "ov_core/log.hpp"
#include "ov_watcher_window/exclusion_rules.hpp"
#include "ov_watcher_window/lib.hpp"
#include "ov_watcher_window/main.hpp"
#include "ov_watcher_window/signals.hpp"
#include "tests/support/log_capture.hpp"

namespace test_loop {

using namespace std::chrono;
using namespace std::chrono_literals;
using ov_core::Event;
using ov_core::Json;
using ov_core::Number;
using ov_core::log::Level;
using ov_testing::LogCapture;
using namespace ov_watcher_window;

// Builds the {"app", "title"} object that scripted lookups return and sent events are compared
// against. The keys go in this order because the loop test compares the event's JSON text, which
// keeps insertion order.
Json window(const char* app, const char* title) {
    return Json{{"app", app}, {"title", title}};
}

// Records whole log entries, errors included, which LogCapture leaves out.
struct FullCapture : ov_core::log::Handler {
    // The lock guards records against handlers called from other threads; the tests read records
    // only after the loop has returned.
    void handle(const ov_core::log::Record& r) override {
        std::lock_guard lock(mutex);
        records.push_back(r);
    }
    std::mutex mutex;
    std::vector<ov_core::log::Record> records;
};

// A poll loop on a fake clock: each lookup takes 250 ms, each sleep advances the clock, and
// the parent goes away once the script of lookups has run out.
class WindowLoop : public ::testing::Test {
  protected:
    using Lookup = std::function<std::optional<Json>()>;
    // One call of the HeartbeatSink, with its arguments as passed.
    struct Sent {
        std::string bucket;
        Event event;
        Number pulse;
    };

    // Registers full so that the ERROR record of a failed lookup can be inspected together with
    // its exception text.
    void SetUp() override { ov_core::log::add_handler(full); }

    // Installs the script and runs heartbeat_loop to completion. Because parent_gone turns true
    // once polls reaches script.size(), n lookups give exactly n polls and an empty script stops
    // before the first one. A poll past the script would hit script.at and throw out_of_range.
    void run(std::vector<Lookup> lookups, Number poll_time, bool exclude_title = false) {
        script = std::move(lookups);
        const LoopHooks hooks{
            .get_current_window =
                [this](const std::string& strategy) {
                    // Each lookup costs 250 ms of clock, so a window's timestamp lies 250 ms after
                    // its poll began.
                    strategies.push_back(strategy);
                    clock += 250ms;
                    return script.at(polls++)();
                },
            .now = [this] { return clock; },
            .sleep =
                [this](double seconds) {
                    sleeps.push_back(seconds);
                    // The seconds go through duration<double> into system_clock ticks, so 0.5
                    // becomes exactly 500 ms.
                    clock += duration_cast<system_clock::duration>(duration<double>(seconds));
                },
            .parent_gone = [this] { return polls >= script.size(); },
            .exclusions = [this] { return rules; },
        };
        // The sink only records and never throws; the interrupt test swaps in one that does.
        const HeartbeatSink send = [this](const std::string& bucket, Event event,
                                          const Number& pulse) {
            sent.push_back({bucket, std::move(event), pulse});
        };
        // "jxa" is the strategy handed to every lookup, and exclude_title is forwarded unchanged.
        heartbeat_loop(send, "ov-watcher-window_host", poll_time, "jxa", exclude_title, hooks);
    }

    LogCapture log;
    std::shared_ptr<FullCapture> full = std::make_shared<FullCapture>();
    // A fixed instant, so every expected timestamp is an exact offset from it.
    const system_clock::time_point start = sys_days{2026y / 3 / 4} + 5h;
    system_clock::time_point clock = start;
    std::vector<Lookup> script;
    // Both the index of the next scripted lookup and the number of lookups made so far;
    // parent_gone compares it with the script size.
    std::size_t polls = 0;
    std::vector<std::string> strategies;
    std::vector<double> sleeps;
    std::vector<Sent> sent;
    std::shared_ptr<const ov_privacy::Exclusions> rules;  // those in force; none at first
};

// Parses a JSON rule list under the source name "test". Assigning the result to rules makes the
// exclusions hook return it from then on.
std::shared_ptr<const ov_privacy::Exclusions> exclusions(const char* json) {
    return std::make_shared<const ov_privacy::Exclusions>(
        ov_privacy::Exclusions::from_json(Json::parse(json), "test"));
}

TEST_F(WindowLoop, SendsEachWindowStampedAfterItsLookupWithAFloatingPulseTime) {
    struct Case {
        Number poll_time;
        std::string pulse_text;
    };
    // The pulse text is poll_time plus one second, always written as a floating number: 1.0 gives
    // "2.0", the integer 2 gives "3.0" and 0.5 gives "1.5".
    for (const auto& c : {Case{1.0, "2.0"}, Case{std::int64_t{2}, "3.0"}, Case{0.5, "1.5"}}) {
        SCOPED_TRACE(c.poll_time.text());
        clock = start;
        polls = 0;
        sent.clear();
        sleeps.clear();
        run({[] { return window("Term", "one"); }, [] { return window("Edit", "two"); }},
            c.poll_time);
        ASSERT_EQ(sent.size(), 2u);
        const auto poll = duration_cast<milliseconds>(duration<double>(c.poll_time.as_double()));
        // Trace with a poll of 1 s. The first lookup ends at start+250ms. The sleep moves the
        // clock to start+1.25s, and the second lookup ends at start+1.5s, which is
        // start+500ms+poll.
        const system_clock::time_point expected[] = {start + 250ms, start + 500ms + poll};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(sent[i].bucket, "ov-watcher-window_host");
            // The expected instant is cast to milliseconds; the event is compared at that
            // precision.
            EXPECT_EQ(sent[i].event.timestamp(), time_point_cast<milliseconds>(expected[i]));
            EXPECT_EQ(sent[i].event.duration(), ov_core::Duration{0});
            // Even for the integer poll time 2, the pulse is not a whole Number.
            EXPECT_FALSE(sent[i].pulse.is_whole());
            EXPECT_EQ(sent[i].pulse.text(), c.pulse_text);
        }
        EXPECT_EQ(ov_core::to_json_text(sent[1].event.data()),
                  R"({"app": "Edit", "title": "two"})");
        // Every poll is followed by a sleep of poll_time, the last one included, before
        // parent_gone ends the loop.
        EXPECT_EQ(sleeps, std::vector<double>(2, c.poll_time.as_double()));
    }
    EXPECT_EQ(strategies.front(), "jxa");
    // The end through parent_gone is logged at INFO with this message.
    EXPECT_EQ(log.take_messages(Level::INFO).back(),
              "window-watcher stopped because parent process died");
}

// A thrown exception and a nullopt both count as failed lookups: nothing is sent for them.
TEST_F(WindowLoop, FailedOrEmptyLookupsSendNothingAndTheLoopGoesOn) {
    run({[]() -> std::optional<Json> { throw std::runtime_error("display went away"); },
         []() -> std::optional<Json> { return std::nullopt; },
         [] { return window("Term", "back"); }},
        1.0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event.data()["title"], "back");
    EXPECT_EQ(sleeps.size(), 3u);  // the failed polls still wait their turn

    std::vector<std::string> fetch_failures;
    const ov_core::log::Record* error = nullptr;
    for (const auto& r : full->records) {
        // Both failed polls log this same retry message, so it appears twice.
        if (r.message == "Unable to fetch window, trying again on next poll") {
            fetch_failures.push_back(r.message);
        }
        // Only the thrown exception also yields an ERROR record, which carries the logger name and
        // the exception text in error.
        if (r.level == Level::ERROR) error = &r;
    }
    EXPECT_EQ(fetch_failures.size(), 2u);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "Exception thrown while trying to get active window");
    EXPECT_EQ(error->logger, "ov_watcher_window.main");
    ASSERT_TRUE(error->error.has_value());
    EXPECT_NE(error->error->find("display went away"), std::string::npos);
}

// With exclude_title set, every title becomes "excluded" while the app stays, even for the
// "unknown" window.
TEST_F(WindowLoop, ExcludedTitlesReplaceEveryTitleAndKeepTheApp) {
    run({[] { return window("Term", "secret"); }, [] { return window("unknown", "unknown"); }}, 1.0,
        true);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event.data(), window("Term", "excluded"));
    EXPECT_EQ(sent[1].event.data(), window("unknown", "excluded"));
}

// The rules in force at each poll decide what is sent: rules that change while the loop runs
// (fetched from the server) apply from the next poll on.
TEST_F(WindowLoop, ExclusionRulesInForceAtEachPollHideBeforeSending) {
    // This lookup installs new rules and then returns the window. sent[1] shows that the loop
    // reads the rules after the lookup, so they already apply to this same poll.
    const auto switch_rules = [this](const char* json) {
        return [this, json] {
            rules = exclusions(json);
            return window("Bank", "Account 1234");
        };
    };
    // "account" matches "Account 1234" regardless of case and hides only the title. The app rule
    // with app_and_title hides both fields. The case-sensitive "bank" does not match "Bank", so
    // the window goes out unchanged.
    run({[] { return window("Bank", "Account 1234"); }, switch_rules(R"([{"title": "account"}])"),
         switch_rules(R"([{"app": "bank", "hide": "app_and_title"}])"),
         switch_rules(R"([{"app": "bank", "case_sensitive": true}])")},
        1.0);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].event.data(), window("Bank", "Account 1234"));
    EXPECT_EQ(sent[1].event.data(), window("Bank", "excluded"));
    EXPECT_EQ(sent[2].event.data(), window("excluded", "excluded"));
    EXPECT_EQ(sent[3].event.data(), window("Bank", "Account 1234"));

    // exclude_title still hides every title, beside the rules.
    clock = start;
    polls = 0;
    sent.clear();
    // Rules set before the run apply from the first poll on. exclude_title still hides the title
    // of the Term window, which no rule matches.
    rules = exclusions(R"([{"app": "Vault", "hide": "app_and_title"}])");
    run({[] { return window("Vault", "db"); }, [] { return window("Term", "x"); }}, 1.0, true);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event.data(), window("excluded", "excluded"));
    EXPECT_EQ(sent[1].event.data(), window("Term", "excluded"));
}

// The server's rules join the file's when fetched; while the server cannot be asked, or answers
// rules that do not work, the last good ones stay, and each failure is logged once.
TEST(WindowExclusionRules, ServerRulesJoinTheFileRulesAndTheLastGoodOnesStay) {
    LogCapture log;
    // The fetcher answers in this order: valid rules, two refusals, a pattern that does not
    // compile, and an empty list.
    std::vector<std::function<Json()>> answers = {
        [] { return Json::parse(R"([{"app": "Vault", "hide": "app_and_title"}])"); },
        []() -> Json { throw std::runtime_error("connection refused"); },
        []() -> Json { throw std::runtime_error("connection refused"); },
        [] { return Json::parse(R"([{"app": "Vault("}])"); },
        [] { return Json::parse("[]"); },
    };
    std::size_t fetches = 0;
    // The settings-file rule (title "bank") is passed in directly, and each refresh calls the
    // fetcher once.
    ExclusionRules rules(*exclusions(R"([{"title": "bank"}])"),
                         [&] { return answers.at(fetches++)(); });
    struct Step {
        ov_privacy::Window vault;  // what ("Vault", "db") is recorded as
        std::vector<std::string> warnings;
    };
    const ov_privacy::Window hidden{"excluded", "excluded"}, shown{"Vault", "db"};
    const std::string kept =
        "; the rules from the settings file and the last ones fetched stay in force";
    // Trace: the fetch hides Vault; the first refusal warns and keeps that rule; the second
    // refusal stays silent; the bad pattern warns and keeps the rule; the empty list drops the
    // server rules, so Vault shows again.
    const std::vector<Step> steps = {
        {hidden, {}},
        {hidden, {"Cannot fetch the server's exclusion rules (connection refused)" + kept}},
        {hidden, {}},
        {hidden,
         {"the server's setting exclude_rules: rule 1: \"app\" pattern \"Vault(\" does not "
          "compile: missing closing parenthesis at offset 6" +
          kept}},
        {shown, {}},
    };
    // Before any refresh only the file's rules are in force, so Vault is shown.
    EXPECT_EQ(rules.current()->apply("Vault", "db"), shown) << "before the first fetch";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        rules.refresh();
        const auto current = rules.current();
        EXPECT_EQ(current->apply("Vault", "db"), steps[i].vault);
        // The file's rule holds through every step, whatever the server answers.
        EXPECT_EQ(current->apply("x", "my bank"), (ov_privacy::Window{"x", "excluded"}));
        EXPECT_EQ(log.take_messages(Level::WARNING), steps[i].warnings);
    }
}

// With an empty script parent_gone is true at once: no lookup, no sleep, only the INFO message.
TEST_F(WindowLoop, StopsBeforeAnyLookupWhenTheParentIsGone) {
    run({}, 1.0);
    EXPECT_EQ(polls, 0u);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(log.take_messages(Level::INFO),
              std::vector<std::string>{"window-watcher stopped because parent process died"});
}

// A KeyboardInterrupt thrown by the lookup leaves the loop and is not logged as an ERROR, unlike a
// runtime_error.
TEST_F(WindowLoop, InterruptsAndHeartbeatErrorsEndTheLoop) {
    // An interrupt during the lookup is not a lookup failure.
    EXPECT_THROW(run({[]() -> std::optional<Json> { throw signals::KeyboardInterrupt(); },
                      [] { return window("a", "b"); }},
                     1.0),
                 signals::KeyboardInterrupt);
    EXPECT_TRUE(log.take_messages(Level::ERROR).empty());

    // The second part uses its own hooks in which parent_gone never turns true, so only the sink's
    // exception can end the loop.
    polls = 0;
    const LoopHooks hooks{
        .get_current_window = [](const std::string&) { return window("a", "b"); },
        .now = [] { return system_clock::now(); },
        .sleep = [](double) {},
        .parent_gone = [] { return false; },
    };
    const HeartbeatSink failing = [](const std::string&, Event, const Number&) {
        throw std::runtime_error("queue store is gone");
    };
    EXPECT_THROW(heartbeat_loop(failing, "b", 1.0, "", false, hooks), std::runtime_error);
}

// Matching is case-sensitive: "linux2" goes to the Linux lookup, but "Linux" does not. "darwin"
// passes the strategy on to the macOS lookup, and "win32" and "cygwin" go to the Windows one.
TEST(WindowDispatch, ChoosesTheLookupByPlatformIdentifier) {
    std::vector<std::string> calls;
    const lib::PlatformLookups lookups{
        .linux_lookup =
            [&] {
                calls.push_back("linux");
                return Json::object();
            },
        .macos_lookup =
            [&](const std::string& strategy) {
                calls.push_back("macos " + strategy);
                return Json::object();
            },
        .windows_lookup =
            [&] {
                calls.push_back("windows");
                return Json::object();
            },
    };
    struct Case {
        const char* platform;
        const char* call;  // nullptr: unknown platform
    };
    const Case cases[] = {{"linux", "linux"},   {"linux2", "linux"},   {"darwin", "macos jxa"},
                          {"win32", "windows"}, {"cygwin", "windows"}, {"freebsd14", nullptr},
                          {"Linux", nullptr},   {"", nullptr}};
    // An unknown platform throws runtime_error with "Unknown platform: " and the identifier,
    // before any lookup is called.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        calls.clear();
        if (c.call) {
            EXPECT_TRUE(lib::get_current_window("jxa", c.platform, lookups).has_value());
            EXPECT_EQ(calls, std::vector<std::string>{c.call});
        } else {
            try {
                lib::get_current_window("jxa", c.platform, lookups);
                ADD_FAILURE() << "dispatched";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Unknown platform: ") + c.platform);
            }
            EXPECT_TRUE(calls.empty());
        }
    }
}

}  // namespace test_loop
