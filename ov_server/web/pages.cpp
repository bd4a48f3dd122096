/*
 * Serves the dashboard's files and the bundled API description from one StaticFiles, built on the
 * first call and shared by all later ones.
 */
#include "ov_server/web/pages.hpp"

namespace ov_server {

StaticAnswer page_answer(std::string_view method, std::string_view path,
                         std::string_view if_none_match) {
    static const StaticFiles files = [] {
        std::vector<EmbeddedFile> all = dashboard_files();
        // StaticFiles keys are relative names, so the leading '/' is dropped: "api/openapi.json".
        // If a dashboard file had the same name, that file would be kept, because the map keeps
        // the first entry.
        all.push_back({kOpenApiPath.substr(1), openapi_document()});
        return StaticFiles(all);
    }();
    return files.answer(method, path, if_none_match);
}

}  // namespace ov_server
