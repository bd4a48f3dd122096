#pragma once
// The focused window in a Wayland session, where the X11 lookup would see only XWayland.
#include <optional>

#include "ov_core/json.hpp"

namespace ov_wayland {
struct Window;
}

namespace ov_watcher_window::wayland {

// Whether the watcher runs in a Wayland session (never where this build has no Wayland).
bool session();

// In a Wayland session: chooses how to read it, logs the warning of an X11 fallback, and makes
// the Linux lookup use the chosen source. Throws ov_wayland::NoSource when neither works.
void choose_lookup();

// The lookup's answer: "unknown" for both when no window has the focus.
ov_core::Json window_json(const std::optional<ov_wayland::Window>& window);

}  // namespace ov_watcher_window::wayland
