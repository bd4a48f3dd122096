/*
 * Tests ov_core::log in several areas: human and JSON line formats, setup_logging with LOG_LEVEL
 * and its stderr and file outputs, log file names and lookup, logging from several threads,
 * run_main's handling of escaping exceptions, and the deprecated wrapper's one-time warnings.
 * Every test that changes logging first creates a LoggingState. It saves the root level, the
 * handlers, the terminate hook and the environment, points XDG_STATE_HOME at a fresh folder, and
 * restores everything at scope end. StderrCapture then sends fd 2 to a file around the output
 * under check. use_file_clock fixes the time used in log file names so the names can be predicted.
 * Behaviour that lasts for the whole process runs in a child process through gtest death tests.
 */
#include "ov_core/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ov_core/decorators.hpp"
#include "ov_core/dirs.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

namespace test_log {

using ov_testing::read_file;

namespace lg = ov_core::log;
using Clock = std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits the text on newlines; a trailing newline does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Each search restarts one character past the previous hit, so overlapping matches are counted
    // too.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::optional<std::string> getenv_opt(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setenv_opt(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// Points fd 2 at a temporary file while alive; text() gives what was written so far.
class StderrCapture {
  public:
    // stdio is flushed first so that text already buffered does not land in the capture. fd 2 is
    // duplicated to keep the original, the file is placed onto fd 2, and the extra descriptor is
    // closed because fd 2 now refers to the file.
    StderrCapture() : path_(ov_testing::fresh_dir("stderr") / "stderr.txt") {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores fd 2 before reading, so text() ends the capture. Later output goes to the real
    // stderr, and a second call returns the same contents.
    std::string text() {
        restore();
        return read_file(path_);
    }

  private:
    void restore() {
        // A saved_ of -1 marks the capture as already ended, so the destructor does nothing after
        // text().
        if (saved_ < 0) return;
        // Flushing before the switch sends stdio's buffered text into the capture file rather than
        // to the real stderr.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    std::filesystem::path path_;
    int saved_ = -1;
};

// Puts back the root logger (level, handlers), the unhandled-error hook, LOG_LEVEL, the log
// directory and the log-file clock as they were, and gives each test its own log directory.
class LoggingState {
  public:
    // Values are saved in the initializer list, before the body changes XDG_STATE_HOME and
    // LOG_LEVEL, so the destructor restores the caller's values.
    LoggingState()
        : level_(lg::root_level()),
          handlers_(lg::handlers()),
          terminate_(std::get_terminate()),
          log_level_(getenv_opt("LOG_LEVEL")),
          state_home_(getenv_opt("XDG_STATE_HOME")) {
        // Each LoggingState gets its own state folder, so log files from one test or loop
        // iteration never show up in another.
        setenv("XDG_STATE_HOME", ov_testing::fresh_dir("state").c_str(), 1);
        unsetenv("LOG_LEVEL");
    }
    ~LoggingState() {
        // The test's handlers are dropped and the saved ones added back in their saved order.
        // Passing nullptr to set_log_file_clock undoes any use_file_clock.
        lg::clear_handlers();
        for (const auto& handler : handlers_) lg::add_handler(handler);
        lg::set_root_level(level_);
        std::set_terminate(terminate_);
        setenv_opt("LOG_LEVEL", log_level_);
        setenv_opt("XDG_STATE_HOME", state_home_);
        lg::set_log_file_clock(nullptr);
    }
    LoggingState(const LoggingState&) = delete;
    LoggingState& operator=(const LoggingState&) = delete;

  private:
    lg::Level level_;
    std::vector<std::shared_ptr<lg::Handler>> handlers_;
    std::terminate_handler terminate_;
    std::optional<std::string> log_level_;
    std::optional<std::string> state_home_;
};

// Keeps the records it gets.
class CaptureHandler : public lg::Handler {
  public:
    // Called from logging threads, so the vector is guarded by the mutex; records() returns a copy
    // taken under the same lock.
    void handle(const lg::Record& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    std::vector<lg::Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<lg::Record> records_;
};

// A time point that reads as the given local wall-clock time.
Clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

void use_file_clock(Clock::time_point at) {
    // The lambda holds its own copy of the time, so the clock returns that fixed instant on every
    // call until replaced.
    lg::set_log_file_clock([at] { return at; });
}

// POSIX extended syntax, so that gtest's death-test matching understands it as well.
const std::string kTimestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// ---------------------------------------------------------------------------------------------
// Line formats

TEST(LogFormat, HumanLineThroughStderrHandler) {
    struct Case {
        lg::Level level;
        std::string bracket;
    };
    const Case cases[] = {
        {lg::Level::DEBUG, "[DEBUG]"},       {lg::Level::INFO, "[INFO ]"},
        {lg::Level::WARNING, "[WARNING]"},   {lg::Level::ERROR, "[ERROR]"},
        {lg::Level::CRITICAL, "[CRITICAL]"},
    };
    LoggingState restore;
    // The third argument turns on verbose, which sets DEBUG so every level in the cases is
    // written. The output reaches stderr with the remaining arguments left at their defaults.
    lg::setup_logging("ov-test-format", false, true);
    const auto& logger = lg::get_logger("ov_client.client");
    for (const auto& c : cases) {
        StderrCapture capture;
        // The line number of the log call below, which the human line must cite after the logger
        // name.
        const unsigned line = __LINE__ + 1;
        logger.log(c.level, "Bucket  x not found");
        const std::string text = capture.text();
        // The expected tail is a space, the bracketed level with INFO padded to five letters, the
        // message unchanged including its double space, then two spaces and (logger:line).
        const std::string rest =
            " " + c.bracket + ": Bucket  x not found  (ov_client.client:" + std::to_string(line) +
            ")\n";
        ASSERT_GT(text.size(), rest.size()) << text;
        // Everything before the tail must be only the timestamp.
        EXPECT_TRUE(
            std::regex_match(text.substr(0, text.size() - rest.size()), std::regex(kTimestamp)))
            << text;
        EXPECT_EQ(text.substr(text.size() - rest.size()), rest);
    }
}

TEST(LogFormat, TimestampIsLocalTimeTruncatedToTheSecond) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> saved_tz =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        const char* tz;
        std::string expected;
    };
    // The record time is 13:04:05.999 UTC. Each zone shifts it, and the .999 is dropped rather
    // than rounded up to :06. In POSIX TZ form, CET-1 is one hour east of UTC and EST5 is five
    // hours west.
    const Case cases[] = {{"UTC0", "2024-03-05 13:04:05"},
                          {"CET-1", "2024-03-05 14:04:05"},
                          {"EST5", "2024-03-05 08:04:05"}};
    lg::Record record{
        .time = Clock::time_point(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5)) +
                std::chrono::hours(13) + std::chrono::minutes(4) + std::chrono::milliseconds(5999),
        .level = lg::Level::INFO,
        .message = "m",
        .logger = "ov_qt.manager",
        .pathname = "/src/ov_qt/manager.cpp",
        .function = "start",
        .line = 148,
        .error = std::nullopt};
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        // tzset makes the C library reread TZ before the next local-time conversion.
        tzset();
        EXPECT_EQ(lg::format_human(record), c.expected + " [INFO ]: m  (ov_qt.manager:148)")
            << c.tz;
    }
    // The TZ saved at the start is put back, or removed if it was unset, followed by another
    // tzset.
    setenv_opt("TZ", saved_tz);
    tzset();
}

// Throws a runtime_error with an invalid_argument nested inside it, giving a chain two levels
// deep.
[[noreturn]] void throw_nested() {
    try {
        throw std::invalid_argument("bad port");
    } catch (...) {
        std::throw_with_nested(std::runtime_error("cannot start"));
    }
}

TEST(LogFormat, AttachedErrorFollowsOnItsOwnLines) {
    struct Case {
        std::function<void()> thrower;
        std::vector<std::string> error_lines;
    };
    // An attached error is written one line per level as type followed by what(). Nested causes
    // add "Caused by" lines, and a non-std exception gives only its type name.
    const Case cases[] = {
        {[] { throw std::out_of_range("index 3"); }, {"std::out_of_range: index 3"}},
        {throw_nested,
         {"std::runtime_error: cannot start", "Caused by std::invalid_argument: bad port"}},
        {[] { throw 42; }, {"int"}},
    };
    LoggingState restore;
    lg::setup_logging("ov-test-format", false, false);
    const auto& logger = lg::get_logger("ov_watcher_window.main");
    for (const auto& c : cases) {
        StderrCapture capture;
        try {
            c.thrower();
        } catch (...) {
            // exception() logs at ERROR with the exception currently being handled attached, which
            // is why it is called inside the catch.
            logger.exception("Lookup failed");
        }
        const auto lines = lines_of(capture.text());
        ASSERT_EQ(lines.size(), 1 + c.error_lines.size()) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[0], HasSubstr("[ERROR]: Lookup failed  (ov_watcher_window.main:"));
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.error_lines);
    }
}

TEST(LogFormat, JsonObjectWithMembersInOrder) {
    // A local time plus 7 ms, so asctime shows ,007 after the seconds.
    lg::Record record{.time = local_time(2024, 3, 5, 14, 4, 5) + std::chrono::milliseconds(7),
                      .level = lg::Level::WARNING,
                      .message = "caf\xc3\xa9 \"quoted\"",
                      .logger = "ov_client.client",
                      .pathname = "/src/ov_client/client.cpp",
                      .function = "connect",
                      .line = 77,
                      .error = std::nullopt};
    // The members come in a fixed order, with the message escaped to ASCII. filename and module
    // are derived from pathname, with module being the file name minus its extension.
    EXPECT_EQ(lg::format_json(record),
              R"({"asctime": "2024-03-05 14:04:05,007", "filename": "client.cpp", )"
              R"("funcName": "connect", "levelname": "WARNING", "lineno": 77, "module": "client", )"
              R"("message": "caf\u00e9 \"quoted\"", "name": "ov_client.client", )"
              R"("pathname": "/src/ov_client/client.cpp"})");
}

// ---------------------------------------------------------------------------------------------
// setup_logging

TEST(LogSetup, LogLevelVariable) {
    struct Case {
        std::optional<std::string> env;
        bool verbose;
        lg::Level level;
        bool warns;  // the bare "No logging level called ..." text on stderr
    };
    // LOG_LEVEL is matched without regard to case, accepts names such as warn and fatal, and
    // overrides verbose. An unknown name falls back to the verbose choice and prints a bare
    // warning first on stderr, not through the handlers, so it never reaches the file. An empty
    // value acts as unset.
    const Case cases[] = {
        {std::nullopt, false, lg::Level::INFO, false},
        {std::nullopt, true, lg::Level::DEBUG, false},
        {"debug", false, lg::Level::DEBUG, false},
        {"warn", true, lg::Level::WARNING, false},
        {"Fatal", false, lg::Level::CRITICAL, false},
        {"notset", false, lg::Level::NOTSET, false},
        {"loud", false, lg::Level::INFO, true},
        {"loud", true, lg::Level::DEBUG, true},
        {"", false, lg::Level::INFO, false},
    };
    int run = 0;
    for (const auto& c : cases) {
        const std::string label = c.env.value_or("<unset>") + (c.verbose ? " verbose" : "");
        LoggingState restore;
        setenv_opt("LOG_LEVEL", c.env);
        // Each case gets a fixed start time, one second apart, for its log file name.
        use_file_clock(local_time(2024, 1, 1, 0, 0, run++));
        StderrCapture capture;
        // The arguments after the program name are testing, verbose, stderr output and file
        // output.
        lg::setup_logging("ov-test-level", false, c.verbose, true, true);
        const auto& logger = lg::get_logger("ov_test.level");
        logger.debug("entry at debug");
        logger.info("entry at info");
        logger.warning("entry at warning");
        const std::string err = capture.text();
        const auto file = lg::get_latest_log_file("ov-test-level");
        ASSERT_TRUE(file) << label;
        const std::string logged = read_file(*file);

        EXPECT_EQ(lg::root_level(), c.level) << label;
        for (const auto& [level, message] : {std::pair{lg::Level::DEBUG, "entry at debug"},
                                             std::pair{lg::Level::INFO, "entry at info"},
                                             std::pair{lg::Level::WARNING, "entry at warning"}}) {
            // An entry appears only if its level is at or above the root level, so NOTSET lets
            // every entry through.
            const std::size_t expected = level >= c.level ? 1 : 0;
            EXPECT_EQ(count_of(err, message), expected) << label << ": " << message;
            EXPECT_EQ(count_of(logged, message), expected) << label << ": " << message;
        }
        const std::string warning =
            "No logging level called " + c.env.value_or("") + " (as specified in env var)";
        if (c.warns) {
            // The warning must be the very first line on stderr.
            EXPECT_TRUE(err.starts_with(warning + "\n")) << label << ": " << err;
        } else {
            EXPECT_THAT(err, Not(HasSubstr("No logging level"))) << label;
        }
        EXPECT_THAT(logged, Not(HasSubstr("No logging level"))) << label;
    }
}

TEST(LogSetup, SecondCallReplacesTheOutputs) {
    LoggingState restore;
    const auto dir = ov_core::dirs::get_log_dir("ov-test-twice");
    StderrCapture capture;
    use_file_clock(local_time(2024, 5, 1, 9, 0, 0));
    lg::setup_logging("ov-test-twice", false, false, true, true);
    lg::get_logger("ov_test.twice").info("first entry");
    use_file_clock(local_time(2024, 5, 1, 9, 0, 1));
    // A second setup with a new clock second opens a new file and replaces the handlers instead of
    // adding to them. This leaves two handlers, each entry once on stderr, and each file with only
    // its own entry.
    lg::setup_logging("ov-test-twice", false, false, true, true);
    lg::get_logger("ov_test.twice").info("second entry");
    const std::string err = capture.text();

    EXPECT_EQ(lg::handlers().size(), 2u);
    EXPECT_EQ(count_of(err, "first entry"), 1u);
    EXPECT_EQ(count_of(err, "second entry"), 1u);
    // File names are the program name, an underscore, then the clock time with - in place of :,
    // then .log.
    const std::string first = read_file(dir / "ov-test-twice_2024-05-01T09-00-00.log");
    const std::string second = read_file(dir / "ov-test-twice_2024-05-01T09-00-01.log");
    EXPECT_EQ(lines_of(first).size(), 1u);
    EXPECT_THAT(first, HasSubstr("[INFO ]: first entry  (ov_test.twice:"));
    EXPECT_EQ(lines_of(second).size(), 1u);
    EXPECT_THAT(second, HasSubstr("[INFO ]: second entry  (ov_test.twice:"));
}

TEST(LogSetup, OnlyTheAskedOutputs) {
    struct Case {
        bool log_stderr;
        bool log_file;
    };
    // All four combinations of stderr and file output.
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        LoggingState restore;
        StderrCapture capture;
        lg::setup_logging("ov-test-outputs", false, false, c.log_stderr, c.log_file);
        lg::get_logger("ov_test.outputs").info("only info");
        const std::string err = capture.text();
        const auto file = lg::get_latest_log_file("ov-test-outputs");
        EXPECT_EQ(count_of(err, "only info"), c.log_stderr ? 1u : 0u) << c.log_stderr << c.log_file;
        // When file output is off no file is made, so the lookup finds none.
        ASSERT_EQ(file.has_value(), c.log_file);
        if (file) {
            EXPECT_EQ(count_of(read_file(*file), "only info"), 1u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Log files

TEST(LogFiles, NamedAfterProgramModeAndStartTime) {
    struct Case {
        bool testing;
        bool json;
        std::string file_name;
    };
    const Case cases[] = {
        {false, false, "ov-test-name_2024-03-05T14-04-05.log"},
        {true, false, "ov-test-name_testing_2024-03-05T14-04-05.log"},
        {false, true, "ov-test-name_2024-03-05T14-04-05.log.json"},
        {true, true, "ov-test-name_testing_2024-03-05T14-04-05.log.json"},
    };
    for (const auto& c : cases) {
        LoggingState restore;
        // The 900 ms are dropped from the name, which keeps whole seconds only.
        use_file_clock(local_time(2024, 3, 5, 14, 4, 5) + std::chrono::milliseconds(900));
        const auto dir = ov_core::dirs::get_log_dir("ov-test-name");
        // An earlier run of the same second: its file is started over.
        { std::ofstream(dir / c.file_name) << "old run\nold run\n"; }
        // testing adds _testing after the program name, and json adds .json after .log.
        lg::setup_logging("ov-test-name", c.testing, false, false, true, c.json);
        lg::get_logger("ov_test.name").warning("new run");

        const std::vector<std::filesystem::path> entries(std::filesystem::directory_iterator(dir),
                                                         {});
        // Exactly one file remains in the folder: setup reused the old name and truncated it
        // instead of creating a second file.
        ASSERT_EQ(entries.size(), 1u) << c.file_name;
        EXPECT_EQ(entries[0].filename().string(), c.file_name);
        const auto lines = lines_of(read_file(dir / c.file_name));
        ASSERT_EQ(lines.size(), 1u) << c.file_name;
        if (c.json) {
            const auto entry = nlohmann::ordered_json::parse(lines[0]);
            std::vector<std::string> keys;
            for (const auto& item : entry.items()) keys.push_back(item.key());
            EXPECT_EQ(keys, (std::vector<std::string>{"asctime", "filename", "funcName",
                                                      "levelname", "lineno", "module", "message",
                                                      "name", "pathname"}));
            // The entry names this test file and gtest's TestBody as its caller, so the location
            // comes from the logging call site.
            EXPECT_EQ(entry["filename"], "test_log.cpp");
            EXPECT_EQ(entry["module"], "test_log");
            EXPECT_EQ(entry["funcName"], "TestBody");
            EXPECT_EQ(entry["levelname"], "WARNING");
            EXPECT_EQ(entry["message"], "new run");
            EXPECT_EQ(entry["name"], "ov_test.name");
            EXPECT_EQ(entry["pathname"], __FILE__);
        } else {
            EXPECT_THAT(lines[0], HasSubstr("[WARNING]: new run  (ov_test.name:"));
        }
    }
}

TEST(LogFiles, LatestLogFile) {
    struct Case {
        std::vector<std::string> files;
        std::string program;
        bool testing;
        std::optional<std::string> expected;
    };
    // Names within one series sort in time order because the stamp digits run from year down to
    // second.
    const std::vector<std::string> three_days = {"ov-qt_2024-01-02T09-00-00.log",
                                                 "ov-qt_2024-01-01T23-59-59.log",
                                                 "ov-qt_testing_2024-01-03T08-00-00.log"};
    // Testing and normal files form separate series. When a .log and a .log.json share a stamp,
    // the .log.json is returned. Unrelated files are ignored, and no match gives nullopt.
    const Case cases[] = {
        {three_days, "ov-qt", false, "ov-qt_2024-01-02T09-00-00.log"},
        {three_days, "ov-qt", true, "ov-qt_testing_2024-01-03T08-00-00.log"},
        {{"ov-qt_2024-01-02T09-00-00.log", "ov-qt_2024-01-02T09-00-00.log.json"},
         "ov-qt",
         false,
         "ov-qt_2024-01-02T09-00-00.log.json"},
        {{"ov-qt_2024-01-01T10-00-00.log"}, "ov-qt", true, std::nullopt},
        {{"notes.txt", "ov-qt_2024-01-01T10-00-00.log"},
         "ov-qt",
         false,
         "ov-qt_2024-01-01T10-00-00.log"},
    };
    for (const auto& c : cases) {
        LoggingState restore;
        const auto dir = ov_core::dirs::get_log_dir(c.program);
        for (const auto& name : c.files) std::ofstream(dir / name) << "x\n";
        const auto latest = lg::get_latest_log_file(c.program, c.testing);
        if (c.expected) {
            EXPECT_EQ(latest, dir / *c.expected) << *c.expected;
        } else {
            EXPECT_EQ(latest, std::nullopt);
        }
    }
}

TEST(LogFiles, ProgramThatNeverRan) {
    LoggingState restore;
    // The path is built by hand because get_log_dir would create the folder this test expects to
    // be missing.
    const auto dir =
        std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "orvalis" / "log" / "ov-never-ran";
    ASSERT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(lg::get_latest_log_file("ov-never-ran"), std::nullopt);
    // The lookup creates the program's log folder and leaves it empty.
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(LogThreads, EntriesFromSeveralThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    LoggingState restore;
    lg::setup_logging("ov-test-threads", false, false, false, true);
    // Long messages make a torn write likely if lines were not written whole.
    const std::string filler(300, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &filler] {
            const auto& logger = lg::get_logger("ov_test.thread" + std::to_string(t));
            for (int i = 0; i < kLines; ++i) {
                logger.info("t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto file = lg::get_latest_log_file("ov-test-threads");
    ASSERT_TRUE(file);
    const auto lines = lines_of(read_file(*file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // Each line must be whole: timestamp, level, thread number, line number, all 300 dots, and the
    // logger of the same thread.
    const std::regex shape(kTimestamp +
                           R"( \[INFO \]: t(\d) n(\d+) \.{300}  \(ov_test\.thread(\d):\d+\))");
    std::set<std::string> seen;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        // The thread named in the message must match the one in the logger name, which an
        // interleaved line would break.
        EXPECT_EQ(m[1], m[3]) << line;
        // Each thread and line pair may appear only once; together with the count check, every
        // entry appears exactly once.
        EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << line;
    }
}

TEST(LogThreads, SetupAndHandlerChangesWhileOthersLog) {
    LoggingState restore;
    // Neither stderr nor file output is set up, so only the CaptureHandler added in the loop below
    // receives records.
    lg::setup_logging("ov-test-race", false, false, false, false);
    auto capture = std::make_shared<CaptureHandler>();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&stop] {
            while (!stop.load()) lg::get_logger("ov_test.race").info("tick");
        });
    }
    // Handlers and the level change fifty times while three threads keep logging. Every record
    // that arrives must still carry the intact message.
    for (int i = 0; i < 50; ++i) {
        lg::clear_handlers();
        lg::add_handler(capture);
        lg::set_root_level(i % 2 ? lg::Level::INFO : lg::Level::DEBUG);
    }
    // The loggers stop only after the last change, and are joined before the records are read.
    stop = true;
    for (auto& thread : threads) thread.join();
    for (const auto& record : capture->records()) EXPECT_EQ(record.message, "tick");
}

// ---------------------------------------------------------------------------------------------
// Unhandled errors

TEST(LogRunMain, ResultOrUnhandledException) {
    struct Case {
        bool log_stderr;
        std::function<int()> main;
        int status;
        std::vector<std::string> error_lines;  // empty: nothing unhandled
    };
    // A plain return passes its status through with nothing logged. An escaping exception gives
    // status 1 and one ERROR record from the root logger carrying the chain.
    const Case cases[] = {
        {true, [] { return 3; }, 3, {}},
        {true,
         [] { return throw_nested(), 0; },
         1,
         {"std::runtime_error: cannot start", "Caused by std::invalid_argument: bad port"}},
        {false,
         [] { return throw_nested(), 0; },
         1,
         {"std::runtime_error: cannot start", "Caused by std::invalid_argument: bad port"}},
    };
    for (const auto& c : cases) {
        LoggingState restore;
        lg::setup_logging("ov-test-main", false, false, c.log_stderr, false);
        auto capture = std::make_shared<CaptureHandler>();
        lg::add_handler(capture);
        StderrCapture err;
        EXPECT_EQ(lg::run_main(c.main), c.status);
        const std::string text = err.text();
        const auto records = capture->records();
        if (c.error_lines.empty()) {
            EXPECT_TRUE(records.empty());
            EXPECT_EQ(text, "");
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, lg::Level::ERROR);
        EXPECT_EQ(records[0].logger, "root");
        EXPECT_EQ(records[0].message, "Unhandled exception");
        // error holds the chain lines joined by a newline, with none at the end.
        EXPECT_EQ(records[0].error, c.error_lines[0] + "\n" + c.error_lines[1]);
        // The error reaches stderr exactly once: through the handler or printed by run_main.
        const auto lines = lines_of(text);
        // With a stderr handler, stderr holds the log line plus the two chain lines; without one,
        // it holds only the two chain lines printed by run_main.
        ASSERT_EQ(lines.size(), c.log_stderr ? 3u : 2u) << text;
        if (c.log_stderr) {
            EXPECT_THAT(lines[0], HasSubstr("[ERROR]: Unhandled exception  (root:"));
        }
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), c.error_lines);
    }
}

// An error that escapes before logging is set up gets the default handling alone: printed
// once, without the hook's log line. Runs in a fresh process, where no hook is installed yet.
TEST(LogRunMain, ErrorBeforeSetupIsPrintedOnce) {
    // The threadsafe style starts the test program afresh for the child, so no hook and no logging
    // are set up there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto early = [] {
        const int status = lg::run_main([]() -> int { throw std::runtime_error("too early"); });
        std::fflush(stderr);
        // _Exit skips exit handlers and static destructors, so the status is the child's only
        // result; stderr was flushed just before.
        std::_Exit(status);
    };
    // The pattern is anchored at both ends, so stderr must hold exactly this one line.
    EXPECT_EXIT(early(), testing::ExitedWithCode(1), "^std::runtime_error: too early\n$");
}

// A stray exception in another thread ends the process through std::terminate; the hook logs
// it first. Runs in a freshly started copy of the test program.
TEST(LogRunMain, StrayExceptionInThreadIsLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto stray = [](bool log_stderr) {
        std::filesystem::remove_all(ov_testing::temp_home());  // the child cannot clean up later
        lg::setup_logging("ov-test-stray", false, false, log_stderr, false);
        // The exception escapes the thread function, which calls std::terminate and ends the
        // child.
        std::thread([] { throw std::length_error("stray"); }).join();
    };
    // With stderr output on, the hook's log line is followed by the chain.
    EXPECT_DEATH(stray(true), kTimestamp + R"( \[ERROR\]: Unhandled exception  \(root:[0-9]+\))"
                                           "\nstd::length_error: stray\n");
    // Without a stderr handler the default handling reports it as well.
    EXPECT_DEATH(stray(false),
                 "Unhandled exception\nstd::length_error: stray\n"
                 "terminate called after throwing an instance of 'std::length_error'");
}

// ---------------------------------------------------------------------------------------------
// Deprecation

int add(int a, int b) {
    return a + b;
}

TEST(LogDeprecated, WarnsOnceAtTheFirstCaller) {
    // deprecated wraps a callable under a name. The first call through the wrapper warns once,
    // citing the caller's file and line.
    const auto wrapped_add = ov_core::decorators::deprecated("add", add);
    int calls = 0;
    auto wrapped_fail = ov_core::decorators::deprecated("fail", [&calls](const std::string& what) {
        ++calls;
        throw std::runtime_error(what);
    });

    StderrCapture capture;
    const unsigned first_line = __LINE__ + 1;
    EXPECT_EQ(wrapped_add(1, 2), 3);
    EXPECT_EQ(wrapped_add(20, 22), 42);
    const auto copy = wrapped_add;  // the same wrapped function: still silent
    EXPECT_EQ(copy(-1, 1), 0);
    // The wrapper passes its arguments through and lets exceptions out; both calls reach the
    // function, yet the warning still comes only once.
    for (const char* what : {"one", "two"}) {
        try {
            wrapped_fail(what);
            ADD_FAILURE() << "no error passed through";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), what);
        }
    }
    const std::string text = capture.text();

    EXPECT_EQ(calls, 2);
    const std::string tail = ", this warning will only show once per function.\n";
    EXPECT_THAT(text, HasSubstr(std::string(__FILE__) + ":" + std::to_string(first_line) +
                                ": DeprecationWarning: Call to deprecated function add" + tail));
    EXPECT_EQ(count_of(text, "Call to deprecated function add" + tail), 1u);
    EXPECT_EQ(count_of(text, "Call to deprecated function fail" + tail), 1u);
    // Two lines in all: one warning per wrapped function.
    EXPECT_EQ(lines_of(text).size(), 2u) << text;
}

// get_log_file_path warns once per process, so it is checked in a freshly started copy of the
// test program: none before any log file, the newest file after two set-ups.
[[noreturn]] void exercise_log_file_path() {
    // The child gets a fresh state folder, so no earlier log file can be found.
    setenv("XDG_STATE_HOME", ov_testing::fresh_dir("state").c_str(), 1);
    const auto before = lg::get_log_file_path();
    use_file_clock(local_time(2024, 5, 1, 9, 0, 0));
    lg::setup_logging("ov-test-path", false, false, false, true);
    use_file_clock(local_time(2024, 5, 1, 9, 0, 7));
    lg::setup_logging("ov-test-path", false, false, false, true);
    const auto after = lg::get_log_file_path();
    const auto expected =
        ov_core::dirs::get_log_dir("ov-test-path") / "ov-test-path_2024-05-01T09-00-07.log";
    // Status bits: 1 if a path existed before any setup, 2 or 4 if the first or second call after
    // setup did not name the newest file. Zero means all three checks held.
    int status = 0;
    if (before) status |= 1;
    if (after != expected) status |= 2;
    if (lg::get_log_file_path() != expected) status |= 4;
    // Removed here because the child ends with exit and leaves the folder behind otherwise.
    std::filesystem::remove_all(ov_testing::temp_home());
    std::exit(status);
}

TEST(LogDeprecated, LogFilePathWarnsOnFirstCallOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Truly checks the child's whole stderr: exactly one warning, citing this file, even though
    // get_log_file_path was called three times.
    EXPECT_EXIT(exercise_log_file_path(), ::testing::ExitedWithCode(0),
                ::testing::Truly([](const std::string& err) {
                    return count_of(err, "DeprecationWarning") == 1 &&
                           count_of(err, "test_log.cpp:") == 1 &&
                           count_of(err,
                                    "Call to deprecated function get_log_file_path, this "
                                    "warning will only show once per function.\n") == 1;
                }));
}

}  // namespace test_log
