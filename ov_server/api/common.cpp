/*
 * Shared helpers for the API routes: they turn request bodies and query parameters into checked
 * values, and turn buckets and stored event rows into JSON. Each failed check throws HttpError
 * with status 400 and a message that names what was wrong, so a route can call these and let the
 * error pass up. parse_body limits the nesting of the whole body to kMaxBodyDepth, and parse_event
 * then limits each event's data to kMaxDataDepth. append_event_json writes event JSON straight
 * into a string and puts the row's stored data text in as it is.
 */
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "ov_core/event_text.hpp"
#include "ov_core/isotime.hpp"
#include "routes.hpp"

namespace ov_server::routes {

using ov_core::Event;

namespace {

// How deeply an event's data may nest. Bounding every body keeps whatever walks a value
// afterwards (copies, comparisons, the store's reads) within its stack.
constexpr std::size_t kMaxDataDepth = 64;
// An import holds each event's data five levels down: {"buckets": {id: {"events": [{"data"...
constexpr std::size_t kMaxBodyDepth = kMaxDataDepth + 5;

}  // namespace

ApiResponse json_response(const Json& value, int status) {
    return {status, ov_core::to_json_text(value), "application/json"};
}

std::string time_text(Micros t) {
    return ov_core::format_iso8601(
        ov_core::DateTime::utc(ov_core::TimePoint{ov_core::Microseconds{t}}));
}

Json bucket_json(const Bucket& b, std::string_view device_id) {
    Json out = Json::object();
    out["id"] = b.id;
    out["type"] = b.type;
    out["client"] = b.client;
    out["hostname"] = b.hostname;
    out["created"] = time_text(b.created);
    out["last_updated"] = time_text(b.last_updated);
    // A bucket with no device id of its own is given the caller's device id and stays writable; a
    // bucket that carries its own device id is marked readonly.
    out["device_id"] = b.device_id.empty() ? device_id : b.device_id;
    out["readonly"] = !b.device_id.empty();
    return out;
}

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

// The result is a reference into `object`, so it is valid only while that Json lives and is not
// changed.
const std::string& text_member(const Json& object, const char* name, std::string_view what) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        throw HttpError(400, std::string(what) + " needs the member '" + name + "' as a text");
    }
    return it->get_ref<const std::string&>();
}

Event parse_event(const Json& value) {
    if (!value.is_object()) {
        throw HttpError(400,
                        "An event must be a JSON object, not " + ov_core::json_type_name(value));
    }
    const auto ts = value.find("timestamp");
    // A missing or null timestamp is refused here with its own message, before from_json runs.
    if (ts == value.end() || ts->is_null()) throw HttpError(400, "An event needs a timestamp");
    // The depth of data is checked before Event::from_json runs, so a value that nests too deeply
    // never becomes an Event.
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
        // The end, start plus duration in microseconds, must fit in the integer type. A start near
        // the maximum with a large duration overflows, and the catch below turns that into a 400.
        if (__builtin_add_overflow(start, event.duration().count(), &end)) {
            throw std::out_of_range("duration out of range");
        }
        return event;
    } catch (const std::exception& e) {
        throw HttpError(400, std::string("Invalid event: ") + e.what());
    }
}

// A single object gives a one-element vector; an array gives one Event per item, in order. The
// first invalid item throws, and no events are returned.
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

std::int64_t whole_number(std::string_view text, std::string_view name) {
    std::int64_t value = 0;
    // An empty text, a leading '+' or blank, a value out of range, or trailing text such as
    // "12abc" all fail either the error code or the end check.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw HttpError(
            400, std::string(name) + " must be a whole number, not '" + std::string(text) + "'");
    }
    return value;
}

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

double pulsetime_param(const ApiRequest& request) {
    const auto text = request.param("pulsetime");
    if (!text) throw HttpError(400, "A heartbeat needs the query parameter pulsetime");
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    // The empty check is needed because for "" strtod leaves end at the start, which is also the
    // end of the text. NaN, infinities, negatives and values above the maximum are refused as
    // well.
    if (text->empty() || end != text->c_str() + text->size() || !std::isfinite(value) ||
        value < 0 || value > ov_core::kMaxDurationSeconds) {
        throw HttpError(400, "pulsetime must be a number of seconds from 0 to " +
                                 ov_core::format_float(ov_core::kMaxDurationSeconds) + ", not '" +
                                 *text + "'");
    }
    return value;
}

void append_event_json(std::string& out, const EventRow& row) {
    using namespace std::chrono;
    using namespace std::string_view_literals;
    // 24 bytes hold any 64-bit integer with its sign (at most 20 characters).
    char id[24];
    out += "{\"id\": "sv;
    out.append(id, std::to_chars(id, id + sizeof id, row.id).ptr);
    out += ", \"timestamp\": \""sv;
    ov_core::append_timestamp(out,
                              ov_core::Timestamp{floor<milliseconds>(microseconds{row.start})});
    out += "\", \"duration\": "sv;
    ov_core::append_duration(out, microseconds{row.end - row.start});
    out += ", \"data\": "sv;
    // The data text is appended without escaping, so it must already be valid JSON text.
    out += row.data;
    out += '}';
}

}  // namespace ov_server::routes
