#pragma once
// A private headless GNOME Shell (or bare mutter) for tests: its own session bus, a stand-in
// system bus (the Shell asks it for logind and carries on without), its own runtime folder and
// Wayland socket. Meanwhile the environment points at it (DISPLAY and XDG_SESSION_TYPE unset);
// everything is put back, and every process it started ended, when it goes.
//
//   if (auto reason = ov_testing::GnomeSession::unavailable()) GTEST_SKIP() << *reason;
//   ov_testing::GnomeSession gnome(ov_testing::GnomeSession::Kind::shell);
//   gnome.enable_extension();
//   gnome.open_window("notes");
//   gnome.input("keyboard");
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scope.hpp"

namespace ov_testing {

class GnomeSession {
  public:
    enum class Kind { mutter, shell };

    // Why `kind` cannot run here (a program missing), or nothing.
    static std::optional<std::string> unavailable(Kind kind = Kind::shell);

    // Starts the compositor and waits until it answers on the bus. For the Shell, our extension
    // (its 43-44 form, which Debian's GNOME Shell 43 loads) is installed for the user (under
    // XDG_DATA_HOME), not enabled yet. Throws when the compositor does not come up.
    explicit GnomeSession(Kind kind);
    ~GnomeSession();
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    // The one-time step the user takes (gnome-extensions enable), once the Shell has found the
    // extension; returns when the extension answers on the bus.
    void enable_extension();
    // Leaves the overview the Shell opens at start; false when the Shell refused.
    bool leave_overview() const;
    // A GTK window (zenity) with this title, its app id "zenity"; returns once the extension
    // names it as focused (needs enable_extension()). Ends with the session.
    pid_t open_window(const std::string& title);
    // Input as a remote-desktop client sends it through mutter's RemoteDesktop interface:
    // "pointer" (a relative move) or "keyboard" (a key pressed and released).
    void input(const std::string& kind) const;

    const std::filesystem::path& dir() const { return dir_; }
    std::string log() const;

  private:
    std::filesystem::path dir_;
    Scope scope_;
};

}  // namespace ov_testing
