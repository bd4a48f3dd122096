// The dashboard's files outside /api/: types, caching, the security policy, client-side routes,
// and that a foreign Host never gets the page.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "ov_server/web/static_files.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_static_files {

using ov_server::EmbeddedFile;
using ov_server::StaticFiles;

// Scans the answer's header pairs in order and returns the value of the first whose name matches
// exactly, case included, or an empty string when none does, so a missing header compares equal to
// "".
std::string header(const ov_server::StaticAnswer& a, const std::string& name) {
    for (const auto& [k, v] : a.headers) {
        if (k == name) return v;
    }
    return {};
}

TEST(StaticFiles, AnswersByPathMethodAndETag) {
    const std::vector<EmbeddedFile> files = {{"index.html", "<!doctype html>app"},
                                             {"js/app.js", "export {}"},
                                             {"style.css", "body{}"},
                                             {"favicon.svg", "<svg/>"}};
    // The server class is built here from an in-memory list, so this test does not depend on which
    // files the build embedded.
    const StaticFiles s(files);
    struct Case {
        const char* method;
        const char* path;
        int status;
        // An empty body means the body is not compared; for a 404 it is only required to contain
        // an HTML tag.
        std::string_view body;
        const char* type;
    };
    const std::vector<Case> cases = {
        {"GET", "/", 200, "<!doctype html>app", "text/html; charset=utf-8"},
        {"HEAD", "/index.html", 200, "<!doctype html>app", "text/html; charset=utf-8"},
        {"GET", "/js/app.js", 200, "export {}", "text/javascript; charset=utf-8"},
        {"GET", "/style.css", 200, "body{}", "text/css; charset=utf-8"},
        {"GET", "/favicon.svg", 200, "<svg/>", "image/svg+xml"},
        // The page's routes live after "#": any other path is a small 404 page, never the
        // page itself and never JSON.
        {"GET", "/buckets", 404, "", "text/html; charset=utf-8"},
        {"GET", "/nope", 404, "", "text/html; charset=utf-8"},
        {"GET", "/etc/passwd", 404, "", "text/html; charset=utf-8"},
        {"GET", "/js/missing.js", 404, "", "text/html; charset=utf-8"},
        {"GET", "/../etc/passwd.txt", 404, "", "text/html; charset=utf-8"},
        {"POST", "/", 405, "", "text/plain; charset=utf-8"},
    };
    // Every answer, including 404 and 405, must carry the same Content-Security-Policy; only 200
    // answers are checked for no-cache and a non-empty ETag.
    for (const auto& k : cases) {
        const auto a = s.answer(k.method, k.path, "");
        const std::string what = std::string(k.method) + " " + k.path;
        EXPECT_EQ(a.status, k.status) << what;
        EXPECT_EQ(a.content_type, k.type) << what;
        if (!k.body.empty()) {
            EXPECT_EQ(a.body, k.body) << what;
        }
        if (k.status == 404) {
            EXPECT_NE(a.body.find("<html"), std::string_view::npos) << what;
        }
        EXPECT_EQ(header(a, "Content-Security-Policy"), ov_server::kContentSecurityPolicy) << what;
        if (k.status == 200) {
            EXPECT_EQ(header(a, "Cache-Control"), "no-cache") << what;
            EXPECT_FALSE(header(a, "ETag").empty()) << what;
        }
    }

    const auto first = s.answer("GET", "/js/app.js", "");
    const std::string etag = header(first, "ETag");
    // Different content must give a different ETag, or a cached script could be revalidated
    // against a stylesheet's tag.
    EXPECT_NE(etag, header(s.answer("GET", "/style.css", ""), "ETag"));
    struct Conditional {
        std::string if_none_match;
        int status;
    };
    // An exact tag, a list that contains it, its weak W/ form and the wildcard * each revalidate
    // to 304; an unrelated tag alone yields the full 200 answer.
    const std::vector<Conditional> conditionals = {
        {etag, 304}, {"\"other\", " + etag, 304}, {"W/" + etag, 304},
        {"*", 304},  {"\"other\"", 200},
    };
    for (const auto& c : conditionals) {
        const auto a = s.answer("GET", "/js/app.js", c.if_none_match);
        EXPECT_EQ(a.status, c.status) << c.if_none_match;
        // A 304 has an empty body and a 200 a non-empty one, and both repeat the file's ETag so
        // the browser can keep revalidating.
        EXPECT_EQ(a.body.empty(), c.status == 304) << c.if_none_match;
        EXPECT_EQ(header(a, "ETag"), etag);
    }
}

// What the build embedded: every file with a real type, and no HTML that the policy would
// break (inline script or style).
TEST(StaticFiles, EmbeddedDashboardFitsThePolicy) {
    // These are the files the build compiled into the server, not a test list.
    const auto& files = ov_server::dashboard_files();
    ASSERT_FALSE(files.empty());
    bool has_index = false, has_favicon = false;
    // Flags a script tag with no src= inside the tag: `<script src="js/app.js">` passes, a bare
    // `<script>` fails.
    const std::regex inline_script(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase);
    // Flags a style element, a style attribute or any on-event attribute such as onclick=, all of
    // which the policy would block.
    const std::regex inline_style(R"(<style\b|\bstyle\s*=|\bon[a-z]+\s*=)", std::regex::icase);
    for (const auto& f : files) {
        // The octet-stream fallback means the name's extension is unknown, so each embedded name
        // must map to a real type.
        EXPECT_NE(ov_server::content_type_for(f.name), "application/octet-stream") << f.name;
        has_index |= f.name == "index.html";
        has_favicon |= f.name.starts_with("favicon.");
        if (f.name.ends_with(".html")) {
            const std::string text(f.content);
            EXPECT_FALSE(std::regex_search(text, inline_script)) << f.name;
            EXPECT_FALSE(std::regex_search(text, inline_style)) << f.name;
        }
    }
    EXPECT_TRUE(has_index);
    EXPECT_TRUE(has_favicon) << "a browser asks for one and logs an error when it is missing";
}

TEST(StaticFiles, RealServerServesThePageOnlyToItsOwnHost) {
    // Starts the real server as a separate process on a fresh database, so the Host check and the
    // HTTP layer are exercised together.
    ov_testing::ServerProcess server(ov_testing::fresh_db_args());
    httplib::Client c("127.0.0.1", server.port());
    auto res = c.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), ov_server::kContentSecurityPolicy);
    EXPECT_NE(res->body.find("<!doctype html>"), std::string::npos);
    const std::string etag = res->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    // Sends back the ETag from the first answer; the page must revalidate to an empty 304 over
    // HTTP too.
    res = c.Get("/", {{"If-None-Match", etag}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 304);
    EXPECT_TRUE(res->body.empty());
    // Still JSON under /api/, whatever the version segment.
    res = c.Get("/api/1/buckets");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

    const std::string port = server.port_text();
    // A foreign name bare, with the right port, and with "localhost" as its first label; none may
    // receive the page, not even an HTML error body.
    for (const std::string& host :
         {std::string("evil.example"), "evil.example:" + port, "localhost.evil.example:" + port}) {
        res = c.Get("/", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << host;
        EXPECT_EQ(res->body.find("<html"), std::string::npos) << host;
        EXPECT_EQ(res->body.find("<!doctype"), std::string::npos) << host;
    }
    // The server must exit with status 0 after all of this; its stderr is printed when it does
    // not.
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
}

}  // namespace test_static_files
