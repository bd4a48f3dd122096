// The building blocks queries read ("window", "active", "web", "categories", ...): what each
// one counts, for this computer, another one, and all of them.
#include <gtest/gtest.h>

#include "ov_core/json.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/api/query.hpp"
#include "ov_server/store/settings_store.hpp"
#include "ov_server/store/storage.hpp"
#include "tests/support/events.hpp"
#include "tests/support/temp_home.hpp"

namespace test_building_blocks {

using ov_core::Json;
using ov_testing::at;

const std::string kPeriod = "2026-03-04T00:00:00Z/2026-03-05T00:00:00Z";

class BuildingBlocks : public ::testing::Test {
  protected:
    BuildingBlocks() {
        // This computer ("desk"): three windows, one poll (1 s) between each, and an AFK
        // watcher that saw the user away from 100 s to 130 s. A browser bucket beside.
        storage.create_bucket({"win_desk", "currentwindow", "w", "desk", 0, 0});
        storage.insert_events("win_desk", {at(0, 49, {{"app", "vim"}, {"title", "notes"}}),
                                           at(50, 99, {{"app", "Firefox"}, {"title", "News"}}),
                                           at(150, 50, {{"app", "mail"}, {"title", "vim tips"}})});
        storage.create_bucket({"afk_desk", "afkstatus", "a", "desk", 0, 0});
        storage.insert_events(
            "afk_desk", {at(0, 100, {{"status", "not-afk"}}), at(100, 30, {{"status", "afk"}}),
                         at(130, 70, {{"status", "not-afk"}})});
        storage.create_bucket({"web_desk", "web.tab.current", "b", "desk", 0, 0});
        storage.insert_events("web_desk", {at(50, 99, {{"url", "https://news.example/a"}})});
        // Another computer ("laptop") with window data only: no AFK watcher there.
        storage.create_bucket({"win_laptop", "currentwindow", "w", "laptop", 0, 0});
        storage.insert_events("win_laptop", {at(0, 300, {{"app", "Game"}, {"title", "x"}})});
    }

    Json run(const std::string& text, const Json& host = nullptr) {
        Json body = {{"timeperiods", {kPeriod}}, {"query", text}};
        if (!host.is_null()) body["host"] = host;
        const auto r = api.handle({"POST", {"query"}, {}, ov_core::to_json_text(body)});
        EXPECT_EQ(r.status, 200) << text << ": " << r.body;
        return r.status == 200 ? Json::parse(r.body)[0] : Json();
    }

    ov_server::Storage storage{ov_testing::fresh_dir("db") / "q.sqlite"};
    ov_server::SettingsStore settings{storage.path()};
    ov_server::QuerySettings limits;
    ov_server::QueryService queries{storage, limits, "desk", &settings};
    ov_server::Api api{storage, {"desk", "0", "d", true}, &queries, &settings};
};

TEST_F(BuildingBlocks, EachFigureForThisComputerAnotherAndAll) {
    struct Case {
        const char* what;
        Json host;
        std::string text;
        Json expected;
    };
    const std::vector<Case> cases = {
        // The poll between two windows belongs to a neighbour: 49 + 1 + 99 + 1 + 50.
        {"window time covers the watched time", nullptr, "return sum_durations(window)", 200.0},
        // Minus the 30 s away (100-130), inside the second window.
        {"active time is window time while present", nullptr, "return sum_durations(active)",
         170.0},
        {"the AFK watcher is known here", nullptr, "return afk_known", true},
        {"web time is cut to the time present", nullptr, "return sum_durations(web)", 69.0},
        {"this computer by default", nullptr, "return computer", "desk"},
        // Without an AFK watcher, all window time is active, and the answer says so.
        {"another computer", "laptop", "return [sum_durations(active), afk_known]",
         Json::array({300.0, false})},
        {"all computers: each one's active time, summed", "all",
         "return [sum_durations(active), sum_durations(window), afk_known]",
         Json::array({470.0, 500.0, false})},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.text, c.host), c.expected) << c.what;
}

TEST_F(BuildingBlocks, CategoriesAreTheSettingAsStoredWithItsDefaults) {
    const std::string by_category =
        "return sort_by_duration(merge_events_by_keys(categorize(window, categories), "
        "[\"$category\"]))";
    const auto names = [&] {
        Json out = Json::object();
        for (const Json& e : run(by_category)) {
            std::string name;
            for (const Json& part : e["data"]["$category"])
                name += (name.empty() ? "" : "/") + part.get<std::string>();
            out[name] = e["duration"];
        }
        return out;
    };
    // None saved: the starter categories. Every text of an event counts, and the deepest
    // match wins: "mail" with the title "vim tips" is programming, not communication.
    EXPECT_EQ(names(), Json::parse(R"({"Uncategorized": 101.0, "Work/Programming": 99.0})"));
    // Saved ones, with select_keys: "vim" only in the application counts, not in a title.
    settings.set({{"categories", Json::parse(R"([
        {"name": ["Editing"], "rule": {"type": "regex", "regex": "VIM", "ignore_case": true,
                                       "select_keys": ["app"]}}])")}});
    EXPECT_EQ(names(), Json::parse(R"({"Uncategorized": 151.0, "Editing": 49.0})"));
}

TEST_F(BuildingBlocks, AnUnknownComputerIsNamedWithTheOnesThereAre) {
    Json body = {{"timeperiods", {kPeriod}}, {"query", "return 1"}, {"host", "nosuch"}};
    const auto r = api.handle({"POST", {"query"}, {}, ov_core::to_json_text(body)});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("no data of a computer named 'nosuch' (computers: desk, laptop"),
              std::string::npos)
        << r.body;
    // Unused blocks are not read: a program that needs none runs for any computer there is.
    EXPECT_EQ(run("return 1", "laptop"), 1);
}

}  // namespace test_building_blocks
