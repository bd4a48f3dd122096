// Start at login: the XDG autostart entry, its state across the user's and the system-wide
// folders, and `ov-qt --autostart on|off`.
#include <gtest/gtest.h>

#include <optional>

#include "ov_qt/autostart.hpp"
#include "ov_qt/tests/program.hpp"
#include "ov_qt/tests/standin.hpp"
#include "tests/support/temp_home.hpp"

namespace test_autostart {

using namespace ov_qt_testing;
namespace autostart = ov_qt::autostart;

// A user's config folder and two system-wide ones, all fresh.
class Autostart : public ::testing::Test {
  protected:
    // These guards restore both XDG variables once each test finishes.
    EnvGuard config_home{"XDG_CONFIG_HOME"}, config_dirs{"XDG_CONFIG_DIRS"};
    fs::path home = ov_testing::fresh_dir("config");
    fs::path system1 = ov_testing::fresh_dir("xdg1");
    fs::path system2 = ov_testing::fresh_dir("xdg2");

    // The system folders are listed system1 first. The cases rely on that search order.
    void SetUp() override {
        config_home.set(home.string());
        config_dirs.set(system1.string() + ":" + system2.string());
    }
    fs::path user_file() const { return home / "autostart/ov-qt.desktop"; }
    static void put(const fs::path& config, const std::string& text) {
        fs::create_directories(config / "autostart");
        write_file(config / "autostart/ov-qt.desktop", text,
                   fs::perms::owner_read | fs::perms::owner_write);
    }
};

// This is the smallest entry that counts as enabled; the cases append keys to it.
const std::string kPlain = "[Desktop Entry]\nType=Application\nName=Orvalis\nExec=ov-qt\n";

TEST_F(Autostart, StateFollowsTheFirstEntryFound) {
    struct Case {
        const char* name;
        std::optional<std::string> user, system1, system2;
        bool enabled;
    };
    // The first entry found in the order user, system1, system2 decides. Hidden=true or
    // X-GNOME-Autostart-enabled=false only count in the [Desktop Entry] group, and blanks around
    // '=' are allowed.
    const Case cases[] = {
        {"none", {}, {}, {}, false},
        {"user entry", kPlain, {}, {}, true},
        {"user entry hidden", kPlain + "Hidden=true\n", {}, {}, false},
        {"blanks around the key", kPlain + "Hidden = true\n", {}, {}, false},
        {"Hidden=false", kPlain + "Hidden=false\n", {}, {}, true},
        {"GNOME's switch off", kPlain + "X-GNOME-Autostart-enabled=false\n", {}, {}, false},
        {"Hidden in another group", kPlain + "[Desktop Action x]\nHidden=true\n", {}, {}, true},
        {"system entry", {}, kPlain, {}, true},
        {"second system folder", {}, {}, kPlain, true},
        {"first system folder wins", {}, kPlain + "Hidden=true\n", kPlain, false},
        {"user hides the system's", kPlain + "Hidden=true\n", kPlain, {}, false},
        {"user restores a hidden system one", kPlain, kPlain + "Hidden=true\n", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three folders are cleared before each case, so no file from one case leaks into the
        // next.
        for (const auto& dir : {home, system1, system2}) fs::remove_all(dir / "autostart");
        if (c.user) put(home, *c.user);
        if (c.system1) put(system1, *c.system1);
        if (c.system2) put(system2, *c.system2);
        EXPECT_EQ(autostart::enabled(), c.enabled);
    }
}

TEST_F(Autostart, OnWritesTheEntryAndOffRemovesIt) {
    EXPECT_EQ(autostart::user_entry(), user_file());
    EXPECT_FALSE(fs::exists(home / "autostart"));
    autostart::enable("/opt/orvalis/bin/ov-qt");
    EXPECT_EQ(read_file(user_file()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Orvalis\n"
              "Comment=Start the Orvalis tray at login\n"
              "Exec=/opt/orvalis/bin/ov-qt\n"
              "Icon=orvalis\n"
              "Terminal=false\n");
    EXPECT_TRUE(autostart::enabled());
    autostart::disable();
    EXPECT_FALSE(fs::exists(user_file()));
    EXPECT_FALSE(autostart::enabled());
    // Disabling again with no user entry must neither fail nor create a file.
    autostart::disable();  // nothing to remove: no error
    EXPECT_FALSE(fs::exists(user_file()));

    // A user entry that hides ov-qt is replaced.
    put(home, kPlain + "Hidden=true\n");
    autostart::enable("/usr/bin/ov-qt");
    EXPECT_TRUE(autostart::enabled());
    EXPECT_EQ(read_file(user_file()).find("Hidden"), std::string::npos);
}

TEST_F(Autostart, OffMasksASystemWideEntry) {
    put(system2, kPlain);
    // With only a system-wide entry, disable cannot delete that entry. It writes a user copy
    // carrying Hidden=true, which enable later replaces.
    autostart::enable("/usr/bin/ov-qt");
    autostart::disable();
    ASSERT_TRUE(fs::exists(user_file()));
    EXPECT_NE(read_file(user_file()).find("\nHidden=true\n"), std::string::npos);
    EXPECT_FALSE(autostart::enabled());
    autostart::enable("/usr/bin/ov-qt");
    EXPECT_TRUE(autostart::enabled());

    // A system entry that is itself hidden needs no mask.
    put(system2, kPlain + "Hidden=true\n");
    // When the system entry is itself hidden, disable removes the user file instead of writing a
    // mask.
    autostart::disable();
    EXPECT_FALSE(fs::exists(user_file()));
}

TEST(AutostartExec, ArgumentsAreQuotedByTheDesktopEntryRules) {
    struct Case {
        const char* arg;
        const char* written;
    };
    const Case cases[] = {
        {"/usr/bin/ov-qt", "/usr/bin/ov-qt"},
        {"/home/a b/ov-qt", "\"/home/a b/ov-qt\""},
        {"/x/100%/ov-qt", "/x/100%%/ov-qt"},
        {"/x/$HOME/\"q\"/ov-qt", "\"/x/\\\\$HOME/\\\\\"q\\\\\"/ov-qt\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
        {"/x/it's", "\"/x/it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(autostart::exec_argument(c.arg), c.written) << c.arg;
}

TEST_F(Autostart, CommandLineSwitchesItForThisProgram) {
    {
        Program on({"--autostart", "on"});
        ASSERT_EQ(on.exit_code(), 0) << on.err();
        EXPECT_NE(on.out().find("Start at login: on"), std::string::npos) << on.out();
    }
    // The real binary writes its own canonical path into Exec.
    EXPECT_NE(read_file(user_file()).find("\nExec=" + fs::canonical(OV_QT_BINARY).string() + "\n"),
              std::string::npos)
        << read_file(user_file());
    {
        Program off({"--autostart", "off"});
        ASSERT_EQ(off.exit_code(), 0) << off.err();
        EXPECT_EQ(off.out(), "Start at login: off\n");
    }
    EXPECT_FALSE(fs::exists(user_file()));

    Program wrong({"--autostart", "maybe"});
    // An unknown value is a usage error with exit status 2, and the message names the option.
    EXPECT_EQ(wrong.exit_code(), 2);
    EXPECT_NE(wrong.err().find("--autostart"), std::string::npos) << wrong.err();

    // The entry's folder cannot be made: an error, status 1.
    fs::remove_all(home / "autostart");
    // A plain file at the folder's path makes creating the folder fail.
    write_file(home / "autostart", "a file in the way", fs::perms::owner_read);
    Program blocked({"--autostart", "on"});
    EXPECT_EQ(blocked.exit_code(), 1);
    EXPECT_NE(blocked.err().find("cannot switch start at login on"), std::string::npos)
        << blocked.err();
}

}  // namespace test_autostart
