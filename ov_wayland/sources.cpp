#include "ov_wayland/sources.hpp"

#include <stdexcept>

#include "ov_wayland/client.hpp"
#include "ov_wayland/gnome.hpp"

namespace ov_wayland {

Offers probe_offers() {
    Offers offers;
    try {
        Connection connection;
        for (const auto& global : connection.globals()) offers.globals.insert(global.interface);
    } catch (const ConnectError& error) {
        offers.problem = error.what();
    }
    try {
        auto bus = gnome::session_bus();
        offers.gnome_shell = bus->has_owner(gnome::kShellName);
        offers.gnome_extension = offers.gnome_shell && bus->extension_present();
        offers.mutter_idle = bus->has_owner(gnome::kIdleName);
    } catch (const std::runtime_error&) {
        // No session bus: then no GNOME either.
    }
    return offers;
}

namespace {

std::string gnome_extension_needs(const Offers& offers) {
    std::string text =
        "the Orvalis GNOME Shell extension (GNOME 43+): " + std::string(gnome::kEnableStep);
    if (offers.gnome_shell) text = "GNOME Shell is running but " + text;
    return text;
}

}  // namespace

Probe window_candidates(const Offers& offers) {
    return {
        {
            {"wlr-foreign-toplevel", offers.globals.contains("zwlr_foreign_toplevel_manager_v1"),
             "the Wayland interface zwlr_foreign_toplevel_manager_v1 (wlroots compositors: "
             "sway, Hyprland, river, labwc, Wayfire)"},
            {"kde-plasma-window-management",
             offers.globals.contains("org_kde_plasma_window_management"),
             "the Wayland interface org_kde_plasma_window_management (KDE Plasma 5.27+: "
             "KWin grants it to ov-watcher-window through the orvalis-watcher-window.desktop "
             "file that cmake --install puts in share/applications)"},
            {"gnome-shell-extension", offers.gnome_extension, gnome_extension_needs(offers)},
        },
        offers.problem};
}

Probe idle_candidates(const Offers& offers) {
    const bool ext = offers.globals.contains("ext_idle_notifier_v1");
    const bool kde = offers.globals.contains("org_kde_kwin_idle");
    return {{
                {"wayland-idle", ext || kde,
                 "the Wayland interface ext_idle_notifier_v1 or org_kde_kwin_idle (sway, KWin, "
                 "and most wlroots compositors)"},
                {"gnome-idle-monitor", offers.mutter_idle,
                 "org.gnome.Mutter.IdleMonitor on the session D-Bus (GNOME)"},
            },
            offers.problem};
}

std::unique_ptr<WindowSource> make_window_source(const std::string& name) {
    if (name == "wlr-foreign-toplevel") return make_wlr_window_source();
    if (name == "kde-plasma-window-management") return make_plasma_window_source();
    if (name == "gnome-shell-extension") return gnome::make_window_source(gnome::session_bus());
    throw std::invalid_argument("no Wayland window source named " + name);
}

std::unique_ptr<IdleSource> make_idle_source(const std::string& name) {
    if (name == "wayland-idle") return make_wayland_idle_source();
    if (name == "gnome-idle-monitor") return gnome::make_idle_source(gnome::session_bus());
    throw std::invalid_argument("no Wayland idle source named " + name);
}

}  // namespace ov_wayland
