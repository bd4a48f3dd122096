/*
 * Wraps one SQLite connection with its lazily prepared statements, together with the small binding
 * and reading helpers and the write-transaction guard used by the store's files. The sql helpers
 * bind text as copies, read text columns as views, and reset statements on scope exit; kSql holds
 * the fixed statements, indexed by the Sql enum. StoreConnection prepares each statement on first
 * use, keeps it until it closes, and turns SQLite failures into StorageBusy or StorageError.
 * WriteTransaction first takes the Storage's in-process writer turn, then spends the rest of its
 * wait as SQLite's busy timeout on BEGIN IMMEDIATE, and rolls back unless commit() ran.
 */
#pragma once
// One SQLite connection of the store with its prepared statements, and the small helpers every
// file of the store uses. Internal to ov_server's storage files.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ov_core/log.hpp"
#include "ov_server/store/storage.hpp"

namespace ov_server {

namespace sql {

inline void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only needs to live through this
    // call. The explicit size means the text needs no terminating NUL.
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A NULL column reads as an empty view. The view points into SQLite's buffer, which stays valid
// only until the statement is stepped, reset or finalized, so callers copy it into a std::string
// first.
inline std::string_view column_text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return {text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column))};
}

// Resets a cached statement when the call is over, also on an error.
class Use {
  public:
    explicit Use(sqlite3_stmt* s) : s_(s) {}
    // Resetting ends the statement's run, so a half-read query does not stay active. Clearing the
    // bindings means the next user starts with no leftover values.
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

  private:
    sqlite3_stmt* s_;
};

inline bool busy(int rc) {
    // Extended result codes are on (see the constructor), so the low byte is masked to the primary
    // code; every SQLITE_BUSY variant then counts as busy.
    return (rc & 0xff) == SQLITE_BUSY;
}

// The statements the store prepares once per connection.
enum class Sql : std::size_t {
    Begin,
    BeginImmediate,
    Commit,
    Rollback,
    ListBuckets,
    GetBucket,
    FindKey,
    InsertBucket,
    DeleteBucket,
    DeleteBucketEvents,
    TouchBucket,
    SelectRange,
    CountRange,
    SelectEvent,
    DeleteEvent,
    InsertEvent,
    UpdateEnd,
    LatestEvent,
    SameStart,
    Longest,
    // The sync folder's side (replica.cpp)
    NoteChange,
    ListChanges,
    CountChanges,
    ForgetChanges,
    ClearChanges,
    GetSyncState,
    SetSyncState,
    ListPeers,
    SavePeer,
    ListCopiedBuckets,
    UpdateCopiedBucket,
    FindCopy,
    UpdateCopiedEvent,
    InsertCopyLink,
    DeleteEventById,
    DeleteCopyLink,
    DeleteCopyLinks,
    // Count is the number of statements and sizes both kSql and the connection's statement table;
    // it is not a statement.
    Count,
};

// Entries map by position to the Sql values above, so an entry inserted out of place shifts every
// statement after it.
inline constexpr std::array<const char*, static_cast<std::size_t>(Sql::Count)> kSql = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id, type, client, hostname, created, last_updated, device_id FROM buckets ORDER BY id",
    "SELECT id, type, client, hostname, created, last_updated, device_id FROM buckets "
    "WHERE id = ?1",
    "SELECT key, device_id, hostname FROM buckets WHERE id = ?1",
    "INSERT INTO buckets (id, type, client, hostname, created, last_updated, device_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "DELETE FROM buckets WHERE key = ?1",
    "DELETE FROM events WHERE bucket = ?1",
    "UPDATE buckets SET last_updated = ?1 WHERE key = ?2",
    // An event meeting the range starts at most the longest duration before `lower`, so the
    // scan of the (bucket, starttime) index stays within the range. An event with a negative
    // duration meets it by its timestamp.
    "SELECT id, starttime, endtime, data FROM events "
    "WHERE bucket = ?1 AND starttime >= ?2 AND starttime <= ?3 "
    "AND MAX(starttime, endtime) >= ?4 ORDER BY starttime DESC, id DESC LIMIT ?5",
    "SELECT COUNT(*) FROM events WHERE bucket = ?1 AND starttime >= ?2 "
    "AND starttime <= ?3 AND MAX(starttime, endtime) >= ?4",
    "SELECT id, starttime, endtime, data FROM events WHERE bucket = ?1 AND id = ?2",
    "DELETE FROM events WHERE bucket = ?1 AND id = ?2",
    "INSERT INTO events (bucket, starttime, endtime, data) VALUES (?1, ?2, ?3, ?4)",
    "UPDATE events SET endtime = ?1 WHERE id = ?2",
    "SELECT id, starttime, endtime, data FROM events WHERE bucket = ?1 "
    "ORDER BY starttime DESC, id DESC LIMIT 1",
    "SELECT id, starttime, endtime, data FROM events "
    "WHERE bucket = ?1 AND starttime = ?2 AND endtime = ?3",
    "SELECT MAX(endtime - starttime) FROM events WHERE bucket = ?1",
    "INSERT INTO sync_journal (op, bucket, event) VALUES (?1, ?2, ?3)",
    "SELECT seq, op, bucket, event FROM sync_journal ORDER BY seq LIMIT ?1",
    "SELECT COUNT(*) FROM sync_journal",
    "DELETE FROM sync_journal WHERE seq <= ?1",
    "DELETE FROM sync_journal",
    "SELECT value FROM sync_state WHERE key = ?1",
    "INSERT INTO sync_state (key, value) VALUES (?1, ?2) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
    "SELECT device_id, epoch, hostname, file, offset, seq, updated FROM sync_peers "
    "ORDER BY device_id",
    "INSERT INTO sync_peers (device_id, epoch, hostname, file, offset, seq, updated) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (device_id) DO UPDATE SET "
    "epoch = excluded.epoch, hostname = excluded.hostname, file = excluded.file, "
    "offset = excluded.offset, seq = excluded.seq, updated = excluded.updated",
    "SELECT id, key FROM buckets WHERE device_id = ?1",
    "UPDATE buckets SET type = ?1, client = ?2, hostname = ?3, created = ?4 WHERE key = ?5",
    "SELECT event FROM remote_events WHERE bucket = ?1 AND remote = ?2",
    "UPDATE events SET starttime = ?1, endtime = ?2, data = ?3 WHERE id = ?4",
    "INSERT INTO remote_events (bucket, remote, event) VALUES (?1, ?2, ?3)",
    "DELETE FROM events WHERE id = ?1",
    "DELETE FROM remote_events WHERE bucket = ?1 AND remote = ?2",
    "DELETE FROM remote_events WHERE bucket = ?1",
};

// Expects the column order of ListBuckets and GetBucket: id, type, client, hostname, created,
// last_updated, device_id.
inline Bucket read_bucket(sqlite3_stmt* s) {
    return Bucket{std::string(column_text(s, 0)), std::string(column_text(s, 1)),
                  std::string(column_text(s, 2)), std::string(column_text(s, 3)),
                  sqlite3_column_int64(s, 4),     sqlite3_column_int64(s, 5),
                  std::string(column_text(s, 6))};
}

// Expects the column order id, starttime, endtime, data, as in SelectRange, SelectEvent,
// LatestEvent and SameStart.
inline StoredEvent read_event(sqlite3_stmt* s) {
    return StoredEvent{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                       sqlite3_column_int64(s, 2), std::string(column_text(s, 3))};
}

}  // namespace sql

// One SQLite connection and its prepared statements. Used by one thread at a time.
class StoreConnection {
  public:
    // path_ is used only in messages, and name is what SQLite opens. NOMUTEX drops SQLite's own
    // locking, because one thread uses the connection at a time.
    StoreConnection(const std::filesystem::path& path, const std::string& name, int flags)
        : path_(path) {
        const int rc = sqlite3_open_v2(
            name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite can hand back a handle even when opening fails, so its message is taken from
            // that handle when there is one, and the handle is then closed.
            const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            throw StorageError("Cannot open database " + path_.string() + ": " + message);
        }
        // Extended codes let busy() and the error messages see the exact failure.
        sqlite3_extended_result_codes(db_, 1);
    }
    ~StoreConnection() {
        // Statements first: sqlite3_close refuses while any is alive.
        for (auto& s : statements_) s.reset();
        extra_.clear();
        // A destructor must not throw, so a failed close is only logged.
        if (sqlite3_close(db_) != SQLITE_OK)
            ov_core::log::get_logger("ov_server.storage").error("Closing the database failed");
    }
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    sqlite3* db() const { return db_; }

    // Runs SQL that returns no rows and may hold several statements. SQLite's error text is copied
    // before it is freed.
    void exec(const char* sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
        if (rc != SQLITE_OK) {
            const std::string message = error ? error : sqlite3_errstr(rc);
            sqlite3_free(error);
            throw_error(rc, message);
        }
    }

    // The rows of a statement without parameters, each row's columns joined by '|'.
    std::vector<std::string> rows(const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) fail(sql);
        // The statement is prepared on every call and finalized by this guard, also when fail
        // throws.
        const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> s(raw, sqlite3_finalize);
        std::vector<std::string> out;
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(raw); ++i) {
                if (i > 0) row += '|';
                // For example, a row with the values a, NULL and 3 becomes "a||3".
                row += sql::column_text(raw, i);
            }
            out.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) fail(sql);
        return out;
    }

    sqlite3_stmt* statement(sql::Sql which) {
        auto& slot = statements_[static_cast<std::size_t>(which)];
        if (!slot) {
            sqlite3_stmt* raw = nullptr;
            // Each statement is prepared on its first request and kept. PERSISTENT tells SQLite it
            // will be reused many times.
            if (sqlite3_prepare_v3(db_, sql::kSql[static_cast<std::size_t>(which)], -1,
                                   SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
                fail("prepare");
            }
            slot.reset(raw);
        }
        return slot.get();
    }

    // A statement outside the table above, prepared on first use and kept: `text` must be a
    // string that lives as long as the program (a literal). For the settings table, whose few
    // statements are not worth a place in every connection's table.
    sqlite3_stmt* cached(const char* text) {
        // The slot is keyed by the pointer, not by the text. Equal literals in different places
        // may get separate slots, and a string built at run time would leave the key pointing at
        // freed memory.
        auto& slot = extra_[text];
        if (!slot) {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v3(db_, text, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
                SQLITE_OK) {
                fail(text);
            }
            slot.reset(raw);
        }
        return slot.get();
    }

    [[noreturn]] void fail(std::string_view what) {
        // Reads the connection's latest error, so it must be called right after the failing SQLite
        // call.
        throw_error(sqlite3_extended_errcode(db_), std::string(what) + ": " + sqlite3_errmsg(db_));
    }

    [[noreturn]] void throw_error(int rc, const std::string& message) {
        // A busy database becomes StorageBusy with advice to retry; every other failure becomes
        // StorageError.
        if (sql::busy(rc)) {
            throw StorageBusy("The database " + path_.string() +
                              " is locked by another program; try again shortly (" + message + ")");
        }
        throw StorageError("Database " + path_.string() + ": " + message);
    }

    void step_done(sqlite3_stmt* statement, std::string_view what) {
        const int rc = sqlite3_step(statement);
        // The statement is reset and cleared before rc is checked, so it can be reused even when
        // fail throws. The statement is meant to return no rows, so a returned row also counts as
        // a failure.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (rc != SQLITE_DONE) fail(what);
    }

    void run(sql::Sql which) {
        step_done(statement(which), sql::kSql[static_cast<std::size_t>(which)]);
    }

    // Ends a transaction that is not to be kept; false when the connection is unusable.
    bool roll_back() noexcept {
        // Autocommit on means no transaction is open, so there is nothing to undo.
        if (sqlite3_get_autocommit(db_)) return true;
        // This call is noexcept, so a failure to prepare ROLLBACK gives false instead of an
        // exception.
        sqlite3_stmt* r = statement_or_null(sql::Sql::Rollback);
        if (!r) return false;
        const int rc = sqlite3_step(r);
        sqlite3_reset(r);
        // True only when ROLLBACK finished and the connection is out of any transaction.
        return rc == SQLITE_DONE && sqlite3_get_autocommit(db_);
    }

    // Reads, the same through any connection.
    std::optional<BucketKey> find_key(std::string_view id) {
        sqlite3_stmt* s = statement(sql::Sql::FindKey);
        sql::Use use(s);
        sql::bind_text(s, 1, id);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) fail("find bucket");
        // The columns are the row key, the owning device_id ("" for this computer, as the sync
        // code reads it) and the hostname.
        return BucketKey{sqlite3_column_int64(s, 0), std::string(sql::column_text(s, 1)),
                         std::string(sql::column_text(s, 2))};
    }

    std::optional<StoredEvent> select_event(std::int64_t key, std::int64_t event_id) {
        sqlite3_stmt* s = statement(sql::Sql::SelectEvent);
        sql::Use use(s);
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_int64(s, 2, event_id);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) fail("read event");
        return sql::read_event(s);
    }

    Micros measure_longest(std::int64_t key) {
        sqlite3_stmt* s = statement(sql::Sql::Longest);
        sql::Use use(s);
        sqlite3_bind_int64(s, 1, key);
        if (sqlite3_step(s) != SQLITE_ROW) fail("longest event");
        // MAX over a bucket with no events is NULL, which reads as 0. A negative longest duration
        // is raised to 0: for example, -5 gives 0.
        return std::max<Micros>(0, sqlite3_column_int64(s, 0));
    }

  private:
    sqlite3_stmt* statement_or_null(sql::Sql which) noexcept {
        try {
            return statement(which);
        } catch (...) {
            return nullptr;
        }
    }

    struct StatementDeleter {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    // One slot per Sql value, filled on first use.
    std::array<std::unique_ptr<sqlite3_stmt, StatementDeleter>, sql::kSql.size()> statements_;
    // Statements from cached(), keyed by the address of their text.
    std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, StatementDeleter>> extra_;
};

// BEGIN IMMEDIATE ... COMMIT on the writer, rolled back when left without commit(). Waits at
// most the store's lock wait in all (or the thread's QuickWrites limit), for the other threads'
// writes and for other programs.
class Storage::WriteTransaction {
  public:
    // The turn_ member is built in the initializer, so it first waits for the writer up to now
    // plus wait(). Only the time left, at least 1 ms, becomes SQLite's busy timeout. For example,
    // with a wait of 5000 ms and a turn that took 1200 ms, BEGIN waits at most 3800 ms.
    explicit WriteTransaction(Storage& s)
        : s_(s), turn_(s, std::chrono::steady_clock::now() + wait()) {
        using namespace std::chrono;
        const auto left = duration_cast<milliseconds>(turn_.deadline - steady_clock::now());
        sqlite3_busy_timeout(s_.writer_->db(),
                             static_cast<int>(std::max<long long>(1, left.count())));
        try {
            s_.writer_->run(sql::Sql::BeginImmediate);
        } catch (const StorageBusy&) {
            // Only a thread with a quick-wait limit gets StorageWouldWait; any other thread sees
            // the StorageBusy. In both cases turn_ is destroyed on the way out, which frees the
            // writer.
            if (quick_wait()) throw StorageWouldWait("another program holds the database");
            throw;
        }
    }
    ~WriteTransaction() {
        // A failed rollback can only be logged, because a destructor must not throw.
        if (!done_ && !s_.writer_->roll_back())
            ov_core::log::get_logger("ov_server.storage").error("Rolling back a write failed");
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit() {
        s_.writer_->run(sql::Sql::Commit);
        // done_ is set only after COMMIT succeeds, so a failed commit is still rolled back by the
        // destructor.
        done_ = true;
    }
    StoreConnection& connection() { return *s_.writer_; }

  private:
    // This thread's quick-wait limit applies when it has one; otherwise the store's lock_wait_
    // applies.
    std::chrono::milliseconds wait() const { return quick_wait().value_or(s_.lock_wait_); }

    // This thread's turn at the writer, given back also when BEGIN fails.
    struct Turn {
        Turn(Storage& s, std::chrono::steady_clock::time_point until) : s(s), deadline(until) {
            std::unique_lock lock(s.write_mutex_);
            // writing_ marks the writer as taken; it is read and set only under write_mutex_. On
            // timeout, a quick-wait thread gets StorageWouldWait and any other gets StorageBusy.
            if (!s.write_free_.wait_until(lock, deadline, [&] { return !s.writing_; })) {
                if (quick_wait()) throw StorageWouldWait("another write is under way");
                s.writer_->throw_error(SQLITE_BUSY, "writes queued");
            }
            s.writing_ = true;
        }
        ~Turn() {
            {
                std::lock_guard lock(s.write_mutex_);
                s.writing_ = false;
            }
            // The flag is cleared under the lock, and one waiting thread is woken after the lock
            // is released.
            s.write_free_.notify_one();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Storage& s;
        std::chrono::steady_clock::time_point deadline;
    };

    Storage& s_;
    Turn turn_;
    bool done_ = false;
};

}  // namespace ov_server
