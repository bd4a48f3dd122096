/*
 * Talks to the tracking server for the watchers. Each operation builds a path under "/api/0/",
 * sends it through http::exchange and decodes the JSON answer. Any status from 400 to 599 becomes
 * an HttpStatusError. The constructor must run its steps in order: settings, server address, the
 * single-instance lock, the commit interval, and last the request queue, which is handed the
 * client itself. Queued heartbeats are kept per bucket in last_heartbeat_ and merged in memory.
 * Only a committed event goes to the request queue, which sends it on its own thread.
 */
#include "ov_client/client.hpp"

#include <unistd.h>

#include <charconv>
#include <climits>

#include "ov_client/config.hpp"
#include "ov_core/config.hpp"
#include "ov_core/log.hpp"
#include "ov_transform/heartbeats.hpp"

namespace ov_client {

namespace {

namespace config = ov_core::config;

// A function-local static, so the logger is looked up once, on first use, with thread-safe
// initialisation under C++ rules.
ov_core::log::Logger& client_log() {
    static auto& l = ov_core::log::get_logger("ov_client.client");
    return l;
}

// A settings value used as text: a TOML text as it is, a whole number as its digits.
std::string setting_text(const config::Document& value, std::string_view key) {
    if (value.is_string()) return value.as_string().str;
    if (value.is_integer()) return std::to_string(value.as_integer());
    // Any other TOML kind, such as a float, a boolean or a table, is refused with its kind named
    // in the message.
    throw config::ConfigError("Setting '" + std::string(key) +
                              "' must be a text or a whole number, not " +
                              config::kind_name(value.type()));
}

// The integer or floating kind is kept, so a setting of 10 and one of 10.0 stay different kinds of
// Number.
Number setting_number(const config::Document& value, std::string_view key) {
    if (value.is_integer()) return Number(static_cast<std::int64_t>(value.as_integer()));
    if (value.is_floating()) return Number(value.as_floating());
    throw config::ConfigError("Setting '" + std::string(key) + "' must be a number, not " +
                              config::kind_name(value.type()));
}

std::string id_text(const EventId& id) {
    if (const auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
    if (const auto* s = std::get_if<std::string>(&id)) return *s;
    // Reached when the id holds neither a number nor a text.
    throw std::invalid_argument("An event id is needed");
}

std::string bucket_path(std::string_view bucket_id) {
    // The id is encoded as one path segment, so "a/b" becomes "buckets/a%2Fb" rather than two
    // segments.
    return "buckets/" + http::encode_path_segment(bucket_id);
}

std::string event_path(std::string_view bucket_id, const EventId& event_id) {
    return bucket_path(bucket_id) + "/events/" + http::encode_path_segment(id_text(event_id));
}

// Each bound is added only when given, written as ISO 8601 text; with neither given the params are
// left unchanged.
void add_time_params(http::Params& params, const std::optional<DateTime>& start,
                     const std::optional<DateTime>& end) {
    if (start) params.emplace_back("start", ov_core::format_iso8601(*start));
    if (end) params.emplace_back("end", ov_core::format_iso8601(*end));
}

// `url` serves only the error message; the body is parsed whole and any parse error becomes a
// ResponseError.
Json decode_json(const http::Response& response, const std::string& url) {
    try {
        return Json::parse(response.body);
    } catch (const Json::parse_error& e) {
        throw ResponseError("The server's answer to " + url + " is not JSON: " + e.what());
    }
}

// A URL writes an IPv6 literal in brackets ("http://[::1]:5600"), else its colons read as the
// port's; a host already bracketed is kept as it is.
std::string url_host(const std::string& host) {
    if (host.find(':') == std::string::npos || host.front() == '[') return host;
    return "[" + host + "]";
}

// JSON-bodied POSTs carry a content type and a charset header; DELETE carries only the content
// type.
const http::Headers kJsonHeaders = {{"Content-type", "application/json"}, {"charset", "utf-8"}};
const http::Headers kDeleteHeaders = {{"Content-type", "application/json"}};

}  // namespace

std::string machine_hostname() {
    // The buffer is zero-filled and one byte longer than the size passed, so the name always ends
    // in a NUL, even when truncated.
    char buf[HOST_NAME_MAX + 1] = {};
    // On failure the name is "unknown" rather than an error.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    return buf;
}

OrvalisClient::OrvalisClient(std::string client_name, bool testing, std::optional<std::string> host,
                             std::optional<std::string> port, std::string protocol)
    : testing_(testing),
      client_name_(std::move(client_name)),
      client_hostname_(machine_hostname()) {
    // The built-in defaults fill every key the user's file leaves out.
    const auto settings = config::load_config_toml("ov-client", kDefaultConfig);
    const std::string_view server_section = testing_ ? "server-testing" : "server";
    const std::string_view client_section = testing_ ? "client-testing" : "client";

    // A value given here wins; the settings' value is read only when it is needed.
    const auto configured = [&](const std::optional<std::string>& given, std::string_view key) {
        // An empty text counts as not given, so "" falls back to the settings.
        if (given && !given->empty()) return *given;
        return setting_text(config::get_value(settings, server_section, key), key);
    };
    const std::string effective_host = configured(host, "hostname");
    const std::string effective_port = configured(port, "port");
    server_address_ = protocol + "://" + url_host(effective_host) + ":" + effective_port;
    try {
        // Passing nullopt always reads the settings. If host and port were both given and the
        // settings lack either key, the ConfigError is caught below instead of escaping.
        configured_server_ = effective_host == configured(std::nullopt, "hostname") &&
                             effective_port == configured(std::nullopt, "port");
    } catch (const config::ConfigError&) {
        configured_server_ = false;  // settings that name no server cannot name this one
    }

    lock_name_ = client_name_ + "-at-" + effective_host + "-on-" + effective_port;
    instance_ = std::make_unique<SingleInstance>(lock_name_);

    // Read from the "client" section, or "client-testing" in testing mode; a text value is
    // refused.
    commit_interval_ = setting_number(
        config::get_value(settings, client_section, "commit_interval"), "commit_interval");
    // Created last, so every field of the client is set before the queue is given it.
    request_queue_ = std::make_unique<RequestQueue>(*this);
}

OrvalisClient::~OrvalisClient() = default;

void OrvalisClient::connect() {
    // Checking is_alive keeps a second connect from starting the thread twice.
    if (!request_queue_->is_alive()) request_queue_->start();
}

void OrvalisClient::disconnect() {
    // Join follows stop, so the old thread has ended before its queue object is replaced and
    // destroyed.
    request_queue_->stop();
    request_queue_->join();
    // The new queue opens the store before the old one lets it go, so that a store which cannot
    // be opened leaves the client with a queue, stopped, rather than none.
    request_queue_ = std::make_unique<RequestQueue>(*this);
}

OrvalisClient::Connection::~Connection() {
    try {
        client_.disconnect();
    } catch (const std::exception& e) {
        client_log().error(std::string("Disconnecting from ov-server failed: ") + e.what());
    } catch (...) {
        // Catches what is not a std::exception as well, since nothing may escape a destructor.
        client_log().error("Disconnecting from ov-server failed");
    }
}

// Returns a pointer into the map; a later queued heartbeat for the same bucket replaces the event
// it points to.
const Event* OrvalisClient::pending_heartbeat(std::string_view bucket_id) const {
    const auto it = last_heartbeat_.find(bucket_id);
    return it == last_heartbeat_.end() ? nullptr : &it->second;
}

std::string OrvalisClient::_url(std::string_view endpoint) const {
    return server_address_ + "/api/0/" + std::string(endpoint);
}

http::Response OrvalisClient::send(const std::string& method, std::string_view endpoint,
                                   const http::Params& params, const std::string* body,
                                   const http::Headers& headers, bool logged) {
    std::string url = _url(endpoint);
    if (!params.empty()) {
        // An endpoint that already has a query, such as "...?force=1", gets '&'; get_events gives
        // "buckets/x/events?limit=-1&start=...".
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += http::form_encode(params);
    }
    // Transport failures leave http::exchange as RequestError and pass through untouched.
    http::Response response = http::exchange(method, url, body, headers);
    // Statuses below 400, 3xx included, are returned to the caller as they are.
    if (response.status >= 400 && response.status <= 599) {
        const std::string description =
            std::to_string(response.status) +
            (response.status < 500 ? " Client Error: " : " Server Error: ") +
            http::reason_phrase(response.status) + " for url: " + url;
        // The body is moved into the error; `response` is not read after this.
        HttpStatusError error(description, response.status, url, std::move(response.body));
        if (logged) log_status_error(error);
        throw error;
    }
    return response;
}

void log_status_error(const HttpStatusError& error) {
    client_log().warning(error.what());
    try {
        // The body is parsed and written back out as JSON text; a body that does not parse is
        // passed over without a second line.
        const Json message = Json::parse(error.body());
        client_log().warning("Error message received: " + ov_core::to_json_text(message));
    } catch (const Json::parse_error&) {
        // A body that is not JSON adds nothing.
    }
}

http::Response OrvalisClient::_get(std::string_view endpoint, const http::Params& params) {
    // A GET carries no body and no extra headers.
    return send("GET", endpoint, params, nullptr, {});
}

http::Response OrvalisClient::_post(std::string_view endpoint, const Json& data,
                                    const http::Params& params) {
    const std::string body = ov_core::to_json_text(data);
    return send("POST", endpoint, params, &body, kJsonHeaders);
}

http::Response OrvalisClient::post_unlogged(std::string_view endpoint, const Json& data) {
    const std::string body = ov_core::to_json_text(data);
    return send("POST", endpoint, {}, &body, kJsonHeaders, /*logged=*/false);
}

// With the default data the DELETE body is "{}".
http::Response OrvalisClient::_delete(std::string_view endpoint, const Json& data) {
    const std::string body = ov_core::to_json_text(data);
    return send("DELETE", endpoint, {}, &body, kDeleteHeaders);
}

Json OrvalisClient::get_info() {
    return decode_json(_get("info"), _url("info"));
}

std::optional<Event> OrvalisClient::get_event(std::string_view bucket_id, const EventId& event_id) {
    const std::string endpoint = event_path(bucket_id, event_id);
    try {
        // Only a 404 becomes "no event". Other statuses are rethrown, and a body that is not JSON
        // raises ResponseError.
        return Event::from_json(decode_json(_get(endpoint), _url(endpoint)));
    } catch (const HttpStatusError& e) {
        if (e.status() == 404) return std::nullopt;
        throw;
    }
}

std::vector<Event> OrvalisClient::get_events(std::string_view bucket_id, std::int64_t limit,
                                             const std::optional<DateTime>& start,
                                             const std::optional<DateTime>& end) {
    const std::string endpoint = bucket_path(bucket_id) + "/events";
    // The limit is always sent, "limit=-1" by default.
    http::Params params{{"limit", std::to_string(limit)}};
    add_time_params(params, start, end);
    const Json list = decode_json(_get(endpoint, params), _url(endpoint));
    // Each array item goes through Event::from_json; any other JSON kind is refused.
    if (!list.is_array())
        throw ResponseError("The server's answer to " + _url(endpoint) + " is not a list");
    std::vector<Event> events;
    events.reserve(list.size());
    for (const auto& item : list) events.push_back(Event::from_json(item));
    return events;
}

void OrvalisClient::insert_event(std::string_view bucket_id, const Event& event) {
    // Goes through insert_events, so a single event is still posted as a one-item array.
    insert_events(bucket_id, {event});
}

void OrvalisClient::insert_events(std::string_view bucket_id, const std::vector<Event>& events) {
    // All events go in one POST; an empty vector posts "[]".
    Json list = Json::array();
    for (const auto& e : events) list.push_back(e.to_json_dict());
    _post(bucket_path(bucket_id) + "/events", list);
}

void OrvalisClient::delete_event(std::string_view bucket_id, const EventId& event_id) {
    _delete(event_path(bucket_id, event_id));
}

std::int64_t OrvalisClient::get_eventcount(std::string_view bucket_id, std::int64_t /*limit*/,
                                           const std::optional<DateTime>& start,
                                           const std::optional<DateTime>& end) {
    const std::string endpoint = bucket_path(bucket_id) + "/events/count";
    http::Params params;
    add_time_params(params, start, end);
    const std::string text = _get(endpoint, params).body;
    // The body is trimmed of blanks and line ends, one leading '+' is skipped, and from_chars must
    // use up the rest. " 42\n" gives 42 and "+7" gives 7; "4x", "" and "  " raise ResponseError
    // with up to 80 characters of the body.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    std::int64_t count = 0;
    if (first != std::string::npos) {
        const char* begin = text.data() + first;
        const char* stop = text.data() + last + 1;
        if (*begin == '+') ++begin;
        const auto [ptr, ec] = std::from_chars(begin, stop, count);
        if (ec == std::errc() && ptr == stop) return count;
    }
    throw ResponseError("The server's event count is not a whole number: '" + text.substr(0, 80) +
                        "'");
}

void OrvalisClient::heartbeat(std::string_view bucket_id, Event event, const Number& pulsetime,
                              bool queued, std::optional<Number> commit_interval) {
    // Built only for what is sent: most queued heartbeats merge into the pending one.
    const auto endpoint = [&] {
        return bucket_path(bucket_id) + "/heartbeat?pulsetime=" + pulsetime.text();
    };
    if (!queued) {
        const std::string body = event.to_json_str();
        send("POST", endpoint(), {}, &body, kJsonHeaders);
        return;
    }
    // A given interval of 0 falls back to the client's, for example 10 from the default settings.
    const double interval = commit_interval && commit_interval->as_double() != 0
                                ? commit_interval->as_double()
                                : commit_interval_.as_double();
    const auto pending = last_heartbeat_.find(bucket_id);
    // A bucket's first queued heartbeat only becomes pending; nothing is sent for it.
    if (pending == last_heartbeat_.end()) {
        last_heartbeat_.emplace(std::string(bucket_id), std::move(event));
        return;
    }
    Event& last = pending->second;
    // heartbeat_merge gives the merged event, or null when the two cannot join.
    const Event* merged = ov_transform::heartbeat_merge(last, event, pulsetime.as_double());
    // With an interval of 10 s, a merged event of 7 s returns here; one of 10 s or more goes on to
    // the queue.
    if (merged && ov_core::duration_seconds(merged->duration()) < interval) return;
    // Committed: the merged event when it has grown to the interval, otherwise the pending one
    // that the heartbeat could not join. Either way the heartbeat becomes the pending event.
    request_queue_->add_request(endpoint(), last.to_json_dict());
    last = std::move(event);
}

Json OrvalisClient::get_buckets() {
    return decode_json(_get("buckets/"), _url("buckets/"));
}

Json OrvalisClient::get_setting(std::string_view key) {
    const std::string endpoint = "settings/" + std::string(key);
    return decode_json(send("GET", endpoint, {}, nullptr, {}, /*logged=*/false), _url(endpoint));
}

void OrvalisClient::create_bucket(std::string_view bucket_id, std::string_view event_type,
                                  bool queued) {
    // Nothing is sent now; the queue owns the creation from here on.
    if (queued) {
        request_queue_->register_bucket(std::string(bucket_id), std::string(event_type));
        return;
    }
    // The bucket carries this client's name and the host name read at construction.
    Json body = Json::object();
    body["client"] = client_name_;
    body["hostname"] = client_hostname_;
    body["type"] = event_type;
    _post(bucket_path(bucket_id), body);
}

void OrvalisClient::delete_bucket(std::string_view bucket_id, bool force) {
    // With force the path becomes "buckets/<id>?force=1", and send adds no second query; the body
    // is "{}".
    _delete(bucket_path(bucket_id) + (force ? "?force=1" : ""));
}

Json OrvalisClient::export_all() {
    return decode_json(_get("export"), _url("export"));
}

Json OrvalisClient::export_bucket(std::string_view bucket_id) {
    const std::string endpoint = bucket_path(bucket_id) + "/export";
    return decode_json(_get(endpoint), _url(endpoint));
}

void OrvalisClient::import_bucket(const Json& bucket) {
    // Checked before anything is sent, so a malformed bucket never reaches the server.
    if (!bucket.is_object() || !bucket.contains("id") || !bucket["id"].is_string()) {
        throw std::invalid_argument("A bucket to import needs a text member \"id\"");
    }
    Json buckets = Json::object();
    buckets[bucket["id"].get<std::string>()] = bucket;
    _post("import", Json{{"buckets", buckets}});
}

Json OrvalisClient::query(const std::string& query, const std::vector<TimePeriod>& timeperiods,
                          const std::optional<std::string>& name, bool cache) {
    // Checked before any period, so a cache request without a name fails even with bad periods.
    if (cache && (!name || name->empty())) {
        throw std::runtime_error("You are not allowed to do caching without a query name");
    }
    http::Params params;
    if (cache) {
        params.emplace_back("name", *name);
        params.emplace_back("cache", "1");
    }
    Json periods = Json::array();
    for (const auto& [start, end] : timeperiods) {
        if (!start.offset || !end.offset) {
            throw std::invalid_argument("start/stop needs to have a timezone set");
        }
        // Each period is sent as one "start/end" ISO 8601 interval text.
        periods.push_back(ov_core::format_iso8601(start) + "/" + ov_core::format_iso8601(end));
    }
    Json lines = Json::array();
    std::size_t from = 0;
    // The query is split at every '\n', empty lines kept: "a\nb\n" gives ["a", "b", ""].
    for (;;) {
        const auto cut = query.find('\n', from);
        lines.push_back(
            query.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
        if (cut == std::string::npos) break;
        from = cut + 1;
    }
    Json body = Json::object();
    body["timeperiods"] = periods;
    body["query"] = lines;
    // With cache the URL carries "name=<name>&cache=1"; otherwise there is no query string.
    return decode_json(_post("query/", body, params), _url("query/"));
}

}  // namespace ov_client
