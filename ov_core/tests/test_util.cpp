// The core library's restart wrapper, version check and schema loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ov_core/executable.hpp"
#include "ov_core/log.hpp"
#include "ov_core/schema.hpp"
#include "ov_core/util.hpp"

namespace test_util {

using namespace std::chrono_literals;
using ov_core::Seconds;
using ov_core::Version;
using ov_core::log::Level;

// A log handler that keeps every record. `handle` and `records` both lock `mutex_`, and `records`
// returns a copy, so a test can inspect the records without holding the lock.
class Capture : public ov_core::log::Handler {
  public:
    void handle(const ov_core::log::Record& record) override {
        std::lock_guard guard(mutex_);
        records_.push_back(record);
    }
    std::vector<ov_core::log::Record> records() {
        std::lock_guard guard(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<ov_core::log::Record> records_;
};

// Thrown by a test's sleeper or function to leave the endless loop; not a std::exception, so
// no restart wrapper catches it.
struct StopLoop {};

// `SetUp` clears the handlers before adding `capture`, so only this test's records are seen.
// `TearDown` clears them again, so the handler does not outlive the fixture.
class UtilRestartOnException : public ::testing::Test {
  protected:
    void SetUp() override {
        ov_core::log::clear_handlers();
        ov_core::log::add_handler(capture);
    }
    void TearDown() override { ov_core::log::clear_handlers(); }

    // Records each wait; ends the loop at the `stop_after`-th one.
    ov_core::Sleeper recording_sleeper(std::size_t stop_after) {
        // Records the wait before checking the count, so when the loop ends, `sleeps` holds
        // exactly `stop_after` entries.
        return [this, stop_after](Seconds delay) {
            sleeps.push_back(delay);
            if (sleeps.size() == stop_after) throw StopLoop{};
        };
    }

    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::vector<Seconds> sleeps;
};

// Each call throws `runtime_error`, which is logged as two records and followed by a 1 s wait. The
// third wait throws `StopLoop`, which leaves 3 calls, 3 waits and 6 records.
TEST_F(UtilRestartOnException, FailureIsLoggedTwiceAndRetriedAfterOneSecond) {
    std::vector<int> arguments;
    auto wrapped = ov_core::restart_on_exception(
        "poll",
        [&](int n) {
            arguments.push_back(n);
            throw std::runtime_error("device gone");
        },
        1s, recording_sleeper(3));

    EXPECT_THROW(wrapped(7), StopLoop);

    EXPECT_EQ(arguments, (std::vector<int>{7, 7, 7}));
    EXPECT_EQ(sleeps, (std::vector<Seconds>{1s, 1s, 1s}));
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 6u);
    // The records come in pairs: the restart announcement first, then the exception's message.
    for (std::size_t i = 0; i < records.size(); i += 2) {
        EXPECT_EQ(records[i].level, Level::ERROR);
        EXPECT_EQ(records[i].logger, "root");
        EXPECT_EQ(records[i].message, "poll crashed due to exception, restarting.");
        EXPECT_EQ(records[i + 1].level, Level::ERROR);
        EXPECT_EQ(records[i + 1].message, "device gone");
    }
}

// Calls 1 to 3 return normally and are repeated at once. The fourth call throws `StopLoop`, which
// no handler catches. Because the sleeper would stop at its first wait, the empty `sleeps` shows
// that no wait happened.
TEST_F(UtilRestartOnException, NormalReturnIsCalledAgainWithoutPause) {
    int calls = 0;
    auto wrapped = ov_core::restart_on_exception(
        "tick",
        [&] {
            if (++calls == 4) throw StopLoop{};
        },
        1s, recording_sleeper(1));

    EXPECT_THROW(wrapped(), StopLoop);

    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(capture->records().empty());
}

// With `Error` set to `runtime_error`, the first call's error is logged as two records and
// followed by a 0.25 s wait. The second call's `logic_error` is not a `runtime_error`, so it
// escapes without logging or waiting.
TEST_F(UtilRestartOnException, OnlyTheChosenKindRestartsAfterTheGivenDelay) {
    int calls = 0;
    auto wrapped = ov_core::restart_on_exception<std::runtime_error>(
        "job",
        [&] {
            if (++calls == 1) throw std::runtime_error("transient");
            throw std::logic_error("bug");
        },
        0.25s, recording_sleeper(10));

    EXPECT_THROW(wrapped(), std::logic_error);

    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sleeps, (std::vector<Seconds>{0.25s}));
    EXPECT_EQ(capture->records().size(), 2u);
}

TEST(UtilAssertVersion, ComparesFromTheLeftWithShorterPrefixLower) {
    struct Case {
        Version required;
        Version running;
        bool passes;
    };
    // For example, {3, 10} against {3, 9, 0}: the second numbers decide, 10 > 9, so the running
    // version is lower. Compared as texts, "3.10" would sort before "3.9".
    const Case cases[] = {
        {{3, 5}, {3, 5, 0}, true},      // a prefix is lower than the longer version
        {{3, 5}, {3, 4, 99}, false},    //
        {{3, 5}, {6, 1, 0}, true},      //
        {{6, 1, 0}, {6, 1, 0}, true},   // equal passes
        {{6, 1, 1}, {6, 1, 0}, false},  //
        {{3, 10}, {3, 9, 0}, false},    // numbers, not texts
        {{6}, {5, 99, 99}, false},      //
        {{3, 5, 0, 1}, {3, 5, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.required) + " vs running " +
                     ::testing::PrintToString(c.running));
        if (c.passes) {
            EXPECT_NO_THROW(ov_core::assert_version(c.required, c.running));
        } else {
            EXPECT_THROW(ov_core::assert_version(c.required, c.running), ov_core::VersionException);
        }
    }
    // An empty requirement is rejected before any comparison.
    EXPECT_THROW(ov_core::assert_version({}, {3, 5, 0}), std::invalid_argument);
}

// The test finds both version texts in the message and requires the running version to come first.
TEST(UtilAssertVersion, MessageNamesRunningThenRequiredVersion) {
    try {
        ov_core::assert_version({3, 10}, {3, 9, 2});
        FAIL() << "no VersionException";
    } catch (const ov_core::VersionException& e) {
        const std::string message = e.what();
        const auto running = message.find("3.9.2");
        const auto required = message.find("3.10");
        ASSERT_NE(running, std::string::npos) << message;
        ASSERT_NE(required, std::string::npos) << message;
        EXPECT_LT(running, required) << message;
    }
}

// `runtime_version` always yields three numbers. `assert_version()` checks against the default
// requirement {3, 5}, and requiring the running version itself passes because equal versions pass.
TEST(UtilAssertVersion, ReadsTheRunningKernelRelease) {
    const Version running = ov_core::runtime_version();
    ASSERT_EQ(running.size(), 3u);
    // Any kernel that runs this build is newer than 3.5, and none is at version 99.
    EXPECT_NO_THROW(ov_core::assert_version());
    EXPECT_THROW(ov_core::assert_version({99}), ov_core::VersionException);
    EXPECT_NO_THROW(ov_core::assert_version(running));
}

// The path must be absolute and already canonical, so no symbolic link remains. Its file name is
// this test binary's name.
TEST(ExecutablePath, NamesThisTestProgramWithLinksResolved) {
    const auto exe = ov_core::executable_path();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "ov_core_tests");
    EXPECT_EQ(exe, std::filesystem::canonical(exe));
}

// The schema is read from a file and must describe an object whose properties include these four
// fields.
TEST(Schema, EventSchemaDescribesTheEventRecord) {
    const auto schema = ov_core::get_json_schema("event");
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema.at("type"), "object");
    for (const char* field : {"id", "timestamp", "duration", "data"}) {
        EXPECT_TRUE(schema.at("properties").contains(field)) << field;
    }
}

// A missing schema file surfaces as a filesystem error, not as a parse error.
TEST(Schema, MissingSchemaFailsWithFileError) {
    EXPECT_THROW(ov_core::get_json_schema("no-such-schema"), std::filesystem::filesystem_error);
}

// The test writes into the real schema directory. The `Remove` destructor deletes the file even
// when an assertion fails. Each temporary stream closes at the end of its statement, so the file
// is complete before it is read. The changing value of `v`, and the parse error on the truncated
// first text, show that nothing is cached.
TEST(Schema, EveryCallReadsTheFileAgain) {
    const auto path = ov_core::schema_dir() / "test-reread.json";
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } remove{path};
    std::ofstream(path) << "{\"v\": 1";
    EXPECT_THROW(ov_core::get_json_schema("test-reread"), ov_core::Json::parse_error);
    std::ofstream(path) << "{\"v\": 1}";
    EXPECT_EQ(ov_core::get_json_schema("test-reread").at("v"), 1);
    std::ofstream(path) << "{\"v\": 2}";
    EXPECT_EQ(ov_core::get_json_schema("test-reread").at("v"), 2);
}

}  // namespace test_util
