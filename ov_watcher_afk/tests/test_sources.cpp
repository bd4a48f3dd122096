/*
 * Unit tests for the watcher's input sources, each run against a fake in place of the platform
 * API. choose_source builds only the source whose factory matches the system name. The Windows
 * reading turns two 32-bit tick counts into seconds, and the macOS reading passes its counter
 * through. The Linux reading is fed listener events by hand with an injected steady clock, and it
 * reports the time since the poll that first saw input. The fakes record their calls and
 * arguments, so the tests can check the call order and what was passed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "ov_watcher_afk/afk.hpp"
#include "ov_watcher_afk/macos.hpp"
#include "ov_watcher_afk/unix.hpp"
#include "ov_watcher_afk/windows.hpp"
#include "tests/support/log_capture.hpp"

namespace test_sources {

using namespace std::chrono_literals;
using ov_watcher_afk::LastInputSource;
using ov_watcher_afk::SourceFactories;

TEST(AfkSources, ChoiceBySystemNameTouchesOnlyTheChosenSource) {
    struct Case {
        const char* system;
        const char* chosen;  // nullptr: unsupported
    };
    // Matching is exact and case-sensitive: "linux" and the empty name fail where "Linux"
    // succeeds.
    const std::vector<Case> cases = {
        {"Windows", "windows"}, {"Darwin", "macos"}, {"Linux", "unix"},
        {"FreeBSD", nullptr},   {"linux", nullptr},  {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        std::vector<std::string> made;
        // Each factory pushes its name into `made` when it is called, so `made` shows which
        // factories ran; an unsupported name must throw before any factory runs.
        const auto maker = [&made](const char* name) {
            return [&made, name] {
                made.push_back(name);
                return LastInputSource([] { return 1.5; });
            };
        };
        const SourceFactories factories{maker("windows"), maker("macos"), maker("unix")};
        if (c.chosen != nullptr) {
            // choose_source returns the built source, and calling that source yields the fake's
            // 1.5.
            EXPECT_EQ(ov_watcher_afk::choose_source(c.system, factories)(), 1.5);
            EXPECT_EQ(made, std::vector<std::string>{c.chosen});
        } else {
            try {
                ov_watcher_afk::choose_source(c.system, factories);
                ADD_FAILURE() << "no error";
            } catch (const ov_watcher_afk::UnsupportedPlatform& e) {
                EXPECT_EQ(e.what(), "Unsupported platform: " + std::string(c.system));
            }
            EXPECT_TRUE(made.empty());
        }
    }
    // A system this build has no source for is unsupported too.
    EXPECT_THROW(ov_watcher_afk::choose_source("Darwin", SourceFactories{}),
                 ov_watcher_afk::UnsupportedPlatform);
}

// Records each call in order, returns `now` as the tick count and `last` as the input time, keeps
// the cbSize it was given, and reports failure when `fail` is set.
class FakeWindows : public ov_watcher_afk::WindowsInputApi {
  public:
    std::uint32_t GetTickCount() override {
        calls.push_back("GetTickCount");
        return now;
    }
    bool GetLastInputInfo(ov_watcher_afk::LastInputInfo& info) override {
        calls.push_back("GetLastInputInfo");
        size_given = info.cbSize;
        info.dwTime = last;
        return !fail;
    }
    std::uint32_t now = 0, last = 0, size_given = 0;
    bool fail = false;
    std::vector<std::string> calls;
};

TEST(AfkSources, WindowsTickArithmetic) {
    struct Case {
        const char* name;
        std::uint32_t now, last;
        double seconds;
    };
    // Values are in milliseconds. In the wrap case, 100 - 0xFFFFFF00 is 356 modulo 2^32, which
    // gives 0.356 s. Thirty days is 2,592,000,000 ms, beyond the signed 32-bit range, yet it still
    // reads as positive. A last-input tick 3 ms ahead of the tick count reads as -0.003, also
    // across the wrap (0xFFFFFFFF against 1 gives -0.002).
    const std::vector<Case> cases = {
        {"plain", 5'000, 2'000, 3.0},
        {"same tick", 7, 7, 0.0},
        {"counter wrapped since the input", 100, 0xFFFFFF00u, 0.356},
        {"input between the two readings", 1'000, 1'003, -0.003},
        {"input between the readings, across the wrap", 0xFFFFFFFFu, 1, -0.002},
        {"30 days idle", 2'592'000'000u, 0, 2'592'000.0},
        {"idle for most of a wrap", 5, 10'000'000u, 4'284'967.301},
    };
    for (const auto& c : cases) {
        FakeWindows api;
        api.now = c.now;
        api.last = c.last;
        EXPECT_DOUBLE_EQ(ov_watcher_afk::windows_seconds_since_last_input(api), c.seconds)
            << c.name;
        // The tick is read before the input time, and the struct is passed with cbSize 8.
        EXPECT_EQ(api.calls, (std::vector<std::string>{"GetTickCount", "GetLastInputInfo"}));
        EXPECT_EQ(api.size_given, 8u);
    }
    FakeWindows failing;
    failing.fail = true;
    // A failed GetLastInputInfo must throw LastInputError instead of using dwTime; the error's
    // message is empty.
    try {
        ov_watcher_afk::windows_seconds_since_last_input(failing);
        FAIL() << "a failed GetLastInputInfo was read";
    } catch (const ov_watcher_afk::LastInputError& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(AfkSources, MacosCounterIsReturnedUnchanged) {
    struct FakeMac : ov_watcher_afk::MacInputApi {
        double CGEventSourceSecondsSinceLastEventType(std::int32_t s, std::uint32_t t) override {
            state = s;
            type = t;
            return 42.123456789;
        }
        std::int32_t state = -1;
        std::uint32_t type = 0;
    } api;
    EXPECT_EQ(ov_watcher_afk::macos_seconds_since_last_input(api), 42.123456789);
    EXPECT_EQ(api.state, 1);           // kCGEventSourceStateHIDSystemState
    EXPECT_EQ(api.type, 0xFFFFFFFFu);  // kCGAnyInputEventType
}

// The Linux reading with the listeners fed by hand and a clock that moves on request.
class AfkUnixReading : public ::testing::Test {
  protected:
    // The clock starts at 100 s, and the tests advance `now` to move time without sleeping.
    std::chrono::steady_clock::time_point now{100s};
    ov_watcher_afk::LastInputUnix source{false, [this] { return now; }};
    ov_testing::LogCapture log;
};

TEST_F(AfkUnixReading, ReadingsCountFromThePollThatNoticedInput) {
    // The first reading counts from construction, so no time has passed yet.
    EXPECT_EQ(source.seconds_since_last_input(), 0.0);
    now += 5s;
    EXPECT_EQ(source.seconds_since_last_input(), 5.0);
    // Input early or late in the interval: the next reading places it at that reading.
    now += 1s;
    source.keyboardListener.on_press(38);
    now += 4s;
    // The press at 106 s is placed at this 110 s reading rather than when it happened, so the
    // result is 0; the reading also clears the listener's new-event flag.
    EXPECT_EQ(source.seconds_since_last_input(), 0.0);
    EXPECT_FALSE(source.keyboardListener.has_new_event());
    now += 5s;
    EXPECT_EQ(source.seconds_since_last_input(), 5.0);
    now += 4900ms;
    source.mouseListener.on_scroll(1, 2, 0, -1);
    now += 100ms;
    EXPECT_EQ(source.seconds_since_last_input(), 0.0);
    // A reading that notices input resets the mouse counters.
    EXPECT_EQ(source.mouseListener.event_data().at("scrollY"), 0) << "counters were reset";
    now += 5s;
    EXPECT_EQ(source.seconds_since_last_input(), 5.0);
    now += 5s;
    EXPECT_EQ(source.seconds_since_last_input(), 10.0);

    std::vector<std::string> debug;
    for (const auto& e : log.take()) {
        EXPECT_EQ(e.logger, "ov_watcher_afk.unix");
        debug.push_back(e.message);
    }
    // One debug line is logged per reading that noticed input, which makes two here.
    EXPECT_EQ(debug, (std::vector<std::string>{"New event", "New event"}));
}

TEST_F(AfkUnixReading, ReleasesAloneAreNoActivity) {
    now += 5s;
    // A key release and a button release (last argument false) leave the idle time running; only
    // the press (true) resets it.
    source.keyboardListener.on_release(38);
    source.mouseListener.on_click(1, 1, 1, false);
    EXPECT_EQ(source.seconds_since_last_input(), 5.0);
    source.mouseListener.on_click(1, 1, 3, true);
    now += 5s;
    EXPECT_EQ(source.seconds_since_last_input(), 0.0);
}

}  // namespace test_sources
