// Builds for systems without X11 have no X11 lookup: it fails when used. The watcher never uses
// it there, as it dispatches by platform.
#include <stdexcept>

#include "ov_watcher_window/lib.hpp"

namespace ov_watcher_window::lib {

Json get_current_window_linux() {
    throw std::runtime_error("The X11 lookup is not part of this build");
}

}  // namespace ov_watcher_window::lib
