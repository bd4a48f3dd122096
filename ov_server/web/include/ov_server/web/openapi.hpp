#pragma once
// The API's description (OpenAPI 3.1), written once in docs/openapi.json and built into the
// program with the schema files it refers to. Served at kOpenApiPath beside its page.
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_server/web/static_files.hpp"

namespace ov_server {

// The files of the description under their names in the repository ("docs/openapi.json",
// "ov_core/schemas/event.json").
const std::vector<EmbeddedFile>& api_document_files();

// The description's own path on the server, besides the Api's routes.
inline constexpr std::string_view kOpenApiPath = "/api/openapi.json";

// `document` (the file named `name` among `files`) with each "$ref" to another of `files`
// replaced by that file's content, so that it stands alone for a reader that has only the
// server. Throws std::invalid_argument for a reference to a file not among them.
ov_core::Json bundle_document(std::string_view name, const std::vector<EmbeddedFile>& files);

// The served description: docs/openapi.json bundled, as indented JSON text.
const std::string& openapi_document();

}  // namespace ov_server
