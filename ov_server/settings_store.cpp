/*
 * Keeps the user's settings as JSON text in a table settings(key, value) inside the event database
 * file, on a connection of its own. Each public method takes mutex_ and prepares its statement
 * into a Statement, which finalizes it on every path. SQLite failures are reported through fail or
 * exec, and both end in throw_error. set writes values with to_json_text and all and get read them
 * back with Json::parse, so what set stores is what they return.
 */
#include "ov_server/settings_store.hpp"

#include <memory>
#include <stdexcept>

#include "ov_server/storage.hpp"

namespace ov_server {

namespace {

// Deleter for std::unique_ptr, so a prepared statement is finalized even when fail throws.
struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Takes the length from the byte count rather than a terminating NUL, so the text is copied whole;
// an SQL NULL gives an empty string.
std::string column_text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

}  // namespace

// The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite does not serialize its use; the
// lock on mutex_ in each method does that instead.
SettingsStore::SettingsStore(const std::filesystem::path& path,
                             std::chrono::milliseconds lock_wait) {
    // No CREATE: the event store made the file with its private mode already.
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // sqlite3_open_v2 can leave a handle even when it fails; its message is more precise than the
    // bare code, and the handle must still be closed.
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw StorageError("Cannot open database " + path.string() + ": " + message);
    }
    try {
        // lock_wait becomes the busy timeout in milliseconds: a lock held by another connection is
        // retried for that long before SQLITE_BUSY is returned.
        sqlite3_busy_timeout(db_, static_cast<int>(lock_wait.count()));
        exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

SettingsStore::~SettingsStore() {
    sqlite3_close(db_);
}

void SettingsStore::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw_error("Settings: " + message);
    }
}

void SettingsStore::fail(const std::string& what) {
    throw_error("Settings: " + what + ": " + sqlite3_errmsg(db_));
}

// Reads the code of the last failed call on this connection, so it must run right after that
// failure, before any other SQLite call.
void SettingsStore::throw_error(const std::string& message) {
    // A lock held by another program is a reason to come back, as for the event store.
    const int code = sqlite3_errcode(db_);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw StorageBusy(message);
    throw StorageError(message);
}

ov_core::Json SettingsStore::all() {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT key, value FROM settings ORDER BY key", -1, &raw,
                           nullptr) != SQLITE_OK) {
        fail("read");
    }
    Statement s(raw);
    // An empty table gives an empty object.
    ov_core::Json out = ov_core::Json::object();
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        out[column_text(s.get(), 0)] = ov_core::Json::parse(column_text(s.get(), 1));
    }
    if (rc != SQLITE_DONE) fail("read");
    return out;
}

std::optional<ov_core::Json> SettingsStore::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key = ?", -1, &raw, nullptr) !=
        SQLITE_OK) {
        fail("read");
    }
    Statement s(raw);
    sqlite3_bind_text(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s.get());
    // SQLITE_DONE with no row means the key was never set.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("read");
    return ov_core::Json::parse(column_text(s.get(), 0));
}

void SettingsStore::set(const std::vector<std::pair<std::string, ov_core::Json>>& values) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO settings (key, value) VALUES (?, ?)"
                           " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           -1, &raw, nullptr) != SQLITE_OK) {
        fail("write");
    }
    Statement s(raw);
    // The statement is prepared before the transaction begins, so a failed prepare leaves no
    // transaction open. IMMEDIATE takes the write lock at once, so a busy database fails here,
    // before any row is written.
    exec("BEGIN IMMEDIATE");
    try {
        for (const auto& [key, value] : values) {
            const std::string text = ov_core::to_json_text(value);
            sqlite3_bind_text(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_text(s.get(), 2, text.data(), static_cast<int>(text.size()),
                              SQLITE_STATIC);
            if (sqlite3_step(s.get()) != SQLITE_DONE) fail("write");
            // The reset lets the single prepared statement run again for the next pair; the
            // bindings are replaced before each step.
            sqlite3_reset(s.get());
        }
        exec("COMMIT");
    } catch (...) {
        // Undoes every row of this call, so a list of values is stored whole or not at all; the
        // rollback's own result is ignored, so the first error is the one rethrown.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool SettingsStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM settings WHERE key = ?", -1, &raw, nullptr) !=
        SQLITE_OK) {
        fail("delete");
    }
    Statement s(raw);
    sqlite3_bind_text(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail("delete");
    // sqlite3_changes counts the rows removed by the DELETE just run; the lock keeps the other
    // methods of this store from running in between.
    return sqlite3_changes(db_) > 0;
}

}  // namespace ov_server
