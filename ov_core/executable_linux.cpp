/*
 * Resolves the running program through Linux's /proc/self/exe link.
 */
#include "ov_core/executable.hpp"

namespace ov_core {

std::filesystem::path executable_path() {
    return std::filesystem::canonical("/proc/self/exe");
}

}  // namespace ov_core
