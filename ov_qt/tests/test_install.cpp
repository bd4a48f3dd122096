// The suite installed into a prefix, and run end to end from the README's run script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "ov_qt/tests/program.hpp"
#include "ov_qt/tests/standin.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/x11_session.hpp"

namespace test_install {

using namespace ov_qt_testing;
using namespace std::chrono_literals;

// Folder of the built ov-qt binary. Whether ov-server and each watcher exist here decides what the
// install test expects in the prefix and whether the end-to-end test runs at all.
const fs::path kBin = fs::path(OV_QT_BINARY).parent_path();

TEST(QtInstall, InstalledProgramFindsItsModulesBesideItself) {
    const auto prefix = ov_testing::fresh_dir("prefix");
    // Installs the build tree into a fresh, empty prefix, so every file checked below can only
    // have come from this install step.
    ov_testing::run_command({OV_CMAKE, "--install", OV_BUILD_DIR, "--prefix", prefix.string()});
    const auto bin = prefix / "bin";
    const auto media = prefix / "share/orvalis/media";
    EXPECT_TRUE(fs::exists(media / "logo/logo.png"));
    EXPECT_TRUE(fs::exists(media / "logo/black-monochrome-logo.png"));
    EXPECT_TRUE(fs::exists(media / "application_exit.png"));
    const auto desktop = read_file(prefix / "share/applications/ov-qt.desktop");
    // The Exec line must hold the absolute path inside this prefix. The surrounding newlines make
    // a longer or partial line fail the match.
    EXPECT_NE(desktop.find("\nExec=" + (bin / "ov-qt").string() + "\n"), std::string::npos)
        << desktop;
    EXPECT_NE(desktop.find("\nIcon=orvalis\n"), std::string::npos) << desktop;
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/scalable/apps/orvalis.svg"));
    // Not the system's prefix: the user units go where systemd reads them for this one.
    const auto unit = read_file(prefix / "share/systemd/user/ov-server.service");
    // Like Exec above: the unit must start ov-server from this prefix's bin/, not from some other
    // install.
    EXPECT_NE(unit.find("\nExecStart=" + (bin / "ov-server").string() + "\n"), std::string::npos)
        << unit;
    // A helper is expected in the prefix exactly when it was built. A built one must be installed,
    // and an unbuilt one must not appear.
    for (const char* program : {"ov-server", "ov-watcher-afk", "ov-watcher-window"}) {
        EXPECT_EQ(fs::exists(bin / program), fs::exists(kBin / program)) << program;
    }

    // Started through a link from elsewhere, ov-qt still takes the prefix's bin/ as its own.
    const StandIn module(bin, "ov-standin-i");
    const auto links = ov_testing::fresh_dir("links");
    // The link lives in an unrelated folder, so ov-qt finds its bin/ only by resolving the link,
    // not from the name it was started with.
    fs::create_symlink(bin / "ov-qt", links / "ov-qt");
    EnvGuard path_env("PATH"), config_home("XDG_CONFIG_HOME");
    path_env.set(ov_testing::fresh_dir("empty-path").string());
    config_home.set(ov_testing::fresh_dir("config").string());
    Program p({"-i", "--autostart-modules", "ov-standin-i"}, (links / "ov-qt").string());
    ASSERT_TRUE(module.wait_ready());
    p.write("status ov-standin-i\nq\n");
    ASSERT_EQ(p.exit_code(), 0) << p.err();
    // The row pads the name to 18 characters plus two spaces: 12 characters of ov-standin-i, then
    // 8 spaces. "running" is padded to 10 plus two spaces before the type.
    EXPECT_NE(p.err().find("ov-standin-i        running     bundled"), std::string::npos)
        << p.err();
}

// Returns the response body when the server answers. Any std::exception from the command becomes
// nullopt, so callers use the result as "something answered". The 2-second limit keeps each poll
// short.
std::optional<std::string> http_get(const std::string& path) {
    try {
        return ov_testing::run_command(
            {"curl", "--silent", "--fail", "--max-time", "2", "http://127.0.0.1:5666" + path});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST(QtEndToEnd, RunScriptStartsTheSuiteAndQuitStopsIt) {
    // The server and the watchers land separately: the run checks the watchers that are built.
    if (!fs::exists(kBin / "ov-server")) {
        GTEST_SKIP() << "ov-server is not built in " << kBin;
    }
    std::vector<std::string> watchers;
    for (const char* watcher : {"ov-watcher-afk", "ov-watcher-window"}) {
        if (fs::exists(kBin / watcher)) watchers.emplace_back(watcher);
    }
    if (watchers.empty()) GTEST_SKIP() << "neither watcher is built in " << kBin;
    // One watcher is enough to run the test; the missing one is only reported on stderr.
    if (watchers.size() < 2) {
        std::cerr << "end to end with " << watchers[0] << " only: the other watcher is not built\n";
    }
    // A server already on the port would answer in place of ours, and a second ov-server could not
    // take the port.
    if (http_get("/api/0/info")) GTEST_SKIP() << "something already serves port 5666";

    // A window manager and a tray are both needed: ov-qt logs its successful start only once its
    // tray icon is initialized.
    ov_testing::X11Session x11({.window_manager = true, .tray = true});
    EnvGuard config_home("XDG_CONFIG_HOME"), build_dir("OV_BUILD_DIR"), path_env("PATH");
    config_home.set(ov_testing::fresh_dir("config").string());
    build_dir.set(kBin.parent_path().string());
    // PATH is narrowed to the system folders, so modules come from the build rather than from
    // whatever ov- programs the user's PATH holds.
    path_env.set("/usr/bin:/bin");
    // A window for the window watcher to see.
    const pid_t xterm = ov_testing::spawn({"xterm", "-T", "Orvalis end to end"}, "/dev/null");
    // The destructor ends and reaps xterm even when an ASSERT below returns early from the test.
    struct StopXterm {
        pid_t pid;
        ~StopXterm() {
            ::kill(pid, SIGTERM);
            ov_testing::wait_child(pid);
        }
    } stop_xterm{xterm};

    Program p({"--testing"}, OV_SOURCE_DIR "/scripts/run.sh");
    ASSERT_TRUE(p.wait_for_err("Initialized ov-qt and trayicon successfully")) << p.err();
    std::vector<pid_t> children;
    // Polls for up to 10 s until ov-qt has one child per module. With both watchers built, that is
    // 3: the server plus two watchers.
    wait_until(
        [&] {
            children = children_of(p.pid());
            return children.size() >= 1 + watchers.size();
        },
        10s);
    // Exactly that many: a surplus child, such as a second server, also fails the test.
    ASSERT_EQ(children.size(), 1 + watchers.size()) << p.err();

    // The array is zeroed and the call gets one byte less, so the name stays NUL-terminated even
    // if gethostname truncates it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    for (const auto& watcher : watchers) {
        // Each watcher's bucket is named after the watcher and the host, e.g.
        // ov-watcher-afk_myhost.
        const std::string id = watcher + "_" + host;
        size_t count = 0;
        wait_until(
            [&] {
                const auto body = http_get("/api/0/buckets/" + id + "/events?limit=-1");
                if (!body) return false;
                // Parsing with exceptions off turns a malformed body into a non-array. The count
                // is then 0, and the wait keeps polling for up to 60 s.
                const auto events = nlohmann::json::parse(*body, nullptr, false);
                count = events.is_array() ? events.size() : 0;
                return count > 0;
            },
            60s);
        EXPECT_GT(count, 0u) << "no events in " << id << "\n" << p.err();
    }

    // Quit from the tray menu, once it is shown: its last entry.
    const auto before = ov_testing::visible_windows("ov-qt");
    ov_testing::run_command({"xdotool", "mousemove", "1268", "14", "click", "3"});
    ASSERT_TRUE(wait_until([&] { return ov_testing::visible_windows("ov-qt") != before; }, 3s))
        << "no menu appeared";
    // Up selects the menu's last entry, named in the comment above, and Return activates it.
    ov_testing::run_command({"xdotool", "key", "Up", "Return"});
    ASSERT_EQ(p.exit_code(30s), 0) << p.err();
    // Each module process must be gone, so quitting stopped the modules rather than leaving them
    // orphaned.
    for (const pid_t child : children) EXPECT_FALSE(process_exists(child)) << child;
    // The port no longer answers, so the server really stopped.
    EXPECT_FALSE(http_get("/api/0/info"));
}

}  // namespace test_install
