/*
 * Keeps key-value settings as JSON text in the settings table of an existing database file, over
 * one read-write connection of its own. Every method locks mutex_ first, so calls from several
 * threads run one at a time on that connection and its cached statements. Values go in as JSON
 * text and are parsed back into JSON on each read.
 */
#include "ov_server/store/settings_store.hpp"

#include "connection.hpp"

namespace ov_server {

using namespace sql;

SettingsStore::SettingsStore(const std::filesystem::path& path, std::chrono::milliseconds lock_wait)
    // The event store made the file, its mode and the table already: no CREATE.
    : connection_(std::make_unique<StoreConnection>(path, path.string(), SQLITE_OPEN_READWRITE)) {
    // While another connection holds the database lock, SQLite retries for up to lock_wait before
    // a statement here fails as busy.
    sqlite3_busy_timeout(connection_->db(), static_cast<int>(lock_wait.count()));
}

SettingsStore::~SettingsStore() = default;

ov_core::Json SettingsStore::all() {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = connection_->cached("SELECT key, value FROM settings ORDER BY key");
    Use use(s);
    ov_core::Json out = ov_core::Json::object();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // Each row becomes one member of the object, named by its key, with the stored text parsed
        // back into JSON.
        out[std::string(column_text(s, 0))] = ov_core::Json::parse(column_text(s, 1));
    }
    // The loop also stops on an error result, so a failed step is reported through fail instead of
    // returning a partial object.
    if (rc != SQLITE_DONE) connection_->fail("Settings: read");
    return out;
}

std::optional<ov_core::Json> SettingsStore::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = connection_->cached("SELECT value FROM settings WHERE key = ?1");
    Use use(s);
    bind_text(s, 1, key);
    const int rc = sqlite3_step(s);
    // DONE on the first step means no row has that key, which is an absent setting and not an
    // error.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) connection_->fail("Settings: read");
    return ov_core::Json::parse(column_text(s, 0));
}

// All values are written in one transaction, so they are all stored or none are; a key given twice
// ends with its last value, because the upsert overwrites.
void SettingsStore::set(const std::vector<std::pair<std::string, ov_core::Json>>& values) {
    std::lock_guard lock(mutex_);
    StoreConnection& c = *connection_;
    sqlite3_stmt* s = c.cached(
        "INSERT INTO settings (key, value) VALUES (?1, ?2)"
        " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    // BEGIN IMMEDIATE takes the write lock at once, so any wait for another writer happens here
    // under the busy timeout and not between two rows.
    c.run(Sql::BeginImmediate);
    try {
        for (const auto& [key, value] : values) {
            bind_text(s, 1, key);
            bind_text(s, 2, ov_core::to_json_text(value));
            c.step_done(s, "Settings: write");
        }
        c.run(Sql::Commit);
    } catch (...) {
        // Ends the transaction before the exception goes on, so the connection is not left inside
        // a half-written transaction.
        c.roll_back();
        throw;
    }
}

bool SettingsStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = connection_->cached("DELETE FROM settings WHERE key = ?1");
    bind_text(s, 1, key);
    connection_->step_done(s, "Settings: delete");
    // sqlite3_changes counts the rows changed by this connection's last statement, and the mutex
    // keeps other statements from running in between, so false means no such key.
    return sqlite3_changes(connection_->db()) > 0;
}

}  // namespace ov_server
