#pragma once
// Every page the server answers outside the API: the dashboard's files and the API's
// description, from memory.
#include <string_view>

#include "ov_server/web/openapi.hpp"
#include "ov_server/web/static_files.hpp"

namespace ov_server {

StaticAnswer page_answer(std::string_view method, std::string_view path,
                         std::string_view if_none_match);

}  // namespace ov_server
