#pragma once
// JSON schema documents shipped with the core library (at least "event", the event record).
//
// The files are looked up relative to the running executable, in
// <executable's folder>/../share/orvalis/schemas/<name>.json. The build copies them to
// <build>/share/orvalis/schemas/, which that rule finds from build/bin/ and from every
// component folder of the build (where the tests run); an install puts them in
// <prefix>/share/orvalis/schemas/ beside <prefix>/bin/.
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
