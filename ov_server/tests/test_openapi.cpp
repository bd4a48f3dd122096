// The API's description against the server: the routes it dispatches by and the paths the
// description names agree both ways; the description stands alone as served; the page and the
// description answer where the tray and scripts look for them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <set>

#include "ov_server/api/api.hpp"
#include "ov_server/web/openapi.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_openapi {

using ov_core::Json;
using ov_server::EmbeddedFile;

// Each char is passed to toupper as unsigned char, since a negative char value is undefined
// behaviour for toupper.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Every "$ref" in `value` that leaves the document, with where it was found.
void external_refs(const Json& value, const std::string& where, std::vector<std::string>& out) {
    // Walks objects and arrays recursively, building `where` as a pointer-like path from "#". Only
    // string "$ref" values not starting with "#", that is, ones pointing outside the document, are
    // recorded.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "$ref" && it->is_string() &&
                !it->get_ref<const std::string&>().starts_with("#"))
                out.push_back(where + ": " + it->get<std::string>());
            external_refs(it.value(), where + "/" + it.key(), out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            external_refs(value[i], where + "/" + std::to_string(i), out);
    }
}

// Builds (METHOD, path) pairs from the description and from Api::routes(), then checks each set
// against the other.
TEST(OpenApi, EveryRouteIsDescribedAndEveryDescribedPathIsARoute) {
    const Json document = Json::parse(ov_server::openapi_document());
    static const std::set<std::string> kMethods = {"get",  "put",     "post",  "delete",
                                                   "head", "options", "patch", "trace"};
    std::set<std::pair<std::string, std::string>> described;
    for (auto path = document["paths"].begin(); path != document["paths"].end(); ++path) {
        for (auto item = path->begin(); item != path->end(); ++item) {
            // Only keys that name HTTP methods count, so other keys under a path item are skipped.
            if (kMethods.contains(item.key())) described.emplace(upper(item.key()), path.key());
        }
    }
    std::set<std::pair<std::string, std::string>> served;
    for (const auto& r : ov_server::Api::routes()) {
        // emplace's .second is false for a pair already present, so a route listed twice in the
        // table is reported.
        EXPECT_TRUE(served.emplace(std::string(r.method), std::string(r.path)).second)
            << "listed twice: " << r.method << " " << r.path;
    }
    // The description's own path is added here as a GET, since it does not come from
    // Api::routes().
    served.emplace("GET", std::string(ov_server::kOpenApiPath));

    for (const auto& [method, path] : served) {
        EXPECT_TRUE(described.contains({method, path}))
            << "not described: " << method << " " << path;
    }
    for (const auto& [method, path] : described) {
        EXPECT_TRUE(served.contains({method, path})) << "no such route: " << method << " " << path;
    }
    // A floor on the route count, so that two sets both empty or nearly so cannot pass the two-way
    // check.
    EXPECT_GE(served.size(), 20u);
}

TEST(OpenApi, TheServedDescriptionCarriesTheEventSchemaItself) {
    const Json document = Json::parse(ov_server::openapi_document());
    std::vector<std::string> refs;
    // Starting at "#" gives messages like "#/paths/...: file.json" that point to where each
    // outside reference sits.
    external_refs(document, "#", refs);
    EXPECT_EQ(refs, std::vector<std::string>{});
    EXPECT_EQ(document["openapi"], "3.1.0");

    // The event schema is the core library's file, not a copy kept beside the description.
    Json event;
    for (const auto& f : ov_server::api_document_files()) {
        // If more than one file had this name, the last one read would win.
        if (f.name == "ov_core/schemas/event.json") event = Json::parse(f.content);
    }
    ASSERT_TRUE(event.is_object());
    // The bundled copy carries no "$schema" key, as the x.json case below also shows, so it is
    // dropped before comparing.
    event.erase("$schema");
    EXPECT_EQ(document["components"]["schemas"]["Event"], event);
}

// Relative references resolve against the referring file's folder: "../schemas/x.json" from docs/
// is schemas/x.json, and "y.json" from schemas/ is schemas/y.json. A key beside a "$ref" overrides
// the referenced file's own value ("beside" wins over "x"), "$schema" is dropped, and "#/a" stays
// as it is. A missing file and a file that refers to itself both throw std::invalid_argument.
TEST(OpenApi, BundlingFollowsRelativeReferencesAndRefusesUnknownFiles) {
    const std::vector<EmbeddedFile> files = {
        {"docs/doc.json",
         R"({"a": {"$ref": "../schemas/x.json", "description": "beside"}, "b": {"$ref": "#/a"}})"},
        {"schemas/x.json",
         R"({"$schema": "draft-04", "description": "x", "items": {"$ref": "y.json"}})"},
        {"schemas/y.json", R"({"type": "integer"})"},
        {"docs/bad.json", R"({"a": {"$ref": "missing.json"}})"},
        {"docs/loop.json", R"({"$ref": "loop.json"})"},
    };
    const Json doc = ov_server::bundle_document("docs/doc.json", files);
    EXPECT_EQ(doc, Json::parse(R"({"a": {"description": "beside", "items": {"type": "integer"}},
                                   "b": {"$ref": "#/a"}})"));
    EXPECT_THROW(ov_server::bundle_document("docs/bad.json", files), std::invalid_argument);
    EXPECT_THROW(ov_server::bundle_document("docs/loop.json", files), std::invalid_argument);
}

TEST(OpenApi, RealServerAnswersThePageTheDescriptionAndJson404sBeside) {
    ov_testing::ServerProcess server(ov_testing::fresh_db_args());
    httplib::Client c("127.0.0.1", server.port());
    auto res = c.Get("/api/openapi.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Served byte for byte as openapi_document() returns it.
    EXPECT_EQ(res->body, ov_server::openapi_document());
    // The browser page answers with and without the trailing slash, and with a query string, each
    // time under the fixed Content-Security-Policy.
    for (const char* page : {"/api", "/api/", "/api/?x=1"}) {
        res = c.Get(page);
        ASSERT_TRUE(res) << page;
        EXPECT_EQ(res->status, 200) << page;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << page;
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                  ov_server::kContentSecurityPolicy);
        EXPECT_NE(res->body.find("js/apibrowser.js"), std::string::npos) << page;
    }
    // Anything else under /api/ stays the Api's JSON.
    for (const char* path : {"/api/openapi.json/x", "/api/index.html", "/api/0", "/api/1/info"}) {
        res = c.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
        EXPECT_TRUE(Json::parse(res->body).contains("message")) << path;
    }
    // A path the table knows, with a method it does not: 405 naming the methods there are.
    struct Case {
        const char* method;
        const char* path;
        const char* allow;
    };
    // The Allow header lists the path's methods in the table's order, such as "GET, POST, DELETE";
    // "/api/0/query/" with its trailing slash is a path the table knows.
    for (const auto& k :
         {Case{"PUT", "/api/0/buckets/b", "GET, POST, DELETE"},
          Case{"POST", "/api/0/buckets/b/events/count", "GET"},
          Case{"DELETE", "/api/0/settings", "GET, POST"}, Case{"GET", "/api/0/query/", "POST"}}) {
        httplib::Request request;
        request.method = k.method;
        request.path = k.path;
        res = c.send(request);
        ASSERT_TRUE(res) << k.method << " " << k.path;
        EXPECT_EQ(res->status, 405) << k.method << " " << k.path;
        EXPECT_EQ(res->get_header_value("Allow"), k.allow) << k.method << " " << k.path;
    }
    // The description's path accepts only GET.
    res = c.Post("/api/openapi.json", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    // The server's stderr is printed if it does not exit with 0.
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
}

}  // namespace test_openapi
