/*
 * Derives the prefix from the executable's folder, then appends share/orvalis.
 */
#include "ov_core/resources.hpp"

#include "ov_core/executable.hpp"

namespace ov_core {

std::filesystem::path data_dir() {
    return executable_path().parent_path().parent_path() / "share" / "orvalis";
}

}  // namespace ov_core
