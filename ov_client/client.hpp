#pragma once
// The client through which the watchers talk to the tracking server: one operation per server
// function, over JSON bodies under "/api/0/".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ov_client/errors.hpp"
#include "ov_client/http.hpp"
#include "ov_client/request_queue.hpp"
#include "ov_client/singleinstance.hpp"
#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_core/models.hpp"
#include "ov_core/number.hpp"

namespace ov_client {

using ov_core::DateTime;
using ov_core::Event;
using ov_core::EventId;
using ov_core::Json;
using ov_core::Number;

// A query period: start and end, each with its own UTC offset.
using TimePeriod = std::pair<DateTime, DateTime>;

class OrvalisClient {
  public:
    // Loads the "ov-client" settings, chooses the server from them (or from `host`/`port` when
    // given and not empty) and takes the single-instance lock of this name, host and port; a
    // lock held by another process ends the process here.
    explicit OrvalisClient(std::string client_name = "unknown", bool testing = false,
                           std::optional<std::string> host = std::nullopt,
                           std::optional<std::string> port = std::nullopt,
                           std::string protocol = "http");
    ~OrvalisClient();
    OrvalisClient(const OrvalisClient&) = delete;
    OrvalisClient& operator=(const OrvalisClient&) = delete;

    bool testing() const { return testing_; }
    const std::string& client_name() const { return client_name_; }
    const std::string& client_hostname() const { return client_hostname_; }
    const std::string& server_address() const { return server_address_; }
    const Number& commit_interval() const { return commit_interval_; }
    // client name + "-at-" + host + "-on-" + port.
    const std::string& lock_name() const { return lock_name_; }
    // Whether the host and port in use are the ones the settings give for this mode.
    bool uses_configured_server() const { return configured_server_; }

    Json get_info();
    // No event when the server answers 404.
    std::optional<Event> get_event(std::string_view bucket_id, const EventId& event_id);
    std::vector<Event> get_events(std::string_view bucket_id, std::int64_t limit = -1,
                                  const std::optional<DateTime>& start = std::nullopt,
                                  const std::optional<DateTime>& end = std::nullopt);
    void insert_event(std::string_view bucket_id, const Event& event);
    void insert_events(std::string_view bucket_id, const std::vector<Event>& events);
    void delete_event(std::string_view bucket_id, const EventId& event_id);
    // `limit` is accepted for symmetry with get_events and never sent.
    std::int64_t get_eventcount(std::string_view bucket_id, std::int64_t limit = -1,
                                const std::optional<DateTime>& start = std::nullopt,
                                const std::optional<DateTime>& end = std::nullopt);
    // Not queued: posts the event at once to ".../heartbeat?pulsetime=<pulsetime>", the pulse
    // time written as the kind of number it is (185, 2.0).
    // Queued: folds the event into the bucket's pending event in memory, and queues the pending
    // event when the data change, the heartbeat falls outside the pulse window, or the pending
    // event has grown to the commit interval (this call's when given and not zero, else the
    // client's). Returns at once; the client owns `event` from here on. Only one thread may
    // call it.
    void heartbeat(std::string_view bucket_id, Event event, const Number& pulsetime,
                   bool queued = false, std::optional<Number> commit_interval = std::nullopt);
    Json get_buckets();
    // A user setting as the server gives it to clients (its default until the user sets it).
    // Not logged on refusal: callers that poll it report failures themselves.
    Json get_setting(std::string_view key);
    // Queued: registers the bucket with the request queue, which creates it on every connection.
    void create_bucket(std::string_view bucket_id, std::string_view event_type,
                       bool queued = false);
    void setup_bucket(std::string_view bucket_id, std::string_view event_type) {
        create_bucket(bucket_id, event_type, true);
    }
    void delete_bucket(std::string_view bucket_id, bool force = false);
    Json export_all();
    Json export_bucket(std::string_view bucket_id);
    // Posts {"buckets": {bucket["id"]: bucket}}.
    void import_bucket(const Json& bucket);
    // Fails before sending anything when caching without a name ("You are not allowed to do
    // caching without a query name") or when a period lacks a UTC offset ("start/stop needs to
    // have a timezone set").
    Json query(const std::string& query, const std::vector<TimePeriod>& timeperiods,
               const std::optional<std::string>& name = std::nullopt, bool cache = false);

    // Starts the request queue's thread unless it runs.
    void connect();
    // Stops the request queue's thread, waits for it, and gives the client a fresh, unstarted
    // queue on the same store. Pending heartbeats stay in memory and are not sent. When the
    // store cannot be opened again, the error is raised and the client keeps its old, stopped
    // queue. Must not be called from the queue's thread.
    void disconnect();

    // Scoped use: connects now and disconnects when it goes out of scope, also by an error. A
    // failing disconnect is logged, never raised: it may run while an error passes on.
    class Connection {
      public:
        explicit Connection(OrvalisClient& client) : client_(client) { client_.connect(); }
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        OrvalisClient& client() { return client_; }

      private:
        OrvalisClient& client_;
    };
    [[nodiscard]] Connection connected() { return Connection(*this); }

    RequestQueue& request_queue() { return *request_queue_; }
    // The pending heartbeat of a bucket, if any.
    const Event* pending_heartbeat(std::string_view bucket_id) const;

    // Low-level exchanges. A transport failure raises RequestError; a status from 400 to 599 is
    // logged and raised as HttpStatusError.
    std::string _url(std::string_view endpoint) const;
    http::Response _get(std::string_view endpoint, const http::Params& params = {});
    http::Response _post(std::string_view endpoint, const Json& data,
                         const http::Params& params = {});
    http::Response _delete(std::string_view endpoint, const Json& data = Json::object());
    // As _post, but a refused request is raised without the log lines: the request queue
    // reports a refusal once per item and state, not at every try.
    http::Response post_unlogged(std::string_view endpoint, const Json& data);

  private:
    http::Response send(const std::string& method, std::string_view endpoint,
                        const http::Params& params, const std::string* body,
                        const http::Headers& headers, bool logged = true);

    bool testing_;
    std::string client_name_;
    std::string client_hostname_;
    std::string server_address_;
    std::string lock_name_;
    bool configured_server_ = false;
    std::unique_ptr<SingleInstance> instance_;
    Number commit_interval_{0};
    std::unique_ptr<RequestQueue> request_queue_;
    std::map<std::string, Event, std::less<>> last_heartbeat_;
};

// The two WARNING lines of a refused request: the status with the URL, and the server's message
// when it is JSON.
void log_status_error(const HttpStatusError& error);

// The machine's host name as the operating system reports it.
std::string machine_hostname();

}  // namespace ov_client
