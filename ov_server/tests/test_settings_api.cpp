// The settings store behind /api/0/settings, through the real server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sqlite3.h>

#include <chrono>

#include "ov_core/json.hpp"
#include "ov_server/store/settings_store.hpp"
#include "ov_server/store/storage.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using ov_core::Json;

std::vector<std::string> db_args(const std::filesystem::path& db) {
    return {"--db", db.string(), "--testing"};
}

TEST(SettingsApi, KeysAndCollectionRoundTripAndSurviveARestart) {
    const auto db = ov_testing::fresh_dir("settings-db") / "ov.sqlite";
    {
        ov_testing::ServerProcess server(db_args(db));
        httplib::Client c("127.0.0.1", server.port());

        auto res = c.Get("/api/0/settings/start_of_day");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << "never set: the client uses its default";
        EXPECT_EQ(Json::parse(c.Get("/api/0/settings")->body), Json::object());

        const Json categories = Json::parse(
            R"([{"name": ["Work", "Programming"], "rule": {"type": "regex", "regex": "Code|vim", "ignore_case": true}},
                {"name": ["Work"], "rule": {"type": "none"}}])");
        res = c.Post("/api/0/settings/categories", categories.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        res = c.Post("/api/0/settings/start_of_day", "\"04:00\"", "application/json");
        EXPECT_EQ(res->status, 200);
        // The collection merges: untouched keys stay, named ones change.
        res =
            c.Post("/api/0/settings", R"({"first_day_of_week": "sunday", "start_of_day": "05:30"})",
                   "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;

        const Json all = Json::parse(c.Get("/api/0/settings")->body);
        EXPECT_EQ(all["categories"], categories);
        EXPECT_EQ(all["start_of_day"], "05:30");
        EXPECT_EQ(all["first_day_of_week"], "sunday");
        EXPECT_EQ(all.size(), 3u);

        res = c.Delete("/api/0/settings/first_day_of_week");
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(c.Delete("/api/0/settings/first_day_of_week")->status, 404);
        EXPECT_EQ(c.Get("/api/0/settings/first_day_of_week")->status, 404);
        EXPECT_EQ(server.stop(), 0) << server.stderr_text();
    }
    ov_testing::ServerProcess again(db_args(db));
    httplib::Client c("127.0.0.1", again.port());
    EXPECT_EQ(Json::parse(c.Get("/api/0/settings/start_of_day")->body), "05:30");
    EXPECT_EQ(Json::parse(c.Get("/api/0/settings/categories")->body)[0]["name"][1], "Programming");
    EXPECT_EQ(again.stop(), 0) << again.stderr_text();
}

TEST(SettingsApi, BadRequestsAreRefusedAndStoreNothing) {
    ov_testing::ServerProcess server(db_args(ov_testing::fresh_dir("settings-db") / "ov.sqlite"));
    httplib::Client c("127.0.0.1", server.port());
    const std::string big = "\"" + std::string(1024 * 1024 + 1, 'x') + "\"";
    const std::string long_key(256, 'k');
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"invalid JSON", "POST", "/api/0/settings/k", "{nope", 400},
        {"collection needs an object", "POST", "/api/0/settings", "[1, 2]", 400},
        {"bad key inside the object", "POST", "/api/0/settings", R"({"ok": 1, "a\u0001": 2})", 400},
        {"key with a control character", "POST", "/api/0/settings/a%01b", "1", 400},
        {"key longer than 255", "POST", "/api/0/settings/" + long_key, "1", 400},
        {"body over the cap", "POST", "/api/0/settings/k", big, 413},
        {"no PUT on a key", "PUT", "/api/0/settings/k", "1", 405},
        {"no DELETE of everything", "DELETE", "/api/0/settings", "", 405},
        {"no sub-path", "GET", "/api/0/settings/k/x", "", 404},
    };
    for (const auto& k : cases) {
        httplib::Result res =
            k.method == std::string("POST")     ? c.Post(k.path, k.body, "application/json")
            : k.method == std::string("PUT")    ? c.Put(k.path, k.body, "application/json")
            : k.method == std::string("DELETE") ? c.Delete(k.path)
                                                : c.Get(k.path);
        ASSERT_TRUE(res) << k.name;
        EXPECT_EQ(res->status, k.status) << k.name << ": " << res->body;
        EXPECT_TRUE(Json::parse(res->body).contains("message")) << k.name;
    }
    // The refused object did not store its valid key either.
    EXPECT_EQ(Json::parse(c.Get("/api/0/settings")->body), Json::object());
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
}

TEST(SettingsStore, SharesTheDatabaseWithTheEventStore) {
    const auto db = ov_testing::fresh_dir("settings-store") / "ov.sqlite";
    ov_server::Storage storage(db);
    ov_server::SettingsStore settings(db);
    settings.set({{"a", Json::array({1, "x"})}, {"b", Json::object()}});
    settings.set({{"a", 2}});
    EXPECT_EQ(settings.get("a"), Json(2));
    EXPECT_EQ(settings.all(), Json::parse(R"({"a": 2, "b": {}})"));
    EXPECT_TRUE(settings.remove("b"));
    EXPECT_FALSE(settings.remove("b"));
    EXPECT_EQ(settings.get("b"), std::nullopt);
    // The event store keeps working beside it.
    EXPECT_TRUE(storage.create_bucket({"w", "t", "c", "h", 0, 0}));
    EXPECT_EQ(storage.buckets().size(), 1u);
}

TEST(SettingsStore, AnotherProgramsLockIsBusyNotAFailure) {
    const auto db = ov_testing::fresh_dir("settings-busy") / "ov.sqlite";
    const ov_server::Storage storage(db);
    ov_server::SettingsStore settings(db, std::chrono::milliseconds(200));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The API answers StorageBusy with 503 and Retry-After, a plain StorageError with 500.
    EXPECT_THROW(settings.set({{"a", 1}}), ov_server::StorageBusy);
    EXPECT_EQ(settings.get("a"), std::nullopt);  // reads go on under WAL
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    settings.set({{"a", 1}});
    EXPECT_EQ(settings.get("a"), Json(1));
}

}  // namespace
