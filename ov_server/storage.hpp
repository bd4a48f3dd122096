#pragma once
// The server's store: buckets and their events in one SQLite database (WAL). Times are whole
// microseconds since the epoch, UTC. One connection, serialised by a mutex: the HTTP worker
// threads call in at once, and SQLite's single writer would serialise them anyway.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ov_core/models.hpp"

namespace ov_server {

class StorageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class BucketNotFound : public std::runtime_error {
  public:
    explicit BucketNotFound(std::string_view id)
        : std::runtime_error("There's no bucket named " + std::string(id)) {}
};
class BucketExists : public std::runtime_error {
  public:
    explicit BucketExists(std::string_view id)
        : std::runtime_error("A bucket named " + std::string(id) + " already exists") {}
};

// Microseconds since the epoch, UTC.
using Micros = std::int64_t;
inline constexpr Micros kNoLowerBound = std::numeric_limits<Micros>::min();
inline constexpr Micros kNoUpperBound = std::numeric_limits<Micros>::max();

Micros now_micros();

struct Bucket {
    std::string id;
    std::string type;
    std::string client;
    std::string hostname;
    Micros created = 0;
    Micros last_updated = 0;  // the last write to the bucket or its events
};

// An event as stored: `data` is the JSON text of its data object, in the suite's text form, so
// it can be spliced into an answer without parsing.
struct EventRow {
    std::int64_t id = 0;
    Micros start = 0;
    Micros end = 0;
    std::string_view data;
};
struct StoredEvent {
    std::int64_t id = 0;
    Micros start = 0;
    Micros end = 0;
    std::string data;
    EventRow row() const { return {id, start, end, data}; }
};

// What a heartbeat did.
struct HeartbeatResult {
    StoredEvent event;
    bool merged = false;
};

class Storage {
  public:
    // Opens or creates the database at `path` (file mode 0600; missing parent folders are
    // made with mode 0700).
    explicit Storage(const std::filesystem::path& path);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::vector<Bucket> buckets();
    std::optional<Bucket> bucket(std::string_view id);
    // False when a bucket of that id exists already (it is left as it was).
    bool create_bucket(const Bucket& bucket);
    // Deletes the bucket with its events; BucketNotFound when there is none.
    void delete_bucket(std::string_view id);

    // Events whose period [start, end] meets [lower, upper] (ends included), newest first, at
    // most `limit` of them (negative: all). The visitor runs under the store's lock and the
    // row's data is valid only during the call.
    void visit_events(std::string_view bucket_id, std::int64_t limit, Micros lower, Micros upper,
                      const std::function<void(const EventRow&)>& visit);
    std::vector<StoredEvent> events(std::string_view bucket_id, std::int64_t limit = -1,
                                    Micros lower = kNoLowerBound, Micros upper = kNoUpperBound);
    std::int64_t event_count(std::string_view bucket_id, Micros lower = kNoLowerBound,
                             Micros upper = kNoUpperBound);
    std::optional<StoredEvent> event(std::string_view bucket_id, std::int64_t event_id);
    // The deleted event, or none when the bucket has no such event.
    std::optional<StoredEvent> delete_event(std::string_view bucket_id, std::int64_t event_id);

    // Stores the events (their ids ignored) in one transaction; answers them with new ids.
    std::vector<StoredEvent> insert_events(std::string_view bucket_id,
                                           const std::vector<ov_core::Event>& events);

    // Folds the heartbeat into the bucket's latest event (by start time) by the pulse-time
    // rule, else stores it as a new event. A heartbeat already stored is not stored again, so
    // a repeated delivery changes nothing.
    HeartbeatResult heartbeat(std::string_view bucket_id, const ov_core::Event& heartbeat,
                              double pulsetime);

    struct BucketWithEvents {
        Bucket bucket;
        std::vector<ov_core::Event> events;
    };
    // Creates all the buckets with their events, or nothing: BucketExists names the first id
    // that is taken.
    void import_buckets(const std::vector<BucketWithEvents>& buckets);

  private:
    struct StatementDeleter {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
    class Transaction;

    void exec(const char* sql);
    sqlite3_stmt* prepare(Statement& slot, const char* sql);
    [[noreturn]] void fail(std::string_view what);
    void step_done(sqlite3_stmt* statement, std::string_view what);

    std::int64_t bucket_key(std::string_view id);  // BucketNotFound when missing
    std::optional<std::int64_t> find_bucket_key(std::string_view id);
    std::int64_t insert_bucket(const Bucket& bucket);
    StoredEvent insert_event(std::int64_t key, const ov_core::Event& event);
    void touch(std::int64_t key);
    Micros max_duration(std::int64_t key);
    void note_duration(std::int64_t key, Micros duration);
    std::optional<StoredEvent> latest_event(std::int64_t key);
    std::optional<StoredEvent> same_event_at(std::int64_t key, const StoredEvent& wanted);
    static Bucket read_bucket(sqlite3_stmt* statement);
    static StoredEvent read_event(sqlite3_stmt* statement);

    std::filesystem::path path_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    // Bucket id -> row key; a lookup per request otherwise.
    std::unordered_map<std::string, std::int64_t> keys_;
    // Row key -> the longest duration in the bucket (never shrinks). Lets a time-range read
    // bound its index scan from below instead of scanning every earlier event.
    std::unordered_map<std::int64_t, Micros> max_durations_;

    Statement begin_, commit_, rollback_;
    Statement list_buckets_, get_bucket_, find_key_, insert_bucket_, delete_bucket_,
        delete_bucket_events_, touch_bucket_;
    Statement select_range_, count_range_, select_event_, delete_event_, insert_event_, update_end_,
        latest_event_, same_start_, max_duration_;
};

// The JSON text of a stored event in the event form, with its id.
void append_event_json(std::string& out, const EventRow& row);
ov_core::Event to_event(const EventRow& row);
// An event in the store's form (data as text).
StoredEvent to_stored(const ov_core::Event& event, std::int64_t id = 0);

}  // namespace ov_server
