#pragma once
// The server's REST interface under /api/0/, apart from HTTP itself: a request is a method,
// the decoded path segments after "/api/0/", the query parameters and the body; the answer a
// status, a body and its content type. Errors are JSON objects {"message": "..."}.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov_server/http/server.hpp"
#include "ov_server/http/url.hpp"
#include "ov_server/store/storage.hpp"

namespace ov_server {

struct ApiRequest {
    std::string method;
    std::vector<std::string> path;  // "buckets", "b1", "events" for /api/0/buckets/b1/events
    std::multimap<std::string, std::string> params;
    std::string body;

    std::optional<std::string> param(const std::string& name) const;
};

using ApiResponse = http::Response;

struct ServerInfo {
    std::string hostname;
    std::string version;
    std::string device_id;
    bool testing = false;
};

class PauseService;
class QueryService;
class SettingsStore;
class SyncService;

// One method on one path of the API, written as its description (docs/openapi.json) writes
// it: the full path, with "{name}" for a path segment the request chooses.
struct Route {
    std::string_view method;
    std::string_view path;
    bool operator==(const Route&) const = default;
};

class Api {
  public:
    // Without a query service, queries are answered 501; without a settings store, settings.
    // Without a sync service, GET /api/0/sync says that sync is off. Without a pause service,
    // pausing is answered 501 and every write is stored.
    Api(Storage& storage, ServerInfo info, QueryService* queries = nullptr,
        SettingsStore* settings = nullptr, SyncService* sync = nullptr,
        PauseService* pause = nullptr)
        : storage_(storage),
          info_(std::move(info)),
          queries_(queries),
          settings_(settings),
          sync_(sync),
          pause_(pause) {}
    // Failures become error answers (500 for the unexpected, logged). Throws only
    // StorageWouldWait, under Storage::QuickWrites, with nothing changed.
    ApiResponse handle(const ApiRequest& request) const;

    // Every route handle() answers, from the table it dispatches by.
    static std::vector<Route> routes();

    // What the routes work with.
    Storage& storage() const { return storage_; }
    const ServerInfo& info() const { return info_; }
    QueryService* queries() const { return queries_; }
    // The settings store; a 501 answer when this server keeps none.
    SettingsStore& settings_store() const;
    // The settings store, or null when this server keeps none.
    SettingsStore* settings_or_null() const { return settings_; }
    SyncService* sync() const { return sync_; }
    PauseService* pause() const { return pause_; }
    // An empty string, with the room of a kept buffer when there is one.
    std::string buffer() const;

    // Hands the body of a sent answer back for reuse. Long answers (lists of events, exports)
    // are written into kept buffers: megabytes allocated and freed for every request would be
    // given back to the system and faulted in again page by page, which costs more than
    // writing them. A body that is not handed back is simply freed.
    void recycle(std::string&& body) const;

  private:
    ApiResponse dispatch(const ApiRequest& request) const;

    Storage& storage_;
    ServerInfo info_;
    QueryService* queries_;
    SettingsStore* settings_;
    SyncService* sync_;
    PauseService* pause_;
    mutable std::mutex buffers_mutex_;
    mutable std::vector<std::string> buffers_;
};

using http::error_response;

// Bucket ids: 1 to 255 characters of valid UTF-8, no control characters. The reason when not.
std::optional<std::string> bucket_id_problem(std::string_view id);

// The decoded path segments after "/api/0/" of a request target (query stripped), or none
// when the target lies outside the API or is not valid percent-encoding.
inline std::optional<std::vector<std::string>> api_path(std::string_view target) {
    return http::path_segments(target, "/api/0/");
}

// The query parameters of a request target, form-decoded ("+" is a blank), or none when they
// are not valid percent-encoding.
inline std::optional<std::multimap<std::string, std::string>> api_params(std::string_view target) {
    return http::query_params(target);
}

}  // namespace ov_server
