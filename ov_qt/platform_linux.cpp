// Linux: nothing to do before a module starts; desktop tools are started with xdg-open.
#include <stdexcept>

#include "ov_qt/platform.hpp"

namespace ov_qt::platform {

void before_module_start() {}

void open_with_desktop(const std::string&) {
    throw std::logic_error("open_with_desktop: Linux opens through xdg-open");
}

}  // namespace ov_qt::platform
