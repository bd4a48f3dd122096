/*
 * Decides whether a Linux watcher reads the Wayland session or X11 from its environment variables
 * and a probe. choose_source calls the probe only in a Wayland session and picks its first offered
 * candidate. Otherwise it falls back to X11 with a warning, or throws NoSource with a message
 * listing what each candidate needs.
 */
#include "ov_wayland/session.hpp"

#include <cstdlib>

namespace ov_wayland {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    // Unset gives an empty string, the same as set to empty.
    return value ? value : "";
}

// "a; b; or c" of what each candidate needs.
std::string needs_list(const Probe& probe) {
    std::string text;
    for (std::size_t i = 0; i < probe.candidates.size(); ++i) {
        // Three candidates give "a; b; or c", two give "a; or b", one gives "a" and none gives "".
        if (i > 0) text += i + 1 == probe.candidates.size() ? "; or " : "; ";
        text += probe.candidates[i].needs;
    }
    return text;
}

// " (why)" when the session could not be asked at all.
std::string problem(const Probe& probe) {
    return probe.problem.empty() ? "" : " (" + probe.problem + ")";
}

}  // namespace

SessionEnv SessionEnv::from_process() {
    return {variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE"), variable("DISPLAY")};
}

bool SessionEnv::wayland_session() const {
    return !wayland_display.empty() || xdg_session_type == "wayland";
}

Choice choose_source(const SessionEnv& env, const std::function<Probe()>& probe,
                     const std::string& seen) {
    // A default Choice is X11 with no warning, so no probe is made outside Wayland.
    if (!env.wayland_session()) return {};
    const Probe found = probe();
    for (const auto& candidate : found.candidates) {
        // The candidates come in order of preference, so the first offered one wins.
        if (candidate.offered) return {Choice::Kind::wayland, candidate.name, {}};
    }
    // XWayland is reachable only when DISPLAY is set, and then the warning names what would show
    // everything.
    if (!env.display.empty()) {
        return {Choice::Kind::x11,
                {},
                "This Wayland session offers no way to read its " + seen + problem(found) +
                    ", so X11 (XWayland) on DISPLAY \"" + env.display + "\" is used: only " +
                    "XWayland " + seen + " will be seen. To see all of them, install or enable " +
                    "one of: " + needs_list(found)};
    }
    throw NoSource(
        "Cannot read the " + seen + " of this Wayland session" + problem(found) +
        ", and DISPLAY is not set for X11. Install or enable one of: " + needs_list(found));
}

}  // namespace ov_wayland
