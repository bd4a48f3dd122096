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

namespace test_settings_api {

using ov_core::Json;

// Points the server at the given database file and passes --testing.
std::vector<std::string> db_args(const std::filesystem::path& db) {
    return {"--db", db.string(), "--testing"};
}

TEST(SettingsApi, KeysAndCollectionRoundTripAndSurviveARestart) {
    const auto db = ov_testing::fresh_dir("settings-db") / "ov.sqlite";
    {
        ov_testing::ServerProcess server(db_args(db));
        httplib::Client c("127.0.0.1", server.port());

        // Never set: the server answers the defaults, the starter categories among them.
        auto res = c.Get("/api/0/settings/start_of_day");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(Json::parse(res->body), "00:00");
        const Json defaults = Json::parse(c.Get("/api/0/settings")->body);
        EXPECT_EQ(defaults["first_day_of_week"], "monday");
        EXPECT_EQ(defaults["duration_format"], "hm");
        // The starter categories are a list whose second entry is named Work then Programming.
        EXPECT_EQ(defaults["categories"][1]["name"], Json::parse(R"(["Work", "Programming"])"));
        EXPECT_EQ(c.Get("/api/0/settings/not_a_setting")->status, 404);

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
        EXPECT_EQ(all["exclude_rules"], Json::array());
        EXPECT_EQ(all["goals"], Json::array());
        EXPECT_EQ(all["goal_notifications"], true);
        EXPECT_EQ(all["away_prompt_minutes"], 10);
        // The eight keys are categories, start_of_day, first_day_of_week, duration_format,
        // exclude_rules, goals, goal_notifications and away_prompt_minutes.
        EXPECT_EQ(all.size(), 8u);

        // Forgotten, a setting is back at its default.
        res = c.Delete("/api/0/settings/first_day_of_week");
        EXPECT_EQ(res->status, 200);
        // Nothing is stored for the key after the first delete, so a second delete answers 404
        // while a read still gives the default.
        EXPECT_EQ(c.Delete("/api/0/settings/first_day_of_week")->status, 404);
        EXPECT_EQ(Json::parse(c.Get("/api/0/settings/first_day_of_week")->body), "monday");
        EXPECT_EQ(server.stop(), 0) << server.stderr_text();
    }
    ov_testing::ServerProcess again(db_args(db));
    httplib::Client c("127.0.0.1", again.port());
    // After the restart the values set in the first run are read back from the same file.
    EXPECT_EQ(Json::parse(c.Get("/api/0/settings/start_of_day")->body), "05:30");
    EXPECT_EQ(Json::parse(c.Get("/api/0/settings/categories")->body)[0]["name"][1], "Programming");
    EXPECT_EQ(again.stop(), 0) << again.stderr_text();
}

TEST(SettingsApi, BadRequestsAreRefusedAndStoreNothing) {
    ov_testing::ServerProcess server(db_args(ov_testing::fresh_dir("settings-db") / "ov.sqlite"));
    httplib::Client c("127.0.0.1", server.port());
    // The body is 1 MiB + 1 x's inside quotes, just over the size cap, so it answers 413 rather
    // than 400.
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
    // Each refusal, whether 400, 404, 405 or 413, carries a JSON body with a message.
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
    EXPECT_FALSE(Json::parse(c.Get("/api/0/settings")->body).contains("ok"));
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
}

// Every described setting takes only a valid value: a 400 names the key and the problem, and
// nothing of the request is stored.
TEST(SettingsApi, ValuesAreCheckedBeforeTheyAreStored) {
    ov_testing::ServerProcess server(db_args(ov_testing::fresh_dir("settings-db") / "ov.sqlite"));
    httplib::Client c("127.0.0.1", server.port());
    // Builds one category as JSON text from a name given as raw JSON and a regex.
    const auto rule = [](const char* name, const char* regex) {
        return R"({"name": )" + std::string(name) + R"(, "rule": {"type": "regex", "regex": ")" +
               regex + R"("}})";
    };
    struct Case {
        const char* key;
        std::string value;
        int status;
        const char* message;  // a part of the 400's message
    };
    // A valid first goal, then `second` (kind, time and period filled in).
    const auto goal = [](const char* second) {
        return R"([{"category": null, "kind": "at_least", "seconds": 14400, "per": "week"},
                   {"kind": "at_most", "seconds": 3600, "per": "day", )" +
               std::string(second) + "}]";
    };
    // The cases run in order against one server, so each accepted value stays stored and the
    // checks after the loop read the last accepted value for each key.
    const std::vector<Case> cases = {
        {"start_of_day", R"("25:99")", 400, "start_of_day: must be a time of day"},
        {"start_of_day", R"("4")", 400, "start_of_day"},
        {"start_of_day", "400", 400, "start_of_day"},
        {"start_of_day", R"("4:00")", 200, ""},
        {"first_day_of_week", R"("friday")", 400, "first_day_of_week: must be one of"},
        {"duration_format", R"("minutes")", 400, "duration_format: must be one of"},
        {"duration_format", R"("hms")", 200, ""},
        {"categories", "{}", 400, "categories: must be a list"},
        {"categories", "[" + rule(R"(["Broken"])", "foo(") + "]", 400,
         "\"Broken\": its regular expression does not work"},
        {"categories", "[" + rule(R"(["A"])", "a") + ", " + rule(R"(["A"])", "b") + "]", 400,
         "two categories are named \"A\""},
        {"categories", "[" + rule("[]", "a") + "]", 400, "needs a \"name\""},
        {"categories", "[" + rule(R"(["A"])", "") + "]", 400, "non-empty"},
        {"categories", "[" + rule(R"(["A"])", "a") + "]", 200, ""},
        {"exclude_rules", "{}", 400, "exclude_rules: must be a list of rules"},
        {"exclude_rules", R"([{"title": "ok"}, {"title": "foo("}])", 400,
         R"(exclude_rules: rule 2: "title" pattern "foo(" does not compile: missing closing parenthesis at offset 4)"},
        {"exclude_rules", R"([{"app": "x", "hide": "everything"}])", 400,
         R"(exclude_rules: rule 1: "hide" must be "title" or "app_and_title")"},
        {"exclude_rules", R"([{"case_sensitive": true}])", 400,
         R"(exclude_rules: rule 1: needs an "app" or a "title" pattern)"},
        {"exclude_rules", R"([{"url": "bank"}])", 400,
         R"(exclude_rules: rule 1: unknown key "url")"},
        {"away_prompt_minutes", "241", 400,
         "away_prompt_minutes: must be a whole number from 0 to 240"},
        {"away_prompt_minutes", "-1", 400, "away_prompt_minutes: must be a whole number"},
        {"away_prompt_minutes", "2.5", 400, "away_prompt_minutes: must be a whole number"},
        {"away_prompt_minutes", R"("10")", 400, "away_prompt_minutes: must be a whole number"},
        {"away_prompt_minutes", "0", 200, ""},
        {"exclude_rules",
         R"([{"app": "KeePassXC", "hide": "app_and_title"}, {"title": "Incognito", "case_sensitive": true}])",
         200, ""},
        {"goals", "{}", 400, "goals: must be a list of goals"},
        {"goals", "[3600]", 400, "goals: goal 1: must be an object"},
        {"goals", goal(R"("category": ["Media"], "colour": "red")"), 400,
         R"(goals: goal 2: unknown member "colour")"},
        {"goals", goal(R"("category": "Media")"), 400,
         R"(goals: goal 2: "category" must be a category path)"},
        {"goals", goal(R"("category": ["Work", ""])"), 400,
         R"(goals: goal 2: "category" must be a category path)"},
        {"goals", goal(R"("category": [])"), 400, R"(goals: goal 2: "category" must be)"},
        {"goals", R"([{"kind": "at_most", "seconds": 60, "per": "day"}])", 400,
         R"(goals: goal 1: "category" must be)"},
        {"goals", R"([{"category": null, "kind": "some", "seconds": 60, "per": "day"}])", 400,
         R"(goals: goal 1: "kind" must be "at_least" or "at_most")"},
        {"goals", R"([{"category": null, "kind": "at_most", "seconds": 60, "per": "month"}])", 400,
         R"(goals: goal 1: "per" must be "day" or "week")"},
        {"goals", R"([{"category": null, "kind": "at_most", "seconds": 86401, "per": "day"}])", 400,
         R"(goals: goal 1: "seconds" must be a whole number from 1 to 86400 for a daily)"},
        {"goals", R"([{"category": null, "kind": "at_most", "seconds": 604801, "per": "week"}])",
         400, R"(goals: goal 1: "seconds" must be a whole number from 1 to 604800 for a weekly)"},
        {"goals", R"([{"category": null, "kind": "at_most", "seconds": 0, "per": "day"}])", 400,
         R"("seconds" must be a whole number)"},
        {"goals", R"([{"category": null, "kind": "at_most", "seconds": 90.5, "per": "day"}])", 400,
         R"("seconds" must be a whole number)"},
        {"goals", R"([{"category": null, "kind": "at_most", "seconds": "1h", "per": "day"}])", 400,
         R"("seconds" must be a whole number)"},
        {"goals", goal(R"("category": null, "days": [])"), 400,
         R"(goals: goal 2: "days" must be a non-empty list of different days)"},
        {"goals", goal(R"("category": null, "days": ["mon", "funday"])"), 400,
         R"("days" must be a non-empty list of different days from "mon" to "sun", not "funday")"},
        {"goals", goal(R"("category": null, "days": ["mon", "mon"])"), 400,
         R"("mon" is named twice)"},
        {"goal_notifications", R"("off")", 400, "goal_notifications: must be true or false"},
        {"goal_notifications", "false", 200, ""},
        {"goals", goal(R"("category": ["Media"], "days": ["sat", "sun"])"), 200, ""},
        {"exclude_rules",
         R"([{"app": "KeePassXC", "hide": "app_and_title"}, {"title": "Incognito", "case_sensitive": true}])",
         200, ""},
    };
    for (const auto& k : cases) {
        // Each case is sent twice, once to the key's own path and once as a one-key object to the
        // collection, and both must give the same status and message.
        for (const bool whole : {false, true}) {
            const auto res =
                whole
                    ? c.Post("/api/0/settings", "{\"" + std::string(k.key) + "\": " + k.value + "}",
                             "application/json")
                    : c.Post("/api/0/settings/" + std::string(k.key), k.value, "application/json");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, k.status) << k.key << " = " << k.value << ": " << res->body;
            if (k.status == 400) {
                EXPECT_NE(Json::parse(res->body).value("message", "").find(k.message),
                          std::string::npos)
                    << res->body;
            }
        }
    }
    const Json all = Json::parse(c.Get("/api/0/settings")->body);
    // The last accepted start_of_day was "4:00", kept in the two-digit form "04:00".
    EXPECT_EQ(all["start_of_day"], "04:00") << "given as 4:00, answered in the one form";
    EXPECT_EQ(all["duration_format"], "hms");
    EXPECT_EQ(all["categories"].size(), 1u);
    EXPECT_EQ(all["away_prompt_minutes"], 0);
    // cases.back() is the last exclude_rules case and cases[cases.size() - 2] the last goals case,
    // both accepted and kept exactly as sent.
    EXPECT_EQ(all["exclude_rules"], Json::parse(cases.back().value)) << "stored as given";
    EXPECT_EQ(all["goals"], Json::parse(cases[cases.size() - 2].value));
    EXPECT_EQ(all["goal_notifications"], false);
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
}

// A value stored before the checks existed never breaks a client: a bad time gives way to the
// default, a broken category rule is answered marked with its problem and left out of the
// queries' categories, and the server says so once in its log.
TEST(SettingsApi, StoredValuesThatNoLongerPassAreSkippedNotFatal) {
    // Values are written straight through SettingsStore, skipping the API's checks, so the
    // database holds a bad time, a broken category regex, a broken title pattern and a goal with
    // per "fortnight"; the block closes both stores before the server opens the file.
    const auto db = ov_testing::fresh_dir("settings-db") / "ov.sqlite";
    {
        ov_server::Storage storage(db);
        ov_server::SettingsStore settings(db);
        settings.set({{"start_of_day", "25:99"},
                      {"categories", Json::parse(R"([
            {"name": ["Broken"], "rule": {"type": "regex", "regex": "foo("}},
            {"name": ["Editor"], "rule": {"type": "regex", "regex": "vim"}}])")},
                      {"exclude_rules", Json::parse(R"([{"title": "bank("}, {"app": "vault"}])")},
                      {"goals", Json::parse(R"([
            {"category": ["Media"], "kind": "at_most", "seconds": 3600, "per": "fortnight"},
            {"category": null, "kind": "at_least", "seconds": 7200, "per": "day"}])")}});
    }
    ov_testing::ServerProcess server(db_args(db));
    httplib::Client c("127.0.0.1", server.port());
    // Reading twice lets the log checks below show that each problem is logged once, not on every
    // read.
    for (int round = 0; round < 2; ++round) {
        const Json all = Json::parse(c.Get("/api/0/settings")->body);
        EXPECT_EQ(all["start_of_day"], "00:00");
        ASSERT_EQ(all["categories"].size(), 2u);
        EXPECT_NE(all["categories"][0].value("problem", "").find("does not work"),
                  std::string::npos)
            << all["categories"][0];
        // Only the broken category is marked with a problem; the working one comes back as stored.
        EXPECT_FALSE(all["categories"][1].contains("problem"));
        // A broken exclusion rule drops out alone; the working one still hides.
        EXPECT_EQ(all["exclude_rules"], Json::parse(R"([{"app": "vault"}])"));
        // So does a goal that no longer passes.
        EXPECT_EQ(all["goals"], Json::parse(R"([
            {"category": null, "kind": "at_least", "seconds": 7200, "per": "day"}])"));
    }
    ASSERT_EQ(
        c.Post("/api/0/buckets/w", R"({"type": "currentwindow", "client": "t", "hostname": "h"})",
               "application/json")
            ->status,
        200);
    ASSERT_EQ(
        c.Post(
             "/api/0/buckets/w/events",
             R"([{"timestamp": "2026-03-02T10:00:00Z", "duration": 60, "data": {"app": "vim", "title": "x"}}])",
             "application/json")
            ->status,
        200);
    // The query uses window and categories without defining them and sends host h, the hostname of
    // bucket w.
    const auto res =
        c.Post("/api/0/query/",
               R"x({"host": "h", "timeperiods": ["2026-03-02T00:00:00Z/2026-03-03T00:00:00Z"],
        "query": ["return merge_events_by_keys(categorize(window, categories), [\"$category\"])"]})x",
               "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The vim event gets Editor, and the broken rule is left out of categorizing instead of
    // failing the query.
    EXPECT_EQ(Json::parse(res->body)[0][0]["data"]["$category"], Json::parse(R"(["Editor"])"));
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.stderr_text();
    const auto first = log.find("The stored setting categories");
    EXPECT_NE(first, std::string::npos) << log;
    // Searching again from just after the first hit must find nothing, so the categories warning
    // appears exactly once in the log.
    EXPECT_EQ(log.find("The stored setting categories", first + 1), std::string::npos) << log;
    const auto goal = log.find("The stored setting goals holds a goal that no longer passes");
    EXPECT_NE(goal, std::string::npos) << log;
    EXPECT_EQ(log.find("The stored setting goals", goal + 1), std::string::npos) << log;
}

// Storage and SettingsStore open the same file, and each must keep working beside the other.
TEST(SettingsStore, SharesTheDatabaseWithTheEventStore) {
    const auto db = ov_testing::fresh_dir("settings-store") / "ov.sqlite";
    ov_server::Storage storage(db);
    ov_server::SettingsStore settings(db);
    settings.set({{"a", Json::array({1, "x"})}, {"b", Json::object()}});
    // set merges keys: a is replaced by 2 while b stays as {}.
    settings.set({{"a", 2}});
    EXPECT_EQ(settings.get("a"), Json(2));
    EXPECT_EQ(settings.all(), Json::parse(R"({"a": 2, "b": {}})"));
    // remove answers true when it deleted the key and false when there was none to delete.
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
    // The settings store is given 200 ms, so set gives up after that wait instead of blocking.
    ov_server::SettingsStore settings(db, std::chrono::milliseconds(200));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE makes the second connection hold the database's write lock until its
    // ROLLBACK.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The API answers StorageBusy with 503 and Retry-After, a plain StorageError with 500.
    EXPECT_THROW(settings.set({{"a", 1}}), ov_server::StorageBusy);
    EXPECT_EQ(settings.get("a"), std::nullopt);  // reads go on under WAL
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Once the other connection has rolled back and closed, the same write succeeds.
    settings.set({{"a", 1}});
    EXPECT_EQ(settings.get("a"), Json(1));
}

}  // namespace test_settings_api
