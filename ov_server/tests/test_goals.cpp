// Goal progress: the route in process over a fixture of window time and manual entries, in
// Berlin's time zone (summer time included), with the user's day and week settings.
#include <gtest/gtest.h>

#include <regex>

#include "ov_core/json.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/api/query.hpp"
#include "ov_server/store/settings_store.hpp"
#include "ov_server/store/storage.hpp"
#include "tests/support/events.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tz_guard.hpp"

namespace test_goals {

using ov_core::Json;
using ov_testing::event_from;

// The three categories under test: Work has rule type none, so it matches no window itself and
// gets its time only from its child Programming (vim) and from manual entries filed under it;
// Media matches youtube.
const Json kCategories = Json::parse(R"([
    {"name": ["Work"], "rule": {"type": "none"}},
    {"name": ["Work", "Programming"], "rule": {"type": "regex", "regex": "vim"}},
    {"name": ["Media"], "rule": {"type": "regex", "regex": "youtube"}}])");

// Builds one goal as the settings hold it; the answer echoes this object back under "goal". A null
// category stands for all active time, and `per` is "day" unless given.
Json goal(const Json& category, const char* kind, int seconds, const char* per = "day") {
    return {{"category", category}, {"kind", kind}, {"seconds", seconds}, {"per", per}};
}

// Window data for one app; the title is always "x", which none of the category regexes match, so
// only the app decides the category.
Json window(const char* app) {
    return {{"app", app}, {"title", "x"}};
}

class Goals : public ::testing::Test {
  protected:
    // Two window buckets on different hosts plus a manual bucket on desk. Queries and the API are
    // built with "desk" as the local host, so the laptop's time counts only with host=all. The
    // categories are set once here; each progress() call then replaces only the goals.
    Goals() {
        storage.create_bucket({"win_desk", "currentwindow", "w", "desk", 0, 0});
        storage.create_bucket({"ov-manual_desk", "manual", "ov-server", "desk", 0, 0});
        storage.create_bucket({"win_laptop", "currentwindow", "w", "laptop", 0, 0});
        settings.set({{"categories", kCategories}});
    }

    void add(const char* bucket, const std::string& start, double seconds, const Json& data) {
        storage.insert_events(bucket, {event_from(start, seconds, data)});
    }

    // Splits the target into path and decoded params and dereferences both, so every target passed
    // here must be well formed.
    ov_server::ApiResponse get(const std::string& target) {
        return api.handle(
            {"GET", *ov_server::api_path(target), *ov_server::api_params(target), ""});
    }

    // The endpoint reads the goals from the settings, so they are stored before each request. A
    // non-200 answer is recorded as a failure and gives a null Json.
    Json progress(const Json& goals, const std::string& params) {
        settings.set({{"goals", goals}});
        const auto answer = get("/api/0/goals/progress?" + params);
        EXPECT_EQ(answer.status, 200) << params << ": " << answer.body;
        return answer.status == 200 ? Json::parse(answer.body) : Json();
    }

    // Members are built in declaration order, and that order is needed: the time zone is set
    // before anything computes a day, settings opens storage's path, and queries and api take the
    // members above them.
    ov_testing::TzGuard tz{"Europe/Berlin"};
    ov_server::Storage storage{ov_testing::fresh_dir("goals") / "g.sqlite"};
    ov_server::SettingsStore settings{storage.path()};
    ov_server::QuerySettings limits;
    ov_server::QueryService queries{storage, limits, "desk", &settings};
    ov_server::Api api{storage, {"desk", "0", "d", true}, &queries, &settings};
};

// One Thursday: 2 h in vim, 1 h 02 m of YouTube, a 30-minute manual entry under Work, and an
// hour on another computer. Each state, its text, parents counting their children, manual
// time counting, and a goal whose category is gone.
TEST_F(Goals, EachStateWithItsTextOnOneDay) {
    // 09:00 to 11:00 in vim: 7200 s under Work > Programming.
    add("win_desk", "2026-12-17T09:00:00+01:00", 7200, window("vim"));
    // 20:00 plus 3720 s ends at 21:02, so Media reads 1h 02m.
    add("win_desk", "2026-12-17T20:00:00+01:00", 3720, window("youtube"));
    // A category that is not among the user's categories, but is a child of Work, so its 1800 s
    // add to Work: 7200 + 1800 = 9000.
    add("ov-manual_desk", "2026-12-17T14:00:00+01:00", 1800,
        {{"label", "Standup"}, {"category", {"Work", "Meetings"}}});
    // Left out of every case below because it is on the laptop; it counts only in the host=all
    // request at the end.
    add("win_laptop", "2026-12-17T10:00:00+01:00", 3600, window("youtube"));
    // The day before and after count nothing.
    add("win_desk", "2026-12-16T23:00:00+01:00", 1800, window("youtube"));
    // Starts exactly at the day's end, so the day's end is exclusive. The entry on the 16th ends
    // at 23:30 and lies wholly before the day.
    add("win_desk", "2026-12-18T00:00:00+01:00", 1800, window("vim"));

    struct Case {
        Json goal;
        double seconds;
        const char* state;
        const char* text;
    };
    // All active time is 7200 + 3720 + 1800 = 12720 (3h 32m), without the laptop. An unknown
    // category counts 0 s and is still "within" its limit.
    const std::vector<Case> cases = {
        {goal({"Media"}, "at_most", 3600), 3720, "over", "Media: 1h 02m today, over your 1h limit"},
        {goal({"Media"}, "at_most", 7200), 3720, "within",
         "Media: 1h 02m today, within your 2h limit"},
        {goal({"Work"}, "at_least", 9000), 9000, "met",
         "Work: 2h 30m today, your 2h 30m goal is met"},
        {goal({"Work"}, "at_least", 14400), 9000, "not_yet", "Work: 2h 30m today of your 4h goal"},
        {goal({"Work", "Programming"}, "at_most", 7200), 7200, "within",
         "Work > Programming: 2h 00m today, within your 2h limit"},
        {goal({"Work", "Meetings"}, "at_least", 1800), 1800, "met",
         "Work > Meetings: 30m today, your 30m goal is met"},
        {goal(nullptr, "at_least", 36000), 12720, "not_yet",
         "All active time: 3h 32m today of your 10h goal"},
        {goal({"Games"}, "at_most", 60), 0, "within", "Games: 0s today, within your 1m limit"},
    };
    Json goals = Json::array();
    for (const Case& c : cases) goals.push_back(c.goal);
    const Json answer = progress(goals, "date=2026-12-17");
    EXPECT_EQ(answer["date"], "2026-12-17");
    ASSERT_EQ(answer["goals"].size(), cases.size()) << answer;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& g = answer["goals"][i];
        const Case& c = cases[i];
        // The index is the goal's position in the settings list.
        EXPECT_EQ(g["index"], i);
        EXPECT_EQ(g["goal"], c.goal);
        EXPECT_EQ(g["seconds"], c.seconds) << c.text;
        EXPECT_EQ(g["state"], c.state) << c.text;
        EXPECT_EQ(g["text"], c.text);
        // Progress is the ratio and may pass 1. For example, the first case gives 3720 / 3600 ≈
        // 1.033.
        EXPECT_DOUBLE_EQ(g["progress"].get<double>(), c.seconds / c.goal["seconds"].get<double>());
        EXPECT_EQ(g["applies"], true);
        // With the default start of day, the day runs from midnight to midnight at Berlin's winter
        // offset.
        EXPECT_EQ(g["start"], "2026-12-17T00:00:00+01:00");
        EXPECT_EQ(g["end"], "2026-12-18T00:00:00+01:00");
        EXPECT_TRUE(std::regex_match(g["key"].get<std::string>(), std::regex("[0-9a-f]{16}")))
            << g["key"];
    }
    // Only a category that is none of the user's (nor a parent of one) is a problem.
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        // The last case (Games) is left out by `i + 1` and checked below for its exact text. Work
        // > Meetings carries a problem too, yet its manual 1800 s still count.
        const bool manual_only = cases[i].goal["category"] == Json({"Work", "Meetings"});
        EXPECT_EQ(answer["goals"][i].contains("problem"), manual_only) << cases[i].text;
    }
    EXPECT_EQ(answer["goals"].back()["problem"], "there is no category \"Games\"");

    // Every computer: the laptop's hour of YouTube counts too.
    const Json all = progress(Json::array({cases[0].goal}), "date=2026-12-17&host=all");
    // 3720 on desk plus the laptop's 3600 = 7320, which is 2h 02m.
    EXPECT_EQ(all["goals"][0]["seconds"], 7320.0);
    EXPECT_EQ(all["goals"][0]["text"], "Media: 2h 02m today, over your 1h limit");
}

// The key names the goal's content: the same goal (its days in any order) keeps it wherever
// it stands; another goal gets another.
TEST_F(Goals, KeysFollowTheGoalNotItsPlace) {
    // `a` and `same` differ only in the order of their days, so their keys must match.
    Json a = goal({"Media"}, "at_most", 3600);
    a["days"] = {"sat", "sun"};
    Json same = goal({"Media"}, "at_most", 3600);
    same["days"] = {"sun", "sat"};
    const Json other = goal({"Media"}, "at_most", 3660);
    // The two requests put the goals in swapped places; the keys must move with the goals. `other`
    // differs from `a` only in 3660 against 3600 seconds.
    const Json first = progress(Json::array({a, other}), "date=2026-12-17");
    const Json second = progress(Json::array({other, same}), "date=2026-12-17");
    EXPECT_EQ(first["goals"][0]["key"], second["goals"][1]["key"]);
    EXPECT_EQ(first["goals"][1]["key"], second["goals"][0]["key"]);
    EXPECT_NE(first["goals"][0]["key"], first["goals"][1]["key"]);
}

// `days`: a daily goal applies on its days only; a weekly goal counts only their time.
TEST_F(Goals, DaysOfADailyAndOfAWeeklyGoal) {
    // Monday the 14th starts the week of the 17th, since the default week starts on Monday (see
    // the bounds checked below). So the Saturday of the 12th falls in the week before.
    add("win_desk", "2026-12-12T10:00:00+01:00", 600, window("youtube"));   // Saturday before
    add("win_desk", "2026-12-14T10:00:00+01:00", 3600, window("youtube"));  // Monday
    add("win_desk", "2026-12-17T10:00:00+01:00", 1200, window("youtube"));  // Thursday
    add("win_desk", "2026-12-19T10:00:00+01:00", 1800, window("youtube"));  // Saturday
    const auto with_days = [](Json g, const Json& days) {
        g["days"] = days;
        return g;
    };
    const Json weekdays = {"mon", "tue", "wed", "thu", "fri"};
    // Expected seconds: weekdays 3600 + 1200 = 4800; Saturday only 1800, even though that Saturday
    // comes after the date asked for; the whole week 3600 + 1200 + 1800 = 6600.
    const Json goals = {
        with_days(goal({"Media"}, "at_most", 3600), {"sat", "sun"}),
        with_days(goal({"Media"}, "at_most", 3600), {"thu"}),
        with_days(goal({"Media"}, "at_most", 3600, "week"), weekdays),
        with_days(goal({"Media"}, "at_most", 3600, "week"), {"sat"}),
        goal({"Media"}, "at_most", 3600, "week"),
    };
    const Json answer = progress(goals, "date=2026-12-17");
    // The sat/sun daily goal does not apply on a Thursday, yet it still reports that day's 1200 s
    // and its text.
    const struct {
        bool applies;
        double seconds;
        const char* text;
    } expected[] = {
        {false, 1200, "Media: 20m today, within your 1h limit"},
        {true, 1200, "Media: 20m today, within your 1h limit"},
        {true, 4800, "Media: 1h 20m this week, over your 1h limit"},
        {true, 1800, "Media: 30m this week, within your 1h limit"},
        {true, 6600, "Media: 1h 50m this week, over your 1h limit"},
    };
    ASSERT_EQ(answer["goals"].size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Json& g = answer["goals"][i];
        EXPECT_EQ(g["applies"], expected[i].applies) << i;
        EXPECT_EQ(g["seconds"], expected[i].seconds) << i;
        EXPECT_EQ(g["text"], expected[i].text) << i;
    }
    EXPECT_EQ(answer["goals"][2]["start"], "2026-12-14T00:00:00+01:00");
    EXPECT_EQ(answer["goals"][2]["end"], "2026-12-21T00:00:00+01:00");
}

// Weeks start on the user's first day at the user's start of day: time at 02:00 on a Monday
// (or 03:00 on a Sunday) belongs to the day before, and so to the week before.
TEST_F(Goals, WeeksFollowTheFirstDayAndTheStartOfDay) {
    add("win_desk", "2026-12-13T10:00:00+01:00", 3600, window("vim"));  // Sunday
    add("win_desk", "2026-12-14T02:00:00+01:00", 1800, window("vim"));  // Sunday's night
    add("win_desk", "2026-12-14T10:00:00+01:00", 7200, window("vim"));  // Monday
    add("win_desk", "2026-12-20T03:00:00+01:00", 900, window("vim"));   // Saturday's night
    add("win_desk", "2026-12-20T10:00:00+01:00", 2700, window("vim"));  // Sunday
    // With the day starting at 04:00, the 02:00 Monday entry belongs to Sunday the 13th, and the
    // 03:00 Sunday entry belongs to Saturday the 19th.
    settings.set({{"start_of_day", "04:00"}});
    struct Case {
        const char* first_day;
        const char* date;
        double seconds;
        const char* start;
        const char* end;
    };
    // Monday-first week of the 17th: 7200 + 900 + 2700 = 10800. Week of the 13th: 3600 + 1800 =
    // 5400. Sunday-first week of the 17th: 3600 + 1800 + 7200 + 900 = 13500. Sunday-first week of
    // the 20th: 2700 only.
    const Case cases[] = {
        {"monday", "2026-12-17", 10800, "2026-12-14T04:00:00+01:00", "2026-12-21T04:00:00+01:00"},
        {"monday", "2026-12-13", 5400, "2026-12-07T04:00:00+01:00", "2026-12-14T04:00:00+01:00"},
        {"monday", "2026-12-14", 10800, "2026-12-14T04:00:00+01:00", "2026-12-21T04:00:00+01:00"},
        {"sunday", "2026-12-17", 13500, "2026-12-13T04:00:00+01:00", "2026-12-20T04:00:00+01:00"},
        {"sunday", "2026-12-19", 13500, "2026-12-13T04:00:00+01:00", "2026-12-20T04:00:00+01:00"},
        {"sunday", "2026-12-20", 2700, "2026-12-20T04:00:00+01:00", "2026-12-27T04:00:00+01:00"},
    };
    for (const Case& c : cases) {
        // Only first_day_of_week is set here, and the 04:00 bounds expected for every case show
        // that start_of_day stays in force.
        settings.set({{"first_day_of_week", c.first_day}});
        const Json answer = progress(Json::array({goal({"Work"}, "at_least", 36000, "week")}),
                                     std::string("date=") + c.date);
        const Json& g = answer["goals"][0];
        EXPECT_EQ(g["seconds"], c.seconds) << c.first_day << " " << c.date;
        EXPECT_EQ(g["start"], c.start) << c.first_day << " " << c.date;
        EXPECT_EQ(g["end"], c.end) << c.first_day << " " << c.date;
    }
}

// The day summer time begins has 23 hours: it ends at midnight of the new offset, so ten
// minutes after that midnight belong to the next day.
TEST_F(Goals, TheDaySummerTimeBeginsHasTwentyThreeHours) {
    // 00:30+01:00 for an hour ends at 01:30, before the clocks jump, so it counts 3600. The
    // 23:30+02:00 entry ends at that day's midnight and counts 1800, for 5400 in all. The 00:10
    // entry falls on the next day.
    add("win_desk", "2026-03-29T00:30:00+01:00", 3600, window("vim"));
    add("win_desk", "2026-03-29T23:30:00+02:00", 1800, window("vim"));
    add("win_desk", "2026-03-30T00:10:00+02:00", 600, window("vim"));
    const Json answer = progress(Json::array({goal(nullptr, "at_least", 3600)}), "date=2026-03-29");
    const Json& g = answer["goals"][0];
    EXPECT_EQ(g["start"], "2026-03-29T00:00:00+01:00");
    // The start is 23:00Z on the 28th and the end is 22:00Z on the 29th: 23 hours.
    EXPECT_EQ(g["end"], "2026-03-30T00:00:00+02:00");
    EXPECT_EQ(g["seconds"], 5400.0);
}

TEST_F(Goals, ABadDateOrAnUnknownComputerIsRefused) {
    settings.set({{"goals", Json::array({goal(nullptr, "at_least", 3600)})}});
    // Each case pairs the query with a part of the 400 body: a day that does not exist on the
    // calendar, a word, an empty value, and a host with no data.
    const struct {
        const char* params;
        const char* message;
    } cases[] = {
        {"date=2026-02-30", "'date' must be a day YYYY-MM-DD"},
        {"date=today", "'date' must be a day YYYY-MM-DD"},
        {"date=", "'date' must be a day YYYY-MM-DD"},
        {"date=2026-12-17&host=nosuch", "no data of a computer named 'nosuch'"},
    };
    for (const auto& c : cases) {
        const auto answer = get(std::string("/api/0/goals/progress?") + c.params);
        EXPECT_EQ(answer.status, 400) << c.params;
        EXPECT_NE(answer.body.find(c.message), std::string::npos)
            << c.params << ": " << answer.body;
    }
}

}  // namespace test_goals
