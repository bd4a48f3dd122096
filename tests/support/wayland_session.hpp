#pragma once
// A private headless sway for tests, with a virtual pointer to move and click. sway refuses to
// run as root, so as root it runs as "nobody" in a runtime folder of that user's (clients may
// still connect as root). Meanwhile XDG_RUNTIME_DIR, WAYLAND_DISPLAY and SWAYSOCK point at it
// and DISPLAY is unset, so nothing falls back to an X server by accident.
//
//   if (auto reason = ov_testing::SwaySession::unavailable()) GTEST_SKIP() << *reason;
//   ov_testing::SwaySession sway;
//   sway.msg("[title=\"T\"] focus");
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/gnome_session.hpp"
#include "tests/support/kwin_session.hpp"

namespace ov_testing {

class SwaySession {
  public:
    // Why no session can be started here (sway missing), or nothing.
    static std::optional<std::string> unavailable();

    SwaySession();
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // Runs swaymsg with one command; returns its output; throws when it fails.
    std::string msg(const std::string& command) const;
    // The layout tree as swaymsg -t get_tree prints it.
    std::string tree() const;
    // The compositor's process, for tests that end it themselves.
    pid_t pid() const { return sway_; }
    // Ends the compositor (SIGTERM) and waits for it.
    void stop();

    // The virtual pointer: an absolute move within the 1280x800 output, and a left click.
    void pointer_move(unsigned x, unsigned y);
    void click();

  private:
    struct Pointer;
    std::filesystem::path runtime_;
    pid_t sway_ = -1;
    std::unique_ptr<Pointer> pointer_;
    std::optional<std::string> old_[4];
};

// What the watchers' tests on a Wayland desktop share: a client that commits every second, and
// the programs the test starts, ended with SIGTERM, newest first, when the test is over.
class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts `argv` with its standard error in `log`.
    pid_t start_logged(const std::vector<std::string>& argv);

    std::vector<pid_t> children;
    std::filesystem::path log;
};

// ... in a headless sway session (the test skips where sway is missing).
class SwayTest : public WatcherTest {
  protected:
    void SetUp() override;

    // Ends the compositor and expects `watcher` to end by itself soon after with status 1,
    // saying that it lost the compositor.
    void expect_compositor_exit_ends(pid_t watcher);

    std::optional<SwaySession> sway;
};

// A desktop session (KWinSession, GnomeSession) for a test, or why none runs here: a program
// missing, or the compositor did not start.
template <typename Session, typename... Args>
std::variant<std::unique_ptr<Session>, std::string> start_desktop(Args... args) {
    if (auto reason = Session::unavailable(args...)) return *reason;
    try {
        return std::make_unique<Session>(args...);
    } catch (const std::runtime_error& e) {
        return std::string("the compositor does not run here: ") + e.what();
    }
}

// ... in a headless KWin (the test skips where KWin is missing or does not start).
class KdeTest : public WatcherTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<KWinSession> kwin;
};

// ... in a headless GNOME Shell with the extension installed and enabled (the test skips where
// GNOME Shell is missing or does not start; an extension that does not answer fails it).
class GnomeTest : public WatcherTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<GnomeSession> gnome;
};

}  // namespace ov_testing
