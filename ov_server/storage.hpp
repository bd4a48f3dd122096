#pragma once
// The server's store: buckets and their events in one SQLite database (WAL). Times are whole
// microseconds since the epoch, UTC.
//
// Writes go through one connection, serialised by a mutex (SQLite has a single writer anyway).
// Reads go through connections of their own, kept in a small pool, each read inside one read
// transaction: WAL lets them run beside a writer, also beside another program's write lock, and
// see one consistent state of the database however long they take.
//
// A reader that needs several lookups to agree (an export, a query over several buckets) takes
// a Snapshot and makes all of them through it; the one-call readers on Storage each take a
// snapshot of their own.
//
// Waiting for a lock another program holds is bounded (lock_wait): past it a call throws
// StorageBusy, which says to try again later, not that something broke.
//
// Only a file of ours is opened: a new or empty file becomes a database stamped with the
// suite's application id and schema version; an existing one must carry that stamp or have the
// exact tables of an unstamped database of an earlier ov-server (which is then stamped). Other
// files, and databases that fail SQLite's quick check, are refused before anything is written.
#include <chrono>
#include <condition_variable>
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
// Another program holds a lock on the database longer than the store waits for it.
class StorageBusy : public StorageError {
  public:
    using StorageError::StorageError;
};
// The file at the database path is not a database of ours, or is damaged; it was left as it
// was.
class StorageRefused : public StorageError {
  public:
    using StorageError::StorageError;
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

class Storage;
class StoreConnection;  // one SQLite connection with its prepared statements

// One consistent view of the store for reading: every call sees the database as it was at the
// snapshot's first read, whatever is committed meanwhile. It holds one read connection (and
// SQLite's read transaction) until destroyed, so keep it for one request, not longer: a
// long-lived snapshot keeps the WAL from being checkpointed. One thread at a time; it must not
// outlive its Storage. StorageBusy when a read has to wait too long (rare with WAL: only while
// another program holds the database exclusively).
class Snapshot {
  public:
    Snapshot(Snapshot&&) noexcept;
    Snapshot& operator=(Snapshot&&) = delete;
    ~Snapshot();

    std::vector<Bucket> buckets();
    std::optional<Bucket> bucket(std::string_view id);
    // Events whose period [start, end] meets [lower, upper] (ends included), newest first, at
    // most `limit` of them (negative: all). The row's data is valid only during the visit.
    // BucketNotFound when the bucket does not exist in this snapshot.
    void visit_events(std::string_view bucket_id, std::int64_t limit, Micros lower, Micros upper,
                      const std::function<void(const EventRow&)>& visit);
    std::vector<StoredEvent> events(std::string_view bucket_id, std::int64_t limit = -1,
                                    Micros lower = kNoLowerBound, Micros upper = kNoUpperBound);
    std::int64_t event_count(std::string_view bucket_id, Micros lower = kNoLowerBound,
                             Micros upper = kNoUpperBound);
    // None when the bucket has no such event; BucketNotFound when there is no such bucket.
    std::optional<StoredEvent> event(std::string_view bucket_id, std::int64_t event_id);

  private:
    friend class Storage;
    Snapshot(Storage& storage, std::unique_ptr<StoreConnection> connection);
    std::int64_t bucket_key(std::string_view id);

    Storage* storage_;
    std::unique_ptr<StoreConnection> connection_;
};

class Storage {
  public:
    // How long a call waits for a lock held by another program before StorageBusy.
    static constexpr std::chrono::milliseconds kLockWait{5000};

    // Opens the database at `path`, or creates it (file mode 0600; missing parent folders are
    // made with mode 0700). StorageRefused when the file is not ours or is damaged.
    explicit Storage(const std::filesystem::path& path,
                     std::chrono::milliseconds lock_wait = kLockWait);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const std::filesystem::path& path() const { return path_; }

    Snapshot snapshot();

    // Each of these reads in a snapshot of its own (see Snapshot).
    std::vector<Bucket> buckets();
    std::optional<Bucket> bucket(std::string_view id);
    std::vector<StoredEvent> events(std::string_view bucket_id, std::int64_t limit = -1,
                                    Micros lower = kNoLowerBound, Micros upper = kNoUpperBound);
    std::int64_t event_count(std::string_view bucket_id, Micros lower = kNoLowerBound,
                             Micros upper = kNoUpperBound);
    std::optional<StoredEvent> event(std::string_view bucket_id, std::int64_t event_id);

    // False when a bucket of that id exists already (it is left as it was).
    bool create_bucket(const Bucket& bucket);
    // Deletes the bucket with its events; BucketNotFound when there is none.
    void delete_bucket(std::string_view id);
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
    friend class Snapshot;
    class WriteTransaction;

    std::unique_ptr<StoreConnection> open_connection(bool writer);
    void give_back(std::unique_ptr<StoreConnection> reader);

    std::int64_t bucket_key(std::string_view id);  // BucketNotFound when missing
    std::optional<std::int64_t> find_bucket_key(std::string_view id);
    std::int64_t insert_bucket(const Bucket& bucket);
    StoredEvent insert_event(std::int64_t key, const ov_core::Event& event);
    void touch(std::int64_t key);
    // The longest duration of the bucket's events, at least; read through `connection` the
    // first time.
    Micros longest(StoreConnection& connection, std::int64_t key);
    void note_duration(std::int64_t key, Micros duration);

    std::filesystem::path path_;
    std::chrono::milliseconds lock_wait_;

    // One write at a time, waited for with a deadline (a flag under a mutex rather than a
    // timed mutex, whose timed lock ThreadSanitizer does not follow).
    std::mutex write_mutex_;
    std::condition_variable write_free_;
    bool writing_ = false;
    std::unique_ptr<StoreConnection> writer_;
    // Bucket id -> row key, for the writer only; a lookup per request otherwise.
    std::unordered_map<std::string, std::int64_t> keys_;

    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<StoreConnection>> idle_readers_;

    // Row key -> the longest duration in the bucket, or more (it never shrinks). Lets a
    // time-range read bound its index scan from below instead of scanning every earlier event.
    // Every duration this process writes is noted before its commit, so a value measured in
    // any snapshot and raised by every note is a bound for every later snapshot.
    struct Longest {
        Micros value = 0;
        bool measured = false;
    };
    std::mutex longest_mutex_;
    std::unordered_map<std::int64_t, Longest> longest_;
};

// The JSON text of a stored event in the event form, with its id.
void append_event_json(std::string& out, const EventRow& row);
ov_core::Event to_event(const EventRow& row);
// An event in the store's form (data as text).
StoredEvent to_stored(const ov_core::Event& event, std::int64_t id = 0);

}  // namespace ov_server
