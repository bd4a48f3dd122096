// /api/0/pause and /api/0/resume: pausing tracking on this computer (see pause.hpp), and the
// writes a pause holds back.
#include "ov_server/api/pause.hpp"

#include <cmath>

#include "ov_query/functions.hpp"
#include "routes.hpp"
#include "settings.hpp"

namespace ov_server::routes {

namespace {

// A pause longer than this is meant "until resumed"; the bound keeps every end representable.
constexpr double kLongestPause = 366.0 * 24 * 3600;

// Throws 501 when the Api was built without a PauseService, so each pause route checks this before
// any other work and never dereferences a null pointer.
PauseService& pause_service(const Api& api) {
    if (!api.pause()) throw HttpError(501, "Pausing is not offered by this server");
    return *api.pause();
}

ApiResponse status_response(const Api& api, const PauseStatus& s) {
    // The members stay present as null when not paused, so the object has the same shape in both
    // states.
    Json out = {{"paused", s.paused},
                {"since", nullptr},
                {"until", nullptr},
                {"remaining", nullptr},
                {"remaining_text", nullptr}};
    if (s.paused) out["since"] = time_text(s.since);
    // Only a timed pause has an end. For example, 1.5 s left gives (1,500,000 + 999,999) /
    // 1,000,000 = 2 seconds.
    if (s.paused && s.until) {
        // Whole seconds, rounded up: "0" only once the pause is over.
        const auto remaining = (std::max<Micros>(0, *s.until - s.now) + 999'999) / 1'000'000;
        out["until"] = time_text(*s.until);
        out["remaining"] = remaining;
        out["remaining_text"] =
            ov_query::format_duration(static_cast<double>(remaining), duration_format(api));
    }
    return json_response(out);
}

// {"duration": seconds} or {"until_resumed": true}.
std::optional<std::chrono::microseconds> requested_duration(const std::string& body) {
    const Json request = parse_body(body);
    static const std::string kForm =
        "A pause is {\"duration\": seconds} or {\"until_resumed\": true}";
    // Exactly one member is allowed: an empty object, or one with both "duration" and
    // "until_resumed", is refused.
    if (!request.is_object() || request.size() != 1) throw HttpError(400, kForm);
    if (const auto it = request.find("until_resumed"); it != request.end()) {
        // Only the literal true is accepted, because false or any other value has no meaning here.
        if (*it != Json(true)) throw HttpError(400, kForm + ", not until_resumed: " + it->dump());
        return std::nullopt;
    }
    const auto it = request.find("duration");
    if (it == request.end()) throw HttpError(400, kForm);
    // is_number is tested first so that the value is read as a double only when it is a number;
    // the upper bound is 31,622,400 s.
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0 ||
        it->get<double>() > kLongestPause) {
        throw HttpError(400, "duration: must be a number of seconds above 0 and at most " +
                                 std::to_string(static_cast<long long>(kLongestPause)) +
                                 " (a year), not " + ov_core::to_json_text(*it));
    }
    // Rounds to the nearest microsecond: 1.5 gives 1,500,000 µs.
    return std::chrono::microseconds(std::llround(it->get<double>() * 1e6));
}

}  // namespace

// A server without a settings store makes settings_store() throw its 501 HttpError. That error is
// caught here, so formatting falls back to "hm" instead of failing the request.
std::string duration_format(const Api& api) {
    try {
        return client_settings(&api.settings_store()).value("duration_format", "hm");
    } catch (const HttpError&) {
        return "hm";
    }
}

// Trims `events` in place to what the pause admits. Nullopt means the caller should store what is
// left; a response means everything was held back and the request is already answered.
std::optional<ApiResponse> held_back(const Api& api, const std::string& bucket_id,
                                     std::vector<ov_core::Event>& events, bool heartbeat) {
    if (!api.pause()) return std::nullopt;
    std::vector<ov_core::Event> kept;
    for (const auto& e : events) {
        if (auto admitted = api.pause()->admit(bucket_id, e)) kept.push_back(std::move(*admitted));
    }
    // Counts alone are not enough, because admit() may return a clipped copy of an event and leave
    // the count unchanged.
    const bool changed = kept.size() != events.size() ||
                         !std::equal(kept.begin(), kept.end(), events.begin(),
                                     [](const auto& a, const auto& b) { return a == b; });
    // With three events where one lies inside a pause, two are kept and `events` becomes those
    // two. Empty input is unchanged, so it passes through here as well.
    if (!kept.empty() || !changed) {
        events = std::move(kept);
        return std::nullopt;
    }
    // Nothing to store: refused all the same where a write would be, else answered as done so
    // that the sender's queue lets it go.
    const auto bucket = api.storage().bucket(bucket_id);
    // An unknown bucket, or a bucket carrying a device_id, is refused exactly as a stored write
    // would be.
    if (!bucket) throw BucketNotFound(bucket_id);
    if (!bucket->device_id.empty())
        throw BucketReadOnly(bucket_id, bucket->hostname, bucket->device_id);
    // In this branch `events` has not been moved from, so a heartbeat echoes its first event as if
    // it had been stored.
    if (!heartbeat) return ApiResponse{200, "[]", "application/json"};
    return ApiResponse{200, events.front().to_json_str(), "application/json"};
}

void add_pause(Table& t) {
    t.add("GET", "/api/0/pause", [](const Api& api, const ApiRequest&, const PathArgs&) {
        // status() also ends a timed pause that ran out before reporting.
        return status_response(api, pause_service(api).status());
    });
    t.add("POST", "/api/0/pause", [](const Api& api, const ApiRequest& r, const PathArgs&) {
        PauseService& pause = pause_service(api);
        return status_response(api, pause.pause(requested_duration(r.body)));
    });
    t.add("POST", "/api/0/resume", [](const Api& api, const ApiRequest&, const PathArgs&) {
        return status_response(api, pause_service(api).resume());
    });
}

}  // namespace ov_server::routes
