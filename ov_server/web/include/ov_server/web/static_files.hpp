#pragma once
// The dashboard's files, answered at every path outside /api/. They are embedded in the
// executable at build time (see embed_files.cmake): one binary that serves the page it was
// built with, from the build folder or an install prefix alike, with nothing looked up on disk
// at run time and no path that could reach another file.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov_server {

struct EmbeddedFile {
    std::string_view name;  // relative path, "index.html", "js/api.js"
    std::string_view content;
};

// The dashboard's files as built into this program.
const std::vector<EmbeddedFile>& dashboard_files();

struct StaticAnswer {
    int status = 200;
    std::string_view body;  // empty for 304; points into the embedded file
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The policy every page answer carries: nothing but this server's own scripts, styles,
// images and API; no inline script or style, no framing.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

class StaticFiles {
  public:
    // `files` must hold "index.html" (served for "/") and may hold
    // "404.html" (served for a missing file) and "api.html" (served for "/api" and "/api/").
    explicit StaticFiles(const std::vector<EmbeddedFile>& files);

    // The answer to `method` on `path` (no query part). Any other path than a file's is a 404
    // page: the page's own routes live after "#", so no path stands for the page but "/".
    StaticAnswer answer(std::string_view method, std::string_view path,
                        std::string_view if_none_match) const;

  private:
    struct File {
        std::string_view content;
        std::string content_type;
        std::string etag;
    };
    StaticAnswer file_answer(const File& file, int status, std::string_view if_none_match) const;

    std::map<std::string, File, std::less<>> files_;
};

// The content type of a file name, by its extension.
std::string content_type_for(std::string_view name);

}  // namespace ov_server
