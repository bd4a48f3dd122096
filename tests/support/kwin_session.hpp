#pragma once
// A private headless KWin for tests: its own session bus, runtime folder and Wayland socket,
// the permission checks off (in place of the desktop files that grant its window list and fake
// input), GTK windows on Wayland, and input through KWin's fake-input protocol. Meanwhile the
// environment points at it (DISPLAY and XDG_SESSION_TYPE unset); everything is put back, and
// every process it started ended, when it goes.
//
//   if (auto reason = ov_testing::KWinSession::unavailable()) GTEST_SKIP() << *reason;
//   ov_testing::KWinSession kwin;
//   kwin.open_window("notes");
//   kwin.key();
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/scope.hpp"

namespace ov_testing {

class KWinSession {
  public:
    // Why KWin cannot run here (a program missing), or nothing.
    static std::optional<std::string> unavailable();

    // Starts KWin and waits until it answers; throws when it does not come up.
    KWinSession();
    ~KWinSession();
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    // A GTK window (zenity) with this title, its app id "zenity"; KWin focuses a new window.
    // Ends with the session.
    pid_t open_window(const std::string& title);
    // Fake input: a relative pointer move, a key pressed and released.
    void move();
    void key();

    const std::filesystem::path& dir() const { return dir_; }
    std::string log() const;

  private:
    struct FakeInput;
    std::filesystem::path dir_;
    Scope scope_;
    std::unique_ptr<FakeInput> input_;
};

}  // namespace ov_testing
