/*
 * Checks and normalises the user settings, groups buckets into computers, and writes the named
 * query-language definitions (a Prelude) that queries build on. setting_problem refuses a whole
 * value, while setting_for_clients repairs a stored value by dropping or marking bad entries. It
 * logs each bad key and value once, through a set guarded by a mutex. computers() feeds
 * default_computer and building_blocks. building_blocks first emits numbered helper definitions
 * for each chosen computer (_window_0, _afk_0, ...), then the public names that join those helpers
 * across computers. Categories reach the prelude only through category_rules, which skips entries
 * that carry a problem.
 */
#include "definitions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "ov_core/log.hpp"
#include "ov_privacy/exclusions.hpp"
#include "ov_transform/classify.hpp"

namespace ov_server::definitions {

namespace {

ov_core::log::Logger& definitions_log() {
    // A function-local static: the logger is looked up once, on the first call, and C++ makes that
    // initialisation thread-safe.
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.settings");
    return l;
}

// A sensible first set of categories: plain expressions over common program names and window
// titles, so that a new user sees categories on the first day.
Json starter_categories() {
    // Every starter rule ignores case, so a title with "Code" matches "code".
    const auto regex = [](const char* pattern) {
        return Json{{"type", "regex"}, {"regex", pattern}, {"ignore_case", true}};
    };
    return Json::array({
        {{"name", {"Work"}}, {"rule", {{"type", "none"}}}},
        {{"name", {"Work", "Programming"}},
         {"rule", regex("code|vim|emacs|intellij|pycharm|clion|qt ?creator|terminal|konsole|"
                        "xterm|alacritty|kitty|github|gitlab|stack overflow")}},
        {{"name", {"Work", "Documents"}},
         {"rule", regex("libreoffice|writer|calc|impress|okular|evince|\\.pdf|docs")}},
        {{"name", {"Communication"}},
         {"rule", regex("thunderbird|mail|slack|discord|telegram|signal|element|zoom|teams|"
                        "jitsi|whatsapp|matrix")}},
        {{"name", {"Media"}},
         {"rule", regex("youtube|spotify|vlc|mpv|netflix|twitch|rhythmbox|music|podcast")}},
        {{"name", {"Games"}},
         {"rule", regex("steam|minecraft|lutris|heroic|retroarch|factorio|game")}},
    });
}

// Turns a category name into text for messages: a string as it is, and an array joined with " > ",
// so ["Work", "Mail"] gives "Work > Mail". Non-string parts appear as JSON text. Anything else, or
// an array that yields no text, appears as its JSON text.
std::string path_text(const Json& name) {
    if (name.is_string()) return name.get<std::string>();
    std::string out;
    if (name.is_array()) {
        for (const Json& part : name) {
            if (!out.empty()) out += " > ";
            out += part.is_string() ? part.get<std::string>() : ov_core::to_json_text(part);
        }
    }
    return out.empty() ? ov_core::to_json_text(name) : out;
}

// "HH:MM" or "H:MM" as minutes after midnight; none for anything else.
std::optional<int> clock_minutes(const std::string& text) {
    const auto colon = text.find(':');
    // The colon must sit at index 1 or 2 and be followed by exactly two characters: "9:05" and
    // "09:05" pass, while ":05", "9:5" and "009:05" fail.
    if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() != colon + 3)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each other character must be a digit, so signs and blanks are refused and stoi below
        // cannot throw.
        if (i != colon && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    }
    const int h = std::stoi(text.substr(0, colon));
    const int m = std::stoi(text.substr(colon + 1));
    // "24:00" and "12:60" give none; "23:59" gives 23*60+59 = 1439.
    if (h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
}

std::string two_digits(int n) {
    // 5 gives "05" and 12 gives "12"; setting_for_clients uses this to rewrite "9:05" as "09:05".
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// The problem with one category's rule (its pattern compiled as the queries compile it).
std::optional<std::string> rule_problem(const Json& rule) {
    if (!rule.is_object()) return "its rule must be an object";
    const auto type = rule.find("type");
    if (type == rule.end() || !type->is_string()) return "its rule needs a \"type\"";
    if (*type == "none") return std::nullopt;
    // dump shows the type in JSON form, so a number appears bare and a string with its quotes.
    if (*type != "regex") return "its rule type must be \"regex\" or \"none\", not " + type->dump();
    const auto regex = rule.find("regex");
    if (regex == rule.end() || !regex->is_string() || regex->get_ref<const std::string&>().empty())
        return "a regex rule needs a non-empty \"regex\" text";
    try {
        // The rule is built only to see whether it throws, using the same Rule class the queries
        // compile with; the object is then dropped.
        ov_transform::Rule compiled(rule);
    } catch (const std::exception& e) {
        return std::string("its regular expression does not work: ") + e.what();
    }
    return std::nullopt;
}

// The problem with one category, or none.
std::optional<std::string> category_problem(const Json& c) {
    if (!c.is_object()) return std::string("each category must be an object {\"name\", \"rule\"}");
    const auto name = c.find("name");
    if (name == c.end() || !name->is_array() || name->empty())
        return "each category needs a \"name\": a list of texts, e.g. [\"Work\", \"Mail\"]";
    for (const Json& part : *name) {
        if (!part.is_string() || part.get_ref<const std::string&>().empty())
            return "the parts of a category's name must be non-empty texts";
    }
    const auto rule = c.find("rule");
    if (rule == c.end()) return "\"" + path_text(*name) + "\" has no \"rule\"";
    if (auto problem = rule_problem(*rule)) return "\"" + path_text(*name) + "\": " + *problem;
    return std::nullopt;
}

std::optional<std::string> categories_problem(const Json& value) {
    if (!value.is_array()) return std::string("must be a list of categories");
    // Names are compared as whole JSON arrays, so ["Work"] and ["Work", "Mail"] differ while two
    // ["Work"] clash. The first problem found ends the walk.
    std::set<Json> names;
    for (const Json& c : value) {
        if (auto problem = category_problem(c)) return problem;
        // c["name"] on a const Json needs the member to exist, and category_problem has just made
        // sure it does.
        if (!names.insert(c["name"]).second)
            return "two categories are named \"" + path_text(c["name"]) + "\": names must differ";
    }
    return std::nullopt;
}

std::optional<std::string> one_of(const Json& value, std::initializer_list<const char*> allowed) {
    std::string list;
    for (const char* a : allowed) {
        // A non-string never matches. The list of allowed values is used only when nothing
        // matched, e.g. "must be one of \"hm\", \"hms\", \"decimal\", not 3".
        if (value.is_string() && value == a) return std::nullopt;
        list += (list.empty() ? "" : ", ") + std::string("\"") + a + "\"";
    }
    return "must be one of " + list + ", not " + ov_core::to_json_text(value);
}

std::optional<std::string> whole_number_problem(const Json& value, int low, int high) {
    // Only integer JSON numbers pass, with both bounds included.
    if (value.is_number_integer() && value.get<std::int64_t>() >= low &&
        value.get<std::int64_t>() <= high)
        return std::nullopt;
    return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
           ", not " + ov_core::to_json_text(value);
}

// Exclusion rules: the window watcher applies them before anything leaves it, so a rule that
// does not work is refused here with the message the watcher would give (rule number, key and
// PCRE2's message).
std::optional<std::string> exclude_rules_problem(const Json& value) {
    try {
        ov_privacy::Exclusions::from_json(value, "exclude_rules");
    } catch (const ov_privacy::ExclusionError& e) {
        return std::string(e.what()).substr(std::string_view("exclude_rules: ").size());
    }
    return std::nullopt;
}

const std::array<std::string_view, 7> kWeekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// The problem with one goal, or none (the caller names the goal).
std::optional<std::string> goal_problem(const Json& goal) {
    if (!goal.is_object())
        return std::string(
            "must be an object {\"category\", \"kind\", \"seconds\", \"per\", \"days\"}");
    // Any member outside the five known names is refused, so a misspelt member is caught rather
    // than ignored.
    for (auto it = goal.begin(); it != goal.end(); ++it) {
        static const std::set<std::string> known = {"category", "kind", "seconds", "per", "days"};
        if (!known.contains(it.key())) return "unknown member \"" + it.key() + "\"";
    }
    const auto category = goal.find("category");
    // The category must be null (all active time) or a non-empty array of non-empty strings; a
    // missing category is refused.
    bool path = category != goal.end() && (category->is_null() || category->is_array());
    if (path && category->is_array()) {
        path = !category->empty() &&
               std::all_of(category->begin(), category->end(), [](const Json& part) {
                   return part.is_string() && !part.get_ref<const std::string&>().empty();
               });
    }
    if (!path)
        return std::string(
            "\"category\" must be a category path such as [\"Work\", "
            "\"Meetings\"], or null for all active time");
    const auto kind = goal.find("kind");
    // Comparing a Json with a text is false for a non-string, so a numeric or missing kind is
    // refused as well.
    if (kind == goal.end() || (*kind != "at_least" && *kind != "at_most"))
        return std::string("\"kind\" must be \"at_least\" or \"at_most\"");
    const auto per = goal.find("per");
    if (per == goal.end() || (*per != "day" && *per != "week"))
        return std::string("\"per\" must be \"day\" or \"week\"");
    const bool daily = *per == "day";
    // A goal cannot ask for more than its period holds: 86400 seconds a day, 604800 a week.
    const double most = daily ? 86400 : 604800;
    const auto seconds = goal.find("seconds");
    // Whole values pass whether they are stored as integers or floats: 3600 and 3600.0 pass, while
    // 3600.5 and 0 fail.
    if (seconds == goal.end() || !seconds->is_number() ||
        seconds->get<double>() != std::floor(seconds->get<double>()) ||
        seconds->get<double>() < 1 || seconds->get<double>() > most)
        return std::string("\"seconds\" must be a whole number from 1 to ") +
               (daily ? "86400 for a daily goal" : "604800 for a weekly goal");
    // Days are optional. When present, the list must be non-empty, name only known weekdays, and
    // repeat none, so ["mon", "mon"] is refused as named twice.
    if (const auto days = goal.find("days"); days != goal.end()) {
        const std::string form =
            "\"days\" must be a non-empty list of different days from \"mon\" to \"sun\"";
        if (!days->is_array() || days->empty()) return form;
        std::set<std::string> seen;
        for (const Json& d : *days) {
            if (!d.is_string() || std::find(kWeekdays.begin(), kWeekdays.end(),
                                            d.get_ref<const std::string&>()) == kWeekdays.end())
                return form + ", not " + ov_core::to_json_text(d);
            if (!seen.insert(d.get<std::string>()).second)
                return form + ": " + ov_core::to_json_text(d) + " is named twice";
        }
    }
    return std::nullopt;
}

std::optional<std::string> goals_problem(const Json& value) {
    if (!value.is_array()) return std::string("must be a list of goals");
    // Goals are numbered from 1 in the message, and the first failing goal stops the check: "goal
    // 3: ...".
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto problem = goal_problem(value[i]))
            return "goal " + std::to_string(i + 1) + ": " + *problem;
    }
    return std::nullopt;
}

// Logs a stored value that no longer passes, once per key and value.
void report_once(const std::string& key, const Json& value, const std::string& problem) {
    // This state is shared by every call and thread, and the mutex guards it. The set only grows,
    // one entry for each distinct key and value reported.
    static std::mutex mutex;
    static std::set<std::string> seen;
    std::lock_guard lock(mutex);
    // The entry joins the key and the value text, so the same bad value is logged once, while a
    // different bad value under the same key is logged again.
    if (seen.insert(key + "=" + ov_core::to_json_text(value)).second)
        definitions_log().warning("The stored setting " + key + " " + problem +
                                  "; using what is valid");
}

}  // namespace

const Json& setting_defaults() {
    // Built once, on the first call, so starter_categories runs only then.
    static const Json defaults = {
        {"start_of_day", "00:00"},        {"first_day_of_week", "monday"},
        {"duration_format", "hm"},        {"categories", starter_categories()},
        {"exclude_rules", Json::array()}, {"goals", Json::array()},
        {"goal_notifications", true},     {"away_prompt_minutes", 10}};
    return defaults;
}

std::optional<std::string> setting_problem(const std::string& key, const Json& value) {
    std::optional<std::string> problem;
    // A key not named in this chain leaves problem empty, so any value passes for it.
    if (key == "start_of_day") {
        if (!value.is_string() || !clock_minutes(value.get<std::string>()))
            problem = "must be a time of day \"HH:MM\" from \"00:00\" to \"23:59\", not " +
                      ov_core::to_json_text(value);
    } else if (key == "first_day_of_week") {
        problem = one_of(value, {"monday", "sunday"});
    } else if (key == "duration_format") {
        problem = one_of(value, {"hm", "hms", "decimal"});
    } else if (key == "categories") {
        problem = categories_problem(value);
    } else if (key == "exclude_rules") {
        problem = exclude_rules_problem(value);
    } else if (key == "goals") {
        problem = goals_problem(value);
    } else if (key == "goal_notifications") {
        if (!value.is_boolean())
            problem = "must be true or false, not " + ov_core::to_json_text(value);
    } else if (key == "away_prompt_minutes") {
        problem = whole_number_problem(value, 0, 240);
    }
    if (problem) return key + ": " + *problem;
    return std::nullopt;
}

Json setting_for_clients(const std::string& key, const Json& stored) {
    // Categories are repaired rather than replaced: a list keeps every entry, and each bad one is
    // marked. Only a value that is not a list at all falls back to the starter set.
    if (key == "categories") {
        if (!stored.is_array()) {
            report_once(key, stored, "is not a list");
            return setting_defaults()[key];
        }
        Json out = Json::array();
        std::set<Json> names;
        for (const Json& c : stored) {
            auto problem = category_problem(c);
            // A name is recorded only for entries that are otherwise valid, so the first of two
            // equal names is kept and the second is marked.
            if (!problem && !names.insert(c["name"]).second)
                problem = "\"" + path_text(c["name"]) + "\" is named twice";
            if (!problem) {
                out.push_back(c);
                continue;
            }
            report_once(key, c, *problem);
            // A non-object entry cannot take a "problem" member, so it is wrapped with an empty
            // name and itself as the rule.
            Json marked = c.is_object() ? c : Json{{"name", Json::array()}, {"rule", c}};
            marked["problem"] = *problem;
            out.push_back(std::move(marked));
        }
        return out;
    }
    // Lists of exclusion rules and goals that are not arrays skip these branches, fail
    // setting_problem below, and get their default.
    if (key == "exclude_rules" && stored.is_array()) {
        // A rule that no longer works drops out alone: the others keep hiding what they hide.
        Json out = Json::array();
        for (const Json& rule : stored) {
            // Each rule is checked alone, as a one-element list, so one broken rule does not make
            // the others fail.
            if (const auto problem = exclude_rules_problem(Json::array({rule}))) {
                report_once(key, rule, *problem);
            } else {
                out.push_back(rule);
            }
        }
        return out;
    }
    if (key == "goals" && stored.is_array()) {
        // A goal that no longer passes drops out alone; the others keep being checked.
        Json out = Json::array();
        for (const Json& goal : stored) {
            if (const auto problem = goal_problem(goal)) {
                report_once(key, goal, "holds a goal that no longer passes (" + *problem + ")");
            } else {
                out.push_back(goal);
            }
        }
        return out;
    }
    if (const auto problem = setting_problem(key, stored)) {
        // Cuts off the "key: " prefix that setting_problem added, because report_once prints the
        // key itself.
        report_once(key, stored, problem->substr(key.size() + 2));
        return setting_defaults()[key];
    }
    // clock_minutes cannot fail here because setting_problem has passed. "9:05" gives 545 minutes,
    // which is written back as "09:05".
    if (key == "start_of_day") {
        const int minutes = *clock_minutes(stored.get<std::string>());
        return two_digits(minutes / 60) + ":" + two_digits(minutes % 60);
    }
    return stored;
}

// Input that is not an array gives an empty list. Each output entry is [name, {regex, and
// ignore_case and select_keys when present}]. Marked entries, invalid entries and "none" rules
// give nothing.
Json category_rules(const Json& categories) {
    Json rules = Json::array();
    if (!categories.is_array()) return rules;
    for (const Json& c : categories) {
        if (!c.is_object() || c.contains("problem") || category_problem(c)) continue;
        const Json& rule = c["rule"];
        if (rule["type"] != "regex") continue;
        Json r = {{"regex", rule["regex"]}};
        for (const char* key : {"ignore_case", "select_keys"}) {
            if (rule.contains(key)) r[key] = rule[key];
        }
        rules.push_back(Json::array({c["name"], r}));
    }
    return rules;
}

std::vector<Computer> computers(const std::vector<Bucket>& buckets) {
    // A first pass gathers the device ids under each host name, so that the second pass knows
    // whether a host name is shared.
    std::map<std::string, std::set<std::string>> devices;  // host name -> device ids
    for (const Bucket& b : buckets) devices[b.hostname].insert(b.device_id);
    std::map<std::string, Computer> by_name;
    // Buckets are sorted by id so that "the first bucket of each kind" means first by id. The
    // std::map then orders the computers by name.
    std::vector<Bucket> sorted = buckets;
    std::sort(sorted.begin(), sorted.end(),
              [](const Bucket& a, const Bucket& b) { return a.id < b.id; });
    for (const Bucket& b : sorted) {
        // Another device of the same host name is told apart by the start of its device id.
        const bool shared = devices[b.hostname].size() > 1 && !b.device_id.empty();
        const std::string name =
            shared ? b.hostname + " (" + b.device_id.substr(0, 8) + ")" : b.hostname;
        Computer& c = by_name[name];
        c.name = name;
        c.hostname = b.hostname;
        c.device_id = b.device_id;
        if (b.type == "currentwindow" && !c.window) c.window = b.id;
        if (b.type == "afkstatus" && !c.afk) c.afk = b.id;
        if (b.type.starts_with("web.")) c.web.push_back(b.id);
        if (b.type == "manual" && !c.manual) c.manual = b.id;
        c.buckets.push_back(b.id);
    }
    std::vector<Computer> out;
    for (auto& [name, c] : by_name) {
        // A computer whose buckets are all of other types is left out.
        if (c.window || c.afk || !c.web.empty() || c.manual) out.push_back(std::move(c));
    }
    return out;
}

namespace {

std::string literal(const Json& value) {
    // A JSON text in ASCII is a literal of the query language.
    return value.dump(-1, ' ', true);
}

// The query text for an empty event list, used wherever a computer lacks a bucket of some kind.
const std::string kNoEvents = "query_buckets([])";

// `name` over several lists: the computers' lists put together in time order.
std::string joined(const std::vector<std::string>& names) {
    if (names.empty()) return kNoEvents;
    if (names.size() == 1) return names.front();
    std::string all = names.front();
    // Three names a, b, c give "sort_by_timestamp(concat(concat(a, b), c))"; one name is returned
    // as it is.
    for (std::size_t i = 1; i < names.size(); ++i) all = "concat(" + all + ", " + names[i] + ")";
    return "sort_by_timestamp(" + all + ")";
}

}  // namespace

std::string default_computer(const std::vector<Computer>& all, const std::string& own_hostname) {
    // Order of choice: this server's host name when a computer has that name, else the only
    // computer, else the server's host name when there are none, else "all".
    for (const Computer& c : all) {
        if (c.name == own_hostname) return own_hostname;
    }
    if (all.size() == 1) return all.front().name;
    return all.empty() ? own_hostname : std::string(kAllComputers);
}

ov_query::Prelude building_blocks(const std::vector<Bucket>& buckets, const std::string& host,
                                  const std::string& own_hostname, const Json& settings) {
    const std::vector<Computer> all = computers(buckets);
    std::vector<Computer> chosen;
    if (host == kAllComputers) {
        chosen = all;
    } else {
        for (const Computer& c : all) {
            if (c.name == host) chosen.push_back(c);
        }
        // This computer before its watchers sent anything, or a computer of other data only:
        // empty lists.
        const bool known = host == own_hostname ||
                           std::any_of(buckets.begin(), buckets.end(),
                                       [&](const Bucket& b) { return b.hostname == host; });
        if (chosen.empty() && !known) {
            std::string names;
            for (const Computer& c : all) names += (names.empty() ? "" : ", ") + c.name;
            throw std::invalid_argument("There is no data of a computer named '" + host +
                                        "' (computers: " + (names.empty() ? "none" : names) +
                                        ", or \"all\")");
        }
    }
    ov_query::Prelude p;
    std::vector<std::string> windows, afks, not_afks, actives, webs, manuals;
    bool afk_known = true;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Computer& c = chosen[i];
        // The numbered suffix keeps each computer's helpers apart: computer 0 gets _window_0,
        // _afk_0 and _not_afk_0.
        const std::string n = "_" + std::to_string(i);
        const std::string w = "_window" + n, a = "_afk" + n, na = "_not_afk" + n;
        p.push_back({w, c.window ? "flood(query_bucket(" + literal(*c.window) + "), " +
                                       ov_core::format_float(kWindowPulse) + ")"
                                 : kNoEvents});
        p.push_back({a, c.afk ? "query_bucket(" + literal(*c.afk) + ")" : kNoEvents});
        p.push_back({na, "filter_keyvals(" + a + ", \"status\", [\"not-afk\"])"});
        // Entries the user made, a running timer (no length yet) left out.
        const std::string m = "_manual" + n;
        p.push_back({m, c.manual ? "filter_keyvals(query_bucket(" + literal(*c.manual) +
                                       "), \"running\", [true], true)"
                                 : kNoEvents});
        // Without AFK data a computer's window time is all active time. The user's entries
        // count whether they were at the computer or not, and where one covers window time it
        // takes that stretch: they said what it was, and no second counts twice.
        p.push_back({"_active" + n,
                     "union_no_overlap(" + m + ", " +
                         (c.afk ? "filter_period_intersect(" + w + ", " + na + ")" : w) + ")"});
        const std::string web = "query_buckets(" + literal(c.web) + ")";
        // With AFK data, web events count only during not-afk stretches; without it, they all
        // count.
        p.push_back({"_web" + n, c.afk ? "filter_period_intersect(" + web + ", " + na + ")" : web});
        // afk_known becomes false when any chosen computer has window data but no AFK bucket; a
        // computer with neither leaves it unchanged.
        if (c.window && !c.afk) afk_known = false;
        windows.push_back(w);
        afks.push_back(a);
        not_afks.push_back(na);
        actives.push_back("_active" + n);
        webs.push_back("_web" + n);
        manuals.push_back(m);
    }
    // The public names come after all the helpers, since they refer to them.
    p.push_back({"computer", literal(host)});
    p.push_back({"window", joined(windows)});
    p.push_back({"afk", joined(afks)});
    p.push_back({"not_afk", joined(not_afks)});
    p.push_back({"active", joined(actives)});
    p.push_back({"manual", joined(manuals)});
    p.push_back({"afk_known", afk_known ? "true" : "false"});
    p.push_back({"web", joined(webs)});
    // With no "categories" in the settings, category_rules receives null and yields an empty list;
    // duration_format falls back to "hm".
    p.push_back({"categories", literal(category_rules(settings.value("categories", Json())))});
    p.push_back({"duration_format", literal(settings.value("duration_format", Json("hm")))});
    return p;
}

}  // namespace ov_server::definitions
