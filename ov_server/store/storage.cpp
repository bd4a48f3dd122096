/*
 * Keeps buckets and their events in one SQLite file: one writer connection carries every change,
 * and a pool of read-only connections is handed out as snapshots, each running inside its own
 * transaction. Write methods open a WriteTransaction on the writer, check the bucket through
 * own_bucket_key or find_bucket_key, and record each change through note_change while journal_ is
 * set. Range reads widen their lower bound by the longest duration seen in the bucket, cached in
 * longest_, so that events starting before the range but reaching into it are still found. Each
 * Storage read method opens a snapshot for a single query, and the connection goes back to the
 * pool when that snapshot ends.
 */
#include "ov_server/store/storage.hpp"

#include "connection.hpp"
#include "ov_server/store/replica.hpp"
#include "schema.hpp"

#include <sqlite3.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

#include "ov_core/dirs.hpp"
#include "ov_core/event_text.hpp"
#include "ov_core/json.hpp"
#include "ov_core/log.hpp"
#include "ov_transform/heartbeats.hpp"

namespace ov_server {

namespace {

using namespace sql;
using ov_core::Event;
using ov_core::Json;

ov_core::log::Logger& storage_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.storage");
    return l;
}

// Used to widen a lower bound. When a − b overflows, as when a is already near the smallest Micros
// value and b is positive, the result is kNoLowerBound instead of a wrapped value far above every
// event.
Micros saturating_sub(Micros a, Micros b) {
    Micros out;
    return __builtin_sub_overflow(a, b, &out) ? kNoLowerBound : out;
}

}  // namespace

Micros now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Turns an event into stored form: start is in microseconds since the epoch, and end is start plus
// the duration, so a start of 1'000'000 with a duration of 500'000 gives an end of 1'500'000. If
// the sum overflows int64, out_of_range is thrown and nothing is stored.
StoredEvent to_stored(const Event& event, std::int64_t id) {
    using namespace std::chrono;
    StoredEvent out;
    out.id = id;
    out.start = duration_cast<microseconds>(event.timestamp().time_since_epoch()).count();
    if (__builtin_add_overflow(out.start, event.duration().count(), &out.end)) {
        throw std::out_of_range("Event duration out of range");
    }
    out.data = ov_core::to_json_text(event.data());
    return out;
}

// The reverse of to_stored: the duration comes back as end − start and the data text is parsed
// into JSON.
Event to_event(const EventRow& row) {
    using namespace std::chrono;
    const ov_core::TimePoint start{microseconds{row.start}};
    return Event(row.id, ov_core::DateTime::utc(start), microseconds{row.end - row.start},
                 Json::parse(row.data));
}

// examine runs before anything opens the file, so a file that is not ours is refused before it is
// touched. The file is made private before SQLite opens it, and prepare then stamps a new file or
// brings an existing one up to date through the writer.
Storage::Storage(const std::filesystem::path& path, std::chrono::milliseconds lock_wait)
    : path_(path), lock_wait_(lock_wait) {
    const schema::Found found = schema::examine(path_);
    // Parent folders are made only when nothing exists at the path. A bare file name has no parent
    // path and is left in the current folder.
    if (found == schema::Found::Nothing && path_.has_parent_path()) {
        ov_core::dirs::ensure_path_exists(path_.parent_path());
    }
    // Ours (or new) from here on: private before SQLite opens it.
    try {
        ov_core::dirs::make_private_file(path_);
    } catch (const std::filesystem::filesystem_error& e) {
        throw StorageError("Cannot open database " + path_.string() + ": " + e.code().message());
    }
    writer_ = open_connection(true);
    schema::prepare(*writer_, found, path_);
    storage_log().info("Using database " + path_.string());
}

Storage::~Storage() = default;

// Holds one optional wait for each thread. A QuickWrites object sets it for its lifetime and puts
// back the value it found, so nested scopes unwind to the outer setting.
std::optional<std::chrono::milliseconds>& Storage::quick_wait() {
    thread_local std::optional<std::chrono::milliseconds> wait;
    return wait;
}

Storage::QuickWrites::QuickWrites(std::chrono::milliseconds wait) : outer_(quick_wait()) {
    quick_wait() = wait;
}

Storage::QuickWrites::~QuickWrites() {
    quick_wait() = outer_;
}

// Every connection is opened read-write. A reader is then limited with query_only, so any
// statement that writes fails on it, and only the writer gets synchronous=FULL.
std::unique_ptr<StoreConnection> Storage::open_connection(bool writer) {
    auto c = std::make_unique<StoreConnection>(path_, path_.string(), SQLITE_OPEN_READWRITE);
    sqlite3_busy_timeout(c->db(), static_cast<int>(lock_wait_.count()));
    if (writer) {
        // A commit reaches the disk before the answer: the client drops a request from its
        // own queue once answered, so a commit lost to a power cut would be lost for good.
        c->exec("PRAGMA synchronous=FULL");
    } else {
        c->exec("PRAGMA query_only=1");
    }
    return c;
}

// Up to eight idle readers are kept. Any reader beyond that is dropped here, and its connection is
// closed together with the unique_ptr.
void Storage::give_back(std::unique_ptr<StoreConnection> reader) {
    // Enough idle readers for the usual number of requests at once; more are closed.
    static constexpr std::size_t kIdleReaders = 8;
    std::lock_guard lock(readers_mutex_);
    if (idle_readers_.size() < kIdleReaders) idle_readers_.push_back(std::move(reader));
}

// Reuses the most recently returned idle reader, or opens a new one when the pool is empty. All
// reads through the Snapshot then run inside the one transaction begun here.
Snapshot Storage::snapshot() {
    std::unique_ptr<StoreConnection> reader;
    {
        std::lock_guard lock(readers_mutex_);
        if (!idle_readers_.empty()) {
            reader = std::move(idle_readers_.back());
            idle_readers_.pop_back();
        }
    }
    if (!reader) reader = open_connection(false);
    reader->run(Sql::Begin);
    return Snapshot(*this, std::move(reader));
}

Snapshot::Snapshot(Storage& storage, std::unique_ptr<StoreConnection> connection)
    : storage_(&storage), connection_(std::move(connection)) {}

Snapshot::Snapshot(Snapshot&&) noexcept = default;

// A moved-from Snapshot has no connection and does nothing. A connection goes back to the pool
// only when roll_back reports success; otherwise it is closed with this Snapshot.
Snapshot::~Snapshot() {
    if (!connection_) return;
    // A read transaction changes nothing: rolling it back only ends it.
    if (connection_->roll_back()) storage_->give_back(std::move(connection_));
}

// Throws BucketNotFound for an unknown id, so every read keyed by bucket id fails the same way.
std::int64_t Snapshot::bucket_key(std::string_view id) {
    if (auto key = connection_->find_key(id)) return key->key;
    throw BucketNotFound(id);
}

std::vector<Bucket> Snapshot::buckets() {
    sqlite3_stmt* s = connection_->statement(Sql::ListBuckets);
    Use use(s);
    std::vector<Bucket> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(read_bucket(s));
    if (rc != SQLITE_DONE) connection_->fail("list buckets");
    return out;
}

std::optional<Bucket> Snapshot::bucket(std::string_view id) {
    sqlite3_stmt* s = connection_->statement(Sql::GetBucket);
    Use use(s);
    bind_text(s, 1, id);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) connection_->fail("read bucket");
    return read_bucket(s);
}

// Following delete_events_where's use, parameters 2 and 3 bound the start and parameter 4 bounds
// the end. With lower 1000 and a longest duration of 300, starts from 700 are scanned, and an
// event from 800 to 1100 reaches lower. Every negative limit is passed as -1.
void Snapshot::visit_events(std::string_view bucket_id, std::int64_t limit, Micros lower,
                            Micros upper, const std::function<void(const EventRow&)>& visit) {
    const std::int64_t key = bucket_key(bucket_id);
    sqlite3_stmt* s = connection_->statement(Sql::SelectRange);
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, saturating_sub(lower, storage_->longest(*connection_, key)));
    sqlite3_bind_int64(s, 3, upper);
    sqlite3_bind_int64(s, 4, lower);
    sqlite3_bind_int64(s, 5, limit < 0 ? -1 : limit);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // row.data comes from the statement's current row, so events() copies it into a
        // std::string before the next step.
        visit(EventRow{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                       sqlite3_column_int64(s, 2), column_text(s, 3)});
    }
    if (rc != SQLITE_DONE) connection_->fail("read events");
}

std::vector<StoredEvent> Snapshot::events(std::string_view bucket_id, std::int64_t limit,
                                          Micros lower, Micros upper) {
    std::vector<StoredEvent> out;
    visit_events(bucket_id, limit, lower, upper, [&](const EventRow& r) {
        out.push_back({r.id, r.start, r.end, std::string(r.data)});
    });
    return out;
}

// Uses the same bounds as visit_events, so the count matches the events a call without a limit
// would visit.
std::int64_t Snapshot::event_count(std::string_view bucket_id, Micros lower, Micros upper) {
    const std::int64_t key = bucket_key(bucket_id);
    sqlite3_stmt* s = connection_->statement(Sql::CountRange);
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, saturating_sub(lower, storage_->longest(*connection_, key)));
    sqlite3_bind_int64(s, 3, upper);
    sqlite3_bind_int64(s, 4, lower);
    if (sqlite3_step(s) != SQLITE_ROW) connection_->fail("count events");
    return sqlite3_column_int64(s, 0);
}

std::optional<StoredEvent> Snapshot::event(std::string_view bucket_id, std::int64_t event_id) {
    return connection_->select_event(bucket_key(bucket_id), event_id);
}

// Each of these Storage read methods uses a fresh snapshot, so two calls in a row may see
// different states of the store.
std::vector<Bucket> Storage::buckets() {
    return snapshot().buckets();
}

std::optional<Bucket> Storage::bucket(std::string_view id) {
    return snapshot().bucket(id);
}

std::vector<StoredEvent> Storage::events(std::string_view bucket_id, std::int64_t limit,
                                         Micros lower, Micros upper) {
    return snapshot().events(bucket_id, limit, lower, upper);
}

std::int64_t Storage::event_count(std::string_view bucket_id, Micros lower, Micros upper) {
    return snapshot().event_count(bucket_id, lower, upper);
}

std::optional<StoredEvent> Storage::event(std::string_view bucket_id, std::int64_t event_id) {
    return snapshot().event(bucket_id, event_id);
}

// The cached value is trusted only once the table has been measured for this bucket. Measuring
// runs outside the lock, so two threads may both measure, and max keeps the larger result. The
// value only grows: once the longest event is deleted, scans stay wider than needed but miss
// nothing.
Micros Storage::longest(StoreConnection& connection, std::int64_t key) {
    {
        std::lock_guard lock(longest_mutex_);
        if (auto it = longest_.find(key); it != longest_.end() && it->second.measured) {
            return it->second.value;
        }
    }
    const Micros measured = connection.measure_longest(key);
    std::lock_guard lock(longest_mutex_);
    Longest& entry = longest_[key];
    entry.value = std::max(entry.value, measured);
    entry.measured = true;
    return entry.value;
}

// Raises the bound without marking it as measured, so the first longest() call still measures the
// table once.
void Storage::note_duration(std::int64_t key, Micros duration) {
    std::lock_guard lock(longest_mutex_);
    Longest& entry = longest_[key];
    entry.value = std::max(entry.value, duration);
}

// In this file it is called only inside a WriteTransaction, on the writer. Only found keys are
// cached; a missing id is looked up again each time, so a bucket created later is seen.
std::optional<BucketKey> Storage::find_bucket_key(std::string_view id) {
    if (auto it = keys_.find(std::string(id)); it != keys_.end()) return it->second;
    auto key = writer_->find_key(id);
    if (key) keys_.emplace(std::string(id), *key);
    return key;
}

std::int64_t Storage::own_bucket_key(std::string_view id) {
    auto key = find_bucket_key(id);
    if (!key) throw BucketNotFound(id);
    // A bucket with a device_id is refused for every write that goes through here, with
    // BucketReadOnly.
    if (!key->device_id.empty()) throw BucketReadOnly(id, key->hostname, key->device_id);
    return key->key;
}

// Does nothing while journal_ is unset. Otherwise it writes one change row inside the caller's
// transaction, so that row commits or rolls back together with the change it records.
void Storage::note_change(ChangeKind kind, std::string_view bucket, std::int64_t event) {
    if (!journal_) return;
    sqlite3_stmt* s = writer_->statement(Sql::NoteChange);
    sqlite3_bind_int(s, 1, static_cast<int>(kind));
    bind_text(s, 2, bucket);
    sqlite3_bind_int64(s, 3, event);
    writer_->step_done(s, "note change");
}

// An empty device_id is stored as NULL. Only buckets without a device_id are recorded as changes.
std::int64_t Storage::insert_bucket(const Bucket& b) {
    sqlite3_stmt* s = writer_->statement(Sql::InsertBucket);
    {
        Use use(s);
        bind_text(s, 1, b.id);
        bind_text(s, 2, b.type);
        bind_text(s, 3, b.client);
        bind_text(s, 4, b.hostname);
        sqlite3_bind_int64(s, 5, b.created);
        sqlite3_bind_int64(s, 6, b.last_updated);
        if (b.device_id.empty()) {
            sqlite3_bind_null(s, 7);
        } else {
            bind_text(s, 7, b.device_id);
        }
        if (sqlite3_step(s) != SQLITE_DONE) writer_->fail("create bucket");
    }
    if (b.device_id.empty()) note_change(ChangeKind::Bucket, b.id);
    return sqlite3_last_insert_rowid(writer_->db());
}

// An id that already exists returns false and inserts nothing.
bool Storage::create_bucket(const Bucket& bucket) {
    WriteTransaction tx(*this);
    if (find_bucket_key(bucket.id)) return false;
    insert_bucket(bucket);
    tx.commit();
    return true;
}

// Only buckets without a device_id can be deleted. The bucket's events are deleted before the
// bucket row, and then the deletion is recorded.
void Storage::delete_bucket(std::string_view id) {
    WriteTransaction tx(*this);
    const std::int64_t key = own_bucket_key(id);
    sqlite3_stmt* e = writer_->statement(Sql::DeleteBucketEvents);
    sqlite3_bind_int64(e, 1, key);
    writer_->step_done(e, "delete events");
    sqlite3_stmt* b = writer_->statement(Sql::DeleteBucket);
    sqlite3_bind_int64(b, 1, key);
    writer_->step_done(b, "delete bucket");
    note_change(ChangeKind::DeleteBucket, id);
    // Forgotten before the commit: a failed commit then costs only a lookup.
    keys_.erase(std::string(id));
    tx.commit();
}

// Stamps the bucket with the current time in microseconds. It runs inside the caller's
// transaction, after that caller's own writes.
void Storage::touch(std::int64_t key) {
    sqlite3_stmt* s = writer_->statement(Sql::TouchBucket);
    sqlite3_bind_int64(s, 1, now_micros());
    sqlite3_bind_int64(s, 2, key);
    writer_->step_done(s, "update bucket");
}

// Returns the event as it was before deletion. When the bucket has no such event, it returns
// nullopt and writes nothing, not even the touch.
std::optional<StoredEvent> Storage::delete_event(std::string_view bucket_id,
                                                 std::int64_t event_id) {
    WriteTransaction tx(*this);
    const std::int64_t key = own_bucket_key(bucket_id);
    auto found = writer_->select_event(key, event_id);
    if (!found) return std::nullopt;
    sqlite3_stmt* s = writer_->statement(Sql::DeleteEvent);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, event_id);
    writer_->step_done(s, "delete event");
    note_change(ChangeKind::Delete, bucket_id, event_id);
    touch(key);
    tx.commit();
    return found;
}

// Works in two phases: first pick collects matches from every bucket, then erase sees all of them
// and decides. If erase returns false, the picks come back with nothing deleted. Picked holds one
// entry per bucket id, in input order, and an entry may be empty.
std::vector<Storage::Picked> Storage::delete_events_where(
    const std::vector<std::string>& bucket_ids, Micros lower, Micros upper,
    const std::function<bool(const EventRow&)>& pick,
    const std::function<bool(const std::vector<Picked>&)>& erase) {
    WriteTransaction tx(*this);
    std::vector<std::int64_t> keys;
    for (const auto& id : bucket_ids) keys.push_back(own_bucket_key(id));
    std::vector<Picked> picked;
    // Ownership is checked first, so an unknown or read-only bucket still throws for an empty
    // range.
    if (lower >= upper) return picked;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Picked p{bucket_ids[i], {}};
        // By start alone: the (bucket, starttime) index bounds the scan.
        sqlite3_stmt* s = writer_->statement(Sql::SelectRange);
        Use use(s);
        sqlite3_bind_int64(s, 1, keys[i]);
        sqlite3_bind_int64(s, 2, lower);
        // Starts are scanned from lower through upper − 1, so an event starting exactly at upper
        // is left out; for lower 100 and upper 200 that is starts 100 to 199.
        sqlite3_bind_int64(s, 3, upper - 1);
        // These bounds place no limit on the end or on the number of rows.
        sqlite3_bind_int64(s, 4, kNoLowerBound);
        sqlite3_bind_int64(s, 5, -1);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const EventRow row{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                               sqlite3_column_int64(s, 2), column_text(s, 3)};
            if (pick(row)) p.events.push_back({row.id, row.start, row.end, std::string(row.data)});
        }
        if (rc != SQLITE_DONE) writer_->fail("read events");
        picked.push_back(std::move(p));
    }
    if (!erase(picked)) return picked;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (const StoredEvent& e : picked[i].events) {
            sqlite3_stmt* s = writer_->statement(Sql::DeleteEvent);
            sqlite3_bind_int64(s, 1, keys[i]);
            sqlite3_bind_int64(s, 2, e.id);
            writer_->step_done(s, "delete event");
            note_change(ChangeKind::Delete, picked[i].bucket, e.id);
        }
        // Only buckets that lost events are touched.
        if (!picked[i].events.empty()) touch(keys[i]);
    }
    tx.commit();
    return picked;
}

// The new row id is read right after the insert, before note_change runs its own statement. The
// duration is then noted, so later range reads widen enough to reach this event.
StoredEvent Storage::insert_event(std::int64_t key, std::string_view bucket_id,
                                  const Event& event) {
    StoredEvent stored = to_stored(event);
    sqlite3_stmt* s = writer_->statement(Sql::InsertEvent);
    {
        Use use(s);
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_int64(s, 2, stored.start);
        sqlite3_bind_int64(s, 3, stored.end);
        bind_text(s, 4, stored.data);
        if (sqlite3_step(s) != SQLITE_DONE) writer_->fail("insert event");
    }
    stored.id = sqlite3_last_insert_rowid(writer_->db());
    note_duration(key, stored.end - stored.start);
    note_change(ChangeKind::Put, bucket_id, stored.id);
    return stored;
}

// Inserts every event or none. The bucket is touched once for the whole batch.
std::vector<StoredEvent> Storage::insert_events(std::string_view bucket_id,
                                                const std::vector<Event>& events) {
    WriteTransaction tx(*this);
    const std::int64_t key = own_bucket_key(bucket_id);
    std::vector<StoredEvent> out;
    out.reserve(events.size());
    for (const auto& e : events) out.push_back(insert_event(key, bucket_id, e));
    touch(key);
    tx.commit();
    return out;
}

// The flag in the result is true when the heartbeat was merged into an existing event or
// recognised as a repeat, and false when it was stored as a new event.
HeartbeatResult Storage::heartbeat(std::string_view bucket_id, const Event& heartbeat,
                                   double pulsetime) {
    WriteTransaction tx(*this);
    StoreConnection& w = tx.connection();
    const std::int64_t key = own_bucket_key(bucket_id);
    const StoredEvent incoming = to_stored(heartbeat);
    std::optional<StoredEvent> latest;
    {
        sqlite3_stmt* s = w.statement(Sql::LatestEvent);
        Use use(s);
        sqlite3_bind_int64(s, 1, key);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            latest = read_event(s);
        } else if (rc != SQLITE_DONE) {
            w.fail("latest event");
        }
    }
    if (latest) {
        Event last = to_event(latest->row());
        // The latest event being this very heartbeat is a repeated delivery. heartbeat_merge
        // covers that too, except when it refuses a negative duration.
        if (last == heartbeat) return {std::move(*latest), true};
        // heartbeat_merge lengthens last in place, and the new end is computed from last's
        // duration. With a latest start of 1000 and a merged duration of 500, the end is 1500.
        // Only a changed end is written and committed; otherwise nothing is written.
        if (ov_transform::heartbeat_merge(last, heartbeat, pulsetime)) {
            const Micros end = latest->start + last.duration().count();
            if (end != latest->end) {
                sqlite3_stmt* s = w.statement(Sql::UpdateEnd);
                sqlite3_bind_int64(s, 1, end);
                sqlite3_bind_int64(s, 2, latest->id);
                w.step_done(s, "merge heartbeat");
                note_duration(key, end - latest->start);
                note_change(ChangeKind::Put, bucket_id, latest->id);
                latest->end = end;
                touch(key);
                tx.commit();
            }
            return {std::move(*latest), true};
        }
        // A late heartbeat, stamped before the latest event, may be a repeat of one stored
        // earlier as an event of its own.
        if (incoming.start < latest->start) {
            sqlite3_stmt* s = w.statement(Sql::SameStart);
            Use use(s);
            sqlite3_bind_int64(s, 1, key);
            sqlite3_bind_int64(s, 2, incoming.start);
            sqlite3_bind_int64(s, 3, incoming.end);
            const Json wanted = Json::parse(incoming.data);
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                // Compares the parsed data with json_equal and not the stored text, and returns
                // the first event that matches.
                if (ov_core::json_equal(Json::parse(column_text(s, 3)), wanted)) {
                    return {read_event(s), true};
                }
            }
            if (rc != SQLITE_DONE) w.fail("find event");
        }
    }
    // The heartbeat is stored as a new event when there is no latest event, when it does not
    // merge, and when no earlier repeat is found.
    StoredEvent stored = insert_event(key, bucket_id, heartbeat);
    touch(key);
    tx.commit();
    return {std::move(stored), false};
}

// Every bucket is checked before anything is inserted, so BucketExists is thrown with nothing
// written. With skip_existing set, existing ids are listed as skipped instead.
Storage::ImportResult Storage::import_buckets(const std::vector<BucketWithEvents>& buckets,
                                              bool skip_existing) {
    WriteTransaction tx(*this);
    ImportResult result;
    std::vector<const BucketWithEvents*> taken;
    for (const auto& b : buckets) {
        if (!find_bucket_key(b.bucket.id)) {
            taken.push_back(&b);
            result.imported.push_back(b.bucket.id);
        } else if (skip_existing) {
            result.skipped.push_back(b.bucket.id);
        } else {
            throw BucketExists(b.bucket.id);
        }
    }
    for (const BucketWithEvents* b : taken) {
        const std::int64_t key = insert_bucket(b->bucket);
        for (const auto& e : b->events) insert_event(key, b->bucket.id, e);
    }
    tx.commit();
    return result;
}

}  // namespace ov_server
