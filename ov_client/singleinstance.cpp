#include "ov_client/singleinstance.hpp"

#include <cstdlib>

#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"

namespace ov_client {

namespace {
ov_core::log::Logger& logger() {
    static auto& l = ov_core::log::get_logger("ov_client.singleinstance");
    return l;
}
}  // namespace

std::string lock_file_name(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == '/') {
            out += "%2F";
        } else if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

SingleInstance::SingleInstance(const std::string& name)
    : lockfile_(ov_core::dirs::get_cache_dir("client_locks") / lock_file_name(name)) {
    logger().debug("SingleInstance lockfile: " + lockfile_.string());
    handle_ = platform::acquire_lock_file(lockfile_);
    if (!handle_) {
        logger().error("Another instance is already running, quitting.");
        std::exit(-1);
    }
}

}  // namespace ov_client
