// POST /api/0/forget: deletes what was recorded by mistake, picked by patterns over the app,
// the title or the URL, within a period, from one computer's buckets.
//
// Which buckets a pattern looks at: "app" the window buckets (data.app), "url" the web
// buckets (data.url), "title" both (data.title). With several patterns an event must match
// every one, so "app" with "url" names no bucket and is refused. Patterns are PCRE2,
// case-insensitive, found anywhere in the text; an event without the field is not picked.
//
// Which events: those whose start lies in [start, end), deleted whole. Cutting an event at the
// period's edge would keep a piece of what the user wants gone, or delete a piece of what they
// want to keep, and change events that other computers hold copies of; a whole event is what
// the preview shows and what the sync folder carries as one deletion.
//
// A dry run answers what would be deleted and a token naming exactly those events. A deletion
// given that token deletes only if the same events match at that moment (read and deleted in
// one transaction), else it is refused with 409 and deletes nothing: the count the user
// confirmed is the count deleted.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>

#include "definitions.hpp"
#include "ov_core/isotime.hpp"
#include "ov_query/functions.hpp"
#include "ov_server/api/query.hpp"
#include "ov_transform/regex.hpp"
#include "routes.hpp"
#include "settings.hpp"

namespace ov_server::routes {

namespace {

constexpr const char* kMembers[] = {"app", "title", "url",     "start",
                                    "end", "host",  "dry_run", "token"};

// A pattern over one member of an event's data.
struct Pattern {
    std::string field;
    ov_transform::Regex regex;
};

struct Request {
    std::vector<Pattern> patterns;
    Micros start = kNoLowerBound;
    Micros end = kNoUpperBound;
    std::optional<std::string> host;
    bool dry_run = true;
    std::optional<std::string> token;
};

const std::string* optional_text(const Json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || it->is_null()) return nullptr;
    if (!it->is_string()) throw HttpError(400, std::string(name) + " must be a text");
    return &it->get_ref<const std::string&>();
}

Micros time_member(const Json& body, const char* name, Micros fallback) {
    const std::string* text = optional_text(body, name);
    if (!text) return fallback;
    try {
        return ov_core::parse_iso8601(*text).instant.time_since_epoch().count();
    } catch (const std::exception& e) {
        throw HttpError(400, std::string(name) + ": " + e.what());
    }
}

Request parse_request(const std::string& text) {
    const Json body = parse_body(text);
    if (!body.is_object()) throw HttpError(400, "The body must be a JSON object");
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (std::find(std::begin(kMembers), std::end(kMembers), it.key()) == std::end(kMembers))
            throw HttpError(400, "Unknown member '" + it.key() +
                                     "' (members: app, title, url, start, end, host, dry_run, "
                                     "token)");
    }
    Request r;
    for (const char* field : {"app", "title", "url"}) {
        const std::string* pattern = optional_text(body, field);
        if (!pattern) continue;
        if (pattern->empty())
            throw HttpError(400, std::string(field) + ": an empty pattern would match everything");
        try {
            r.patterns.push_back({field, ov_transform::Regex(*pattern, true)});
        } catch (const ov_transform::RegexError& e) {
            throw HttpError(400, std::string(field) + ": the pattern does not work: " + e.what());
        }
    }
    if (r.patterns.empty()) throw HttpError(400, "Name what to forget: app, title or url");
    const auto given = [&](std::string_view field) {
        return std::any_of(r.patterns.begin(), r.patterns.end(),
                           [&](const Pattern& p) { return p.field == field; });
    };
    if (given("app") && given("url"))
        throw HttpError(400,
                        "app looks at window events and url at web events: no event has "
                        "both; forget them one at a time");
    r.start = time_member(body, "start", kNoLowerBound);
    r.end = time_member(body, "end", kNoUpperBound);
    if (r.start >= r.end) throw HttpError(400, "end must come after start");
    if (const std::string* host = optional_text(body, "host")) r.host = *host;
    const auto dry_run = body.find("dry_run");
    if (dry_run == body.end() || !dry_run->is_boolean())
        throw HttpError(400,
                        "dry_run must be given: true to see what would be deleted, false to "
                        "delete it");
    r.dry_run = dry_run->get<bool>();
    if (const std::string* token = optional_text(body, "token")) r.token = *token;
    return r;
}

bool is_window(const Bucket& b) {
    return b.type == "currentwindow";
}
bool is_web(const Bucket& b) {
    return b.type.starts_with("web.");
}

// Whether the bucket's events carry every field the patterns look at.
bool has_fields(const Bucket& b, const std::vector<Pattern>& patterns) {
    for (const Pattern& p : patterns) {
        const bool has = p.field == "title" ? is_window(b) || is_web(b)
                         : p.field == "app" ? is_window(b)
                                            : is_web(b);
        if (!has) return false;
    }
    return true;
}

// The buckets of the computer asked for (by default this computer's own) that the patterns
// look at. 403 for another computer's copy.
std::vector<std::string> chosen_buckets(const Api& api, const Request& r) {
    const std::vector<Bucket> all = api.storage().buckets();
    std::set<std::string> ids;
    if (!r.host) {
        for (const Bucket& b : all) {
            if (b.device_id.empty()) ids.insert(b.id);
        }
    } else {
        const auto computers = definitions::computers(all);
        const auto it = std::find_if(computers.begin(), computers.end(),
                                     [&](const auto& c) { return c.name == *r.host; });
        if (it != computers.end()) {
            if (!it->device_id.empty())
                throw HttpError(403, "The data of " + it->name +
                                         " here is a read-only copy from the sync folder (device " +
                                         it->device_id +
                                         "); forget it on that computer, and the sync folder "
                                         "carries the deletion here");
            ids.insert(it->buckets.begin(), it->buckets.end());
        } else if (*r.host != api.info().hostname) {
            std::string names;
            for (const auto& c : computers) names += (names.empty() ? "" : ", ") + c.name;
            throw HttpError(400, "There is no data of a computer named '" + *r.host +
                                     "' (computers: " + (names.empty() ? "none" : names) + ")");
        }
    }
    std::vector<std::string> out;
    for (const Bucket& b : all) {
        if (ids.contains(b.id) && has_fields(b, r.patterns)) out.push_back(b.id);
    }
    return out;
}

bool matches(const EventRow& row, const std::vector<Pattern>& patterns) {
    const Json data = Json::parse(row.data);
    if (!data.is_object()) return false;
    for (const Pattern& p : patterns) {
        const auto it = data.find(p.field);
        if (it == data.end() || !it->is_string() ||
            !p.regex.search(it->get_ref<const std::string&>()))
            return false;
    }
    return true;
}

// A name for exactly these events (FNV-1a over bucket ids and event ids), stable across
// restarts of the server.
std::string token_of(const std::vector<Storage::Picked>& picked) {
    std::uint64_t h = 14695981039346656037ull;
    const auto add = [&](std::string_view bytes) {
        for (const char c : bytes) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ull;
        }
        h ^= 0xff;  // a separator no UTF-8 text holds
        h *= 1099511628211ull;
    };
    for (const auto& p : picked) {
        add(p.bucket);
        for (const auto& e : p.events) add(std::to_string(e.id));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

struct Totals {
    std::int64_t count = 0;
    Micros duration = 0;
};

Totals totals(const std::vector<Storage::Picked>& picked) {
    Totals t;
    for (const auto& p : picked) {
        for (const auto& e : p.events) {
            ++t.count;
            t.duration += std::max<Micros>(0, e.end - e.start);
        }
    }
    return t;
}

std::string text_of(const Api& api, Micros duration) {
    const Json format = client_settings(api.settings_or_null()).value("duration_format", Json());
    return ov_query::format_duration(static_cast<double>(duration) / 1e6,
                                     format.is_string() ? format.get<std::string>() : "hm");
}

ApiResponse forget(const Api& api, const ApiRequest& request, const PathArgs&) {
    const Request r = parse_request(request.body);
    const std::vector<std::string> buckets = chosen_buckets(api, r);
    const auto picked = api.storage().delete_events_where(
        buckets, r.start, r.end, [&](const EventRow& row) { return matches(row, r.patterns); },
        [&](const std::vector<Storage::Picked>& found) {
            if (r.dry_run) return false;
            if (r.token && *r.token != token_of(found)) {
                const Totals now = totals(found);
                throw HttpError(409, "The events that match changed since the preview (now " +
                                         std::to_string(now.count) + " events, " +
                                         text_of(api, now.duration) +
                                         "); nothing was deleted: preview again");
            }
            return true;
        });
    if (!r.dry_run && api.queries()) {
        for (const auto& p : picked) {
            if (p.events.empty()) continue;
            Micros first = kNoUpperBound, last = kNoLowerBound;
            for (const auto& e : p.events) {
                first = std::min(first, e.start);
                last = std::max(last, e.end);
            }
            api.queries()->note_write(p.bucket, first, last);
        }
    }
    const Totals t = totals(picked);
    Json per_bucket = Json::object();
    for (const auto& p : picked) per_bucket[p.bucket] = p.events.size();
    return json_response({{"count", t.count},
                          {"duration", static_cast<double>(t.duration) / 1e6},
                          {"duration_text", text_of(api, t.duration)},
                          {"buckets", per_bucket},
                          {"token", token_of(picked)},
                          {"dry_run", r.dry_run}});
}

}  // namespace

void add_forget(Table& t) {
    t.add("POST", "/api/0/forget", forget);
}

}  // namespace ov_server::routes
