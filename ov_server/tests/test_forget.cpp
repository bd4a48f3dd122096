// POST /api/0/forget over a small store: which events each kind of pattern, period and host
// picks, that a dry run changes nothing, that a deletion removes exactly what its preview
// showed, and the refusals.
#include <gtest/gtest.h>

#include <set>

#include "ov_core/json.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/store/settings_store.hpp"
#include "ov_server/store/storage.hpp"
#include "tests/support/events.hpp"
#include "tests/support/temp_home.hpp"

namespace test_forget {

using ov_core::Json;
using ov_testing::at;

// Every event of the fixture carries a label "n", so a test can say which ones are left.
// This computer is "desk"; "laptop" is another computer's read-only copy.
struct World {
    // Each test constructs its own World, so a deletion in one case never affects the next.
    World() {
        storage.create_bucket({"win_desk", "currentwindow", "w", "desk", 0, 0});
        storage.insert_events(
            "win_desk",
            {at(0, 60, {{"app", "Firefox"}, {"title", "My Bank - Firefox"}, {"n", "w0"}}),
             at(60, 30, {{"app", "vim"}, {"title", "notes.txt"}, {"n", "w1"}}),
             at(100, 20, {{"app", "Firefox"}, {"title", "News - Firefox"}, {"n", "w2"}}),
             at(200, 40, {{"app", "KeePassXC"}, {"title", "Passwords.kdbx"}, {"n", "w3"}}),
             at(3600, 10, {{"app", "firefox"}, {"title", "bank statement"}, {"n", "w4"}}),
             // No title at all: a title pattern cannot pick it.
             at(4000, 5, {{"app", "Firefox"}, {"n", "w5"}})});
        storage.create_bucket({"web_desk", "web.tab.current", "b", "desk", 0, 0});
        storage.insert_events(
            "web_desk",
            {at(0, 60,
                {{"url", "https://mybank.example/login"}, {"title", "My Bank"}, {"n", "b0"}}),
             at(100, 20, {{"url", "https://news.example/"}, {"title", "News"}, {"n", "b1"}}),
             at(3600, 10,
                {{"url", "https://MyBank.example/statement"}, {"title", "Stmt"}, {"n", "b2"}})});
        // AFK data names no app, title or URL: never forgotten.
        storage.create_bucket({"afk_desk", "afkstatus", "a", "desk", 0, 0});
        // One long AFK event covers the whole fixture. It names no app, title or URL, so no
        // pattern in these tests picks it.
        storage.insert_events("afk_desk", {at(0, 4100, {{"status", "not-afk"}, {"n", "a0"}})});
        // This bucket holds no events. The extra field gives it the device id dev-laptop that the
        // read-only refusal names.
        storage.create_bucket({"win_laptop", "currentwindow", "w", "laptop", 0, 0, "dev-laptop"});
    }

    // Sends the body as JSON text through the same handler the server routes to, so validation
    // runs exactly as it does for a real request.
    ov_server::ApiResponse forget(const Json& body) const {
        return api.handle({"POST", {"forget"}, {}, ov_core::to_json_text(body)});
    }

    // The labels of every event in the store.
    std::set<std::string> labels() {
        std::set<std::string> out;
        for (const auto& b : storage.buckets()) {
            // Every fixture event carries "n", so the parsed value always converts to a string.
            for (const auto& e : storage.events(b.id)) out.insert(Json::parse(e.data)["n"]);
        }
        return out;
    }

    // Storage is declared first because settings and api are built from it, and members are
    // initialized in declaration order.
    ov_server::Storage storage{ov_testing::fresh_dir("db") / "forget.sqlite"};
    ov_server::SettingsStore settings{storage.path()};
    // No query service is passed, so these tests reach only the forget route and the settings.
    ov_server::Api api{storage, {"desk", "0", "d", true}, nullptr, &settings};
};

// Times are offsets in seconds from ov_testing::kT0, formatted as ISO 8601, to give the start and
// end members of the requests.
std::string time_at(int seconds) {
    return ov_core::format_iso8601(
        ov_core::DateTime::utc(ov_testing::kT0 + std::chrono::seconds(seconds)));
}

// Matching ignores case, and each pattern applies only to the kinds of events that carry its
// field. For example, ^firefox$ picks w0, w2, w4 and w5, giving 60 + 20 + 10 + 5 = 95 seconds.
// w4's app is lowercase, and w5 has no title but still matches on its app.
TEST(Forget, EachKindOfPatternPeriodAndHostPicksItsEvents) {
    struct Case {
        const char* what;
        Json request;  // without dry_run
        std::set<std::string> picked;
        double duration;
        Json buckets;
    };
    const std::vector<Case> cases = {
        {"a title in window and web events, any case",
         {{"title", "bank"}},
         {"w0", "w4", "b0"},
         130,
         {{"win_desk", 2}, {"web_desk", 1}}},
        {"an app in window events only",
         {{"app", "^firefox$"}},
         {"w0", "w2", "w4", "w5"},
         95,
         {{"win_desk", 4}}},
        {"a URL in web events only",
         {{"url", "mybank\\.example"}},
         {"b0", "b2"},
         70,
         {{"web_desk", 2}}},
        {"every pattern must match",
         {{"app", "firefox"}, {"title", "bank"}},
         {"w0", "w4"},
         70,
         {{"win_desk", 2}}},
        {"a title and a URL together look at web events only",
         {{"title", "bank"}, {"url", "login"}},
         {"b0"},
         60,
         {{"web_desk", 1}}},
        // [start, end): the event starting at the end stays.
        {"events that start in the period",
         {{"title", "bank"}, {"start", time_at(0)}, {"end", time_at(3600)}},
         {"w0", "b0"},
         120,
         {{"win_desk", 1}, {"web_desk", 1}}},
        // An event begun before the start is kept whole, though it reaches into the period.
        {"an event begun before the start is not picked",
         {{"title", "bank"}, {"start", time_at(30)}},
         {"w4"},
         10,
         {{"win_desk", 1}, {"web_desk", 0}}},
        {"an end alone",
         {{"app", "firefox"}, {"end", time_at(100)}},
         {"w0"},
         60,
         {{"win_desk", 1}}},
        {"this computer named",
         {{"title", "bank"}, {"host", "desk"}},
         {"w0", "w4", "b0"},
         130,
         {{"win_desk", 2}, {"web_desk", 1}}},
        {"nothing matches", {{"title", "salary"}}, {}, 0, {{"win_desk", 0}, {"web_desk", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh World for each case, so every case starts from the full fixture.
        World world;
        const std::set<std::string> before = world.labels();

        Json preview_request = c.request;
        preview_request["dry_run"] = true;
        const auto preview = world.forget(preview_request);
        ASSERT_EQ(preview.status, 200) << preview.body;
        const Json shown = Json::parse(preview.body);
        // The preview must report exactly the picked events: their count, the sum of their
        // durations, and the picks in each bucket.
        EXPECT_EQ(shown["count"], c.picked.size());
        EXPECT_DOUBLE_EQ(shown["duration"].get<double>(), c.duration);
        EXPECT_TRUE(ov_core::json_equal(shown["buckets"], c.buckets)) << shown["buckets"];
        EXPECT_EQ(shown["dry_run"], true);
        EXPECT_EQ(world.labels(), before) << "a dry run deleted something";

        // The deletion repeats the preview's request and adds its token, which ties the deletion
        // to what the preview showed.
        Json delete_request = c.request;
        delete_request["dry_run"] = false;
        delete_request["token"] = shown["token"];
        const auto deleted = world.forget(delete_request);
        ASSERT_EQ(deleted.status, 200) << deleted.body;
        const Json done = Json::parse(deleted.body);
        EXPECT_EQ(done["count"], shown["count"]);
        EXPECT_EQ(done["duration"], shown["duration"]);
        EXPECT_EQ(done["dry_run"], false);

        // Exactly the picked labels may disappear. Every other event, including the AFK one, must
        // remain.
        std::set<std::string> expected_left;
        for (const auto& n : before) {
            if (!c.picked.contains(n)) expected_left.insert(n);
        }
        EXPECT_EQ(world.labels(), expected_left);
    }
}

TEST(Forget, TheTotalReadsInTheUsersDurationFormat) {
    // The title bank picks 130 s in all. That shows as 2m by default, as 2m 10s in hms, and as
    // 0.04 h in decimal, since 130 / 3600 is about 0.036.
    for (const auto& [format, text] : std::vector<std::pair<Json, std::string>>{
             {nullptr, "2m"}, {"hms", "2m 10s"}, {"decimal", "0.04 h"}}) {
        World world;
        if (!format.is_null()) world.settings.set({{"duration_format", format}});
        const auto answer = world.forget({{"title", "bank"}, {"dry_run", true}});
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(Json::parse(answer.body)["duration_text"], text) << format;
    }
}

TEST(Forget, RefusalsNameTheProblemAndDeleteNothing) {
    struct Case {
        Json request;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"dry_run", false}}, 400, "Name what to forget"},
        {{{"title", "bank("}, {"dry_run", false}},
         400,
         "title: the pattern does not work: missing closing parenthesis at offset 5"},
        {{{"title", ""}, {"dry_run", false}}, 400, "title: an empty pattern"},
        {{{"title", 3}, {"dry_run", false}}, 400, "title must be a text"},
        {{{"app", "firefox"}, {"url", "bank"}, {"dry_run", false}}, 400, "no event has both"},
        {{{"title", "bank"}}, 400, "dry_run must be given"},
        {{{"title", "bank"}, {"dry_run", "no"}}, 400, "dry_run must be given"},
        {{{"title", "bank"}, {"dry_run", false}, {"start", "yesterday"}}, 400, "start: "},
        {{{"title", "bank"}, {"dry_run", false}, {"start", time_at(10)}, {"end", time_at(10)}},
         400,
         "end must come after start"},
        {{{"titel", "bank"}, {"dry_run", false}}, 400, "Unknown member 'titel'"},
        {{{"title", "bank"}, {"dry_run", false}, {"host", "nowhere"}},
         400,
         "no data of a computer named 'nowhere' (computers: desk, laptop)"},
        {{{"title", "bank"}, {"dry_run", false}, {"host", "laptop"}},
         403,
         "The data of laptop here is a read-only copy from the sync folder (device dev-laptop); "
         "forget it on that computer"},
        {{{"title", "bank"}, {"dry_run", true}, {"host", "laptop"}}, 403, "read-only copy"},
        {{{"title", "bank"}, {"dry_run", false}, {"token", "0000000000000000"}},
         409,
         "changed since the preview (now 3 events, 2m); nothing was deleted"},
    };
    // Each refusal runs on a fresh World and must leave every label in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        World world;
        const auto before = world.labels();
        const auto answer = world.forget(c.request);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // value("message", "") yields an empty text when the body has no message, so the find
        // fails unless the message is there.
        EXPECT_NE(Json::parse(answer.body).value("message", "").find(c.message), std::string::npos)
            << answer.body;
        EXPECT_EQ(world.labels(), before);
    }
    // A valid deletion without a token is answered with 200. A body that is not an object gives
    // 400, and any method other than POST gives 405.
    World world;
    EXPECT_EQ(world.forget({{"title", "bank"}, {"dry_run", false}}).status, 200);
    EXPECT_EQ(world.api.handle({"POST", {"forget"}, {}, "[1]"}).status, 400);
    EXPECT_EQ(world.api.handle({"GET", {"forget"}, {}, ""}).status, 405);
}

// Between the preview and the deletion the watchers go on recording: a new event that matches
// makes the preview's token stale, one that does not leaves it good.
TEST(Forget, ADeletionDeletesWhatItsPreviewShowedOrNothing) {
    World world;
    // The title bank picks w0, w4 and b0 here.
    const Json preview = Json::parse(world.forget({{"title", "bank"}, {"dry_run", true}}).body);
    world.storage.insert_events("win_desk", {at(5000, 3, {{"title", "todo"}, {"n", "w6"}})});
    const Json same = Json::parse(world.forget({{"title", "bank"}, {"dry_run", true}}).body);
    // The token depends on which events are picked, not on the store as a whole.
    EXPECT_EQ(same["token"], preview["token"]);

    // Bank - Chromium matches bank regardless of case, so the picks now differ from what the
    // preview showed.
    world.storage.insert_events("win_desk",
                                {at(5100, 3, {{"title", "Bank - Chromium"}, {"n", "w7"}})});
    const auto before = world.labels();
    const auto stale =
        world.forget({{"title", "bank"}, {"dry_run", false}, {"token", preview["token"]}});
    // A stale token gives 409 and deletes nothing, not even the three events the old preview did
    // show.
    EXPECT_EQ(stale.status, 409) << stale.body;
    EXPECT_EQ(world.labels(), before);

    const Json again = Json::parse(world.forget({{"title", "bank"}, {"dry_run", true}}).body);
    // A fresh preview picks 4 events: w0, w4, b0 and the new w7.
    EXPECT_EQ(again["count"], 4);
    const auto done =
        world.forget({{"title", "bank"}, {"dry_run", false}, {"token", again["token"]}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(Json::parse(done.body)["count"], 4);
    // The deletion removes w7, which only the fresh preview included, and leaves w6, which never
    // matched.
    EXPECT_FALSE(world.labels().contains("w7"));
    EXPECT_TRUE(world.labels().contains("w6"));
}

}  // namespace test_forget
