#pragma once
// The Wayland-session sources of the two watchers: what the session offers, which sources
// that allows, and making the chosen one.
#include <memory>
#include <set>
#include <string>

#include "ov_wayland/idle.hpp"
#include "ov_wayland/session.hpp"
#include "ov_wayland/windows.hpp"

namespace ov_wayland {

// What a Wayland session offers the watchers.
struct Offers {
    std::set<std::string> globals;  // the compositor's Wayland globals
    std::string problem;            // why the compositor could not be asked, if it could not
    bool gnome_shell = false;       // org.gnome.Shell on the session bus
    bool gnome_extension = false;   // our Shell extension answers there
    bool mutter_idle = false;       // org.gnome.Mutter.IdleMonitor on the session bus
};

// Asks the compositor for its globals and the session bus for the GNOME services.
Offers probe_offers();

// The window sources in order of preference, as offered.
Probe window_candidates(const Offers& offers);
// The idle sources in order of preference, as offered.
Probe idle_candidates(const Offers& offers);

// Makes a source by its candidate name; throws ConnectError when it cannot start.
std::unique_ptr<WindowSource> make_window_source(const std::string& name);
std::unique_ptr<IdleSource> make_idle_source(const std::string& name);

}  // namespace ov_wayland
