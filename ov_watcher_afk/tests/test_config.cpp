/*
 * Tests the AFK watcher's settings: command-line parsing through parse_args with its output
 * captured in string streams, reading the user settings section, and Settings, which merges
 * command-line values with that section. The tests go through the same steps as the program: parse
 * the arguments, pick the normal or testing section from options.testing, then build Settings from
 * both. UserSettings writes the real user settings file for one scope and deletes it afterwards,
 * so the tests that use it share that one path. Each check also pins the Number kind, integer or
 * float, because the kind decides how numbers are printed later.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ov_core/config.hpp"
#include "ov_watcher_afk/afk.hpp"
#include "ov_watcher_afk/config.hpp"

namespace test_config {

using ov_core::Number;
using ov_watcher_afk::CommandLineExit;
using ov_watcher_afk::Options;
using ov_watcher_afk::Settings;

// What one parse_args call returned, together with everything it wrote to standard output and to
// standard error.
struct Parsed {
    Options options;
    std::string out, err;
};

// Only for command lines that return normally: a CommandLineExit thrown here is not caught and
// fails the test.
Parsed parse(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Options options = ov_watcher_afk::parse_args(args, out, err);
    return {options, out.str(), err.str()};
}

// Runs a command line that ends the program; returns its status and what it printed.
std::tuple<int, std::string, std::string> parse_exit(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    try {
        ov_watcher_afk::parse_args(args, out, err);
    } catch (const CommandLineExit& exit) {
        return {exit.status, out.str(), err.str()};
    }
    // A returned status of -1 matches neither 0 nor 2, so the caller's own status check fails as
    // well, and the caller still gets strings to inspect.
    ADD_FAILURE() << "the command line did not end the program";
    return {-1, out.str(), err.str()};
}

// A user settings file for the duration of a test.
class UserSettings {
  public:
    // Writes the text over whatever the file at config_file_path("ov-watcher-afk") held; the
    // destructor removes the file when the scope ends.
    explicit UserSettings(const std::string& text)
        : path_(ov_core::config::config_file_path("ov-watcher-afk")) {
        std::ofstream(path_) << text;
    }
    ~UserSettings() { std::filesystem::remove(path_); }

  private:
    std::filesystem::path path_;
};

// The normal section's default timeout 180 is an integer and the testing section's poll_time
// default is 1. A file value written as 90.0 stays a float, and a quoted "90" is rejected as
// ConfigError rather than converted.
TEST(AfkConfig, SectionsKeepTheirNumberKinds) {
    EXPECT_EQ(ov_watcher_afk::section_number(ov_watcher_afk::load_config(false), "timeout"),
              Number(180));
    EXPECT_EQ(ov_watcher_afk::section_number(ov_watcher_afk::load_config(true), "poll_time"),
              Number(1));
    {
        // Only timeout is set here, so poll_time still falls back to its default of 5: file values
        // are merged key by key.
        UserSettings user("[ov-watcher-afk]\ntimeout = 90.0\n");
        const auto section = ov_watcher_afk::load_config(false);
        EXPECT_EQ(ov_watcher_afk::section_number(section, "timeout"), Number(90.0));
        EXPECT_EQ(ov_watcher_afk::section_number(section, "poll_time"), Number(5));
    }
    {
        UserSettings user("[ov-watcher-afk]\ntimeout = \"90\"\n");
        EXPECT_THROW(ov_watcher_afk::section_number(ov_watcher_afk::load_config(false), "timeout"),
                     ov_core::config::ConfigError);
    }
}

// Numbers given on the command line come back as floats, so "--timeout 180" gives Number(180.0),
// while the defaults keep their integer kind. A poll time of 0 is kept here as given; Settings
// treats it as not given. Host and port stay empty unless passed.
TEST(AfkCommandLine, OptionsAndTheirDefaults) {
    struct Case {
        std::vector<std::string> args;
        bool testing, verbose;
        std::optional<std::string> host, port;
        Number timeout, poll_time;
    };
    const std::vector<Case> cases = {
        {{}, false, false, {}, {}, Number(180), Number(5)},
        {{"--testing"}, true, false, {}, {}, Number(20), Number(1)},
        // A prefix turns testing on, but the defaults come from the normal section.
        {{"--testi"}, true, false, {}, {}, Number(180), Number(5)},
        {{"--verb", "--timeout", "180"}, false, true, {}, {}, Number(180.0), Number(5)},
        {{"--timeout=7.5", "--poll-t", "2"}, false, false, {}, {}, Number(7.5), Number(2.0)},
        {{"--host", "localhost", "--por=5700"},
         false,
         false,
         "localhost",
         "5700",
         Number(180),
         Number(5)},
        {{"--testing", "--poll-time", "0"}, true, false, {}, {}, Number(20), Number(0.0)},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(parsed.options.testing, c.testing);
        EXPECT_EQ(parsed.options.verbose, c.verbose);
        EXPECT_EQ(parsed.options.host, c.host);
        EXPECT_EQ(parsed.options.port, c.port);
        EXPECT_EQ(parsed.options.timeout, c.timeout);
        EXPECT_EQ(parsed.options.poll_time, c.poll_time);
        EXPECT_EQ(parsed.err, "");
    }
}

// Every usage error writes exactly two lines to standard error (the usage line, then the program
// description followed by ": error: " and the message) and nothing to standard output, and ends
// with status 2.
TEST(AfkCommandLine, UsageErrorsPrintUsageAndEndWithStatusTwo) {
    const std::string usage =
        "usage: A watcher for keyboard and mouse input to detect AFK state. [-h] [--host HOST] "
        "[--port PORT] [--testing] [--verbose] [--timeout TIMEOUT] [--poll-time POLL_TIME]\n";
    const std::string prefix =
        "A watcher for keyboard and mouse input to detect AFK state.: error: ";
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--timeout", "abc"}, {"--poll-time", "5s"}, {"--timeout"}, {"extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto [status, out, err] = parse_exit(args);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(out, "");
        // ASSERT rather than EXPECT, because the next check reads at the offset just past the
        // usage line and only makes sense if that line matched.
        ASSERT_EQ(err.substr(0, usage.size()), usage);
        EXPECT_EQ(err.substr(usage.size(), prefix.size()), prefix);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    }
    // --po could be --port or --poll-time.
    const auto [status, out, err] = parse_exit({"--po", "1"});
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find("ambiguous option: --po could match --port, --poll-time"), std::string::npos)
        << err;
}

// Values that parse as numbers are still refused when they are not finite or not above 0. The
// value is echoed in its parsed form: "-1" prints as "-1.0", and nan and inf print as nan, inf and
// -inf.
TEST(AfkCommandLine, UnusableNumbersAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--poll-time", "-0.5"},
         "argument --poll-time: must be a finite number greater than 0, not -0.5"},
        {{"--poll-time", "nan"},
         "argument --poll-time: must be a finite number greater than 0, not nan"},
        {{"--timeout=inf"}, "argument --timeout: must be a finite number greater than 0, not inf"},
        {{"--testing", "--timeout", "-1"},
         "argument --timeout: must be a finite number greater than 0, not -1.0"},
        {{"--poll-t=-inf"},
         "argument --poll-time: must be a finite number greater than 0, not -inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto [status, out, err] = parse_exit(c.args);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find("detect AFK state.: error: " + c.message + "\n"), std::string::npos)
            << err;
    }
}

// Errors from the settings file are ConfigErrors whose text is the file path, ": ", then the key
// and section. An empty expected message means building Settings must succeed, which shows that
// values the command line overrides, and values in the section not selected, are never checked.
TEST(AfkSettings, UnusableNumbersInTheSettingsFileNameTheFileAndKey) {
    const std::string file = ov_core::config::config_file_path("ov-watcher-afk").string();
    struct Case {
        std::string settings;
        std::vector<std::string> args;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"[ov-watcher-afk]\npoll_time = -2\n",
         {},
         "setting 'poll_time' of [ov-watcher-afk] must be a finite number greater than 0, not -2"},
        {"[ov-watcher-afk]\ntimeout = nan\n",
         {},
         "setting 'timeout' of [ov-watcher-afk] must be a finite number greater than 0, not nan"},
        {"[ov-watcher-afk]\ntimeout = 0\n",
         {},
         "setting 'timeout' of [ov-watcher-afk] must be a finite number greater than 0, not 0"},
        {"[ov-watcher-afk-testing]\npoll_time = -inf\n",
         {"--testing"},
         "setting 'poll_time' of [ov-watcher-afk-testing] must be a finite number greater than 0, "
         "not -inf"},
        {"[ov-watcher-afk]\ntimeout = \"90\"\n",
         {},
         "setting 'timeout' of [ov-watcher-afk] must be a number, not string"},
        // A zero on the command line means "not given", so the setting is still read.
        {"[ov-watcher-afk]\npoll_time = -1\n",
         {"--poll-time", "0"},
         "setting 'poll_time' of [ov-watcher-afk] must be a finite number greater than 0, not -1"},
        // A value the command line overrides is never read.
        {"[ov-watcher-afk]\npoll_time = -1\n", {"--poll-time", "2"}, ""},
        // The other mode's section is not read either.
        {"[ov-watcher-afk]\npoll_time = -1\n", {"--testing"}, ""},
    };
    // Each case writes its own file before parsing; the try covers parse as well as Settings, in
    // case either one reads the file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings + testing::PrintToString(c.args));
        UserSettings user(c.settings);
        try {
            const auto options = parse(c.args).options;
            const Settings settings(ov_watcher_afk::load_config(options.testing), options.timeout,
                                    options.poll_time);
            EXPECT_EQ(c.message, "") << "accepted";
        } catch (const ov_core::config::ConfigError& e) {
            EXPECT_EQ(e.what(), file + ": " + c.message);
        }
    }
}

// Help counts as a normal exit: status 0, text on standard output and nothing on standard error.
// "--he" is an unambiguous prefix of --help.
TEST(AfkCommandLine, HelpGoesToStandardOutput) {
    for (const char* flag : {"--help", "-h", "--he"}) {
        const auto [status, out, err] = parse_exit({flag});
        EXPECT_EQ(status, 0) << flag;
        EXPECT_EQ(err, "");
        for (const char* text :
             {"A watcher for keyboard and mouse input to detect AFK state.", "run in testing mode",
              "run with verbose logging", "HOST", "PORT", "TIMEOUT", "POLL_TIME"}) {
            EXPECT_NE(out.find(text), std::string::npos) << flag << " lacks " << text << "\n"
                                                         << out;
        }
    }
}

// Unique prefixes are replaced by full option names, but the "--verb" after "--ho" is left alone
// because it is the value of --host, and nothing after "--" is touched. "--t=1" could be --testing
// or --timeout, so it throws invalid_argument rather than CommandLineExit.
TEST(AfkCommandLine, LongOptionPrefixesAreExpandedButNotTheirValues) {
    EXPECT_EQ(ov_watcher_afk::expand_long_options({"--ho", "--verb", "--ver", "--", "--verb"}),
              (std::vector<std::string>{"--host", "--verb", "--verbose", "--", "--verb"}))
        << "a value or anything after -- stays as it is";
    EXPECT_THROW(ov_watcher_afk::expand_long_options({"--t=1"}), std::invalid_argument);
}

// A zero timeout or poll time falls back to the section's values, here 180 and 5, as an omitted
// argument does. A timeout equal to the poll time is accepted; a lower one throws AssertionError
// with an empty message. Values passed in directly that are negative or NaN throw
// invalid_argument, not ConfigError. In the testing section the timeout falls back to 20, which is
// below the given 30, so that fails too.
TEST(AfkSettings, ZeroMeansNotGivenAndTimeoutMayNotBeBelowPollTime) {
    const auto section = ov_watcher_afk::load_config(false);
    const Settings fallback(section, Number(0.0), Number(0.0));
    EXPECT_EQ(fallback.timeout, Number(180));
    EXPECT_EQ(fallback.poll_time, Number(5));
    const Settings absent(section);
    EXPECT_EQ(absent.timeout, Number(180));

    const Settings equal(section, Number(5.0), Number(5.0));
    EXPECT_EQ(equal.timeout, Number(5.0));
    try {
        Settings(section, Number(3.0), Number(5.0));
        FAIL() << "timeout below poll time was accepted";
    } catch (const ov_core::config::AssertionError& e) {
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_THROW(Settings(section, Number(-5.0)), std::invalid_argument);
    EXPECT_THROW(Settings(section, {}, Number(std::nan(""))), std::invalid_argument);
    // The fallback counts too: a given poll time above the section's timeout fails.
    EXPECT_THROW(Settings(ov_watcher_afk::load_config(true), Number(0), Number(30.0)),
                 ov_core::config::AssertionError);
}

// The pulse time is timeout plus poll time, and its text stays an integer only when both parts are
// integers: 180+5 gives "185", 180.0+5 gives "185.0", testing 20+1 gives "21", and 180+5.5 gives
// "185.5".
TEST(AfkSettings, PulseTimeTextFollowsTheKindsOfItsParts) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, "185"},
        {{"--timeout", "180"}, "185.0"},
        {{"--testing"}, "21"},
        {{"--poll-time", "5.5"}, "185.5"},
    };
    for (const auto& c : cases) {
        const auto options = parse(c.args).options;
        const Settings settings(ov_watcher_afk::load_config(options.testing), options.timeout,
                                options.poll_time);
        EXPECT_EQ(settings.pulsetime().text(), c.text) << testing::PrintToString(c.args);
    }
}

}  // namespace test_config
