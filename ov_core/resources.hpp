#pragma once
// Where the suite's read-only files lie (images, schemas): <executable's folder>/../share/orvalis.
// The rule holds for every prefix the suite is installed or unpacked into (/usr, ~/.local, a
// folder a package was extracted to) and for the build tree, which copies the files to
// <build>/share/orvalis beside <build>/bin and the component folders the tests run from.
#include <filesystem>

namespace ov_core {

std::filesystem::path data_dir();

}  // namespace ov_core
