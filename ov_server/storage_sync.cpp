// The store's side of the sync folder: the journal of this computer's changes, and the
// read-only copies of the other computers' buckets.
#include <set>

#include "ov_server/storage.hpp"
#include "ov_server/store_connection.hpp"
#include "ov_server/sync_format.hpp"

namespace ov_server {

using namespace sql;

namespace {

// Keeps the sync folder's side of the store in SQLite tables: named values in sync_state, the
// journal of local changes in sync_journal, each peer's read progress in sync_peers, and copies of
// other devices' buckets, whose events are linked to the remote ids through remote_events. Reads
// go through a Snapshot's connection. Every write opens a WriteTransaction on the writer and
// commits it, so a throw leaves nothing written. apply_remote_records replays a peer's records in
// order against those copies and saves the peer's progress in the same transaction, so both are
// kept or lost together; apply_remote clears the keys_ cache when that fails.
std::string state_value(StoreConnection& c, std::string_view key) {
    sqlite3_stmt* s = c.cached("SELECT value FROM sync_state WHERE key = ?1");
    Use use(s);
    bind_text(s, 1, key);
    const int rc = sqlite3_step(s);
    // No row means the key was never set, so an unset value reads as "".
    if (rc == SQLITE_DONE) return "";
    if (rc != SQLITE_ROW) c.fail("read sync state");
    return std::string(column_text(s, 0));
}

// Runs inside the caller's transaction on whatever connection is passed; every caller in this file
// passes the writer inside a WriteTransaction.
void set_state_value(StoreConnection& c, std::string_view key, std::string_view value) {
    sqlite3_stmt* s = c.cached(
        "INSERT INTO sync_state (key, value) VALUES (?1, ?2) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    bind_text(s, 1, key);
    bind_text(s, 2, value);
    // No Use guard is needed here because step_done resets the statement and clears its bindings
    // itself.
    c.step_done(s, "write sync state");
}

// The journal's on/off flag lives under the key "journal" in the same table as the sync folder's
// own values, so set_sync_state with that key reaches it too.
std::string journal_state(StoreConnection& c) {
    return state_value(c, "journal");
}

void set_journal_state(StoreConnection& c, std::string_view value) {
    set_state_value(c, "journal", value);
}

// A statement of one or two whole-number parameters.
void run(StoreConnection& c, const char* text, std::int64_t a, std::int64_t b = 0) {
    sqlite3_stmt* s = c.cached(text);
    sqlite3_bind_int64(s, 1, a);
    // b is bound only when the statement has a second parameter, so one-parameter deletes can
    // leave it out.
    if (sqlite3_bind_parameter_count(s) > 1) sqlite3_bind_int64(s, 2, b);
    c.step_done(s, text);
}

// The local event that stands for the other device's event `remote`, if any.
std::optional<std::int64_t> copy_of(StoreConnection& c, std::int64_t key, std::int64_t remote) {
    sqlite3_stmt* s = c.cached("SELECT event FROM remote_events WHERE bucket = ?1 AND remote = ?2");
    Use use(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, remote);
    const int rc = sqlite3_step(s);
    // No link row means the remote event was never copied here, or its copy was deleted.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) c.fail("find copied event");
    return sqlite3_column_int64(s, 0);
}

// Events go first, then their links. The bucket row itself stays, so a reset keeps the bucket, and
// drop_bucket deletes the row afterwards.
void drop_copied_events(StoreConnection& c, std::int64_t key) {
    run(c, "DELETE FROM events WHERE bucket = ?1", key);
    run(c, "DELETE FROM remote_events WHERE bucket = ?1", key);
}

}  // namespace

// Rows come in seq order, so the last one's seq can be passed to forget_changes once those changes
// are written out. SQLite treats a negative limit as no limit, so it reads the whole journal.
std::vector<Change> Snapshot::changes(std::int64_t limit) {
    sqlite3_stmt* s = connection_->cached(
        "SELECT seq, op, bucket, event FROM sync_journal ORDER BY seq LIMIT ?1");
    Use use(s);
    sqlite3_bind_int64(s, 1, limit);
    std::vector<Change> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // The op column is cast straight to ChangeKind, whose values run from 1 (Bucket) to 4
        // (DeleteBucket).
        out.push_back(Change{sqlite3_column_int64(s, 0),
                             static_cast<ChangeKind>(sqlite3_column_int(s, 1)),
                             std::string(column_text(s, 2)), sqlite3_column_int64(s, 3)});
    }
    if (rc != SQLITE_DONE) connection_->fail("read changes");
    return out;
}

std::string Storage::sync_state(std::string_view key) {
    Snapshot snapshot = this->snapshot();
    // A fresh snapshot sees only committed values.
    return state_value(*snapshot.connection_, key);
}

void Storage::set_sync_state(std::string_view key, std::string_view value) {
    WriteTransaction tx(*this);
    set_state_value(*writer_, key, value);
    tx.commit();
}

std::int64_t Snapshot::change_count() {
    sqlite3_stmt* s = connection_->cached("SELECT COUNT(*) FROM sync_journal");
    Use use(s);
    // COUNT(*) always yields exactly one row, so any other result is an error.
    if (sqlite3_step(s) != SQLITE_ROW) connection_->fail("count changes");
    return sqlite3_column_int64(s, 0);
}

bool Storage::start_journal() {
    WriteTransaction tx(*this);
    // Only the exact stored value "on" counts as on; "" (unset) and "off" both make this call
    // switch it on and answer true.
    const bool was_on = journal_state(*writer_) == "on";
    if (!was_on) set_journal_state(*writer_, "on");
    tx.commit();
    // journal_ is set only after the commit succeeds, so a failed write leaves the in-memory flag
    // as it was.
    journal_ = true;
    return !was_on;
}

void Storage::stop_journal() {
    WriteTransaction tx(*this);
    // The in-memory flag goes off first. It stays off even when the stored flag was not "on", and
    // the early return then lets the destructor roll back the unused transaction.
    journal_ = false;
    if (journal_state(*writer_) != "on") return;
    // The next start writes everything out again; what was noted meanwhile is not needed.
    set_journal_state(*writer_, "off");
    writer_->exec("DELETE FROM sync_journal");
    tx.commit();
}

void Storage::forget_changes(std::int64_t seq) {
    WriteTransaction tx(*this);
    // Removes every change up to and including seq: for example, 120 drops 1 through 120 and keeps
    // 121.
    run(*writer_, "DELETE FROM sync_journal WHERE seq <= ?1", seq);
    tx.commit();
}

std::vector<PeerState> Storage::peers() {
    Snapshot snapshot = this->snapshot();
    StoreConnection& c = *snapshot.connection_;
    sqlite3_stmt* s = c.cached(
        "SELECT device_id, epoch, hostname, file, offset, seq, updated FROM sync_peers "
        "ORDER BY device_id");
    Use use(s);
    std::vector<PeerState> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        out.push_back(PeerState{std::string(column_text(s, 0)), std::string(column_text(s, 1)),
                                std::string(column_text(s, 2)), std::string(column_text(s, 3)),
                                sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5),
                                sqlite3_column_int64(s, 6)});
    }
    if (rc != SQLITE_DONE) c.fail("read sync peers");
    return out;
}

std::vector<std::string> Storage::apply_remote(const PeerState& state,
                                               const std::vector<SyncRecord>& records) {
    try {
        return apply_remote_records(state, records);
    } catch (...) {
        // Keys looked up in the rolled-back transaction may name rows that are not there.
        keys_.clear();
        throw;
    }
}

std::vector<std::string> Storage::apply_remote_records(const PeerState& state,
                                                       const std::vector<SyncRecord>& records) {
    using Op = SyncRecord::Op;
    WriteTransaction tx(*this);
    StoreConnection& w = *writer_;
    std::vector<std::string> problems;
    std::set<std::string> refused;  // buckets already named in `problems`
    // Keys of copies whose contents changed. Each one is touched once, after all records are
    // applied.
    std::set<std::int64_t> touched;

    // The key of this device's copy of `bucket`, or none (named in the problems once) when
    // the id belongs to a bucket of this computer or of a third device.
    const auto copy_key = [&](const std::string& bucket) -> std::optional<std::int64_t> {
        const auto key = find_bucket_key(bucket);
        if (key && key->device_id == state.device_id) return key->key;
        // insert(...).second is true only the first time, so a refused bucket is named once
        // however many records name it.
        if (key && refused.insert(bucket).second) {
            problems.push_back("bucket " + bucket + " of device " + state.device_id +
                               " has the id of a bucket " +
                               (key->device_id.empty() ? std::string("of this computer")
                                                       : "of device " + key->device_id) +
                               "; it is not copied");
        }
        // An id unknown to the store also gives none, with no problem noted; the caller decides
        // whether to report it.
        return std::nullopt;
    };
    // Events and links go before the bucket row. The key also leaves touched, so touch is never
    // called on a deleted row.
    const auto drop_bucket = [&](const std::string& bucket, std::int64_t key) {
        drop_copied_events(w, key);
        run(w, "DELETE FROM buckets WHERE key = ?1", key);
        keys_.erase(bucket);
        touched.erase(key);
    };

    for (const SyncRecord& r : records) {
        switch (r.op) {
            case Op::Snapshot: {
                // For example, if the device has copies A, B and C here and the record lists A and
                // C, only B is dropped.
                const std::set<std::string> kept(r.buckets.begin(), r.buckets.end());
                std::vector<std::pair<std::string, std::int64_t>> gone;
                sqlite3_stmt* s = w.cached("SELECT id, key FROM buckets WHERE device_id = ?1");
                {
                    // The rows are collected first, and the SELECT is reset when this block ends,
                    // before any delete runs, so no bucket is deleted while the query is still
                    // stepping over the table.
                    Use use(s);
                    bind_text(s, 1, state.device_id);
                    int rc;
                    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                        std::string id(column_text(s, 0));
                        if (!kept.contains(id)) gone.emplace_back(id, sqlite3_column_int64(s, 1));
                    }
                    if (rc != SQLITE_DONE) w.fail("list copied buckets");
                }
                for (const auto& [id, key] : gone) drop_bucket(id, key);
                break;
            }
            case Op::Bucket: {
                // An id unknown here becomes a new copy owned by the peer's device. Its
                // last_updated is now, and it is not added to touched.
                if (!find_bucket_key(r.bucket)) {
                    Bucket b = r.meta;
                    b.id = r.bucket;
                    b.last_updated = now_micros();
                    b.device_id = state.device_id;
                    insert_bucket(b);
                    break;
                }
                const auto key = copy_key(r.bucket);
                if (!key) break;
                sqlite3_stmt* s = w.cached(
                    "UPDATE buckets SET type = ?1, client = ?2, hostname = ?3, created = ?4 "
                    "WHERE key = ?5");
                bind_text(s, 1, r.meta.type);
                bind_text(s, 2, r.meta.client);
                bind_text(s, 3, r.meta.hostname);
                sqlite3_bind_int64(s, 4, r.meta.created);
                sqlite3_bind_int64(s, 5, *key);
                w.step_done(s, "update copied bucket");
                keys_.erase(r.bucket);  // its host name may have changed
                // The reset runs after the description update, so the bucket keeps its row and new
                // description but loses its copied events.
                if (r.reset) drop_copied_events(w, *key);
                touched.insert(*key);
                break;
            }
            case Op::Put: {
                const auto key = copy_key(r.bucket);
                if (!key) {
                    // When the bucket is unknown everywhere, its Bucket record has not come first,
                    // so this is reported once. When the id is known but owned elsewhere, copy_key
                    // has already reported it.
                    if (!find_bucket_key(r.bucket) && refused.insert(r.bucket).second) {
                        problems.push_back("events of bucket " + r.bucket + " of device " +
                                           state.device_id + " come before the bucket itself");
                    }
                    break;
                }
                // A known remote id updates the same local row, so a later Put of that id
                // supersedes the earlier one. Otherwise the event is inserted and linked.
                if (const auto local = copy_of(w, *key, r.event.id)) {
                    sqlite3_stmt* s = w.cached(
                        "UPDATE events SET starttime = ?1, endtime = ?2, data = ?3 WHERE id = ?4");
                    sqlite3_bind_int64(s, 1, r.event.start);
                    sqlite3_bind_int64(s, 2, r.event.end);
                    bind_text(s, 3, r.event.data);
                    sqlite3_bind_int64(s, 4, *local);
                    w.step_done(s, "update copied event");
                } else {
                    sqlite3_stmt* s = w.statement(Sql::InsertEvent);
                    sqlite3_bind_int64(s, 1, *key);
                    sqlite3_bind_int64(s, 2, r.event.start);
                    sqlite3_bind_int64(s, 3, r.event.end);
                    bind_text(s, 4, r.event.data);
                    w.step_done(s, "copy event");
                    sqlite3_stmt* m = w.cached(
                        "INSERT INTO remote_events (bucket, remote, event) VALUES (?1, ?2, ?3)");
                    sqlite3_bind_int64(m, 1, *key);
                    sqlite3_bind_int64(m, 2, r.event.id);
                    // last_insert_rowid must be read right after the InsertEvent step, because any
                    // other insert on the writer in between would change it.
                    sqlite3_bind_int64(m, 3, sqlite3_last_insert_rowid(w.db()));
                    w.step_done(m, "copy event");
                }
                // The duration is end minus start: for example, start 1000 and end 4000 give 3000.
                note_duration(*key, r.event.end - r.event.start);
                touched.insert(*key);
                break;
            }
            case Op::Delete: {
                const auto key = copy_key(r.bucket);
                if (!key) break;
                // A Delete for a remote id with no link is ignored without a problem, and the
                // bucket is not touched.
                if (const auto local = copy_of(w, *key, r.event.id)) {
                    run(w, "DELETE FROM events WHERE id = ?1", *local);
                    run(w, "DELETE FROM remote_events WHERE bucket = ?1 AND remote = ?2", *key,
                        r.event.id);
                    touched.insert(*key);
                }
                break;
            }
            case Op::DeleteBucket: {
                if (const auto key = copy_key(r.bucket)) drop_bucket(r.bucket, *key);
                break;
            }
            case Op::End: break;
        }
    }
    // The set holds each key at most once, so each changed copy is touched once, after its last
    // record.
    for (const std::int64_t key : touched) touch(key);

    // Progress is saved in the same transaction as the records. Either both are committed or
    // neither is, so a record is never applied twice.
    sqlite3_stmt* s = w.cached(
        "INSERT INTO sync_peers (device_id, epoch, hostname, file, offset, seq, updated) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (device_id) DO UPDATE SET "
        "epoch = excluded.epoch, hostname = excluded.hostname, file = excluded.file, "
        "offset = excluded.offset, seq = excluded.seq, updated = excluded.updated");
    bind_text(s, 1, state.device_id);
    bind_text(s, 2, state.epoch);
    bind_text(s, 3, state.hostname);
    bind_text(s, 4, state.file);
    sqlite3_bind_int64(s, 5, state.offset);
    sqlite3_bind_int64(s, 6, state.seq);
    sqlite3_bind_int64(s, 7, state.updated);
    w.step_done(s, "record sync progress");
    tx.commit();
    return problems;
}

}  // namespace ov_server
