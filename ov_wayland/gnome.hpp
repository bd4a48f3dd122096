#pragma once
// GNOME Shell (mutter) offers neither window list nor idle protocol to Wayland clients: the
// idle time comes from mutter's IdleMonitor on the session bus, the focused window from the
// small Shell extension we ship (gnome-shell-extension/), which answers on the same bus.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ov_wayland/idle.hpp"
#include "ov_wayland/windows.hpp"

namespace ov_wayland::gnome {

// Where the extension answers: inside gnome-shell, under the Shell's bus name.
inline constexpr const char* kShellName = "org.gnome.Shell";
inline constexpr const char* kWindowPath = "/org/orvalis/FocusedWindow";
inline constexpr const char* kWindowInterface = "org.orvalis.FocusedWindow";
inline constexpr const char* kExtensionUuid = "focused-window@orvalis.org";
// The one-time step after installing the extension.
inline constexpr const char* kEnableStep =
    "gnome-extensions enable focused-window@orvalis.org (after installing Orvalis with "
    "cmake --install; log out and in once if GNOME does not list it yet)";

inline constexpr const char* kIdleName = "org.gnome.Mutter.IdleMonitor";
inline constexpr const char* kIdlePath = "/org/gnome/Mutter/IdleMonitor/Core";

// The calls we make on the session bus, a few lines each in the real binding.
class Bus {
  public:
    virtual ~Bus() = default;
    virtual bool has_owner(const std::string& name) = 0;
    // org.gnome.Mutter.IdleMonitor.GetIdletime, in milliseconds.
    virtual std::uint64_t idletime_ms() = 0;
    // The extension's Get: the focused window's app id and title, both empty for none.
    virtual std::pair<std::string, std::string> focused_window() = 0;
    // Whether the extension answers (its object is exported).
    virtual bool extension_present() = 0;
};

// The session bus of DBUS_SESSION_BUS_ADDRESS (or the user's), through sd-bus; throws
// ConnectError when it cannot be reached. Calls that fail throw std::runtime_error, and Lost
// once the bus connection is gone.
std::unique_ptr<Bus> session_bus();

std::unique_ptr<WindowSource> make_window_source(std::unique_ptr<Bus> bus);
std::unique_ptr<IdleSource> make_idle_source(std::unique_ptr<Bus> bus);

}  // namespace ov_wayland::gnome
