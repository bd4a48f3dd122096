/*
 * Keeps buckets and their events in one SQLite database through one connection. Each prepared
 * statement is created on first use and cached in its own Storage slot. The public methods lock
 * mutex_ around their use of that connection. Writers open a Transaction (BEGIN IMMEDIATE) first,
 * look up and change rows inside it and commit last, so any StorageError thrown before the commit
 * leaves the Transaction's destructor to roll back. Two in-memory caches sit beside the tables:
 * keys_ maps bucket ids to row keys, and max_durations_ keeps an upper bound on each bucket's
 * longest event, which lets range reads bound their index scan from below.
 */
#include "ov_server/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ov_core/dirs.hpp"
#include "ov_core/json.hpp"
#include "ov_core/log.hpp"
#include "ov_transform/heartbeats.hpp"

namespace ov_server {

namespace {

using ov_core::Event;
using ov_core::Json;

// The function-local static is initialised once, on the first call, and C++ makes that
// initialisation thread-safe.
ov_core::log::Logger& logger() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.storage");
    return l;
}

// The file exists with mode 0600 before SQLite opens it; SQLite gives its -wal and -shm files
// the database file's mode.
void prepare_file(const std::filesystem::path& path) {
    if (path.has_parent_path()) ov_core::dirs::ensure_path_exists(path.parent_path());
    // The 0600 mode applies only when open creates the file; an existing file keeps its own mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw StorageError("Cannot open database " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    // Clears any group or other permission bit on an existing file, e.g. 0644 becomes 0600, so the
    // WAL files SQLite derives from it are private too.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
}

// Used for the lower end of a range scan. When the subtraction leaves the int64 range, the result
// is kNoLowerBound, meaning no limit at all. E.g. a = kNoLowerBound and b = 10 gives kNoLowerBound
// rather than a wrapped positive value.
Micros saturating_sub(Micros a, Micros b) {
    Micros out;
    return __builtin_sub_overflow(a, b, &out) ? kNoLowerBound : out;
}

// The explicit length means the text need not be NUL-terminated. SQLITE_TRANSIENT makes SQLite
// take its own copy, so the view may end before the statement is stepped.
void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string_view column_text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    // A NULL column gives an empty view, since its byte count is 0. The view points into SQLite's
    // buffer and lasts only until the statement is stepped or reset again.
    return {text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column))};
}

// Resets a cached statement when the call is over, also on an error.
class Use {
  public:
    explicit Use(sqlite3_stmt* s) : s_(s) {}
    // Resetting ends any pending read on the cached statement; clearing the bindings keeps the
    // next caller from inheriting stale parameter values.
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

  private:
    sqlite3_stmt* s_;
};

}  // namespace

Micros now_micros() {
    using namespace std::chrono;
    // Uses the wall clock, not a steady clock, because the value is stored as a time since the
    // epoch (last_updated).
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

StoredEvent to_stored(const Event& event, std::int64_t id) {
    using namespace std::chrono;
    StoredEvent out;
    out.id = id;
    out.start = duration_cast<microseconds>(event.timestamp().time_since_epoch()).count();
    // end is start plus the duration in microseconds. An overflow throws instead of wrapping. A
    // negative duration gives an end below start.
    if (__builtin_add_overflow(out.start, event.duration().count(), &out.end)) {
        throw std::out_of_range("Event duration out of range");
    }
    out.data = ov_core::to_json_text(event.data());
    return out;
}

Event to_event(const EventRow& row) {
    using namespace std::chrono;
    const ov_core::TimePoint start{microseconds{row.start}};
    // Reverses to_stored: the duration is end minus start, and data is parsed back from its JSON
    // text.
    return Event(row.id, ov_core::DateTime::utc(start), microseconds{row.end - row.start},
                 Json::parse(row.data));
}

// The stored data is already JSON text, so it is spliced in without parsing.
void append_event_json(std::string& out, const EventRow& row) {
    using namespace std::chrono;
    out += "{\"id\": ";
    out += std::to_string(row.id);
    out += ", \"timestamp\": \"";
    // The timestamp is floored to whole milliseconds, e.g. start 1,500 µs is printed as 1 ms after
    // the epoch; the duration is printed in seconds.
    out +=
        ov_core::format_timestamp(ov_core::Timestamp{floor<milliseconds>(microseconds{row.start})});
    out += "\", \"duration\": ";
    ov_core::append_float(out, ov_core::duration_seconds(microseconds{row.end - row.start}));
    out += ", \"data\": ";
    out += row.data;
    out += '}';
}

// BEGIN IMMEDIATE ... COMMIT, rolled back when left without commit().
class Storage::Transaction {
  public:
    // BEGIN IMMEDIATE takes the write lock at once, so a read followed by a write in the same
    // transaction cannot fail midway waiting for a lock; the busy timeout bounds that wait.
    explicit Transaction(Storage& s) : s_(s) {
        s_.step_done(s_.prepare(s_.begin_, "BEGIN IMMEDIATE"), "begin");
    }
    // The rollback's result is not checked, because this runs during stack unwinding, where
    // throwing would terminate the program.
    ~Transaction() {
        if (!done_) {
            sqlite3_stmt* r = s_.prepare(s_.rollback_, "ROLLBACK");
            sqlite3_step(r);
            sqlite3_reset(r);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        s_.step_done(s_.prepare(s_.commit_, "COMMIT"), "commit");
        // done_ is set only after COMMIT succeeds, so a failed commit still rolls back in the
        // destructor.
        done_ = true;
    }

  private:
    Storage& s_;
    bool done_ = false;
};

Storage::Storage(const std::filesystem::path& path) : path_(path) {
    // Runs before SQLite opens the file, so the database file and its -wal and -shm files are
    // created private.
    prepare_file(path_);
    // NOMUTEX drops SQLite's own per-connection locking; mutex_ serialises every use of db_
    // instead.
    const int rc = sqlite3_open_v2(
        path_.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
        nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 may still return a handle on failure; that handle carries the more
        // specific message and must be closed. Without a handle, only the error code's generic
        // text is available. Closing a null handle does nothing.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw StorageError("Cannot open database " + path_.string() + ": " + message);
    }
    // A constructor that throws never runs its destructor, so the open handle is closed here
    // before rethrowing.
    try {
        sqlite3_busy_timeout(db_, 5000);
        // WAL mode is recorded in the database file, so it persists for later opens.
        exec("PRAGMA journal_mode=WAL");
        // A commit reaches the disk before the answer: the client drops a request from its own
        // queue once answered, so a commit lost to a power cut would be lost for good.
        exec("PRAGMA synchronous=FULL");
        exec(
            "CREATE TABLE IF NOT EXISTS buckets ("
            " key INTEGER PRIMARY KEY,"
            " id TEXT NOT NULL UNIQUE,"
            " type TEXT NOT NULL,"
            " client TEXT NOT NULL,"
            " hostname TEXT NOT NULL,"
            " created INTEGER NOT NULL,"
            " last_updated INTEGER NOT NULL)");
        // AUTOINCREMENT: a deleted event's id never comes back naming another event.
        exec(
            "CREATE TABLE IF NOT EXISTS events ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " bucket INTEGER NOT NULL,"
            " starttime INTEGER NOT NULL,"
            " endtime INTEGER NOT NULL,"
            " data TEXT NOT NULL)");
        // Serves both the range reads and latest_event, which filter by bucket and order by
        // starttime.
        exec("CREATE INDEX IF NOT EXISTS events_by_bucket_start ON events(bucket, starttime)");
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
    logger().info("Using database " + path_.string());
}

Storage::~Storage() {
    // Statements first: sqlite3_close refuses while any is alive.
    for (auto* s : {&begin_, &commit_, &rollback_, &list_buckets_, &get_bucket_, &find_key_,
                    &insert_bucket_, &delete_bucket_, &delete_bucket_events_, &touch_bucket_,
                    &select_range_, &count_range_, &select_event_, &delete_event_, &insert_event_,
                    &update_end_, &latest_event_, &same_start_, &max_duration_}) {
        s->reset();
    }
    // The failure is logged rather than thrown, because a destructor must not throw.
    if (sqlite3_close(db_) != SQLITE_OK) logger().error("Closing the database failed");
}

void Storage::exec(const char* sql) {
    // sqlite3_exec allocates the message; it is copied before being freed.
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StorageError("Database " + path_.string() + ": " + message);
    }
}

// Each slot is prepared once and then reused. Later calls ignore sql, so a given slot must always
// be passed the same statement text. SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be
// kept.
sqlite3_stmt* Storage::prepare(Statement& slot, const char* sql) {
    if (!slot) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
            SQLITE_OK) {
            fail("prepare");
        }
        slot.reset(raw);
    }
    return slot.get();
}

// Reads sqlite3_errmsg, so it has to run before any other call on db_ replaces the last error.
void Storage::fail(std::string_view what) {
    throw StorageError("Database " + path_.string() + ": " + std::string(what) + ": " +
                       sqlite3_errmsg(db_));
}

// Meant for statements that return no rows. The reset comes right after the step, so the statement
// releases its locks on success or failure. The bindings remain, and every caller rebinds all
// parameters before stepping.
void Storage::step_done(sqlite3_stmt* statement, std::string_view what) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) fail(what);
}

Bucket Storage::read_bucket(sqlite3_stmt* s) {
    // Column order must match the SELECT lists in buckets() and bucket().
    return Bucket{std::string(column_text(s, 0)), std::string(column_text(s, 1)),
                  std::string(column_text(s, 2)), std::string(column_text(s, 3)),
                  sqlite3_column_int64(s, 4),     sqlite3_column_int64(s, 5)};
}

StoredEvent Storage::read_event(sqlite3_stmt* s) {
    // Column order must match the SELECT id, starttime, endtime, data lists used by the event
    // queries.
    return StoredEvent{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                       sqlite3_column_int64(s, 2), std::string(column_text(s, 3))};
}

// Callers hold mutex_. A found key is cached. A missing id is not cached, so a bucket created
// later is still found.
std::optional<std::int64_t> Storage::find_bucket_key(std::string_view id) {
    if (auto it = keys_.find(std::string(id)); it != keys_.end()) return it->second;
    sqlite3_stmt* s = prepare(find_key_, "SELECT key FROM buckets WHERE id = ?1");
    Use use(s);
    bind_text(s, 1, id);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("find bucket");
    const std::int64_t key = sqlite3_column_int64(s, 0);
    keys_.emplace(std::string(id), key);
    return key;
}

std::int64_t Storage::bucket_key(std::string_view id) {
    if (auto key = find_bucket_key(id)) return *key;
    throw BucketNotFound(id);
}

std::vector<Bucket> Storage::buckets() {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = prepare(list_buckets_,
                              "SELECT id, type, client, hostname, created, last_updated "
                              "FROM buckets ORDER BY id");
    Use use(s);
    std::vector<Bucket> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(read_bucket(s));
    if (rc != SQLITE_DONE) fail("list buckets");
    return out;
}

std::optional<Bucket> Storage::bucket(std::string_view id) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = prepare(get_bucket_,
                              "SELECT id, type, client, hostname, created, last_updated "
                              "FROM buckets WHERE id = ?1");
    Use use(s);
    bind_text(s, 1, id);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("read bucket");
    return read_bucket(s);
}

// The caller holds mutex_ and an open Transaction. A duplicate id breaks the UNIQUE constraint and
// ends in fail. The last inserted rowid belongs to the connection, not the statement, so the reset
// done by Use does not change it.
std::int64_t Storage::insert_bucket(const Bucket& b) {
    sqlite3_stmt* s = prepare(insert_bucket_,
                              "INSERT INTO buckets (id, type, client, hostname, created, "
                              "last_updated) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    {
        Use use(s);
        bind_text(s, 1, b.id);
        bind_text(s, 2, b.type);
        bind_text(s, 3, b.client);
        bind_text(s, 4, b.hostname);
        sqlite3_bind_int64(s, 5, b.created);
        sqlite3_bind_int64(s, 6, b.last_updated);
        if (sqlite3_step(s) != SQLITE_DONE) fail("create bucket");
    }
    return sqlite3_last_insert_rowid(db_);
}

bool Storage::create_bucket(const Bucket& bucket) {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    // The check and the insert share one transaction, so two creates of the same id cannot both
    // insert. Returning false lets tx roll back a transaction that made no change.
    if (find_bucket_key(bucket.id)) return false;
    insert_bucket(bucket);
    tx.commit();
    return true;
}

void Storage::delete_bucket(std::string_view id) {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    // A missing bucket throws BucketNotFound here, and tx rolls back a transaction that made no
    // change.
    const std::int64_t key = bucket_key(id);
    sqlite3_stmt* e = prepare(delete_bucket_events_, "DELETE FROM events WHERE bucket = ?1");
    sqlite3_bind_int64(e, 1, key);
    step_done(e, "delete events");
    sqlite3_stmt* b = prepare(delete_bucket_, "DELETE FROM buckets WHERE key = ?1");
    sqlite3_bind_int64(b, 1, key);
    step_done(b, "delete bucket");
    tx.commit();
    // Both caches are cleared only after the commit, so a failed delete leaves them matching rows
    // that still exist.
    keys_.erase(std::string(id));
    max_durations_.erase(key);
}

void Storage::touch(std::int64_t key) {
    sqlite3_stmt* s = prepare(touch_bucket_, "UPDATE buckets SET last_updated = ?1 WHERE key = ?2");
    sqlite3_bind_int64(s, 1, now_micros());
    sqlite3_bind_int64(s, 2, key);
    step_done(s, "update bucket");
}

// MAX over a bucket with no events gives NULL, which reads as 0. std::max also lifts a negative
// maximum to 0, so the scan start never falls after lower.
Micros Storage::max_duration(std::int64_t key) {
    if (auto it = max_durations_.find(key); it != max_durations_.end()) return it->second;
    sqlite3_stmt* s =
        prepare(max_duration_, "SELECT MAX(endtime - starttime) FROM events WHERE bucket = ?1");
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    if (sqlite3_step(s) != SQLITE_ROW) fail("longest event");
    const Micros longest = std::max<Micros>(0, sqlite3_column_int64(s, 0));
    max_durations_.emplace(key, longest);
    return longest;
}

void Storage::note_duration(std::int64_t key, Micros duration) {
    // Only a loaded value needs keeping up; an unloaded one is read from the table later.
    if (auto it = max_durations_.find(key); it != max_durations_.end()) {
        it->second = std::max(it->second, duration);
    }
}

// mutex_ stays held while visit runs, and std::mutex is not recursive, so visit must not call a
// locking method of this Storage.
void Storage::visit_events(std::string_view bucket_id, std::int64_t limit, Micros lower,
                           Micros upper, const std::function<void(const EventRow&)>& visit) {
    std::lock_guard lock(mutex_);
    const std::int64_t key = bucket_key(bucket_id);
    // An event meeting the range starts at most the longest duration before `lower`, so the
    // scan of the (bucket, starttime) index stays within the range. An event with a negative
    // duration meets it by its timestamp.
    sqlite3_stmt* s =
        prepare(select_range_,
                "SELECT id, starttime, endtime, data FROM events "
                "WHERE bucket = ?1 AND starttime >= ?2 AND starttime <= ?3 "
                "AND MAX(starttime, endtime) >= ?4 ORDER BY starttime DESC, id DESC LIMIT ?5");
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    // E.g. lower = 1,000,000 with a longest duration of 300,000 starts the scan at 700,000. An
    // event from 800,000 to 1,050,000 is found. One starting at 600,000 ends by 900,000 at the
    // latest and is rightly skipped.
    sqlite3_bind_int64(s, 2, saturating_sub(lower, max_duration(key)));
    sqlite3_bind_int64(s, 3, upper);
    sqlite3_bind_int64(s, 4, lower);
    // Any negative limit becomes -1, which SQLite's LIMIT treats as no limit.
    sqlite3_bind_int64(s, 5, limit < 0 ? -1 : limit);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        visit(EventRow{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                       sqlite3_column_int64(s, 2), column_text(s, 3)});
    }
    if (rc != SQLITE_DONE) fail("read events");
}

std::vector<StoredEvent> Storage::events(std::string_view bucket_id, std::int64_t limit,
                                         Micros lower, Micros upper) {
    std::vector<StoredEvent> out;
    visit_events(bucket_id, limit, lower, upper, [&](const EventRow& r) {
        // The data view is copied into an owned string, because the next step invalidates it.
        out.push_back({r.id, r.start, r.end, std::string(r.data)});
    });
    return out;
}

std::int64_t Storage::event_count(std::string_view bucket_id, Micros lower, Micros upper) {
    std::lock_guard lock(mutex_);
    const std::int64_t key = bucket_key(bucket_id);
    // Uses the same conditions as visit_events, so the count equals the number of rows an
    // unlimited read returns.
    sqlite3_stmt* s = prepare(count_range_,
                              "SELECT COUNT(*) FROM events WHERE bucket = ?1 AND starttime >= ?2 "
                              "AND starttime <= ?3 AND MAX(starttime, endtime) >= ?4");
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, saturating_sub(lower, max_duration(key)));
    sqlite3_bind_int64(s, 3, upper);
    sqlite3_bind_int64(s, 4, lower);
    if (sqlite3_step(s) != SQLITE_ROW) fail("count events");
    return sqlite3_column_int64(s, 0);
}

std::optional<StoredEvent> Storage::event(std::string_view bucket_id, std::int64_t event_id) {
    std::lock_guard lock(mutex_);
    const std::int64_t key = bucket_key(bucket_id);
    // The bucket condition means an event id that belongs to another bucket gives none.
    sqlite3_stmt* s = prepare(select_event_,
                              "SELECT id, starttime, endtime, data FROM events "
                              "WHERE bucket = ?1 AND id = ?2");
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, event_id);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("read event");
    return read_event(s);
}

std::optional<StoredEvent> Storage::delete_event(std::string_view bucket_id,
                                                 std::int64_t event_id) {
    // The event is read first, under its own lock, so it can be returned. The delete then runs in
    // a transaction of its own.
    auto found = event(bucket_id, event_id);
    if (!found) return std::nullopt;
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    const std::int64_t key = bucket_key(bucket_id);
    sqlite3_stmt* s = prepare(delete_event_, "DELETE FROM events WHERE bucket = ?1 AND id = ?2");
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, event_id);
    step_done(s, "delete event");
    // Another request may have deleted it between the read and here.
    if (sqlite3_changes(db_) == 0) return std::nullopt;
    // The cached longest duration is not lowered. It only has to be at least the true maximum, so
    // it stays valid.
    touch(key);
    tx.commit();
    return found;
}

// Runs inside the caller's transaction. The noted duration is raised before the commit, and after
// a rollback a raised value is still a valid upper bound.
StoredEvent Storage::insert_event(std::int64_t key, const Event& event) {
    StoredEvent stored = to_stored(event);
    sqlite3_stmt* s = prepare(insert_event_,
                              "INSERT INTO events (bucket, starttime, endtime, data) "
                              "VALUES (?1, ?2, ?3, ?4)");
    {
        Use use(s);
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_int64(s, 2, stored.start);
        sqlite3_bind_int64(s, 3, stored.end);
        bind_text(s, 4, stored.data);
        if (sqlite3_step(s) != SQLITE_DONE) fail("insert event");
    }
    stored.id = sqlite3_last_insert_rowid(db_);
    note_duration(key, stored.end - stored.start);
    return stored;
}

std::vector<StoredEvent> Storage::insert_events(std::string_view bucket_id,
                                                const std::vector<Event>& events) {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    const std::int64_t key = bucket_key(bucket_id);
    std::vector<StoredEvent> out;
    out.reserve(events.size());
    // A throw for any event leaves the Transaction to roll back every earlier insert. An empty
    // vector still updates last_updated.
    for (const auto& e : events) out.push_back(insert_event(key, e));
    touch(key);
    tx.commit();
    return out;
}

std::optional<StoredEvent> Storage::latest_event(std::int64_t key) {
    sqlite3_stmt* s = prepare(latest_event_,
                              "SELECT id, starttime, endtime, data FROM events WHERE bucket = ?1 "
                              "ORDER BY starttime DESC, id DESC LIMIT 1");
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("latest event");
    return read_event(s);
}

std::optional<StoredEvent> Storage::same_event_at(std::int64_t key, const StoredEvent& wanted) {
    sqlite3_stmt* s = prepare(same_start_,
                              "SELECT id, starttime, endtime, data FROM events "
                              "WHERE bucket = ?1 AND starttime = ?2 AND endtime = ?3");
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, wanted.start);
    sqlite3_bind_int64(s, 3, wanted.end);
    // Rows with the same start and end are compared as parsed JSON, not as text, so equal data
    // written in a different text form still matches.
    const Json wanted_data = Json::parse(wanted.data);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (ov_core::json_equal(Json::parse(column_text(s, 3)), wanted_data)) return read_event(s);
    }
    if (rc != SQLITE_DONE) fail("find event");
    return std::nullopt;
}

HeartbeatResult Storage::heartbeat(std::string_view bucket_id, const Event& heartbeat,
                                   double pulsetime) {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    const std::int64_t key = bucket_key(bucket_id);
    // Converted up front so that an overflowing duration throws before anything is written.
    const StoredEvent incoming = to_stored(heartbeat);
    if (auto latest = latest_event(key)) {
        Event last = to_event(latest->row());
        // The latest event being this very heartbeat is a repeated delivery. heartbeat_merge
        // covers that too, except when it refuses a negative duration.
        if (last == heartbeat) return {std::move(*latest), true};
        if (ov_transform::heartbeat_merge(last, heartbeat, pulsetime)) {
            // The new end is read from last's duration after the merge and written back as
            // endtime; the event's start and data stay as stored.
            const Micros end = latest->start + last.duration().count();
            // No write happens when the end is unchanged, e.g. a heartbeat that falls inside the
            // event's span. The transaction then rolls back with no change, and last_updated stays
            // as it was.
            if (end != latest->end) {
                sqlite3_stmt* s =
                    prepare(update_end_, "UPDATE events SET endtime = ?1 WHERE id = ?2");
                sqlite3_bind_int64(s, 1, end);
                sqlite3_bind_int64(s, 2, latest->id);
                step_done(s, "merge heartbeat");
                note_duration(key, end - latest->start);
                latest->end = end;
                touch(key);
                tx.commit();
            }
            return {std::move(*latest), true};
        }
        // A late heartbeat, stamped before the latest event, may be a repeat of one stored
        // earlier as an event of its own.
        if (incoming.start < latest->start) {
            if (auto same = same_event_at(key, incoming)) return {std::move(*same), true};
        }
    }
    // Reached when the bucket is empty, when the merge refused, or when no earlier copy was found;
    // merged is false.
    StoredEvent stored = insert_event(key, heartbeat);
    touch(key);
    tx.commit();
    return {std::move(stored), false};
}

// Every id is checked before the first insert, so BucketExists names the first taken id in input
// order and nothing has been written. A repeated id within the input itself fails on the UNIQUE
// constraint instead, and the whole import rolls back.
void Storage::import_buckets(const std::vector<BucketWithEvents>& buckets) {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    for (const auto& b : buckets) {
        if (find_bucket_key(b.bucket.id)) throw BucketExists(b.bucket.id);
    }
    for (const auto& b : buckets) {
        // created and last_updated come from the input as given; touch is not called here.
        const std::int64_t key = insert_bucket(b.bucket);
        for (const auto& e : b.events) insert_event(key, e);
    }
    tx.commit();
}

}  // namespace ov_server
