/*
 * Serves the settings endpoints on a SettingsStore. Each request checks its key with the bucket-id
 * rules and its value with definitions::setting_problem before the store is touched. Answers for
 * the collection are built by client_settings, which lays stored values over the defaults.
 * add_settings binds the five routes, passing the {key} path segment as a[0].
 */
#include "settings.hpp"

#include "definitions.hpp"
#include "routes.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace ov_server {

namespace {

using ov_core::Json;

ApiResponse json_answer(const Json& value) {
    return routes::json_response(value);
}

// Invalid JSON yields nullopt instead of an exception, so each caller answers its own 400 message.
std::optional<Json> parse(const std::string& body) {
    try {
        return Json::parse(body);
    } catch (const Json::parse_error&) {
        return std::nullopt;
    }
}

// Settings keys must pass the same rule as bucket ids.
std::optional<std::string> key_problem(const std::string& key) {
    if (auto problem = bucket_id_problem(key)) return "Invalid settings key: " + *problem;
    return std::nullopt;
}

// The size is checked before parsing; with the 1 MiB limit, the message reads "Settings larger
// than 1024 KiB".
std::optional<ApiResponse> too_large(const std::string& body) {
    if (body.size() <= kMaxSettingsBody) return std::nullopt;
    return error_response(
        413, "Settings larger than " + std::to_string(kMaxSettingsBody / 1024) + " KiB");
}

}  // namespace

// Described keys take a stored value through setting_for_clients, while keys without a default
// pass through unchanged.
Json client_settings(SettingsStore* store) {
    const Json& defaults = definitions::setting_defaults();
    Json out = defaults;
    if (!store) return out;
    const Json stored = store->all();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        out[it.key()] = defaults.contains(it.key())
                            ? definitions::setting_for_clients(it.key(), it.value())
                            : it.value();
    }
    return out;
}

ApiResponse get_settings(SettingsStore& store) {
    return json_answer(client_settings(&store));
}

ApiResponse post_settings(SettingsStore& store, const std::string& body_text) {
    if (auto refused = too_large(body_text)) return *refused;
    const auto body = parse(body_text);
    if (!body) return error_response(400, "Invalid JSON in the settings body");
    if (!body->is_object()) {
        return error_response(400, "Settings must be a JSON object {key: value, ...}");
    }
    // Every entry is checked before the single store.set, so one bad key or value answers 400 and
    // stores nothing.
    std::vector<std::pair<std::string, Json>> values;
    for (auto it = body->begin(); it != body->end(); ++it) {
        if (auto problem = key_problem(it.key())) return error_response(400, *problem);
        if (auto problem = definitions::setting_problem(it.key(), it.value()))
            return error_response(400, *problem);
        values.emplace_back(it.key(), it.value());
    }
    // Answers with all settings after the merge, not just the posted ones.
    store.set(values);
    return json_answer(client_settings(&store));
}

ApiResponse get_setting(SettingsStore& store, const std::string& key) {
    if (auto problem = key_problem(key)) return error_response(400, *problem);
    const Json& defaults = definitions::setting_defaults();
    const auto value = store.get(key);
    // A described key never answers 404; it falls back to its default while unset.
    if (defaults.contains(key))
        return json_answer(value ? definitions::setting_for_clients(key, *value) : defaults[key]);
    if (value) return json_answer(*value);
    return error_response(404, "The setting " + key + " is not set");
}

ApiResponse post_setting(SettingsStore& store, const std::string& key,
                         const std::string& body_text) {
    if (auto refused = too_large(body_text)) return *refused;
    if (auto problem = key_problem(key)) return error_response(400, *problem);
    auto body = parse(body_text);
    if (!body) return error_response(400, "Invalid JSON in the value of " + key);
    if (auto problem = definitions::setting_problem(key, *body))
        return error_response(400, *problem);
    store.set({{key, *body}});
    // Echoes the body as posted, not in the setting_for_clients form that GET gives.
    return json_answer(*body);
}

ApiResponse delete_setting(SettingsStore& store, const std::string& key) {
    if (auto problem = key_problem(key)) return error_response(400, *problem);
    // Deleting a key that is not stored answers 404, even for a described key; success answers {}.
    if (!store.remove(key)) return error_response(404, "The setting " + key + " is not set");
    return json_answer(Json::object());
}

void routes::add_settings(Table& t) {
    t.add("GET", "/api/0/settings", [](const Api& api, const ApiRequest&, const PathArgs&) {
        return get_settings(api.settings_store());
    });
    t.add("POST", "/api/0/settings", [](const Api& api, const ApiRequest& r, const PathArgs&) {
        return post_settings(api.settings_store(), r.body);
    });
    t.add("GET", "/api/0/settings/{key}", [](const Api& api, const ApiRequest&, const PathArgs& a) {
        return get_setting(api.settings_store(), a[0]);
    });
    t.add("POST", "/api/0/settings/{key}",
          [](const Api& api, const ApiRequest& r, const PathArgs& a) {
              return post_setting(api.settings_store(), a[0], r.body);
          });
    t.add("DELETE", "/api/0/settings/{key}",
          [](const Api& api, const ApiRequest&, const PathArgs& a) {
              return delete_setting(api.settings_store(), a[0]);
          });
}

}  // namespace ov_server
