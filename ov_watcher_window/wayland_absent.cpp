// Builds for systems without Wayland (macOS, Windows): never a Wayland session.
#include "ov_watcher_window/wayland.hpp"

namespace ov_watcher_window::wayland {

bool session() {
    return false;
}

void choose_lookup() {}

}  // namespace ov_watcher_window::wayland
