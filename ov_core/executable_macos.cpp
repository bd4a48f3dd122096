// Built on macOS only.
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>

#include "ov_core/executable.hpp"

namespace ov_core {

std::filesystem::path executable_path() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);  // asks for the size
    std::string buffer(size, '\0');
    _NSGetExecutablePath(buffer.data(), &size);
    return std::filesystem::canonical(buffer.c_str());
}

}  // namespace ov_core
