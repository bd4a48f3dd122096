// The macOS accessibility check against a stand-in for AXIsProcessTrusted, NSAlert and
// NSWorkspace, and the start of its process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "ov_watcher_window/macos_permissions.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

namespace test_macos_permissions {

using namespace ov_watcher_window;
using ov_core::log::Level;
using ov_testing::LogCapture;

// Answers is_process_trusted from trusted and records each alert and each opened URL. run_alert
// returns chosen: 0 leads to opening the settings, 1 does not.
struct FakePermissions : macos_permissions::PermissionsApi {
    bool is_process_trusted() override { return trusted; }
    long run_alert(const macos_permissions::Alert& alert) override {
        alerts.push_back(alert);
        return chosen;
    }
    void open_url(const std::string& url) override { opened.push_back(url); }

    bool trusted = false;
    long chosen = 0;
    std::vector<macos_permissions::Alert> alerts;
    std::vector<std::string> opened;
};

// A trusted process is left entirely alone: no alert, no URL and no log entry.
TEST(WindowMacosPermissions, ATrustedProcessSeesNothingAndLogsNothing) {
    LogCapture log;
    FakePermissions api;
    api.trusted = true;
    macos_permissions::ensure_permissions(api);
    EXPECT_TRUE(api.alerts.empty());
    EXPECT_TRUE(api.opened.empty());
    EXPECT_TRUE(log.take().empty());
}

TEST(WindowMacosPermissions, AnUntrustedProcessPromptsAndOpensTheSettingsOnRequest) {
    struct Case {
        const char* what;
        long chosen;
        std::vector<std::string> opened;
    };
    // Each case gives the button answered and the URLs expected to be opened as a result.
    const Case cases[] = {
        {"Open accessibility settings",
         0,
         {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}},
        {"Close", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        FakePermissions api;
        api.chosen = c.chosen;
        macos_permissions::ensure_permissions(api);

        // Exactly one INFO entry from the macos_permissions logger comes before the prompt,
        // whichever button is chosen.
        EXPECT_EQ(
            log.take(),
            (std::vector<LogCapture::Entry>{{Level::INFO, "ov_watcher_window.macos_permissions",
                                             "No accessibility permissions, prompting user"}}));
        ASSERT_EQ(api.alerts.size(), 1u);
        EXPECT_EQ(api.alerts[0].message_text, "Missing accessibility permissions");
        EXPECT_EQ(api.alerts[0].informative_text,
                  std::string("To let Orvalis capture window titles grant it accessibility "
                              "permissions. ") +
                      "\n" +
                      " If you've already given Orvalis accessibility permissions and are still "
                      "seeing this dialog, try removing and re-adding them.");
        EXPECT_EQ(api.alerts[0].buttons,
                  (std::vector<std::string>{"Open accessibility settings", "Close"}));
        EXPECT_EQ(api.opened, c.opened);
    }
}

// The start function is injected, so the test only checks the argv: the given executable with the
// single flag --ensure-permissions.
TEST(WindowMacosPermissions, TheCheckRunsInTheWatchersOwnExecutableWithOneArgument) {
    std::vector<std::vector<std::string>> started;
    macos_permissions::background_ensure_permissions("/opt/orvalis/bin/ov-watcher-window",
                                                     [&](const std::vector<std::string>& argv) {
                                                         started.push_back(argv);
                                                         return pid_t{4242};
                                                     });
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                           {"/opt/orvalis/bin/ov-watcher-window", "--ensure-permissions"}}));
}

// A process that nobody waits for: the start returns while it runs, and once it ends it is
// reaped (a zombie would still answer kill(pid, 0)).
TEST(WindowMacosPermissions, AnUnwaitedProcessIsStartedAndLeavesNoZombie) {
    // The child blocks reading the FIFO. By POSIX, a non-blocking open for writing fails until
    // some reader has the FIFO open, so the eventually loop below waits until the child is really
    // running.
    const auto fifo = ov_testing::fresh_dir("check") / "release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid =
        macos_permissions::start_unwaited({"/bin/sh", "-c", "read line < '" + fifo.string() + "'"});

    // Still blocked on the pipe until the test writes to it.
    int fd = -1;
    ASSERT_TRUE(ov_testing::eventually([&] {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    }));
    // Signal 0 only checks that the process exists; at this point it still does.
    EXPECT_EQ(::kill(pid, 0), 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);

    // The test never waits for the child, so this can only pass if start_unwaited itself arranges
    // for the ended child to be reaped.
    EXPECT_TRUE(ov_testing::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

// A start failure surfaces from start_unwaited as std::system_error, not later as a child exit
// status.
TEST(WindowMacosPermissions, AnExecutableThatCannotStartIsAnError) {
    EXPECT_THROW(macos_permissions::start_unwaited({"/nonexistent/ov-watcher-window"}),
                 std::system_error);
}

}  // namespace test_macos_permissions
