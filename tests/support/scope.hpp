#pragma once
// Environment variables set and processes started for a while: when the Scope goes, the
// processes are ended (SIGTERM, newest first, and waited for) and the variables put back.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov_testing {

class Scope {
  public:
    Scope() = default;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Sets (or, given nothing, unsets) a variable of this process.
    void set(const char* name, const std::optional<std::string>& value);
    // Starts `argv` with its standard output and error in `log`.
    pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& log);
    // A private D-Bus daemon, its address in `variable` (DBUS_SESSION_BUS_ADDRESS, or
    // DBUS_SYSTEM_BUS_ADDRESS for a stand-in system bus); `dir` keeps its address file.
    void start_bus(const char* variable, const std::filesystem::path& dir);
    // What a private desktop session needs before its compositor starts: `dir` (made private)
    // as XDG_RUNTIME_DIR, no DISPLAY or XDG_SESSION_TYPE (nothing falls back to an X server by
    // accident), GTK windows on Wayland, and a session bus of its own.
    void desktop_session(const std::filesystem::path& dir);

  private:
    std::vector<pid_t> children_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ov_testing
