// The store's side of the sync folder: the journal of this computer's changes, and the
// read-only copies of the other computers' buckets.
#include "ov_server/store/replica.hpp"

#include <set>

#include "connection.hpp"

namespace ov_server {

using namespace sql;

namespace {

// A registered statement of whole-number parameters, run to its end.
void run(StoreConnection& c, Sql which, std::initializer_list<std::int64_t> values) {
    sqlite3_stmt* s = c.statement(which);
    int i = 0;
    // SQLite numbers parameters from 1, hence the pre-increment; the values bind in the order
    // given.
    for (const std::int64_t v : values) sqlite3_bind_int64(s, ++i, v);
    c.step_done(s, kSql[static_cast<std::size_t>(which)]);
}

std::string state_value(StoreConnection& c, std::string_view key) {
    sqlite3_stmt* s = c.statement(Sql::GetSyncState);
    Use use(s);
    bind_text(s, 1, key);
    const int rc = sqlite3_step(s);
    // A key with no row reads as empty text, so start_journal takes a missing journal key for off.
    if (rc == SQLITE_DONE) return "";
    if (rc != SQLITE_ROW) c.fail("read sync state");
    return std::string(column_text(s, 0));
}

void set_state_value(StoreConnection& c, std::string_view key, std::string_view value) {
    sqlite3_stmt* s = c.statement(Sql::SetSyncState);
    bind_text(s, 1, key);
    bind_text(s, 2, value);
    c.step_done(s, "write sync state");
}

// The sync_state key that keeps the journal's on or off across restarts.
constexpr std::string_view kJournalKey = "journal";

}  // namespace

// One apply(): the records of one device, in one write transaction.
class RemoteApply {
  public:
    // It works on the writer connection directly, so it must be made and used only while a
    // Storage::WriteTransaction is held, as Replica::apply does.
    RemoteApply(Storage& storage, const PeerState& state)
        : storage_(storage), w_(*storage.writer_), state_(state) {}

    // Records are applied in the order given: a Put for a bucket whose Bucket record has not come
    // yet is refused and named in the problems.
    void apply(const RemoteRecord& r) {
        using Op = RemoteRecord::Op;
        switch (r.op) {
            case Op::Snapshot:
                return snapshot(r);
            case Op::Bucket:
                return bucket(r);
            case Op::Put:
                return put(r);
            case Op::Delete:
                return remove(r);
            case Op::DeleteBucket:
                // Only this device's own copy is dropped; copy_key turns away ids that belong to
                // this computer or to a third device.
                if (const auto key = copy_key(r.bucket)) drop_bucket(r.bucket, *key);
                return;
            case Op::End:
                return;
        }
    }

    // Marks the touched copies as updated and records how far the device's records are read.
    std::vector<std::string> finish() {
        // Each changed copy is touched once here rather than once per record; drop_bucket takes
        // deleted copies out of touched_, so no removed row is touched.
        for (const std::int64_t key : touched_) storage_.touch(key);
        // The peer's progress is saved in the same transaction as its records, so if the
        // transaction rolls back the progress stays where it was and the same records are read
        // again.
        sqlite3_stmt* s = w_.statement(Sql::SavePeer);
        bind_text(s, 1, state_.device_id);
        bind_text(s, 2, state_.epoch);
        bind_text(s, 3, state_.hostname);
        bind_text(s, 4, state_.file);
        sqlite3_bind_int64(s, 5, state_.offset);
        sqlite3_bind_int64(s, 6, state_.seq);
        sqlite3_bind_int64(s, 7, state_.updated);
        w_.step_done(s, "record sync progress");
        return std::move(problems_);
    }

  private:
    // Its copies of buckets the device no longer has are dropped.
    void snapshot(const RemoteRecord& r) {
        // Every copy of this device whose id is not in the record's list is dropped.
        const std::set<std::string> kept(r.buckets.begin(), r.buckets.end());
        std::vector<std::pair<std::string, std::int64_t>> gone;
        sqlite3_stmt* s = w_.statement(Sql::ListCopiedBuckets);
        {
            Use use(s);
            bind_text(s, 1, state_.device_id);
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                std::string id(column_text(s, 0));
                if (!kept.contains(id)) gone.emplace_back(id, sqlite3_column_int64(s, 1));
            }
            if (rc != SQLITE_DONE) w_.fail("list copied buckets");
        }
        // The deletions run only after the listing's scope has ended, not while its statement is
        // still stepping.
        for (const auto& [id, key] : gone) drop_bucket(id, key);
    }

    void bucket(const RemoteRecord& r) {
        // An unknown id becomes a new copy stamped with this device's id, which makes it
        // read-only; last_updated is set to now.
        if (!storage_.find_bucket_key(r.bucket)) {
            Bucket b = r.meta;
            b.id = r.bucket;
            b.last_updated = now_micros();
            b.device_id = state_.device_id;
            storage_.insert_bucket(b);
            return;
        }
        // If the id is known but belongs to another owner, copy_key names the clash once and
        // nothing changes.
        const auto key = copy_key(r.bucket);
        if (!key) return;
        sqlite3_stmt* s = w_.statement(Sql::UpdateCopiedBucket);
        bind_text(s, 1, r.meta.type);
        bind_text(s, 2, r.meta.client);
        bind_text(s, 3, r.meta.hostname);
        sqlite3_bind_int64(s, 4, r.meta.created);
        sqlite3_bind_int64(s, 5, *key);
        w_.step_done(s, "update copied bucket");
        storage_.keys_.erase(r.bucket);  // its host name may have changed
        // With reset set, every event copied so far and its link are dropped, while the bucket row
        // and its metadata stay.
        if (r.reset) drop_copied_events(*key);
        touched_.insert(*key);
    }

    void put(const RemoteRecord& r) {
        const auto key = copy_key(r.bucket);
        if (!key) {
            // If copy_key found no bucket at all, the Bucket record has not arrived; refused_
            // makes sure that bucket is named only once.
            if (!storage_.find_bucket_key(r.bucket) && refused_.insert(r.bucket).second) {
                problems_.push_back("events of bucket " + r.bucket + " of device " +
                                    state_.device_id + " come before the bucket itself");
            }
            return;
        }
        // An event already copied is updated in place and keeps its local id. Otherwise it is
        // inserted and a link from (bucket key, remote id) to the new local id is stored, so later
        // Put and Delete records find it.
        if (const auto local = copy_of(*key, r.event.id)) {
            sqlite3_stmt* s = w_.statement(Sql::UpdateCopiedEvent);
            sqlite3_bind_int64(s, 1, r.event.start);
            sqlite3_bind_int64(s, 2, r.event.end);
            bind_text(s, 3, r.event.data);
            sqlite3_bind_int64(s, 4, *local);
            w_.step_done(s, "update copied event");
        } else {
            sqlite3_stmt* s = w_.statement(Sql::InsertEvent);
            sqlite3_bind_int64(s, 1, *key);
            sqlite3_bind_int64(s, 2, r.event.start);
            sqlite3_bind_int64(s, 3, r.event.end);
            bind_text(s, 4, r.event.data);
            w_.step_done(s, "copy event");
            // last_insert_rowid is read right after the insert on the same connection, so it is
            // the new event's id.
            run(w_, Sql::InsertCopyLink, {*key, r.event.id, sqlite3_last_insert_rowid(w_.db())});
        }
        // The bucket's longest-duration bound is raised before the commit, so time-range reads of
        // later snapshots still reach this event.
        storage_.note_duration(*key, r.event.end - r.event.start);
        touched_.insert(*key);
    }

    void remove(const RemoteRecord& r) {
        const auto key = copy_key(r.bucket);
        if (!key) return;
        // A Delete for an event that was never copied changes nothing and does not mark the copy
        // as touched.
        if (const auto local = copy_of(*key, r.event.id)) {
            run(w_, Sql::DeleteEventById, {*local});
            run(w_, Sql::DeleteCopyLink, {*key, r.event.id});
            touched_.insert(*key);
        }
    }

    // The key of this device's copy of `bucket`, or none (named in the problems once) when
    // the id belongs to a bucket of this computer or of a third device.
    std::optional<std::int64_t> copy_key(const std::string& bucket) {
        const auto key = storage_.find_bucket_key(bucket);
        if (key && key->device_id == state_.device_id) return key->key;
        // insert answers true only the first time, so each refused bucket is named once per batch.
        if (key && refused_.insert(bucket).second) {
            problems_.push_back("bucket " + bucket + " of device " + state_.device_id +
                                " has the id of a bucket " +
                                (key->device_id.empty() ? std::string("of this computer")
                                                        : "of device " + key->device_id) +
                                "; it is not copied");
        }
        return std::nullopt;
    }

    // The local event that stands for the other device's event `remote`, if any.
    std::optional<std::int64_t> copy_of(std::int64_t key, std::int64_t remote) {
        sqlite3_stmt* s = w_.statement(Sql::FindCopy);
        Use use(s);
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_int64(s, 2, remote);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) w_.fail("find copied event");
        return sqlite3_column_int64(s, 0);
    }

    void drop_copied_events(std::int64_t key) {
        // Both the events and their links go, so no link is left pointing at a deleted local
        // event.
        run(w_, Sql::DeleteBucketEvents, {key});
        run(w_, Sql::DeleteCopyLinks, {key});
    }

    void drop_bucket(const std::string& bucket, std::int64_t key) {
        drop_copied_events(key);
        run(w_, Sql::DeleteBucket, {key});
        // The cached key would name a deleted row, so it is erased here.
        storage_.keys_.erase(bucket);
        touched_.erase(key);
    }

    Storage& storage_;
    StoreConnection& w_;
    const PeerState& state_;
    std::vector<std::string> problems_;
    std::set<std::string> refused_;  // buckets already named in `problems_`
    // Row keys of the copies this batch changed, touched by finish.
    std::set<std::int64_t> touched_;
};

std::vector<Change> Replica::changes(Snapshot& snapshot, std::int64_t limit) {
    // Reads through the snapshot's connection, so the list agrees with any other read made through
    // the same snapshot.
    StoreConnection& c = *snapshot.connection_;
    sqlite3_stmt* s = c.statement(Sql::ListChanges);
    Use use(s);
    sqlite3_bind_int64(s, 1, limit);
    std::vector<Change> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // The kind is stored as an integer and cast back to ChangeKind here.
        out.push_back(Change{sqlite3_column_int64(s, 0),
                             static_cast<ChangeKind>(sqlite3_column_int(s, 1)),
                             std::string(column_text(s, 2)), sqlite3_column_int64(s, 3)});
    }
    if (rc != SQLITE_DONE) c.fail("read changes");
    return out;
}

std::int64_t Replica::change_count(Snapshot& snapshot) {
    StoreConnection& c = *snapshot.connection_;
    sqlite3_stmt* s = c.statement(Sql::CountChanges);
    Use use(s);
    // A count query answers exactly one row; anything else is treated as a failure.
    if (sqlite3_step(s) != SQLITE_ROW) c.fail("count changes");
    return sqlite3_column_int64(s, 0);
}

std::string Replica::state(std::string_view key) {
    Snapshot snapshot = storage_.snapshot();
    return state_value(*snapshot.connection_, key);
}

void Replica::set_state(std::string_view key, std::string_view value) {
    // The write happens only if commit is reached; an exception ends the transaction without it.
    Storage::WriteTransaction tx(storage_);
    set_state_value(*storage_.writer_, key, value);
    tx.commit();
}

bool Replica::start_journal() {
    Storage::WriteTransaction tx(storage_);
    // The check and the write share one write transaction, so two concurrent starts cannot both
    // find the journal off.
    const bool was_on = state_value(*storage_.writer_, kJournalKey) == "on";
    if (!was_on) set_state_value(*storage_.writer_, kJournalKey, "on");
    tx.commit();
    // The flag is set after the commit but while tx still holds the write turn, as journal_
    // requires, so a failed commit leaves it off.
    storage_.journal_ = true;
    // True only when this call switched the journal from off to on.
    return !was_on;
}

void Replica::stop_journal() {
    Storage::WriteTransaction tx(storage_);
    // The flag is cleared first, under the write turn, so no write in this process notes a change
    // after this point.
    storage_.journal_ = false;
    // When the journal is already off on disk, this returns without writing anything; the
    // in-memory flag is cleared either way.
    if (state_value(*storage_.writer_, kJournalKey) != "on") return;
    // The next start writes everything out again; what was noted meanwhile is not needed.
    set_state_value(*storage_.writer_, kJournalKey, "off");
    storage_.writer_->run(Sql::ClearChanges);
    tx.commit();
}

void Replica::forget_changes(std::int64_t seq) {
    Storage::WriteTransaction tx(storage_);
    // Journal rows are removed by their sequence number once they have been written out.
    run(*storage_.writer_, Sql::ForgetChanges, {seq});
    tx.commit();
}

std::vector<PeerState> Replica::peers() {
    Snapshot snapshot = storage_.snapshot();
    StoreConnection& c = *snapshot.connection_;
    sqlite3_stmt* s = c.statement(Sql::ListPeers);
    Use use(s);
    std::vector<PeerState> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // The columns of ListPeers must come in PeerState's member order, because this is
        // aggregate initialisation.
        out.push_back(PeerState{std::string(column_text(s, 0)), std::string(column_text(s, 1)),
                                std::string(column_text(s, 2)), std::string(column_text(s, 3)),
                                sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5),
                                sqlite3_column_int64(s, 6)});
    }
    if (rc != SQLITE_DONE) c.fail("read sync peers");
    return out;
}

std::vector<std::string> Replica::apply(const PeerState& state,
                                        const std::vector<RemoteRecord>& records) {
    try {
        // All of one device's records and its progress commit together or not at all.
        Storage::WriteTransaction tx(storage_);
        RemoteApply batch(storage_, state);
        // The records must reach apply in file order, with each bucket's Bucket record before its
        // Put records.
        for (const RemoteRecord& r : records) batch.apply(r);
        auto problems = batch.finish();
        tx.commit();
        return problems;
    } catch (...) {
        // Keys looked up in the rolled-back transaction may name rows that are not there.
        storage_.keys_.clear();
        throw;
    }
}

}  // namespace ov_server
