#include "ov_core/schema.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "ov_core/executable.hpp"

namespace ov_core {

std::filesystem::path schema_dir() {
    return executable_path().parent_path().parent_path() / "share" / "orvalis" / "schemas";
}

Json get_json_schema(std::string_view name) {
    const auto path = schema_dir() / (std::string(name) + ".json");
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
