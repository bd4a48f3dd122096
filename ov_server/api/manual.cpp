// Time the watchers never saw, named by the user: /api/0/manual (an entry with a start and an
// end), /api/0/manual/labels (the labels used lately) and /api/0/timer (one running entry).
//
// Everything lives in this computer's bucket "ov-manual_<host>" (type "manual"), created on
// first use. An entry's data is {"label": text, "category": [path]}, the category optional.
// A running timer is an entry of no length whose data also holds "running": true: it is in the
// database, so it outlives any restart, and stopping it stores the closed entry in its place.
// The query prelude counts manual entries as active time (docs/query.md).
#include <algorithm>
#include <limits>
#include <mutex>

#include "ov_core/isotime.hpp"
#include "ov_query/functions.hpp"
#include "ov_server/api/query.hpp"
#include "routes.hpp"

namespace ov_server::routes {

namespace {

constexpr std::size_t kMaxLabel = 200;
constexpr std::size_t kMaxCategoryDepth = 10;
// Clocks of two programs differ a little; an entry ending later than this is refused.
constexpr Micros kFutureSlack = 60'000'000;
constexpr std::size_t kRecentLabels = 8;

// One timer at a time: starting and stopping are read-then-write.
std::mutex& timer_mutex() {
    static std::mutex m;
    return m;
}

// Events are stamped in whole milliseconds.
Micros whole_milliseconds(Micros t) {
    return t - ((t % 1000) + 1000) % 1000;
}

std::string bucket_id(const Api& api) {
    return "ov-manual_" + api.info().hostname;
}

void ensure_bucket(const Api& api) {
    const Micros now = now_micros();
    if (api.storage().create_bucket(
            {bucket_id(api), "manual", "ov-server", api.info().hostname, now, now}) &&
        api.queries())
        api.queries()->note_buckets_changed();
}

void check_members(const Json& body, std::initializer_list<std::string_view> members) {
    if (!body.is_object()) throw HttpError(400, "The body must be a JSON object");
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (std::find(members.begin(), members.end(), it.key()) == members.end()) {
            std::string names;
            for (const auto m : members) names += (names.empty() ? "" : ", ") + std::string(m);
            throw HttpError(400, "Unknown member '" + it.key() + "' (members: " + names + ")");
        }
    }
}

std::string label_of(const Json& body) {
    const auto it = body.find("label");
    if (it == body.end() || !it->is_string())
        throw HttpError(400, "label: give what the time was, as a text");
    std::string label = it->get<std::string>();
    const auto first = label.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) throw HttpError(400, "label: must not be empty");
    label = label.substr(first, label.find_last_not_of(" \t\r\n") - first + 1);
    if (label.size() > kMaxLabel)
        throw HttpError(400, "label: at most " + std::to_string(kMaxLabel) + " bytes");
    return label;
}

// A category path such as ["Work", "Meetings"], or null when none is given.
Json category_of(const Json& body) {
    const auto it = body.find("category");
    if (it == body.end() || it->is_null()) return nullptr;
    const std::string form = "category: a path of names such as [\"Work\", \"Meetings\"]";
    if (!it->is_array() || it->empty() || it->size() > kMaxCategoryDepth)
        throw HttpError(400, form + ", not " + ov_core::to_json_text(*it));
    for (const auto& name : *it) {
        if (!name.is_string() || name.get_ref<const std::string&>().empty())
            throw HttpError(400, form + ", not " + ov_core::to_json_text(*it));
    }
    return *it;
}

Micros time_of(const Json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string())
        throw HttpError(400, std::string(name) + ": give a time such as 2026-03-04T14:00:00Z");
    try {
        return whole_milliseconds(
            ov_core::parse_iso8601(it->get<std::string>()).instant.time_since_epoch().count());
    } catch (const std::exception& e) {
        throw HttpError(400, std::string(name) + ": " + e.what());
    }
}

Json entry_data(const std::string& label, const Json& category) {
    Json data = {{"label", label}};
    if (!category.is_null()) data["category"] = category;
    return data;
}

StoredEvent store(const Api& api, Micros start, Micros end, const Json& data) {
    ensure_bucket(api);
    const ov_core::Event event(
        {}, std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(start)),
        std::chrono::microseconds(end - start), data);
    auto stored = api.storage().insert_events(bucket_id(api), {event});
    if (api.queries()) api.queries()->note_write(bucket_id(api), start, end);
    return std::move(stored.front());
}

Json event_json(const StoredEvent& e) {
    std::string text;
    append_event_json(text, e.row());
    return Json::parse(text);
}

std::vector<StoredEvent> entries(const Api& api) {
    if (!api.storage().bucket(bucket_id(api))) return {};
    return api.storage().events(bucket_id(api));  // newest first
}

bool is_running(const StoredEvent& e) {
    const Json data = Json::parse(e.data);
    return data.is_object() && data.value("running", false) == true;
}

std::optional<StoredEvent> running_timer(const Api& api) {
    for (auto& e : entries(api)) {
        if (is_running(e)) return std::move(e);
    }
    return std::nullopt;
}

// Closes the running timer at `now` (an instant before its start closes it empty).
StoredEvent stop_timer(const Api& api, const StoredEvent& running, Micros now) {
    Json data = Json::parse(running.data);
    data.erase("running");
    const StoredEvent closed = store(api, running.start, std::max(running.start, now), data);
    api.storage().delete_event(bucket_id(api), running.id);
    return closed;
}

// Entries never overlap one another, so that the figures count each second once. A running
// timer will grow into whatever lies after its start, so it counts as reaching without end.
constexpr Micros kOpenEnd = std::numeric_limits<Micros>::max();

void refuse_overlap(const Api& api, Micros start, Micros end) {
    const Micros now = now_micros();
    for (const auto& e : entries(api)) {
        const Micros e_end = is_running(e) ? kOpenEnd : e.end;
        if (e.start < end && start < e_end) {
            const Json data = Json::parse(e.data);
            throw HttpError(409, "The entry would overlap \"" + data.value("label", "") + "\" (" +
                                     time_text(e.start) + " to " +
                                     time_text(is_running(e) ? std::max(e.end, now) : e_end) +
                                     "): entries may not overlap");
        }
    }
}

Json timer_json(const Api& api, const std::optional<StoredEvent>& running, Micros now) {
    Json out = {{"running", false}, {"label", nullptr},   {"category", nullptr},
                {"start", nullptr}, {"elapsed", nullptr}, {"elapsed_text", nullptr}};
    if (!running) return out;
    const Json data = Json::parse(running->data);
    const auto elapsed = std::max<Micros>(0, now - running->start) / 1'000'000;
    out["running"] = true;
    out["label"] = data.value("label", "");
    out["category"] = data.value("category", Json(nullptr));
    out["start"] = time_text(running->start);
    out["elapsed"] = elapsed;
    out["elapsed_text"] =
        ov_query::format_duration(static_cast<double>(elapsed), duration_format(api));
    return out;
}

}  // namespace

void add_manual(Table& t) {
    t.add("GET", "/api/0/manual/labels", [](const Api& api, const ApiRequest&, const PathArgs&) {
        Json out = Json::array();
        std::vector<std::string> seen;
        for (const auto& e : entries(api)) {
            const Json data = Json::parse(e.data);
            if (!data.is_object() || !data.contains("label") || !data["label"].is_string())
                continue;
            const std::string label = data["label"].get<std::string>();
            if (std::find(seen.begin(), seen.end(), label) != seen.end()) continue;
            seen.push_back(label);
            out.push_back({{"label", label}, {"category", data.value("category", Json(nullptr))}});
            if (out.size() == kRecentLabels) break;
        }
        return json_response(out);
    });
    t.add("POST", "/api/0/manual", [](const Api& api, const ApiRequest& r, const PathArgs&) {
        const Json body = parse_body(r.body);
        check_members(body, {"label", "category", "start", "end"});
        const std::string label = label_of(body);
        const Json category = category_of(body);
        const Micros start = time_of(body, "start");
        const Micros end = time_of(body, "end");
        if (end <= start) throw HttpError(400, "end must come after start");
        if (end > now_micros() + kFutureSlack)
            throw HttpError(400, "end lies in the future: only time that has passed is entered");
        std::lock_guard lock(timer_mutex());
        refuse_overlap(api, start, end);
        return json_response(event_json(store(api, start, end, entry_data(label, category))));
    });
    t.add("GET", "/api/0/timer", [](const Api& api, const ApiRequest&, const PathArgs&) {
        std::lock_guard lock(timer_mutex());
        return json_response(timer_json(api, running_timer(api), now_micros()));
    });
    t.add("POST", "/api/0/timer/start", [](const Api& api, const ApiRequest& r, const PathArgs&) {
        const Json body = parse_body(r.body);
        check_members(body, {"label", "category"});
        const std::string label = label_of(body);
        const Json category = category_of(body);
        std::lock_guard lock(timer_mutex());
        const Micros now = whole_milliseconds(now_micros());
        // One timer at a time: the one running ends where the new one starts.
        if (const auto running = running_timer(api)) stop_timer(api, *running, now);
        // An entry may reach a little past now (clocks differ): the timer would run into it.
        refuse_overlap(api, now, kOpenEnd);
        Json data = entry_data(label, category);
        data["running"] = true;
        const StoredEvent started = store(api, now, now, data);
        return json_response(timer_json(api, started, now));
    });
    t.add("POST", "/api/0/timer/stop", [](const Api& api, const ApiRequest&, const PathArgs&) {
        std::lock_guard lock(timer_mutex());
        const Micros now = whole_milliseconds(now_micros());
        Json out = timer_json(api, std::nullopt, now);
        out["stopped"] = nullptr;
        out["stopped_text"] = nullptr;
        if (const auto running = running_timer(api)) {
            const auto stopped = stop_timer(api, *running, now);
            out["stopped"] = event_json(stopped);
            out["stopped_text"] = ov_query::format_duration(
                static_cast<double>(stopped.end - stopped.start) / 1e6, duration_format(api));
        }
        return json_response(out);
    });
}

}  // namespace ov_server::routes
