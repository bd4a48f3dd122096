#pragma once
// Where the running program lies. The libraries are static, so the executable is the only
// anchor for files installed beside it (schemas, images, helper scripts).
#include <filesystem>

namespace ov_core {

// The running program's executable, absolute, symbolic links resolved. One file per platform.
std::filesystem::path executable_path();

}  // namespace ov_core
