// The start-up choice between the Wayland session's own interfaces and X11.
#include <gtest/gtest.h>

#include "ov_wayland/session.hpp"
#include "ov_wayland/sources.hpp"

namespace test_session {

using ov_wayland::Choice;
using ov_wayland::choose_source;
using ov_wayland::Offers;
using ov_wayland::SessionEnv;

Offers offers(std::set<std::string> globals, bool gnome_shell = false, bool gnome_extension = false,
              bool mutter_idle = false) {
    Offers o;
    o.globals = std::move(globals);
    o.gnome_shell = gnome_shell;
    o.gnome_extension = gnome_extension;
    o.mutter_idle = mutter_idle;
    return o;
}

TEST(ChooseSource, BySessionOffersAndDisplay) {
    const Offers wlroots =
        offers({"wl_seat", "zwlr_foreign_toplevel_manager_v1", "org_kde_kwin_idle"});
    const Offers kwin = offers({"wl_seat", "ext_idle_notifier_v1", "org_kde_kwin_idle",
                                "org_kde_plasma_window_management"});
    const Offers gnome = offers({"wl_seat"}, true, true, true);
    const Offers gnome_no_extension = offers({"wl_seat"}, true, false, true);
    const Offers bare = offers({"wl_seat", "wl_compositor"});
    Offers unreachable;
    unreachable.problem = "cannot connect to the Wayland display \"wayland-9\"";
    struct Case {
        const char* name;
        SessionEnv env;
        Offers offers;
        bool window;  // else idle
        Choice::Kind kind;
        std::string source;  // the Wayland source; for X11 a text the warning holds
        bool probed;
    };
    const std::vector<Case> cases = {
        {"X11 session: no probing", {"", "x11", ":0"}, wlroots, true, Choice::Kind::x11, "", false},
        {"nothing set: X11 (its own check reports DISPLAY)",
         {},
         wlroots,
         true,
         Choice::Kind::x11,
         "",
         false},
        {"sway windows",
         {"wayland-1", "", ""},
         wlroots,
         true,
         Choice::Kind::wayland,
         "wlr-foreign-toplevel",
         true},
        {"sway idle (kde idle)",
         {"wayland-1", "", ""},
         wlroots,
         false,
         Choice::Kind::wayland,
         "wayland-idle",
         true},
        {"session type alone",
         {"", "wayland", ""},
         wlroots,
         true,
         Choice::Kind::wayland,
         "wlr-foreign-toplevel",
         true},
        {"KWin windows",
         {"wayland-0", "wayland", ""},
         kwin,
         true,
         Choice::Kind::wayland,
         "kde-plasma-window-management",
         true},
        {"KWin idle",
         {"wayland-0", "wayland", ""},
         kwin,
         false,
         Choice::Kind::wayland,
         "wayland-idle",
         true},
        {"GNOME windows",
         {"wayland-0", "wayland", ":0"},
         gnome,
         true,
         Choice::Kind::wayland,
         "gnome-shell-extension",
         true},
        {"GNOME idle",
         {"wayland-0", "wayland", ":0"},
         gnome,
         false,
         Choice::Kind::wayland,
         "gnome-idle-monitor",
         true},
        {"GNOME without extension falls back, naming the enable step",
         {"wayland-0", "wayland", ":0"},
         gnome_no_extension,
         true,
         Choice::Kind::x11,
         "gnome-extensions enable focused-window@orvalis.org",
         true},
        {"bare compositor with XWayland",
         {"wayland-0", "", ":1"},
         bare,
         false,
         Choice::Kind::x11,
         "only XWayland input will be seen",
         true},
        {"unreachable compositor with XWayland",
         {"wayland-9", "", ":1"},
         unreachable,
         true,
         Choice::Kind::x11,
         "cannot connect to the Wayland display",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool probed = false;
        const auto probe = [&] {
            probed = true;
            return c.window ? window_candidates(c.offers) : idle_candidates(c.offers);
        };
        const Choice choice = choose_source(c.env, probe, c.window ? "windows" : "input");
        EXPECT_EQ(probed, c.probed);
        EXPECT_EQ(choice.kind, c.kind);
        if (c.kind == Choice::Kind::wayland) {
            EXPECT_EQ(choice.source, c.source);
            EXPECT_EQ(choice.warning, "");
        } else {
            EXPECT_EQ(choice.source, "");
            EXPECT_NE(choice.warning.find(c.source), std::string::npos) << choice.warning;
            EXPECT_EQ(choice.warning.empty(), !c.probed) << choice.warning;
        }
    }
}

TEST(ChooseSource, NeitherWaylandNorDisplayIsOneErrorNamingEveryWay) {
    const Offers bare = offers({"wl_seat"});
    try {
        choose_source(
            {"wayland-1", "", ""}, [&] { return window_candidates(bare); }, "windows");
        FAIL() << "no error";
    } catch (const ov_wayland::NoSource& error) {
        const std::string text = error.what();
        for (const char* needed :
             {"DISPLAY is not set", "zwlr_foreign_toplevel_manager_v1",
              "org_kde_plasma_window_management", "focused-window@orvalis.org"}) {
            EXPECT_NE(text.find(needed), std::string::npos) << needed << " in " << text;
        }
    }
    try {
        choose_source(
            {"wayland-1", "", ""}, [&] { return idle_candidates(bare); }, "input");
        FAIL() << "no error";
    } catch (const ov_wayland::NoSource& error) {
        const std::string text = error.what();
        for (const char* needed : {"ext_idle_notifier_v1", "org.gnome.Mutter.IdleMonitor"}) {
            EXPECT_NE(text.find(needed), std::string::npos) << needed << " in " << text;
        }
    }
}

}  // namespace test_session
