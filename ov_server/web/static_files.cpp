/*
 * Answers GET and HEAD for files held in memory. The constructor indexes each file by name, with a
 * content type from its extension and a hash-based ETag. answer maps a path to a name and returns
 * the file, a 304 when If-None-Match lists its ETag, or a 404 page. Every answer carries the same
 * security headers, and other methods get a 405.
 */
#include "ov_server/web/static_files.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace ov_server {

namespace {

constexpr std::string_view kNotFoundPage =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Not found</title>"
    "<p>Nothing here. <a href=\"/\">Open the dashboard</a>.</p></html>\n";

// FNV-1a: the ETag only has to change when the content does.
std::string etag_of(std::string_view content) {
    // The 64-bit FNV-1a offset basis and prime; each byte is XORed in, then multiplied.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : content) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    // The quotes plus 16 hex digits come to 18 characters, plus the terminator, which fits in 24.
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
    return text;
}

// Whether an If-None-Match list ("a", W/"b", *) names `etag`.
bool etag_listed(std::string_view list, std::string_view etag) {
    // Given ` W/"ab", "cd"`, each item is trimmed and loses its "W/", then "ab" and "cd" are
    // compared with the quoted ETag, so a weak tag also matches. An empty list names nothing.
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == etag) return true;
        if (comma == std::string_view::npos) break;
        // comma + 1 also skips the separator, so a trailing comma leaves an empty list and ends
        // the loop.
        list.remove_prefix(comma + 1);
    }
    return false;
}

void add_common_headers(StaticAnswer& a) {
    a.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace

std::string content_type_for(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // The first suffix that matches wins. A name with none of these suffixes falls through to the
    // generic binary type.
    for (const auto& [extension, type] : kTypes) {
        if (name.ends_with(extension)) return std::string(type);
    }
    return "application/octet-stream";
}

StaticFiles::StaticFiles(const std::vector<EmbeddedFile>& files) {
    for (const auto& f : files) {
        // emplace leaves an existing key alone, so with a duplicate name the first file is served.
        files_.emplace(std::string(f.name),
                       File{f.content, content_type_for(f.name), etag_of(f.content)});
    }
    // Throws here, so a server without a main page fails when the StaticFiles is built rather than
    // on a request.
    if (!files_.contains("index.html")) throw std::invalid_argument("No index.html to serve");
}

StaticAnswer StaticFiles::file_answer(const File& file, int status,
                                      std::string_view if_none_match) const {
    StaticAnswer a;
    a.status = status;
    a.content_type = file.content_type;
    add_common_headers(a);
    a.headers.emplace_back("ETag", file.etag);
    // The names carry no version, so a browser asks again each time; the ETag makes that a
    // 304 without the body.
    a.headers.emplace_back("Cache-Control", "no-cache");
    // Only a 200 answer can become a 304, and it keeps the ETag and headers but sends no body.
    if (status == 200 && etag_listed(if_none_match, file.etag)) {
        a.status = 304;
        return a;
    }
    a.body = file.content;
    return a;
}

StaticAnswer StaticFiles::answer(std::string_view method, std::string_view path,
                                 std::string_view if_none_match) const {
    if (method != "GET" && method != "HEAD") {
        StaticAnswer a;
        a.status = 405;
        a.content_type = "text/plain; charset=utf-8";
        a.body = "Only GET and HEAD are answered outside /api/0/\n";
        a.headers.emplace_back("Allow", "GET, HEAD");
        add_common_headers(a);
        return a;
    }
    std::string_view name = path;
    while (name.starts_with('/')) name.remove_prefix(1);
    // "/" becomes "" and so maps to the main page.
    if (name.empty()) name = "index.html";
    // The API's page, where the tray's "Open API Browser" goes.
    if (name == "api" || name == "api/") name = "api.html";
    // std::less<> in the map allows lookup by string_view, without building a std::string.
    if (const auto it = files_.find(name); it != files_.end()) {
        return file_answer(it->second, 200, if_none_match);
    }
    if (const auto page = files_.find("404.html"); page != files_.end()) {
        // The 404 page ignores If-None-Match, so it is always sent in full.
        StaticAnswer a = file_answer(page->second, 404, {});
        return a;
    }
    // Used when the files hold no "404.html".
    StaticAnswer a;
    a.status = 404;
    a.content_type = "text/html; charset=utf-8";
    a.body = kNotFoundPage;
    add_common_headers(a);
    return a;
}

}  // namespace ov_server
