#pragma once
// The foreground window on Windows: its title from the window, its application from WMI's
// Win32_Process. The logic works over a small interface so it is tested off Windows;
// windows_api.cpp binds it to user32 and WMI.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "ov_core/json.hpp"

namespace ov_watcher_window::windows {

using ov_core::Json;

// Whether this build has the Win32 binding, for `if constexpr` in the platform dispatch.
#if defined(_WIN32)
inline constexpr bool kBuilt = true;
#else
inline constexpr bool kBuilt = false;
#endif

// A window handle (HWND), kept opaque so <windows.h> stays out of the portable code.
using WindowHandle = std::uintptr_t;

// One WMI connection to the local machine's ROOT\CIMV2 namespace.
class WmiConnection {
  public:
    virtual ~WmiConnection() = default;
    // Runs the WQL `query`; the value of `property` in its first row as UTF-8, no value when
    // there is no row (or the property is null there). Throws when the query fails.
    virtual std::optional<std::string> first_row_property(const std::string& query,
                                                          const std::string& property) = 0;
};

class WindowsApi {
  public:
    virtual ~WindowsApi() = default;
    // 0 when no window is in front.
    virtual WindowHandle GetForegroundWindow() = 0;
    // The title as UTF-8; "" for a window without one, no value for no window at all.
    virtual std::optional<std::string> GetWindowText(WindowHandle window) = 0;
    // The id of the process that made the window; no value for no window at all.
    virtual std::optional<std::uint32_t> GetWindowThreadProcessId(WindowHandle window) = 0;
    // Connects to WMI; throws when the connection cannot be made.
    virtual std::unique_ptr<WmiConnection> connect_wmi() = 0;
};

// The module's state: the WMI connection, made at the first query that needs it. A connection
// that fails is tried again at the next query; once made, it is kept for the run.
class WindowsLookup {
  public:
    explicit WindowsLookup(WindowsApi& api) : api_(api) {}

    WindowHandle get_active_window_handle();
    // The Name of the window's process (its executable's file name).
    std::optional<std::string> get_app_name(WindowHandle window);
    std::optional<std::string> get_window_title(WindowHandle window);
    // The ExecutablePath of the window's process.
    std::optional<std::string> get_app_path(WindowHandle window);

    // {"app", "title"} of the foreground window: "unknown" for either when it has no value; an
    // empty title stays empty.
    Json get_current_window_windows();

  private:
    std::optional<std::string> process_property(WindowHandle window, const std::string& property);

    WindowsApi& api_;
    std::unique_ptr<WmiConnection> wmi_;
};

// The diagnostic: "Title: <title>\nApp: <app>\n" of one lookup.
void print_diagnostic(WindowsLookup& lookup, std::ostream& out);

// The lookup of this process over the user32 and WMI binding (Windows builds only).
WindowsLookup& windows_lookup();

}  // namespace ov_watcher_window::windows
