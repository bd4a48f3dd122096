// Built on Windows only.
#include <windows.h>

#include <string>

#include "ov_core/executable.hpp"

namespace ov_core {

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD n;
    // A path longer than the buffer is cut to its size: grow until it fits.
    while ((n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()))) ==
           buffer.size()) {
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(n);
    return std::filesystem::canonical(buffer);
}

}  // namespace ov_core
