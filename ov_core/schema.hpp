#pragma once
// JSON schema documents shipped with the core library (at least "event", the event record).
//
// The files are read from schemas/<name>.json of the suite's data folder (ov_core/resources.hpp):
// <build>/share/orvalis/schemas/ in the build tree, <prefix>/share/orvalis/schemas/ installed.
#include <filesystem>
#include <string_view>

#include "ov_core/json.hpp"

namespace ov_core {

// The folder the schemas are read from.
std::filesystem::path schema_dir();

// The schema called `name`, read and parsed anew on every call. A missing file fails with
// std::filesystem::filesystem_error, a file that is not JSON with nlohmann's parse error.
Json get_json_schema(std::string_view name);

}  // namespace ov_core
