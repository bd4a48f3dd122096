#pragma once
// The suite's version, the one of the CMake project: every program's --version prints it.
#include <string>
#include <string_view>

namespace ov_core {

std::string_view project_version();

// "<program> <version>", the line --version prints.
std::string version_line(std::string_view program);

}  // namespace ov_core
