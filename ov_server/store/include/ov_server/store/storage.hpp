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
// A write made under Storage::QuickWrites that would have had to wait; nothing was written, so
// it may be made again elsewhere.
class StorageWouldWait : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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

// A write to a bucket copied from another computer: it changes only on that computer.
class BucketReadOnly : public std::runtime_error {
  public:
    BucketReadOnly(std::string_view id, std::string_view hostname, std::string_view device_id)
        : std::runtime_error("Bucket " + std::string(id) + " is a read-only copy of the data of " +
                             std::string(hostname) + " (device " + std::string(device_id) +
                             "); change it on that computer"),
          device_id(device_id) {}
    std::string device_id;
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
    // Empty for this computer's own buckets; for a copy of another computer's bucket, read from
    // the sync folder, that computer's device id. Copies are read-only.
    std::string device_id{};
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

// A bucket's row key, and the device whose copy it is (empty: this computer's own).
struct BucketKey {
    std::int64_t key = 0;
    std::string device_id{};
    std::string hostname{};
};

class Storage;
class StoreConnection;  // one SQLite connection with its prepared statements (private)
class Replica;          // the sync folder's side of the store (replica.hpp)
enum class ChangeKind : int;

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
    friend class Replica;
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

    // While one lives, this thread's writes wait at most `wait` for their turn at the writer
    // and for another program's lock, then throw StorageWouldWait before writing anything: for
    // a thread that others rely on to stay responsive.
    class QuickWrites {
      public:
        explicit QuickWrites(std::chrono::milliseconds wait);
        ~QuickWrites();
        QuickWrites(const QuickWrites&) = delete;
        QuickWrites& operator=(const QuickWrites&) = delete;

      private:
        std::optional<std::chrono::milliseconds> outer_;
    };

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

    // The events a deletion by rule picked in one bucket, newest first.
    struct Picked {
        std::string bucket;
        std::vector<StoredEvent> events;
    };
    // Reads, in one write transaction, the events of this computer's buckets `bucket_ids`
    // whose start lies in [lower, upper) and which `pick` takes, and deletes them (journaled
    // for the sync folder) when `erase` answers true for what was picked; otherwise, or when
    // `erase` throws, nothing changes. Reading and deleting in one transaction means that
    // exactly the events `erase` saw are deleted. BucketNotFound, or BucketReadOnly for a copy
    // of another computer's bucket, before anything is read.
    std::vector<Picked> delete_events_where(
        const std::vector<std::string>& bucket_ids, Micros lower, Micros upper,
        const std::function<bool(const EventRow&)>& pick,
        const std::function<bool(const std::vector<Picked>&)>& erase);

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
    struct ImportResult {
        std::vector<std::string> imported;
        std::vector<std::string> skipped;
    };
    // Creates the buckets with their events in one transaction. A bucket whose id is taken
    // is left out with `skip_existing`; without it nothing is created and BucketExists names
    // the first such id.
    ImportResult import_buckets(const std::vector<BucketWithEvents>& buckets,
                                bool skip_existing = false);

  private:
    friend class Snapshot;
    friend class Replica;
    friend class RemoteApply;
    class WriteTransaction;

    // The key of a bucket this computer records: BucketNotFound, or BucketReadOnly for a copy.
    std::int64_t own_bucket_key(std::string_view id);
    // Notes a change for the sync folder while the journal is on.
    void note_change(ChangeKind kind, std::string_view bucket, std::int64_t event = 0);
    bool journal_ = false;  // read and written only by the thread holding the write turn

    std::unique_ptr<StoreConnection> open_connection(bool writer);
    void give_back(std::unique_ptr<StoreConnection> reader);

    std::optional<BucketKey> find_bucket_key(std::string_view id);
    std::int64_t insert_bucket(const Bucket& bucket);
    StoredEvent insert_event(std::int64_t key, std::string_view bucket_id,
                             const ov_core::Event& event);
    void touch(std::int64_t key);
    // The longest duration of the bucket's events, at least; read through `connection` the
    // first time.
    Micros longest(StoreConnection& connection, std::int64_t key);
    void note_duration(std::int64_t key, Micros duration);

    // This thread's QuickWrites limit, if any.
    static std::optional<std::chrono::milliseconds>& quick_wait();

    std::filesystem::path path_;
    std::chrono::milliseconds lock_wait_;

    // One write at a time, waited for with a deadline (a flag under a mutex rather than a
    // timed mutex, whose timed lock ThreadSanitizer does not follow).
    std::mutex write_mutex_;
    std::condition_variable write_free_;
    bool writing_ = false;
    std::unique_ptr<StoreConnection> writer_;
    // Bucket id -> row key and device, for the writer only; a lookup per request otherwise.
    std::unordered_map<std::string, BucketKey> keys_;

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

ov_core::Event to_event(const EventRow& row);
// An event in the store's form (data as text).
StoredEvent to_stored(const ov_core::Event& event, std::int64_t id = 0);

}  // namespace ov_server
