/*
 * Locates the shipped schema files under the data folder and parses a fresh copy on each request.
 */
#include "ov_core/schema.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "ov_core/resources.hpp"

namespace ov_core {

std::filesystem::path schema_dir() {
    return data_dir() / "schemas";
}

Json get_json_schema(std::string_view name) {
    const auto path = schema_dir() / (std::string(name) + ".json");
    // errno is cleared first so that a failed open reports its own cause. When the stream leaves
    // errno at zero, ENOENT is reported.
    errno = 0;
    std::ifstream in(path);
    if (!in) {
        const int cause = errno != 0 ? errno : ENOENT;
        throw std::filesystem::filesystem_error("Cannot open schema", path,
                                                std::error_code(cause, std::generic_category()));
    }
    return Json::parse(in);
}

}  // namespace ov_core
