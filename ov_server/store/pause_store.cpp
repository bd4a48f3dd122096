/*
 * Keeps at most one pause of tracking, the single row with id 1 that the schema's CHECK allows, in
 * the server's database through a connection of its own. get reads that row and set replaces or
 * deletes it. The mutex lets only one call at a time use the connection and its cached statements.
 */
#include "ov_server/store/pause_store.hpp"

#include "connection.hpp"

namespace ov_server {

using namespace sql;

PauseStore::PauseStore(const std::filesystem::path& path, std::chrono::milliseconds lock_wait)
    : connection_(std::make_unique<StoreConnection>(path, path.string(), SQLITE_OPEN_READWRITE)) {
    // A call waits up to lock_wait for another connection's lock before SQLite answers busy.
    sqlite3_busy_timeout(connection_->db(), static_cast<int>(lock_wait.count()));
}

PauseStore::~PauseStore() = default;

std::optional<PauseRecord> PauseStore::get() {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = connection_->cached("SELECT since, until FROM pause WHERE id = 1");
    Use use(s);
    const int rc = sqlite3_step(s);
    // No row means tracking is not paused.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) connection_->fail("Pause: read");
    PauseRecord out{sqlite3_column_int64(s, 0)};
    // A NULL until is a pause with no set end, so out.until stays empty.
    if (sqlite3_column_type(s, 1) != SQLITE_NULL) out.until = sqlite3_column_int64(s, 1);
    return out;
}

void PauseStore::set(const std::optional<PauseRecord>& pause) {
    std::lock_guard lock(mutex_);
    // An empty optional ends the pause by deleting the row.
    if (!pause) {
        connection_->step_done(connection_->cached("DELETE FROM pause"), "Pause: end");
        return;
    }
    // The upsert keeps the one row at id 1, whether or not a pause was already stored.
    sqlite3_stmt* s = connection_->cached(
        "INSERT INTO pause (id, since, until) VALUES (1, ?1, ?2)"
        " ON CONFLICT(id) DO UPDATE SET since = excluded.since, until = excluded.until");
    sqlite3_bind_int64(s, 1, pause->since);
    if (pause->until) {
        sqlite3_bind_int64(s, 2, *pause->until);
    } else {
        sqlite3_bind_null(s, 2);
    }
    connection_->step_done(s, "Pause: write");
}

}  // namespace ov_server
