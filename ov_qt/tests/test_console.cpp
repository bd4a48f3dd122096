// The launcher: command line, settings, the console and headless modes of the real program.
#include <gtest/gtest.h>
#include <toml.hpp>

#include "ov_core/config.hpp"
#include "ov_qt/config.hpp"
#include "ov_qt/main.hpp"
#include "ov_qt/tests/program.hpp"
#include "ov_qt/tests/standin.hpp"
#include "tests/support/temp_home.hpp"

namespace test_console {

using namespace ov_qt_testing;
using Names = std::vector<std::string>;

// The cases trace the parsing rules. An empty value gives no list at all, so the settings decide.
// Otherwise the value is split on commas, and pieces that are empty or read "none" in any case are
// dropped before trimming. So "," gives nothing, and "a, ,b" keeps a blank name. " none" survives
// as the name "none".
TEST(QtConsole, AutostartModulesValue) {
    const std::vector<std::pair<std::string, std::optional<Names>>> cases = {
        {"", std::nullopt},  // empty: the settings' list is used
        {"none", Names{}},
        {"NONE", Names{}},
        {"ov-server, ov-watcher-afk", Names{"ov-server", "ov-watcher-afk"}},
        {"a,,b", Names{"a", "b"}},
        {"a,none,NoNe", Names{"a"}},
        // "none" and emptiness are judged before trimming.
        {" none", Names{"none"}},
        {"a, ,b", Names{"a", "", "b"}},
        {",", Names{}},
    };
    // The value is quoted in the failure message so that leading or trailing spaces in a case stay
    // visible.
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(ov_qt::parse_autostart_modules(value), expected) << "'" << value << "'";
    }
}

// Each test gets its own empty config directory, so the settings file starts out absent.
class QtSettings : public ::testing::Test {
  protected:
    EnvGuard config_home{"XDG_CONFIG_HOME"};
    void SetUp() override { config_home.set(ov_testing::fresh_dir("config").string()); }
};

// The constructor's flag picks the section: false reads [ov-qt] and true reads [ov-qt-testing]. A
// missing file is written on first use, and it begins with the section header commented out.
TEST_F(QtSettings, SectionsByModeAndFileCreatedOnFirstUse) {
    const Names defaults{"ov-server", "ov-watcher-afk", "ov-watcher-window"};
    EXPECT_EQ(ov_qt::OvQtSettings(false).autostart_modules, defaults);
    const auto file = ov_core::config::config_file_path("ov-qt");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_file(file).substr(0, 8), "#[ov-qt]");

    // The file now holds only the testing section. Testing mode takes its list as written, in that
    // order, while normal mode still gets the three defaults.
    write_file(file, "[ov-qt-testing]\nautostart_modules = [\"ov-b\", \"ov-a\"]\n", kPlain);
    EXPECT_EQ(ov_qt::OvQtSettings(true).autostart_modules, (Names{"ov-b", "ov-a"}));
    EXPECT_EQ(ov_qt::OvQtSettings(false).autostart_modules, defaults);
}

// The program runs with stand-in modules on PATH and its own settings and logs.
class QtProgram : public ::testing::Test {
  protected:
    fs::path modules = ov_testing::fresh_dir("modules");
    EnvGuard path_env{"PATH"};
    EnvGuard config_home{"XDG_CONFIG_HOME"};

    void SetUp() override {
        path_env.set(modules.string());
        config_home.set(ov_testing::fresh_dir("config").string());
    }
};

// Every option and its help line must appear in the help output. An unknown option must exit with
// code 2 and name the option on stderr.
TEST_F(QtProgram, HelpNamesEveryOption) {
    Program p({"--help"});
    ASSERT_EQ(p.exit_code(), 0);
    const auto out = p.out();
    for (const char* text :
         {"A trayicon and service manager for Orvalis", "--testing",
          "Run the trayicon and services in testing mode", "-v,--verbose", "Run with debug logging",
          "--autostart-modules",
          "A comma-separated list of modules to autostart, or just `none` to not autostart "
          "anything.",
          "--no-gui", "Start ov-qt without a graphical user interface (terminal output only)",
          "-i,--interactive", "Start ov-qt in interactive cli mode (forces --no-gui)"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
    Program bad({"--no-such-option"});
    EXPECT_EQ(bad.exit_code(), 2);
    EXPECT_NE(bad.err().find("--no-such-option"), std::string::npos) << bad.err();
}

// A prompt "> " is printed before each line is read. Usage and unknown-command messages follow it
// on stdout, while logs and the status table go to stderr. In the expected output, "status x y", "
// start" and the blank line add nothing beyond their prompt.
TEST_F(QtProgram, ConsoleCommands) {
    const StandIn a(modules, "ov-standin-a");
    // -i wins over --no-gui; --testing reaches every module.
    Program p({"-i", "--no-gui", "--testing", "--autostart-modules", "none"});
    p.write("start\nstart a b\nstart ov-standin-a\nstatus x y\nfoo\n start\n\nstop\n");
    // Waiting here means the second batch, and with it the status table, only runs once the module
    // is up.
    ASSERT_TRUE(a.wait_ready());
    p.write("s ov-standin-a\nstatus\nq\n");
    ASSERT_EQ(p.exit_code(), 0) << p.err();
    EXPECT_EQ(p.out(),
              "> Usage: start <module>\n"
              "> Usage: start <module>\n"
              "> > > Unknown command: foo\n"
              "> > > Usage: stop <module>\n"
              "> > > ");
    // The module was started with exactly one argument, --testing, passed on from the launcher's
    // flag.
    EXPECT_EQ(a.args(), "--testing\n");
    EXPECT_TRUE(a.was_terminated()) << "q must stop all modules";
    const auto err = p.err();
    EXPECT_NE(err.find("[INFO ]: Starting module ov-standin-a"), std::string::npos) << err;
    EXPECT_NE(err.find("name                status      type"), std::string::npos) << err;
    EXPECT_NE(err.find("ov-standin-a        running     system"), std::string::npos) << err;
    EXPECT_NE(err.find("Stopped module ov-standin-a"), std::string::npos) << err;
    // "none" starts nothing, yet the settings file is written.
    EXPECT_TRUE(fs::exists(ov_core::config::config_file_path("ov-qt")));
}

// Stopping an unknown module only logs an error on stderr. Closing stdin then ends the console
// with a newline after the last prompt, which gives "> > \n", and still stops the running module.
TEST_F(QtProgram, EndOfInputLeavesTheConsoleLikeQ) {
    const StandIn a(modules, "ov-standin-a");
    Program p({"-i", "--autostart-modules", "ov-standin-a"});
    ASSERT_TRUE(a.wait_ready());
    p.write("stop ov-nowhere\n");
    p.close_stdin();
    ASSERT_EQ(p.exit_code(), 0) << p.err();
    EXPECT_EQ(p.out(), "> > \n");
    EXPECT_TRUE(a.was_terminated());
    EXPECT_NE(p.err().find("[ERROR]: Manager tried to stop nonexistent module ov-nowhere"),
              std::string::npos)
        << p.err();
}

TEST_F(QtProgram, AutostartListFromSettingsAndCommandLine) {
    const StandIn a(modules, "ov-standin-a");
    const StandIn b(modules, "ov-standin-b");
    write_file(ov_core::config::config_file_path("ov-qt"),
               "[ov-qt]\nautostart_modules = [\"ov-standin-a\", \"ov-missing\"]\n", kPlain);
    {
        // With an empty value the settings' list is used. The missing module is only logged as not
        // found and does not change the exit code.
        Program p({"-i", "--autostart-modules", ""});  // empty: the settings' list
        ASSERT_TRUE(a.wait_ready());
        p.close_stdin();
        ASSERT_EQ(p.exit_code(), 0);
        EXPECT_NE(p.err().find("Module ov-missing not found"), std::string::npos) << p.err();
    }
    a.reset();
    Program p({"-i", "--autostart-modules", "ov-standin-b ,,ov-standin-a"});
    ASSERT_TRUE(a.wait_ready());
    ASSERT_TRUE(b.wait_ready());
    p.close_stdin();
    ASSERT_EQ(p.exit_code(), 0);
    EXPECT_EQ(p.err().find("not found"), std::string::npos) << p.err();
}

// The array is left unclosed. The launcher exits with 1 and reports the file path and the
// offending line, before any prompt is printed.
TEST_F(QtProgram, InvalidSettingsFileStopsTheStart) {
    const auto file = ov_core::config::config_file_path("ov-qt");
    write_file(file, "[ov-qt]\nautostart_modules = [\"ov-a\",\n", kPlain);
    Program p({"-i", "--autostart-modules", "none"});
    EXPECT_EQ(p.exit_code(), 1);
    const auto err = p.err();
    EXPECT_NE(err.find("Unhandled exception"), std::string::npos) << err;
    EXPECT_NE(err.find(file.string()), std::string::npos) << err;
    EXPECT_NE(err.find(" 2 | autostart_modules"), std::string::npos) << err;  // the line
    EXPECT_EQ(p.out(), "") << "must stop before the console starts";
}

// SIGINT in headless mode must stop both modules and still exit with 0.
TEST_F(QtProgram, HeadlessInterruptStopsAllAndExitsZero) {
    const StandIn a(modules, "ov-standin-a");
    const StandIn b(modules, "ov-standin-b");
    Program p({"--no-gui", "--autostart-modules", "ov-standin-a,ov-standin-b"});
    const auto a_pid = a.wait_ready();
    ASSERT_TRUE(a_pid && b.wait_ready());
    // ov-qt leads a group of its own, and its modules belong to it.
    EXPECT_EQ(::getpgid(p.pid()), p.pid());
    EXPECT_EQ(::getpgid(*a_pid), p.pid());
    p.close_stdin();  // headless ignores its input
    // After 200 ms with stdin closed, wait with a zero timeout must still report the launcher as
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(p.wait(std::chrono::milliseconds(0)));
    p.signal(SIGINT);
    ASSERT_EQ(p.exit_code(), 0) << p.err();
    EXPECT_TRUE(a.was_terminated());
    EXPECT_TRUE(b.was_terminated());
}

// Asked to end (a service manager's SIGTERM, the terminal's or the session's SIGHUP), headless
// ov-qt stops its modules as on an interrupt.
TEST_F(QtProgram, HeadlessTermAndHangupStopAllAndExitZero) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const StandIn a(modules, "ov-standin-a");
        a.reset();
        Program p({"--no-gui", "--autostart-modules", "ov-standin-a"});
        ASSERT_TRUE(a.wait_ready());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.signal(sig);
        ASSERT_EQ(p.exit_code(), 0) << p.err();
        EXPECT_TRUE(a.was_terminated());
    }
}

}  // namespace test_console
