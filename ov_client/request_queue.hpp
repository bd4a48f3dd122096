#pragma once
// Sends the client's queued heartbeats from a background thread, keeping them meanwhile in a
// persistent store so nothing is lost while the server is unreachable or the watcher restarts.
// On every (re)connection it first creates the buckets the client registered.
//
// After a failed post the thread waits the reconnect interval before it tries again, so a
// server that keeps refusing an item is not hammered. An item refused for good (a 4xx other
// than 408 and 429) three times in a row, or one that cannot be read back from the store, is
// moved to the store's dead-letter table and the next item goes out (an item refused in the
// same way right after is set aside at once); 5xx, 408, 429 and transport failures only ever
// delay an item. A refusal is logged once per item and outcome, not at every
// try.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ov_client/errors.hpp"
#include "ov_client/persistqueue.hpp"
#include "ov_core/json.hpp"

namespace ov_client {

class OrvalisClient;

struct QueuedRequest {
    std::string endpoint;  // under "/api/0/", including "?pulsetime=..."
    ov_core::Json data;
};

// An item read back from the store as the request to send. Throws (a JSON parse error, or
// AssertionError for what add_request would not have taken) when the item is unreadable: only
// a damaged store holds such an item, and sending it could never succeed.
QueuedRequest read_queued_item(const PersistQueue::Item& item);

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
// as it is set. Work can be announced the same way, so an idle thread sleeps until there is some
// instead of looking every so often.
class StopFlag {
  public:
    void set();
    bool is_set() const;
    // Waits up to `timeout`; true when the flag is set.
    bool wait(std::chrono::duration<double> timeout);
    // Ends the current or next wait_for_work; an announcement is never lost either.
    void announce_work();
    // Waits up to `timeout` for the flag or work announced since the last such wait; true when
    // the flag is set.
    bool wait_for_work(std::chrono::duration<double> timeout);

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
    bool work_ = false;
};

class RequestQueue {
  public:
    static constexpr int VERSION = 1;
    // Lasting refusals of one item in a row before it is set aside.
    static constexpr int kRefusalsBeforeSetAside = 3;
    // Seconds an idle thread sleeps at most before it looks at the store again unasked.
    static constexpr double kIdleWait = 60.0;

    // Opens the store of this client's lock (name, host, port) and mode; the thread is not
    // started. A client of the configured server also drains the store its name had before
    // stores were named after the lock, first.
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
    // JSON object, otherwise AssertionError and nothing is stored. While the thread runs, it
    // writes the request to the store at once, so the caller (a watcher's poll loop) never waits
    // for the disk; otherwise the caller writes it.
    void add_request(const std::string& endpoint, const ov_core::Json& data);
    // Creates this bucket on every connection, in registration order.
    void register_bucket(const std::string& bucket_id, const std::string& event_type);

    // The thread's body.
    void run();

    // The store's file for a single-instance lock name and mode: one lock holder, one store.
    static std::filesystem::path store_path(const std::string& lock_name, bool testing);
    // The file that held the store of a client name and mode, whatever server it sent to.
    static std::filesystem::path legacy_store_path(const std::string& client_name, bool testing);
    // Requests waiting: handed over, in the store, and in the old store still being drained.
    // Asked from another thread while the queue's thread stores, it may count the request being
    // stored twice for that moment.
    std::int64_t size();

    // Seconds between attempts while the server is unreachable (10).
    void set_reconnect_interval(double seconds) { reconnect_interval_ = seconds; }

  private:
    // What became of the current item's last try: its store and id, and the status the server
    // answered (0 for a transport failure).
    struct Outcome {
        const PersistQueue* store;
        std::int64_t id;
        long status;
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    bool try_connect();
    void dispatch_request();
    // Holds the next item, from the old store while it has any; false when there is none.
    bool take_next();
    // A failed post of the current item: report it when something changed, wait, reconnect.
    void failed(const Outcome& outcome, const HttpStatusError* refusal);
    // Writes the requests handed over by add_request to the store, in their order; false when
    // the store refused one (the rest waits for the next try).
    bool store_handed_over();
    // Waits like wait(), storing handed-over requests as they come; true when stopped.
    bool wait_storing(double seconds);
    // Moves the current item to the dead-letter table and logs why.
    void set_aside(std::optional<long> status, const std::string& reason);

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
    // Requests add_request handed to the thread, not yet in the store. Taken only while
    // `taking_` (the thread runs); the thread stores what is left before it ends.
    std::mutex handover_mutex_;
    std::deque<std::pair<std::string, std::string>> handed_over_;
    bool taking_ = false;
    std::unique_ptr<PersistQueue> legacy_;  // the old-named store, while this queue drains it
    std::optional<PersistQueue::Item> current_;
    PersistQueue* current_store_ = nullptr;
    int refusals_ = 0;                 // lasting refusals of the current item in a row
    std::optional<Outcome> reported_;  // the last failure logged
    // Endpoint and status of the refusal that set the last item aside, until another outcome.
    std::optional<std::pair<std::string, long>> last_set_aside_;
    bool announced_ = false;  // the connection line was logged since the last loss
};

}  // namespace ov_client
