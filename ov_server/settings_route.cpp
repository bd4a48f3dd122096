/*
 * Handles requests under /api/0/settings by checking the path, method, body size and keys, then
 * calling the SettingsStore and turning its results into JSON answers or error responses. A POST
 * to the collection answers with all settings after the merge; one to a single key answers with
 * that key's value.
 */
#include "ov_server/settings_route.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ov_server {

namespace {

using ov_core::Json;

ApiResponse json_answer(const Json& value) {
    return {200, ov_core::to_json_text(value), "application/json"};
}

// Returns nullopt instead of throwing, so a malformed body becomes a 400 answer.
std::optional<Json> parse(const std::string& body) {
    try {
        return Json::parse(body);
    } catch (const Json::parse_error&) {
        return std::nullopt;
    }
}

// Settings keys must pass the same check as bucket ids, and the reason is reported with a settings
// prefix.
std::optional<std::string> key_problem(const std::string& key) {
    if (auto problem = bucket_id_problem(key)) return "Invalid settings key: " + *problem;
    return std::nullopt;
}

}  // namespace

ApiResponse settings_request(SettingsStore& store, const ApiRequest& r) {
    const auto not_allowed = [&] {
        return error_response(405, "Method " + r.method + " not allowed here");
    };
    // path[0] is "settings", so a path of three or more parts, such as settings/a/b, cannot name a
    // key.
    if (r.path.size() > 2) return error_response(404, "Not found: a settings key has no parts");
    // The size is checked before any parsing, for the collection and a single key alike.
    if ((r.method == "POST") && r.body.size() > kMaxSettingsBody) {
        return error_response(
            413, "Settings larger than " + std::to_string(kMaxSettingsBody / 1024) + " KiB");
    }
    if (r.path.size() == 1) {
        if (r.method == "GET") return json_answer(store.all());
        if (r.method != "POST") return not_allowed();
        const auto body = parse(r.body);
        if (!body) return error_response(400, "Invalid JSON in the settings body");
        if (!body->is_object()) {
            return error_response(400, "Settings must be a JSON object {key: value, ...}");
        }
        std::vector<std::pair<std::string, Json>> values;
        // Every key is checked before store.set runs, so one bad key refuses the whole object and
        // nothing is written.
        for (auto it = body->begin(); it != body->end(); ++it) {
            if (auto problem = key_problem(it.key())) return error_response(400, *problem);
            values.emplace_back(it.key(), it.value());
        }
        store.set(values);
        return json_answer(store.all());
    }
    const std::string& key = r.path[1];
    if (auto problem = key_problem(key)) return error_response(400, *problem);
    if (r.method == "GET") {
        if (auto value = store.get(key)) return json_answer(*value);
        return error_response(404, "The setting " + key + " is not set");
    }
    if (r.method == "POST") {
        auto body = parse(r.body);
        if (!body) return error_response(400, "Invalid JSON in the value of " + key);
        // Any JSON value is stored as given, null or an array included, and the answer echoes it
        // back.
        store.set({{key, *body}});
        return json_answer(*body);
    }
    if (r.method == "DELETE") {
        // remove reports whether a row went away, which tells a missing key (404) apart from a
        // deleted one ({}).
        if (!store.remove(key)) return error_response(404, "The setting " + key + " is not set");
        return json_answer(Json::object());
    }
    return not_allowed();
}

}  // namespace ov_server
