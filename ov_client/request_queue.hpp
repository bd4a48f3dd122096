#pragma once
// Sends the client's queued heartbeats from a background thread, keeping them meanwhile in a
// persistent store so nothing is lost while the server is unreachable or the watcher restarts.
// On every (re)connection it first creates the buckets the client registered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov_client/persistqueue.hpp"
#include "ov_core/json.hpp"

namespace ov_client {

class OrvalisClient;

struct QueuedRequest {
    std::string endpoint;  // under "/api/0/", including "?pulsetime=..."
    ov_core::Json data;
};

struct Bucket {
    std::string id;
    std::string type;
};

// Raised by add_request for an endpoint or body the queue does not take; nothing is stored.
class AssertionError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// A flag one thread sets and another waits on; a set is never lost, and every wait ends as soon
// as it is set.
class StopFlag {
  public:
    void set();
    bool is_set() const;
    // Waits up to `timeout`; true when the flag is set.
    bool wait(std::chrono::duration<double> timeout);

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

class RequestQueue {
  public:
    static constexpr int VERSION = 1;

    // Opens the store of this client's name and mode; the thread is not started.
    explicit RequestQueue(OrvalisClient& client);
    // Stops the thread and waits for it (at most the HTTP exchange under way).
    ~RequestQueue();
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Starts the thread; a queue runs its thread once, so a second start fails.
    void start();
    bool is_alive() const;
    void join();

    void stop() { stop_flag_.set(); }
    bool should_stop() const { return stop_flag_.is_set(); }
    // Waits until the stop flag is set or `seconds` have passed; true when it is set.
    bool wait(double seconds) { return stop_flag_.wait(std::chrono::duration<double>(seconds)); }

    // Stores one heartbeat request; the endpoint must contain "/heartbeat" and `data` must be a
    // JSON object, otherwise AssertionError and nothing is stored.
    void add_request(const std::string& endpoint, const ov_core::Json& data);
    // Creates this bucket on every connection, in registration order.
    void register_bucket(const std::string& bucket_id, const std::string& event_type);

    // The thread's body.
    void run();

    // The store's file for a client name and mode.
    static std::filesystem::path store_path(const std::string& client_name, bool testing);
    // Requests waiting in the store.
    std::int64_t size() { return store_.size(); }

    // Seconds between attempts while the server is unreachable (10).
    void set_reconnect_interval(double seconds) { reconnect_interval_ = seconds; }

  private:
    bool try_connect();
    void dispatch_request();

    std::thread thread_;
    bool started_ = false;
    std::atomic<bool> running_{false};
    OrvalisClient& client_;
    bool connected_ = false;
    StopFlag stop_flag_;
    std::mutex buckets_mutex_;
    std::vector<Bucket> registered_buckets_;
    double reconnect_interval_ = 10.0;
    PersistQueue store_;
    std::optional<PersistQueue::Item> current_;
};

}  // namespace ov_client
