/*
 * Reads and writes the tray's view of the server's manual entries, categories, timer, settings and
 * the AFK watcher's bucket, each over one HTTP exchange bounded by kTrayRequestTimeout. Reads pass
 * through get_json, which turns any failed, non-200 or unparsable answer into none; each read then
 * checks the JSON's shape and yields none or an empty list when it does not fit. Writes pass
 * through post, which turns the answer into a Refusal text or none. read_finished_away_span needs
 * the hostname from read_hostname, because the watcher's bucket is named after it.
 */
#include "ov_qt/manual.hpp"

#include <QByteArray>
#include <QString>
#include <exception>

#include "ov_core/models.hpp"

namespace ov_qt {

namespace {

using ov_core::Json;

// Status 0 stands for no answer at all, so it lands with the other non-200 answers in none.
// Parsing with exceptions off gives a discarded value instead of throwing.
std::optional<Json> get_json(const ServerAddress& server, const std::string& path) {
    const HttpAnswer answer = exchange(server, "GET", path, nullptr, kTrayRequestTimeout);
    if (answer.status != 200) return std::nullopt;
    Json value = Json::parse(answer.body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The refusal text is picked in order: 200 gives none, 0 gives a fixed text, then the body's
// string "message", and otherwise the bare status, e.g. 404 gives "The server answered 404.".
Refusal post(const ServerAddress& server, const std::string& path, const Json& body) {
    const std::string text = ov_core::to_json_text(body);
    const HttpAnswer answer = exchange(server, "POST", path, &text, kTrayRequestTimeout);
    if (answer.status == 200) return std::nullopt;
    if (answer.status == 0) return "The server does not answer.";
    const Json error = Json::parse(answer.body, nullptr, false);
    if (error.is_object() && error.contains("message") && error["message"].is_string())
        return error["message"].get<std::string>();
    return "The server answered " + std::to_string(answer.status) + ".";
}

// Joins the path's names with " › ", e.g. ["Work","Meetings"] gives "Work › Meetings". A name that
// is not a string is written as JSON text, so 3 gives "3". An empty path gives an empty string.
std::string path_text(const Json& path) {
    std::string text;
    for (const Json& name : path) {
        if (!text.empty()) text += " › ";
        text += name.is_string() ? name.get<std::string>() : ov_core::to_json_text(name);
    }
    return text;
}

// Percent-encodes the UTF-8 bytes so a hostname stays one path segment, e.g. "my host" becomes
// "my%20host".
std::string encoded(const std::string& text) {
    return QString::fromStdString(text).toUtf8().toPercentEncoding().toStdString();
}

std::string iso(ov_core::TimePoint t) {
    return ov_core::format_iso8601(ov_core::DateTime::utc(t));
}

}  // namespace

// Items without a string "label" are skipped, and a missing "category" becomes null.
std::vector<RecentLabel> read_recent_labels(const ServerAddress& server) {
    std::vector<RecentLabel> out;
    const auto labels = get_json(server, "/api/0/manual/labels");
    if (!labels || !labels->is_array()) return out;
    for (const Json& item : *labels) {
        if (!item.is_object() || !item.contains("label") || !item["label"].is_string()) continue;
        out.push_back({item["label"].get<std::string>(), item.value("category", Json(nullptr))});
    }
    return out;
}

std::vector<CategoryChoice> read_categories(const ServerAddress& server) {
    std::vector<CategoryChoice> out;
    const auto categories = get_json(server, "/api/0/settings/categories");
    if (!categories || !categories->is_array()) return out;
    for (const Json& c : *categories) {
        // Entries that carry a "problem", lack a name, or have a name that is not a non-empty
        // array are left out.
        if (!c.is_object() || c.contains("problem") || !c.contains("name")) continue;
        const Json& name = c["name"];
        if (!name.is_array() || name.empty()) continue;
        out.push_back({name, path_text(name)});
    }
    return out;
}

std::optional<TimerState> read_timer(const ServerAddress& server) {
    const auto timer = get_json(server, "/api/0/timer");
    if (!timer || !timer->is_object() || !timer->value("running", Json()).is_boolean())
        return std::nullopt;
    TimerState state;
    state.running = (*timer)["running"].get<bool>();
    // Label and elapsed text are read only while the timer runs, so a stopped timer leaves both
    // empty.
    if (state.running) {
        state.label = timer->value("label", "");
        state.elapsed_text = timer->value("elapsed_text", "");
    }
    return state;
}

std::optional<std::string> read_hostname(const ServerAddress& server) {
    const auto info = get_json(server, "/api/0/info");
    if (!info || !info->is_object() || !info->value("hostname", Json()).is_string())
        return std::nullopt;
    return (*info)["hostname"].get<std::string>();
}

std::optional<int> read_away_prompt_minutes(const ServerAddress& server) {
    const auto minutes = get_json(server, "/api/0/settings/away_prompt_minutes");
    // Only an integer is accepted: 5.0 or "5" gives none.
    if (!minutes || !minutes->is_number_integer()) return std::nullopt;
    return minutes->get<int>();
}

std::optional<AwaySpan> read_finished_away_span(const ServerAddress& server,
                                                const std::string& hostname) {
    // Asks for the two newest events of that host's AFK bucket.
    const auto events = get_json(server, "/api/0/buckets/" + encoded("ov-watcher-afk_" + hostname) +
                                             "/events?limit=2");  // newest first
    // With fewer than two events no span can have finished yet.
    if (!events || !events->is_array() || events->size() < 2) return std::nullopt;
    try {
        // The newest event must say the user is back, and the one before it must say away.
        const auto back = ov_core::Event::from_json((*events)[0]);
        const auto away = ov_core::Event::from_json((*events)[1]);
        if (back.data().value("status", "") != "not-afk" ||
            away.data().value("status", "") != "afk")
            return std::nullopt;
        // The span runs from the away event's timestamp to that event's end.
        return AwaySpan{ov_core::TimePoint(away.timestamp()), away.end()};
    } catch (const std::exception&) {
        return std::nullopt;  // not events as the watcher writes them
    }
}

std::optional<std::string> read_duration_text(const ServerAddress& server, std::int64_t seconds) {
    // Any period will do: the program only formats a number.
    const Json body = {
        {"timeperiods", {"2000-01-01T00:00:00Z/2000-01-01T00:00:01Z"}},
        {"query", {"return duration_text(" + std::to_string(seconds) + ", duration_format)"}}};
    const std::string text = ov_core::to_json_text(body);
    // The query route answers one result per time period. With one period it must be an array
    // holding exactly one string.
    const HttpAnswer answer = exchange(server, "POST", "/api/0/query/", &text, kTrayRequestTimeout);
    if (answer.status != 200) return std::nullopt;
    const Json results = Json::parse(answer.body, nullptr, false);
    if (!results.is_array() || results.size() != 1 || !results[0].is_string()) return std::nullopt;
    return results[0].get<std::string>();
}

Refusal add_manual_entry(const ServerAddress& server, const std::string& label,
                         const Json& category, const AwaySpan& span) {
    Json body = {{"label", label}};
    // A null category is left out of the body instead of being sent as null.
    if (!category.is_null()) body["category"] = category;
    body["start"] = iso(span.start);
    body["end"] = iso(span.end);
    return post(server, "/api/0/manual", body);
}

Refusal start_timer(const ServerAddress& server, const std::string& label, const Json& category) {
    Json body = {{"label", label}};
    if (!category.is_null()) body["category"] = category;
    return post(server, "/api/0/timer/start", body);
}

Refusal stop_timer(const ServerAddress& server) {
    // Sends an empty JSON object as the body.
    return post(server, "/api/0/timer/stop", Json::object());
}

std::string stop_timer_text(const TimerState& state) {
    // E.g. label "Email" with elapsed "23m" gives "Stop timer (Email, 23m)", and with no elapsed
    // text it gives "Stop timer (Email)".
    return "Stop timer (" + state.label +
           (state.elapsed_text.empty() ? "" : ", " + state.elapsed_text) + ")";
}

}  // namespace ov_qt
