#pragma once
// Which desktop a Linux watcher reads: the Wayland session's own interfaces, or X11.
//
// On Wayland the X11 lookups see only XWayland windows and input, so a Wayland session is read
// through whichever of its interfaces this program knows; X11 (through XWayland) is only the
// fallback, with a warning, and a session that offers neither stops with one error that names
// what is missing and how to get it.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov_wayland {

// The variables that tell what session this is; empty when unset.
struct SessionEnv {
    std::string wayland_display;   // WAYLAND_DISPLAY
    std::string xdg_session_type;  // XDG_SESSION_TYPE
    std::string display;           // DISPLAY

    static SessionEnv from_process();
    // WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE is "wayland".
    bool wayland_session() const;
};

// One way of reading a Wayland session, as found there.
struct Candidate {
    std::string name;  // the source to build when chosen, e.g. "wlr-foreign-toplevel"
    bool offered = false;
    std::string needs;  // what it needs and where that comes from, for the messages
};

// What probing the session found: the candidates in order of preference, and why the session
// could not be asked at all, when it could not.
struct Probe {
    std::vector<Candidate> candidates;
    std::string problem;  // e.g. "cannot connect to the Wayland display \"wayland-1\""
};

struct Choice {
    enum class Kind { wayland, x11 };
    Kind kind = Kind::x11;
    std::string source;   // the chosen candidate's name (Wayland only)
    std::string warning;  // to be logged once, when not empty
};

// Neither the Wayland session nor X11 can be read.
class NoSource : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Outside a Wayland session: X11, without probing (the X11 source makes its own checks).
// In one: the first offered candidate; none offered and DISPLAY set: X11 with a warning that
// only XWayland's `seen` (e.g. "windows") are seen; otherwise NoSource. `probe` is called only
// in a Wayland session.
Choice choose_source(const SessionEnv& env, const std::function<Probe()>& probe,
                     const std::string& seen);

}  // namespace ov_wayland
