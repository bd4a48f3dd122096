/*
 * Serves the HTTP API under /api/0/. api_path and api_params decode a request target into path
 * segments and query parameters, and handle() passes the request to dispatch(), which picks a
 * handler from a fixed route table. Handlers read and write buckets and events through storage_,
 * tell queries_ about each change when it is present, and write their bodies as JSON text, often
 * into strings taken from buffer(). Problems found anywhere below dispatch are thrown, either as
 * HttpError or as storage exceptions, and handle() turns each one into a JSON {"message"} response
 * with a matching status.
 */
#include "ov_server/api.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_core/log.hpp"
#include "ov_server/query_route.hpp"
#include "ov_server/settings_route.hpp"
#include "ov_server/sync.hpp"

namespace ov_server {

namespace {

using ov_core::Event;
using ov_core::Json;

// The function-local static looks the logger up once, on the first call.
ov_core::log::Logger& logger() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.api");
    return l;
}

// An answer other than success, raised anywhere below dispatch().
struct HttpError : std::runtime_error {
    // The status travels with the message; handle() turns it into an error_response.
    HttpError(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

ApiResponse json_response(const Json& value, int status = 200) {
    return {status, ov_core::to_json_text(value), "application/json"};
}

// t is microseconds since the epoch, written as ISO 8601 text in UTC.
std::string time_text(Micros t) {
    return ov_core::format_iso8601(
        ov_core::DateTime::utc(ov_core::TimePoint{ov_core::Microseconds{t}}));
}

// `device_id`: this server's, for its own buckets.
Json bucket_json(const Bucket& b, std::string_view device_id) {
    Json out = Json::object();
    out["id"] = b.id;
    out["type"] = b.type;
    out["client"] = b.client;
    out["hostname"] = b.hostname;
    out["created"] = time_text(b.created);
    out["last_updated"] = time_text(b.last_updated);
    // An empty device_id marks a bucket of this server, which gets the server's id and stays
    // writable. Any other id belongs to another device, and that bucket is reported read-only.
    out["device_id"] = b.device_id.empty() ? device_id : b.device_id;
    out["readonly"] = !b.device_id.empty();
    return out;
}

// How deeply an event's data may nest. Bounding every body keeps whatever walks a value
// afterwards (copies, comparisons, the store's reads) within its stack.
constexpr std::size_t kMaxDataDepth = 64;
// An import holds each event's data five levels down: {"buckets": {id: {"events": [{"data"...
constexpr std::size_t kMaxBodyDepth = kMaxDataDepth + 5;

// The parser refuses bodies deeper than kMaxBodyDepth. Both malformed JSON and too deep JSON
// become a 400, and the depth message states the data limit, since the body limit only adds room
// for the import wrapping.
Json parse_body(const std::string& body) {
    try {
        return ov_core::parse_json(body, kMaxBodyDepth);
    } catch (const Json::parse_error& e) {
        throw HttpError(400, std::string("Invalid JSON: ") + e.what());
    } catch (const ov_core::JsonLimitError& e) {
        throw HttpError(400, std::string("Invalid JSON: ") + e.what() + " (event data may nest " +
                                 std::to_string(kMaxDataDepth) + " levels)");
    }
}

// Returns a reference into object, so it stays valid only while object lives. A missing or
// non-text member gives a 400 named after what, such as "A bucket needs the member 'type' as a
// text".
const std::string& text_member(const Json& object, const char* name, std::string_view what) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        throw HttpError(400, std::string(what) + " needs the member '" + name + "' as a text");
    }
    return it->get_ref<const std::string&>();
}

// An event as posted; the server never invents a timestamp.
Event parse_event(const Json& value) {
    // The checks run in order: object, then a non-null timestamp, then the depth of data, and only
    // then Event::from_json. Any exception from the conversion or the range check becomes a 400
    // that starts with "Invalid event: ".
    if (!value.is_object()) {
        throw HttpError(400,
                        "An event must be a JSON object, not " + ov_core::json_type_name(value));
    }
    const auto ts = value.find("timestamp");
    if (ts == value.end() || ts->is_null()) throw HttpError(400, "An event needs a timestamp");
    if (const auto data = value.find("data");
        data != value.end() && ov_core::json_depth(*data) > kMaxDataDepth) {
        throw HttpError(400, "Invalid event: data nests deeper than " +
                                 std::to_string(kMaxDataDepth) + " levels");
    }
    try {
        Event event = Event::from_json(value);
        const auto start = std::chrono::duration_cast<std::chrono::microseconds>(
                               event.timestamp().time_since_epoch())
                               .count();
        Micros end;
        // end itself is discarded. The sum only proves that start plus duration, both in
        // microseconds, fits in 64 bits, so later code can compute an event's end without
        // overflowing.
        if (__builtin_add_overflow(start, event.duration().count(), &end)) {
            throw std::out_of_range("duration out of range");
        }
        return event;
    } catch (const std::exception& e) {
        throw HttpError(400, std::string("Invalid event: ") + e.what());
    }
}

// An array gives one event per item, and an empty array gives no events. Any other value is taken
// as a single event.
std::vector<Event> parse_events(const Json& value) {
    std::vector<Event> out;
    if (value.is_array()) {
        out.reserve(value.size());
        for (const auto& item : value) out.push_back(parse_event(item));
    } else {
        out.push_back(parse_event(value));
    }
    return out;
}

void check_bucket_id(const std::string& id) {
    if (auto problem = bucket_id_problem(id))
        throw HttpError(400, "Invalid bucket id: " + *problem);
}

// The whole text must be digits with an optional leading minus. "", "1.5", "10x" and values beyond
// the 64-bit range all fail from_chars or leave characters over, and give a 400.
std::int64_t whole_number(std::string_view text, std::string_view name) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw HttpError(
            400, std::string(name) + " must be a whole number, not '" + std::string(text) + "'");
    }
    return value;
}

// A missing parameter gives fallback. Only blanks after the 'T' are restored, so a blank inside
// the date part still fails to parse. For example, an offset that arrives as " 02:00" after the
// time becomes "+02:00".
Micros time_param(const ApiRequest& request, const char* name, Micros fallback) {
    auto text = request.param(name);
    if (!text) return fallback;
    // A "+" offset sent without percent-encoding arrives as a blank after form decoding.
    if (const auto t = text->find('T'); t != std::string::npos) {
        for (auto i = t; i < text->size(); ++i) {
            if ((*text)[i] == ' ') (*text)[i] = '+';
        }
    }
    try {
        return ov_core::parse_iso8601(*text).instant.time_since_epoch().count();
    } catch (const std::exception& e) {
        throw HttpError(400, std::string("Invalid ") + name + ": " + e.what());
    }
}

// pulsetime is required. strtod has to consume the whole text, and the empty text is refused on
// its own, because there end already equals c_str() + size() and would pass. NaN, infinities,
// negatives and values above kMaxDurationSeconds are refused too.
double pulsetime_param(const ApiRequest& request) {
    const auto text = request.param("pulsetime");
    if (!text) throw HttpError(400, "A heartbeat needs the query parameter pulsetime");
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    if (text->empty() || end != text->c_str() + text->size() || !std::isfinite(value) ||
        value < 0 || value > ov_core::kMaxDurationSeconds) {
        throw HttpError(400, "pulsetime must be a number of seconds from 0 to " +
                                 ov_core::format_float(ov_core::kMaxDurationSeconds) + ", not '" +
                                 *text + "'");
    }
    return value;
}

std::string events_text(const std::vector<StoredEvent>& events) {
    std::string out = "[";
    for (const auto& e : events) {
        // out holds only "[" until the first event is added, so the ", " separator starts with the
        // second event.
        if (out.size() > 1) out += ", ";
        append_event_json(out, e.row());
    }
    out += ']';
    return out;
}

std::string event_text(const StoredEvent& e) {
    std::string out;
    append_event_json(out, e.row());
    return out;
}

// {id: {...bucket, "events": [...]}, ...} members for an export.
void append_export(std::string& out, Snapshot& snapshot, const Bucket& bucket,
                   std::string_view device_id) {
    ov_core::append_json_string(out, bucket.id);
    out += ": ";
    std::string meta = ov_core::to_json_text(bucket_json(bucket, device_id));
    // This relies on to_json_text ending the object with its closing brace. The "events" member is
    // added in its place, and the final "]}" closes both.
    meta.pop_back();  // the closing brace; the events follow
    out += meta;
    out += ", \"events\": [";
    bool first = true;
    // A limit of -1 with both bounds open visits every event of the bucket.
    snapshot.visit_events(bucket.id, -1, kNoLowerBound, kNoUpperBound, [&](const EventRow& row) {
        if (!first) out += ", ";
        first = false;
        append_event_json(out, row);
    });
    out += "]}";
}

// The body must be {"buckets": {id: bucket}}. Each key is checked as a bucket id, an "id" member,
// if given, must equal its key, and type, client and hostname are required texts. created is
// optional ISO 8601 text and otherwise defaults to now. last_updated is always now, and "events"
// is an optional list.
std::vector<Storage::BucketWithEvents> parse_import(const Json& body) {
    const auto buckets = body.is_object() ? body.find("buckets") : body.end();
    if (buckets == body.end() || !buckets->is_object()) {
        throw HttpError(400, "An import needs an object {\"buckets\": {id: bucket, ...}}");
    }
    std::vector<Storage::BucketWithEvents> out;
    const Micros now = now_micros();
    for (auto it = buckets->begin(); it != buckets->end(); ++it) {
        const std::string& id = it.key();
        const Json& value = it.value();
        check_bucket_id(id);
        if (!value.is_object()) throw HttpError(400, "Bucket " + id + " must be a JSON object");
        const std::string what = "Bucket " + id;
        if (const auto member = value.find("id");
            member != value.end() &&
            (!member->is_string() || member->get_ref<const std::string&>() != id)) {
            throw HttpError(400, what + " has an 'id' member that differs from its key");
        }
        Storage::BucketWithEvents b;
        b.bucket = {id,
                    text_member(value, "type", what),
                    text_member(value, "client", what),
                    text_member(value, "hostname", what),
                    now,
                    now};
        if (const auto created = value.find("created"); created != value.end()) {
            if (!created->is_string()) throw HttpError(400, what + ": 'created' must be a text");
            try {
                b.bucket.created = ov_core::parse_iso8601(created->get<std::string>())
                                       .instant.time_since_epoch()
                                       .count();
            } catch (const std::exception& e) {
                throw HttpError(400, what + ": invalid 'created': " + e.what());
            }
        }
        if (const auto events = value.find("events"); events != value.end()) {
            if (!events->is_array()) throw HttpError(400, what + ": 'events' must be a list");
            b.events = parse_events(*events);
        }
        out.push_back(std::move(b));
    }
    return out;
}

// Continuation bytes of UTF-8 have the form 10xxxxxx.
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each '%' needs two hex digits after it, in either case. "%41" decodes to one byte, while "%4" or
// "%zz" makes the whole text invalid. Decoded bytes are not checked further, so any byte value may
// appear in the result.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // For "%4", i + 2 equals the size, so the second digit is missing.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]);
        const int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The arguments a route's "{name}" segments took, in order.
using PathArgs = std::vector<std::string>;

// A route's path after "/api/0/", cut at its slashes; a final slash names no segment.
std::vector<std::string_view> pattern_segments(std::string_view path) {
    path.remove_prefix(std::string_view("/api/0/").size());
    if (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> out;
    while (true) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

// Whether a request's path fits a route's segments; "{name}" takes any segment but an empty one.
bool match(const std::vector<std::string_view>& pattern, const std::vector<std::string>& path,
           PathArgs& args) {
    if (pattern.size() != path.size()) return false;
    args.clear();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i].starts_with('{')) {
            if (path[i].empty()) return false;
            args.push_back(path[i]);
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    return true;
}

// Text that is not a whole 64-bit number gives no id, so the handlers answer 404 for it, the same
// as for an id that is not found.
std::optional<std::int64_t> event_id(const std::string& text) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

HttpError no_event(const PathArgs& a) {
    return HttpError(404, "There's no event " + a[1] + " in bucket " + a[0]);
}

}  // namespace

// For a name given more than once, the multimap lookup returns one of its values.
std::optional<std::string> ApiRequest::param(const std::string& name) const {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

ApiResponse error_response(int status, std::string_view message) {
    Json body = Json::object();
    body["message"] = std::string(message);
    return json_response(body, status);
}

// Decodes UTF-8 by hand to count characters, not bytes. Overlong forms are refused through
// kMinimum, indexed by sequence length. For example, C0 80 decodes to 0, below 0x80. Values above
// 0x10FFFF and surrogates are refused as well. C0 controls, DEL and C1 controls are not allowed,
// and the id must have 1 to 255 characters.
std::optional<std::string> bucket_id_problem(std::string_view id) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < id.size();) {
        const auto lead = static_cast<unsigned char>(id[i]);
        std::size_t length;
        char32_t cp;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return "not valid UTF-8";
        }
        // This stops reading past the end when a multi-byte sequence is cut short.
        if (i + length > id.size()) return "not valid UTF-8";
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(id[i + k]);
            if (!is_continuation(c)) return "not valid UTF-8";
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return "not valid UTF-8";
        }
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return "control characters are not allowed";
        i += length;
        ++characters;
    }
    if (characters == 0) return "it is empty";
    if (characters > 255) return "longer than 255 characters";
    return std::nullopt;
}

// The target is split at raw slashes before decoding, so "%2F" gives a '/' inside a segment rather
// than a new segment. Any bad escape makes the whole path invalid.
std::optional<std::vector<std::string>> api_path(std::string_view target) {
    static constexpr std::string_view kPrefix = "/api/0/";
    target = target.substr(0, target.find('?'));
    if (!target.starts_with(kPrefix)) return std::nullopt;
    target.remove_prefix(kPrefix.size());
    std::vector<std::string> out;
    while (true) {
        const auto slash = target.find('/');
        auto segment = percent_decode(target.substr(0, slash));
        if (!segment) return std::nullopt;
        out.push_back(std::move(*segment));
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    // "buckets/" and "query/" name the same as "buckets" and "query".
    if (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

// Without a '?' the result is an empty map. Pairs are split at '&', and empty pairs are skipped. A
// pair without '=' gets an empty value, and one bad escape anywhere rejects the whole query.
std::optional<std::multimap<std::string, std::string>> api_params(std::string_view target) {
    std::multimap<std::string, std::string> out;
    const auto question = target.find('?');
    if (question == std::string_view::npos) return out;
    const auto form_decode = [](std::string_view s) {
        std::string blanks(s);
        // '+' becomes a blank before percent decoding, so an encoded "%2B" still decodes to '+'.
        std::replace(blanks.begin(), blanks.end(), '+', ' ');
        return percent_decode(blanks);
    };
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        auto name = form_decode(pair.substr(0, equals));
        auto value = form_decode(equals == std::string_view::npos ? std::string_view()
                                                                  : pair.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        out.emplace(std::move(*name), std::move(*value));
    }
    return out;
}

// buffers_mutex_ guards buffers_, which buffer() and recycle() share across requests. A kept
// string is reused for its capacity and cleared first, and with none kept the result is a new
// empty string.
std::string Api::buffer() const {
    std::string out;
    std::lock_guard lock(buffers_mutex_);
    if (!buffers_.empty()) {
        out = std::move(buffers_.back());
        buffers_.pop_back();
        out.clear();
    }
    return out;
}

void Api::recycle(std::string&& body) const {
    // Short bodies are cheap to allocate; the kept ones are bounded in number and size.
    static constexpr std::size_t kSmallest = 64 * 1024;
    static constexpr std::size_t kLargest = 32 * 1024 * 1024;
    static constexpr std::size_t kKept = 4;
    // Only capacities from 64 KiB to 32 MiB are kept, and at most four strings; any other body is
    // dropped when it goes out of scope.
    if (body.capacity() < kSmallest || body.capacity() > kLargest) return;
    std::string kept = std::move(body);
    std::lock_guard lock(buffers_mutex_);
    if (buffers_.size() < kKept) buffers_.push_back(std::move(kept));
}

// The catch order matters: HttpError and each storage exception get their own status before the
// final std::exception clause, which logs the failure and answers 500. The log names only the
// first path segment.
ApiResponse Api::handle(const ApiRequest& request) const {
    try {
        return dispatch(request);
    } catch (const StorageWouldWait&) {
        // The caller makes the request again where it may wait.
        throw;
    } catch (const HttpError& e) {
        return error_response(e.status, e.what());
    } catch (const BucketNotFound& e) {
        return error_response(404, e.what());
    } catch (const BucketReadOnly& e) {
        return error_response(403, e.what());
    } catch (const BucketExists& e) {
        return error_response(409, e.what());
    } catch (const StorageBusy& e) {
        // Another program holds the database for now: the client is to come back, not to
        // give up.
        ApiResponse answer = error_response(503, e.what());
        answer.headers.emplace_back("Retry-After", "1");
        return answer;
    } catch (const std::exception& e) {
        logger().exception("Request failed: " + request.method + " /api/0/" +
                           (request.path.empty() ? "" : request.path.front()));
        return error_response(500, std::string("Internal error: ") + e.what());
    }
}

// The handlers are capture-free lambdas, so each one converts to the plain function pointer
// Handler. segments are split once, when the table is built.
struct Api::Entry {
    using Handler = ApiResponse (*)(const Api&, const ApiRequest&, const PathArgs&);
    Route route;
    std::vector<std::string_view> segments;  // of the path after "/api/0/"
    Handler handle;
};

std::vector<Route> Api::routes() {
    std::vector<Route> out;
    for (const Entry& e : table()) out.push_back(e.route);
    return out;
}

// The handlers are written here, inside a member, so that they may reach the Api's parts.
const std::vector<Api::Entry>& Api::table() {
    // The static is built once, on first use. Order matters because dispatch takes the first entry
    // whose segments match.
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> t;
        const auto add = [&t](std::string_view method, std::string_view path,
                              Entry::Handler handle) {
            t.push_back({{method, path}, pattern_segments(path), handle});
        };
        add("GET", "/api/0/info", [](const Api& api, const ApiRequest&, const PathArgs&) {
            Json out = Json::object();
            out["hostname"] = api.info_.hostname;
            out["version"] = api.info_.version;
            out["testing"] = api.info_.testing;
            out["device_id"] = api.info_.device_id;
            return json_response(out);
        });
        add("GET", "/api/0/buckets/", [](const Api& api, const ApiRequest&, const PathArgs&) {
            Json out = Json::object();
            for (const auto& b : api.storage_.buckets())
                out[b.id] = bucket_json(b, api.info_.device_id);
            return json_response(out);
        });
        add("GET", "/api/0/buckets/{bucket_id}",
            [](const Api& api, const ApiRequest&, const PathArgs& a) {
                const auto bucket = api.storage_.bucket(a[0]);
                if (!bucket) throw BucketNotFound(a[0]);
                return json_response(bucket_json(*bucket, api.info_.device_id));
            });
        // The bucket id in the path is checked before the body is parsed. A created bucket also
        // tells queries_ that the buckets changed.
        add("POST", "/api/0/buckets/{bucket_id}",
            [](const Api& api, const ApiRequest& r, const PathArgs& a) {
                const std::string& id = a[0];
                check_bucket_id(id);
                const Json body = parse_body(r.body);
                if (!body.is_object()) throw HttpError(400, "A bucket must be a JSON object");
                const Micros now = now_micros();
                const Bucket bucket{id,
                                    text_member(body, "type", "A bucket"),
                                    text_member(body, "client", "A bucket"),
                                    text_member(body, "hostname", "A bucket"),
                                    now,
                                    now};
                // The request queue creates its buckets on every connection: an existing one
                // is fine.
                if (!api.storage_.create_bucket(bucket))
                    return ApiResponse{304, "", "application/json"};
                if (api.queries_) api.queries_->note_buckets_changed();
                return json_response(bucket_json(bucket, api.info_.device_id));
            });
        add("DELETE", "/api/0/buckets/{bucket_id}",
            [](const Api& api, const ApiRequest& r, const PathArgs& a) {
                // r.param gives an optional, and a missing force compares unequal to "1". Outside
                // testing mode, a deletion therefore needs force=1 exactly.
                if (!api.info_.testing && r.param("force") != "1") {
                    throw HttpError(
                        403,
                        "Deleting a bucket is only allowed with ?force=1 outside testing mode");
                }
                api.storage_.delete_bucket(a[0]);
                if (api.queries_) api.queries_->note_buckets_changed();
                return json_response(Json::object());
            });
        add("GET", "/api/0/buckets/{bucket_id}/events",
            [](const Api& api, const ApiRequest& r, const PathArgs& a) {
                const auto limit_text = r.param("limit");
                // Without a limit, -1 is passed, the same value the export uses to read every
                // event. start and end default to open bounds.
                const std::int64_t limit = limit_text ? whole_number(*limit_text, "limit") : -1;
                const Micros lower = time_param(r, "start", kNoLowerBound);
                const Micros upper = time_param(r, "end", kNoUpperBound);
                std::string out = api.buffer();
                out += '[';
                api.storage_.snapshot().visit_events(a[0], limit, lower, upper,
                                                     [&](const EventRow& row) {
                                                         if (out.size() > 1) out += ", ";
                                                         append_event_json(out, row);
                                                     });
                out += ']';
                return ApiResponse{200, std::move(out), "application/json"};
            });
        add("POST", "/api/0/buckets/{bucket_id}/events",
            [](const Api& api, const ApiRequest& r, const PathArgs& a) {
                const auto events = parse_events(parse_body(r.body));
                const auto stored = api.storage_.insert_events(a[0], events);
                // first and last span every stored event, from the earliest start to the latest
                // end. queries_ hears of the write once, for that whole span.
                if (api.queries_ && !stored.empty()) {
                    Micros first = kNoUpperBound, last = kNoLowerBound;
                    for (const auto& e : stored) {
                        first = std::min(first, e.start);
                        last = std::max(last, e.end);
                    }
                    api.queries_->note_write(a[0], first, last);
                }
                // The answer lists the events as stored, not as they were posted.
                return ApiResponse{200, events_text(stored), "application/json"};
            });
        // Before the event id, which "count" would match too.
        add("GET", "/api/0/buckets/{bucket_id}/events/count",
            [](const Api& api, const ApiRequest& r, const PathArgs& a) {
                const Micros lower = time_param(r, "start", kNoLowerBound);
                const Micros upper = time_param(r, "end", kNoUpperBound);
                return ApiResponse{200,
                                   std::to_string(api.storage_.event_count(a[0], lower, upper)),
                                   "text/plain"};
            });
        add("GET", "/api/0/buckets/{bucket_id}/events/{event_id}",
            [](const Api& api, const ApiRequest&, const PathArgs& a) {
                Snapshot snapshot = api.storage_.snapshot();
                // The bucket is checked before the id is parsed, so a missing bucket answers with
                // BucketNotFound before the event id is looked at.
                if (!snapshot.bucket(a[0])) throw BucketNotFound(a[0]);
                std::optional<StoredEvent> found;
                if (const auto id = event_id(a[1])) found = snapshot.event(a[0], *id);
                if (!found) throw no_event(a);
                return ApiResponse{200, event_text(*found), "application/json"};
            });
        add("DELETE", "/api/0/buckets/{bucket_id}/events/{event_id}",
            [](const Api& api, const ApiRequest&, const PathArgs& a) {
                // A missing bucket gives its own 404; a bad or unknown id gives no_event. The
                // deleted event's span is passed to queries_.
                if (!api.storage_.bucket(a[0])) throw BucketNotFound(a[0]);
                std::optional<StoredEvent> found;
                if (const auto id = event_id(a[1])) found = api.storage_.delete_event(a[0], *id);
                if (!found) throw no_event(a);
                if (api.queries_) api.queries_->note_write(a[0], found->start, found->end);
                return ApiResponse{200, event_text(*found), "application/json"};
            });
        add("POST", "/api/0/buckets/{bucket_id}/heartbeat",
            [](const Api& api, const ApiRequest& r, const PathArgs& a) {
                // pulsetime is checked before the body is parsed. The body must be a single
                // object: an array, which parse_events would accept, is refused here.
                const double pulsetime = pulsetime_param(r);
                const Json body = parse_body(r.body);
                if (!body.is_object()) throw HttpError(400, "A heartbeat must be one event object");
                const Event heartbeat = parse_event(body);
                const HeartbeatResult result = api.storage_.heartbeat(a[0], heartbeat, pulsetime);
                if (api.queries_)
                    api.queries_->note_write(a[0], result.event.start, result.event.end);
                return ApiResponse{200, event_text(result.event), "application/json"};
            });
        add("GET", "/api/0/buckets/{bucket_id}/export",
            [](const Api& api, const ApiRequest&, const PathArgs& a) {
                // The bucket and its events are read from one snapshot, so the export matches the
                // bucket it describes.
                Snapshot snapshot = api.storage_.snapshot();
                const auto bucket = snapshot.bucket(a[0]);
                if (!bucket) throw BucketNotFound(a[0]);
                std::string out = api.buffer();
                out += "{\"buckets\": {";
                append_export(out, snapshot, *bucket, api.info_.device_id);
                out += "}}";
                return ApiResponse{200, std::move(out), "application/json"};
            });
        add("GET", "/api/0/export", [](const Api& api, const ApiRequest&, const PathArgs&) {
            std::string out = api.buffer();
            out += "{\"buckets\": {";
            // One snapshot: buckets deleted or filled meanwhile do not tear the export.
            Snapshot snapshot = api.storage_.snapshot();
            bool first = true;
            for (const auto& b : snapshot.buckets()) {
                if (!first) out += ", ";
                first = false;
                append_export(out, snapshot, b, api.info_.device_id);
            }
            out += "}}";
            return ApiResponse{200, std::move(out), "application/json"};
        });
        add("POST", "/api/0/import", [](const Api& api, const ApiRequest& r, const PathArgs&) {
            // The whole body is checked by parse_import before storage sees any bucket.
            api.storage_.import_buckets(parse_import(parse_body(r.body)));
            if (api.queries_) api.queries_->note_buckets_changed();
            return json_response(Json::object());
        });
        add("POST", "/api/0/query/", [](const Api& api, const ApiRequest& r, const PathArgs&) {
            // Without queries_, the route still exists and answers 501, so it counts toward the
            // Allow list and never gives a 404.
            if (!api.queries_)
                return error_response(501, "Queries are not supported by this server");
            return api.queries_->handle(r);
        });
        add("GET", "/api/0/sync", [](const Api& api, const ApiRequest&, const PathArgs&) {
            // Without sync_, the answer keeps the same members as a sync status, with sync shown
            // as disabled and the others null or empty.
            if (api.sync_) return json_response(api.sync_->status());
            Json out = Json::object();
            out["enabled"] = false;
            out["sync_dir"] = nullptr;
            out["device_id"] = api.info_.device_id;
            out["export"] = nullptr;
            out["last_scan"] = nullptr;
            out["devices"] = Json::array();
            return json_response(out);
        });
        add("GET", "/api/0/settings", [](const Api& api, const ApiRequest&, const PathArgs&) {
            return get_settings(api.settings_store());
        });
        add("POST", "/api/0/settings", [](const Api& api, const ApiRequest& r, const PathArgs&) {
            return post_settings(api.settings_store(), r.body);
        });
        add("GET", "/api/0/settings/{key}",
            [](const Api& api, const ApiRequest&, const PathArgs& a) {
                return get_setting(api.settings_store(), a[0]);
            });
        add("POST", "/api/0/settings/{key}",
            [](const Api& api, const ApiRequest& r, const PathArgs& a) {
                return post_setting(api.settings_store(), a[0], r.body);
            });
        add("DELETE", "/api/0/settings/{key}",
            [](const Api& api, const ApiRequest&, const PathArgs& a) {
                return delete_setting(api.settings_store(), a[0]);
            });
        return t;
    }();
    return entries;
}

// Throwing HttpError lets each settings handler stop at once; handle() turns it into a 501.
SettingsStore& Api::settings_store() const {
    if (!settings_) throw HttpError(501, "Settings are not kept by this server");
    return *settings_;
}

// The first route whose segments fit the path decides the pattern. Methods are then looked up only
// among entries with exactly that pattern, so a known path with another method gets a 405 listing
// the allowed methods, and an unknown path gets a 404.
ApiResponse Api::dispatch(const ApiRequest& r) const {
    PathArgs args;
    const Entry* found = nullptr;
    for (const Entry& e : table()) {
        if (match(e.segments, r.path, args)) {
            found = &e;
            break;
        }
    }
    if (!found) {
        std::string joined;
        // The decoded segments are joined again with slashes for the message.
        for (const auto& s : r.path) joined += (joined.empty() ? "" : "/") + s;
        return error_response(404, "Not found: /api/0/" + joined);
    }
    std::string allowed;
    for (const Entry& e : table()) {
        if (e.route.path != found->route.path) continue;
        if (e.route.method == r.method) return e.handle(*this, r, args);
        allowed += (allowed.empty() ? "" : ", ") + std::string(e.route.method);
    }
    ApiResponse answer = error_response(405, "Method " + r.method + " not allowed here");
    // Allow lists the methods of every entry with that pattern, in table order, joined by ", ".
    answer.headers.emplace_back("Allow", allowed);
    return answer;
}

}  // namespace ov_server
