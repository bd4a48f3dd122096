#pragma once
// Private to the API: the route table each resource file adds to, and the reading and writing
// every route shares.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_core/models.hpp"
#include "ov_server/api/api.hpp"

namespace ov_server::routes {

using ov_core::Json;

// The arguments a route's "{name}" segments took, in order.
using PathArgs = std::vector<std::string>;
using Handle = ApiResponse (*)(const Api&, const ApiRequest&, const PathArgs&);

struct Entry {
    Route route;
    std::vector<std::string_view> segments;  // of the path after "/api/0/"
    Handle handle;
};

class Table {
  public:
    // In the order of matching: a fixed segment must come before a "{name}" that takes it.
    void add(std::string_view method, std::string_view path, Handle handle);
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

// One function per resource.
void add_info(Table& t);
void add_computers(Table& t);
void add_buckets(Table& t);
void add_events(Table& t);
void add_export(Table& t);
void add_query(Table& t);
void add_sync(Table& t);
void add_settings(Table& t);
void add_pause(Table& t);
void add_forget(Table& t);
void add_manual(Table& t);
void add_goals(Table& t);

// An answer other than success, raised anywhere below Api::handle.
struct HttpError : std::runtime_error {
    HttpError(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

ApiResponse json_response(const Json& value, int status = 200);
std::string time_text(Micros t);
// `device_id`: this server's, for its own buckets.
Json bucket_json(const Bucket& b, std::string_view device_id);
// The JSON text of a stored event in the event form, with its id.
void append_event_json(std::string& out, const EventRow& row);

Json parse_body(const std::string& body);
const std::string& text_member(const Json& object, const char* name, std::string_view what);
// An event as posted; the server never invents a timestamp.
ov_core::Event parse_event(const Json& value);
std::vector<ov_core::Event> parse_events(const Json& value);
void check_bucket_id(const std::string& id);
std::int64_t whole_number(std::string_view text, std::string_view name);
Micros time_param(const ApiRequest& request, const char* name, Micros fallback);
double pulsetime_param(const ApiRequest& request);

// The user's duration_format setting ("hm" when it cannot be read): every duration text.
std::string duration_format(const Api& api);

// While tracking is paused: narrows `events`, written to `bucket_id`, to what may be stored,
// and answers the write itself when nothing is left (pause.cpp).
std::optional<ApiResponse> held_back(const Api& api, const std::string& bucket_id,
                                     std::vector<ov_core::Event>& events, bool heartbeat);

}  // namespace ov_server::routes
