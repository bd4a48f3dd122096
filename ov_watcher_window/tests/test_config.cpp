/*
 * Tests how the watcher's options come from the settings file and the command line, each parse
 * reading the file again through load_config and then laying the arguments over it with
 * parse_args. The fixture deletes the settings file after each test, and write_settings replaces
 * its whole text, so every test starts from a clean file. A rejected command line is caught as
 * CommandLineExit, whose status, out and err hold what the program would print. The file's
 * problems throw ConfigError or, for exclusion rules, ExclusionError. The last test drives
 * apply_log_level_env through the process-wide LOG_LEVEL variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "ov_core/config.hpp"
#include "ov_watcher_window/config.hpp"
#include "ov_watcher_window/main.hpp"

namespace test_config {

using ov_core::Number;
using namespace ov_watcher_window;

class WindowConfig : public ::testing::Test {
  protected:
    // Without this, the next load would find this test's file instead of writing the built-in
    // defaults.
    void TearDown() override {
        std::filesystem::remove(ov_core::config::config_file_path(kAppName));
    }
    static void write_settings(const std::string& text) {
        std::ofstream(ov_core::config::config_file_path(kAppName)) << text;
    }
    static Options parse(const std::vector<std::string>& args) {
        return parse_args(args, load_config());
    }
    // Returns the exit that parse threw; when parse accepts the arguments the test fails, and the
    // default exit returned makes the checks that follow fail as well.
    static CommandLineExit parse_exit(const std::vector<std::string>& args) {
        try {
            parse(args);
        } catch (const CommandLineExit& exit) {
            return exit;
        }
        ADD_FAILURE() << "the command line was accepted";
        return {};
    }
};

TEST_F(WindowConfig, BuiltInSettingsGiveTheDefaults) {
    const Options o = parse({});
    EXPECT_EQ(o.host, std::nullopt);
    EXPECT_EQ(o.port, std::nullopt);
    EXPECT_FALSE(o.testing);
    EXPECT_FALSE(o.verbose);
    EXPECT_FALSE(o.exclude_title);
    EXPECT_EQ(o.poll_time, Number(1.0));
    // The built-in value is a floating number, and its text keeps the ".0".
    EXPECT_EQ(o.poll_time.text(), "1.0");
    EXPECT_EQ(o.strategy, "swift");
    // The first load writes the defaults, commented out, for the user to edit.
    std::ifstream in(ov_core::config::config_file_path(kAppName));
    std::string first;
    std::getline(in, first);
    // The first load writes the built-in settings with each line commented out, header first.
    EXPECT_EQ(first, "#[ov-watcher-window]");
}

TEST_F(WindowConfig, SettingsFileKeepsKindsAndOnlyTheCommandLineIsChecked) {
    write_settings(
        "[ov-watcher-window]\nexclude_title = true\npoll_time = 2\nstrategy_macos = \"nope\"\n");
    Options o = parse({"--testing"});
    EXPECT_TRUE(o.exclude_title);  // a flag that only switches on cannot turn it off
    // An integer in the file stays an integer, with text "2"; the same value on the command line
    // becomes 2.0.
    EXPECT_EQ(o.poll_time, Number(std::int64_t{2}));
    EXPECT_EQ(o.poll_time.text(), "2");
    // The file's strategy is not checked against the choices.
    EXPECT_EQ(o.strategy, "nope");

    o = parse({"--poll-time", "2"});
    EXPECT_EQ(o.poll_time, Number(2.0));  // command-line numbers are floating

    write_settings("[ov-watcher-window]\npoll_time = \"fast\"\n");
    // A string where a number belongs throws ConfigError instead of exiting with the usage text.
    EXPECT_THROW(parse({}), ov_core::config::ConfigError);
}

TEST_F(WindowConfig, OptionsAndUnambiguousPrefixes) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(const Options&)> check;
    };
    const std::vector<Case> cases = {
        {{"--host", "h.example", "--port", "5777"},
         [](const Options& o) {
             EXPECT_EQ(o.host, "h.example");
             EXPECT_EQ(o.port, "5777");
         }},
        {{"--ho=h2", "--pol", "1"},
         [](const Options& o) {
             EXPECT_EQ(o.host, "h2");
             EXPECT_EQ(o.poll_time, Number(1.0));
             EXPECT_EQ(o.port, std::nullopt);
         }},
        {{"--te", "--exc", "--verb"},
         [](const Options& o) {
             EXPECT_TRUE(o.testing);
             EXPECT_TRUE(o.exclude_title);
             EXPECT_TRUE(o.verbose);
         }},
        {{"--poll-time=0.25", "--str", "jxa"},
         [](const Options& o) {
             EXPECT_EQ(o.poll_time, Number(0.25));
             EXPECT_EQ(o.strategy, "jxa");
         }},
        {{"--strategy", "applescript", "--strategy", "swift"},
         [](const Options& o) { EXPECT_EQ(o.strategy, "swift"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        c.check(parse(c.args));
    }
}

TEST_F(WindowConfig, UsageErrorsShowTheUsageAndExitWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--strategy", "cocoa"}, "--strategy"},
        {{"--poll-time", "soon"}, "--poll-time"},
        {{"--frobnicate"}, "--frobnicate"},
        {{"--p", "1"}, "ambiguous option: --p could match --port, --poll-time"},
        {{"--testing=no"}, "argument --testing: ignored explicit argument 'no'"},
        {{"--host"}, "--host"},
        {{"stray"}, "stray"},
    };
    // Every usage error prints the usage text, a newline, then this prefix; the message is
    // searched for only after the prefix, so a word in the usage text cannot match it.
    const std::string prefix = usage_text() + "\n" + std::string(kProgramName) + ": error: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto exit = parse_exit(c.args);
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.out, "");
        EXPECT_TRUE(exit.err.starts_with(prefix)) << exit.err;
        EXPECT_NE(exit.err.find(c.message, prefix.size()), std::string::npos) << exit.err;
    }
}

TEST_F(WindowConfig, PollTimeMustBeAFiniteNumberAboveZero) {
    const std::string problem = "must be a finite number greater than 0, not ";
    // On the command line: a usage error.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"0", "0.0"}, {"-0.5", "-0.5"}, {"nan", "nan"}, {"inf", "inf"}, {"-inf", "-inf"}};
    const std::string prefix = usage_text() + "\n" + std::string(kProgramName) + ": error: ";
    for (const auto& [value, shown] : options) {
        SCOPED_TRACE(value);
        const auto exit = parse_exit({"--poll-time=" + value});
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.err, prefix + "argument --poll-time: " + problem + shown + "\n");
    }
    // In the settings file: an error naming the file and the key.
    const std::string file = ov_core::config::config_file_path(kAppName).string();
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"0", "0"}, {"-1", "-1"}, {"0.0", "0.0"}, {"nan", "nan"}, {"inf", "inf"}};
    for (const auto& [value, shown] : settings) {
        SCOPED_TRACE(value);
        write_settings("[ov-watcher-window]\npoll_time = " + value + "\n");
        try {
            parse({});
            ADD_FAILURE() << "accepted";
        } catch (const ov_core::config::ConfigError& e) {
            EXPECT_EQ(e.what(),
                      file + ": setting 'poll_time' of [ov-watcher-window] " + problem + shown);
        }
        // A setting that the command line overrides is not read.
        EXPECT_EQ(parse({"--poll-time", "0.5"}).poll_time, Number(0.5));
    }
}

// The examples in the built-in settings, enabled as their comment says, do what they say.
TEST_F(WindowConfig, ExclusionExamplesOfTheDefaultsWork) {
    EXPECT_TRUE(parse({}).exclude.empty());
    // The user's file holds the defaults with a "#" before every line; the examples have two.
    std::string enabled;
    // Removing one "#" from the header, "exclude = [" and "]", and two from lines starting "##
    // {", turns on the three example rules; every other line stays a comment.
    std::istringstream lines{ov_core::config::comment_out(kDefaultConfig)};
    for (std::string line; std::getline(lines, line);) {
        if (line == "#[ov-watcher-window]" || line == "#exclude = [" || line == "#]") {
            line.erase(0, 1);
        } else if (line.starts_with("##    {")) {
            line.erase(0, 2);
        }
        enabled += line + "\n";
    }
    write_settings(enabled);
    const auto rules = parse({}).exclude;
    ASSERT_EQ(rules.rules().size(), 3u) << enabled;
    struct Case {
        ov_privacy::Window window;
        ov_privacy::Window recorded;
    };
    // Password managers lose app and title, private windows and the bank page lose only the title,
    // and an unmatched window passes unchanged.
    const std::vector<Case> cases = {
        {{"KeePassXC", "Passwords.kdbx"}, {"excluded", "excluded"}},
        {{"1Password", "Vault"}, {"excluded", "excluded"}},
        {{"firefox", "Mozilla Firefox Private Browsing"}, {"firefox", "excluded"}},
        {{"chromium", "New Tab - Incognito"}, {"chromium", "excluded"}},
        {{"firefox", "Example Bank - Accounts"}, {"firefox", "excluded"}},
        {{"firefox", "News"}, {"firefox", "News"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.apply(c.window.app, c.window.title), c.recorded) << c.window.title;
    }
}

TEST_F(WindowConfig, ExclusionRulesAndTheirRefreshTimeAreRead) {
    write_settings(
        "[ov-watcher-window]\nexclude_refresh_time = 2.5\n"
        "[[ov-watcher-window.exclude]]\ntitle = \"secret\"\nhide = \"app_and_title\"\n");
    const Options o = parse({});
    EXPECT_EQ(o.exclude_refresh_time, Number(2.5));
    // The pattern "secret" matches inside "top secret", so a rule need not cover the whole title.
    EXPECT_EQ(o.exclude.apply("xterm", "top secret"), (ov_privacy::Window{"excluded", "excluded"}));

    const std::string file = ov_core::config::config_file_path(kAppName).string();
    struct Case {
        std::string settings;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"[[ov-watcher-window.exclude]]\napp = \"ok\"\n[[ov-watcher-window.exclude]]\n"
         "title = \"(?<name\"\n",
         file + ": setting 'exclude' of [ov-watcher-window]: rule 2: \"title\" pattern "
                "\"(?<name\" does not compile: syntax error in subpattern name (missing "
                "terminator?) at offset 7"},
        {"[ov-watcher-window]\nexclude = \"KeePassXC\"\n",
         file + ": setting 'exclude' of [ov-watcher-window]: must be a list of rules, not a "
                "string"},
    };
    for (const auto& c : cases) {
        write_settings(c.settings);
        try {
            parse({});
            ADD_FAILURE() << "accepted " << c.settings;
        } catch (const ov_privacy::ExclusionError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    write_settings("[ov-watcher-window]\nexclude_refresh_time = 0\n");
    EXPECT_THROW(parse({}), ov_core::config::ConfigError);
}

TEST_F(WindowConfig, HelpNamesTheProgramAndTheStrategyChoices) {
    // "--he" is a prefix of --help; help exits with status 0 and writes to out, not err.
    for (const std::string flag : {"-h", "--help", "--he"}) {
        const auto exit = parse_exit({flag});
        EXPECT_EQ(exit.status, 0);
        EXPECT_TRUE(exit.out.starts_with(
            "usage: A cross platform window watcher for Orvalis.\n"
            "Supported on: Linux (X11), macOS and Windows. [-h] [--host HOST] [--port PORT]"))
            << exit.out;
        EXPECT_NE(exit.out.find("[--poll-time POLL_TIME] [--strategy {jxa,applescript,swift}]"),
                  std::string::npos);
        EXPECT_NE(exit.out.find("(macOS only) strategy to use for retrieving the active window"),
                  std::string::npos);
    }
}

TEST(WindowLogLevel, UnknownLevelNamesFailAtLoad) {
    struct Case {
        const char* value;  // nullptr: unset
        bool accepted;
    };
    // Level names are accepted in any case, an empty value counts as unset, and a number such as
    // "20" is no level name.
    const Case cases[] = {{nullptr, true}, {"", true},       {"debug", true}, {"Warn", true},
                          {"FATAL", true}, {"notset", true}, {"loud", false}, {"20", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        c.value ? setenv("LOG_LEVEL", c.value, 1) : unsetenv("LOG_LEVEL");
        if (c.accepted) {
            EXPECT_NO_THROW(apply_log_level_env());
        } else {
            try {
                apply_log_level_env();
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("Unknown level"), std::string::npos);
            }
        }
    }
    // LOG_LEVEL is shared by the whole process, so it is cleared after the last case.
    unsetenv("LOG_LEVEL");
}

}  // namespace test_config
