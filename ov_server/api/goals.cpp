// GET /api/0/goals/progress: how far each of the user's goals (the `goals` setting) is on a
// day, counted with the query building blocks: active time (manual entries included) by
// category, over the user's local days and weeks.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "definitions.hpp"
#include "ov_core/periods.hpp"
#include "ov_query/errors.hpp"
#include "ov_query/functions.hpp"
#include "ov_server/api/query.hpp"
#include "routes.hpp"
#include "settings.hpp"

namespace ov_server::routes {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Active time by category, one period per local day.
constexpr std::string_view kProgram =
    R"(return merge_events_by_keys(categorize(active, categories), ["$category"]))";

// Indexed by weekday::c_encoding(), where 0 is Sunday.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

std::string_view day_name(sys_days d) {
    return kDayNames[std::chrono::weekday{d}.c_encoding()];
}

bool counts_on(const Json& goal, sys_days d) {
    const auto listed = goal.find("days");
    // A goal without "days" counts on every day.
    if (listed == goal.end()) return true;
    return std::find(listed->begin(), listed->end(), Json(std::string(day_name(d)))) !=
           listed->end();
}

// The category must be a prefix of the event's path: ["Work", "Code"] is within ["Work"], but
// ["Work"] is not within ["Work", "Code"]; a null category takes everything.
bool within(const Json& path, const Json& category) {
    if (category.is_null()) return true;
    if (!path.is_array() || path.size() < category.size()) return false;
    return std::equal(category.begin(), category.end(), path.begin());
}

std::string goal_name(const Json& category) {
    if (category.is_null()) return "All active time";
    std::string out;
    // ["Work", "Code"] gives "Work > Code".
    for (const Json& part : category) out += (out.empty() ? "" : " > ") + part.get<std::string>();
    return out;
}

// Whether `category` is one of the user's categories or a parent of one.
bool known_category(const Json& category, const Json& categories) {
    // A null category is always known; if `categories` is not an array, no other category is.
    // Matching uses prefixes, so a parent of a defined category counts.
    if (category.is_null() || !categories.is_array()) return category.is_null();
    return std::any_of(categories.begin(), categories.end(), [&](const Json& c) {
        return c.is_object() && within(c.value("name", Json()), category);
    });
}

// The same goal gives the same key: its members in a fixed order, its days in week order.
std::string goal_key(const Json& goal) {
    // nlohmann::json objects keep their keys sorted, so dump() fixes the member order. "days" is
    // rebuilt in Sunday-to-Saturday order, which drops duplicates and unknown names: ["fri",
    // "mon"] and ["mon", "fri", "mon"] get the same key.
    nlohmann::json canonical = nlohmann::json::parse(ov_core::to_json_text(goal));
    if (canonical.contains("days")) {
        nlohmann::json ordered = nlohmann::json::array();
        for (const std::string_view d : kDayNames) {
            if (std::find(canonical["days"].begin(), canonical["days"].end(), std::string(d)) !=
                canonical["days"].end())
                ordered.push_back(d);
        }
        canonical["days"] = ordered;
    }
    // FNV-1a: stable across runs and builds, unlike std::hash.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : canonical.dump()) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char out[17];
    // 16 zero-padded hex digits of the 64-bit hash.
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

// A goal's amount as people say it: "1h", "4h 30m" ("1h 00m" with its zero part left off).
std::string amount_text(double seconds, const std::string& format) {
    std::string text = ov_query::format_duration(seconds, format);
    // " 00s" is tried before " 00m", so "1h 00m 00s" becomes "1h 00m" and then "1h".
    for (const std::string_view zero : {" 00s", " 00m"}) {
        if (text.ends_with(zero)) text.resize(text.size() - zero.size());
    }
    return text;
}

std::string progress_text(const std::string& name, const Json& goal, double seconds,
                          const std::string& state, const std::string& format) {
    const std::string counted = ov_query::format_duration(seconds, format);
    // Any "per" other than "day" is worded as a week.
    const std::string when = goal["per"] == "day" ? "today" : "this week";
    const std::string amount = amount_text(goal["seconds"].get<double>(), format);
    std::string text = name + ": " + counted + " " + when;
    if (state == "over") return text + ", over your " + amount + " limit";
    if (state == "within") return text + ", within your " + amount + " limit";
    if (state == "met") return text + ", your " + amount + " goal is met";
    return text + " of your " + amount + " goal";
}

ApiResponse progress(const Api& api, const ApiRequest& request) {
    // With no query engine there is nothing to count, so the route answers 501.
    if (!api.queries()) return error_response(501, "Queries are not supported by this server");
    const Json settings = client_settings(api.settings_or_null());
    const std::chrono::minutes start_of_day =
        ov_core::parse_start_of_day(settings["start_of_day"].get<std::string>());
    // The week starts on Sunday only when the setting is exactly "sunday".
    const bool sunday = settings["first_day_of_week"] == "sunday";
    sys_days date;
    if (const auto text = request.param("date")) {
        try {
            date = ov_core::parse_date(*text);
        } catch (const ov_core::PeriodError& e) {
            throw HttpError(400, "'date' must be a day YYYY-MM-DD: " + std::string(e.what()));
        }
    } else {
        // With no "date", today is the current local day, shifted by the start-of-day setting.
        date = ov_core::current_day(
            std::chrono::time_point_cast<ov_core::Microseconds>(std::chrono::system_clock::now()),
            start_of_day);
    }

    // The seven local days of the week holding `date`; a daily goal reads one of them.
    const sys_days first = ov_core::week_start(date, sunday);
    // Eight boundaries give seven contiguous periods: day i runs from bounds[i] to bounds[i + 1].
    std::array<ov_core::DateTime, 8> bounds;
    for (int i = 0; i < 8; ++i) bounds[i] = ov_core::local_day_start(first + days{i}, start_of_day);
    std::vector<ov_query::Period> week;
    for (int i = 0; i < 7; ++i) week.push_back({bounds[i].instant, bounds[i + 1].instant});
    const Json& goals = settings["goals"];
    std::vector<Json> by_day;
    // With no goals the query is skipped and by_day stays empty, which is fine because the loop
    // below does not run.
    if (!goals.empty()) {
        try {
            by_day = api.queries()->run(std::string(kProgram), week, request.param("host"));
        } catch (const std::invalid_argument& e) {
            throw HttpError(400, e.what());
        } catch (const ov_query::QueryError& e) {
            // A timeout becomes 503 and every other query error 500.
            throw HttpError(e.kind() == ov_query::ErrorKind::Timeout ? 503 : 500, e.what());
        }
    }
    // Sums the durations of the merged day-`day` events whose "$category" lies within `category`.
    const auto counted = [&](const Json& category, int day) {
        double sum = 0;
        for (const Json& e : by_day[day]) {
            if (within(e["data"]["$category"], category)) sum += e["duration"].get<double>();
        }
        return sum;
    };

    const std::string format = settings["duration_format"].get<std::string>();
    // The position of `date` in its week, from 0 to 6.
    const int today = static_cast<int>((date - first).count());
    Json out = Json::array();
    for (std::size_t index = 0; index < goals.size(); ++index) {
        const Json& goal = goals[index];
        const Json& category = goal["category"];
        const bool daily = goal["per"] == "day";
        double seconds = 0;
        // A daily goal counts only `date`; a weekly one sums the days listed in its "days".
        if (daily) {
            seconds = counted(category, today);
        } else {
            for (int d = 0; d < 7; ++d) {
                if (counts_on(goal, first + days{d})) seconds += counted(category, d);
            }
        }
        const double target = goal["seconds"].get<double>();
        // "at_most" is over only when strictly above the target, while any other kind is met at
        // equality: 3600 counted against 3600 gives "within" and "met".
        const std::string state = goal["kind"] == "at_most"
                                      ? (seconds > target ? "over" : "within")
                                      : (seconds >= target ? "met" : "not_yet");
        const std::string name = goal_name(category);
        // "applies" is false only for a daily goal on a day not in its "days". The period shown is
        // that one day for a daily goal, or bounds[0] to bounds[7] for a weekly one.
        Json item = {{"index", index},
                     {"key", goal_key(goal)},
                     {"goal", goal},
                     {"name", name},
                     {"applies", !daily || counts_on(goal, date)},
                     {"start", ov_core::format_iso8601(bounds[daily ? today : 0])},
                     {"end", ov_core::format_iso8601(bounds[daily ? today + 1 : 7])},
                     {"seconds", seconds},
                     {"state", state},
                     {"progress", seconds / target},
                     {"text", progress_text(name, goal, seconds, state, format)}};
        // An unknown category is flagged, but the goal is still reported with its count.
        if (!known_category(category, settings["categories"]))
            item["problem"] = "there is no category \"" + name + "\"";
        out.push_back(std::move(item));
    }
    return json_response({{"date", ov_core::date_text(date)}, {"goals", std::move(out)}});
}

}  // namespace

void add_goals(Table& t) {
    t.add("GET", "/api/0/goals/progress",
          [](const Api& api, const ApiRequest& r, const PathArgs&) { return progress(api, r); });
}

}  // namespace ov_server::routes
