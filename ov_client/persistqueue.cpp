/*
 * Keeps the request queue in one SQLite connection. The constructor makes the file private, turns
 * on WAL and FULL sync, creates both tables, and prepares every statement once. Each public method
 * holds mutex_, borrows a statement through a Use guard, steps it, and turns any unexpected result
 * code into StoreError through fail. get() reads forward from handed_out_, so handed-out rows stay
 * in the table until ack() deletes every id up to the one given. set_aside() copies a row into
 * dead_letter and deletes it inside one transaction.
 */
#include "ov_client/persistqueue.hpp"

#include <sqlite3.h>

#include "ov_core/dirs.hpp"

namespace ov_client {

namespace {
// A column as text, every byte of it: a NUL inside must not cut it short (an item cut at a NUL
// could be valid JSON and go out without the rest).
std::string column_string(sqlite3_stmt* stmt, int column) {
    // The text is fetched before its byte count, so the count is that of the returned text; a NULL
    // column gives a null pointer and zero bytes, hence an empty string.
    const auto* p = sqlite3_column_text(stmt, column);
    return std::string(p ? reinterpret_cast<const char*>(p) : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}
}  // namespace

struct PersistQueue::Statement {
    Statement(sqlite3* db, const std::filesystem::path& path, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            throw StoreError("Queue store " + path.string() + ": " + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    // The statement, ready for new bindings; reset again when the returned guard goes away.
    struct Use {
        sqlite3_stmt* stmt;
        // Runs on every exit, including a throw from fail, so the next use starts with no pending
        // row and no leftover bindings.
        ~Use() {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    };
    // The guard is returned as a prvalue, so it is not copied and resets the statement exactly
    // once.
    Use use() { return Use{stmt}; }
    sqlite3_stmt* stmt = nullptr;
};

PersistQueue::PersistQueue(const std::filesystem::path& path) : path_(path) {
    // Queued heartbeats hold window titles: the store is the user's alone, like the database.
    try {
        ov_core::dirs::make_private_file(path);
    } catch (const std::filesystem::filesystem_error& e) {
        throw StoreError("Cannot open queue store " + path.string() + ": " + e.code().message());
    }
    const int rc = sqlite3_open_v2(
        path.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
        nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still leave a handle that carries the message; that handle must be
        // closed as well.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("Cannot open queue store " + path.string() + ": " + message);
    }
    try {
        // Another process (a second copy that lost the lock race) may briefly hold the
        // database.
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec(
            "CREATE TABLE IF NOT EXISTS queue ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint TEXT NOT NULL, data TEXT NOT NULL)");
        exec(
            "CREATE TABLE IF NOT EXISTS dead_letter ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint TEXT NOT NULL, data TEXT NOT NULL, "
            "status INTEGER, reason TEXT NOT NULL, moved_at TEXT NOT NULL)");
        // Prepared only after both tables exist, because preparing against a missing table fails.
        put_ = std::make_unique<Statement>(db_, path_,
                                           "INSERT INTO queue (endpoint, data) VALUES (?, ?)");
        get_ = std::make_unique<Statement>(
            db_, path_, "SELECT id, endpoint, data FROM queue WHERE id > ? ORDER BY id LIMIT 1");
        ack_ = std::make_unique<Statement>(db_, path_, "DELETE FROM queue WHERE id <= ?");
        size_ = std::make_unique<Statement>(db_, path_, "SELECT COUNT(*) FROM queue WHERE id > ?");
        // The stored text is copied as it is, whatever it holds.
        keep_ = std::make_unique<Statement>(
            db_, path_,
            "INSERT INTO dead_letter (endpoint, data, status, reason, moved_at) "
            "SELECT endpoint, data, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM queue "
            "WHERE id = ?");
        drop_ = std::make_unique<Statement>(db_, path_, "DELETE FROM queue WHERE id = ?");
        dead_ = std::make_unique<Statement>(
            db_, path_, "SELECT endpoint, data, status, reason FROM dead_letter ORDER BY id");
    } catch (...) {
        // The destructor does not run when the constructor throws, so the statements and the
        // connection are released here.
        finalize();
        throw;
    }
}

PersistQueue::~PersistQueue() {
    finalize();
}

void PersistQueue::finalize() {
    // Statements are finalized before the close, because an unfinalized statement keeps
    // sqlite3_close from closing the connection.
    for (auto* statement : {&put_, &get_, &ack_, &size_, &keep_, &drop_, &dead_}) {
        statement->reset();
    }
    sqlite3_close(db_);
}

void PersistQueue::fail(const std::string& what) {
    throw StoreError("Queue store " + path_.string() + ": " + what + ": " + sqlite3_errmsg(db_));
}

void PersistQueue::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // sqlite3_exec may report failure without setting a message.
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StoreError("Queue store " + path_.string() + ": " + message);
    }
}

void PersistQueue::put(const std::string& endpoint, const std::string& data) {
    std::lock_guard lock(mutex_);
    const auto use = put_->use();
    sqlite3_bind_text(use.stmt, 1, endpoint.data(), static_cast<int>(endpoint.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(use.stmt, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(use.stmt) != SQLITE_DONE) fail("put");
    // Re-arms get() after it last found nothing.
    maybe_more_ = true;
}

std::optional<PersistQueue::Item> PersistQueue::get() {
    std::lock_guard lock(mutex_);
    if (!maybe_more_) return std::nullopt;
    const auto use = get_->use();
    // Skips rows already handed out. With handed_out_ = 5 and ids 3 to 8 present, the next row is
    // 6. A new store starts at 0, so rows left unacknowledged come back first.
    sqlite3_bind_int64(use.stmt, 1, handed_out_);
    const int rc = sqlite3_step(use.stmt);
    if (rc == SQLITE_DONE) {
        maybe_more_ = false;
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) fail("get");
    Item item{sqlite3_column_int64(use.stmt, 0), column_string(use.stmt, 1),
              column_string(use.stmt, 2)};
    // Advanced only after the row has been read in full.
    handed_out_ = item.id;
    return item;
}

void PersistQueue::ack(std::int64_t id) {
    std::lock_guard lock(mutex_);
    const auto use = ack_->use();
    sqlite3_bind_int64(use.stmt, 1, id);
    // Deletes every id up to and including the given one, so ack(6) removes 3 to 6 in one
    // statement.
    if (sqlite3_step(use.stmt) != SQLITE_DONE) fail("ack");
}

void PersistQueue::set_aside(std::int64_t id, std::optional<long> status,
                             const std::string& reason) {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock up front, waiting under the busy timeout, so the copy and the
    // delete land together or not at all.
    exec("BEGIN IMMEDIATE");
    try {
        {
            const auto use = keep_->use();
            if (status) {
                sqlite3_bind_int64(use.stmt, 1, *status);
            } else {
                sqlite3_bind_null(use.stmt, 1);
            }
            sqlite3_bind_text(use.stmt, 2, reason.data(), static_cast<int>(reason.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(use.stmt, 3, id);
            // An id that is not in the queue copies nothing and still ends in SQLITE_DONE, as does
            // the delete that follows.
            if (sqlite3_step(use.stmt) != SQLITE_DONE) fail("set aside");
        }
        {
            const auto use = drop_->use();
            sqlite3_bind_int64(use.stmt, 1, id);
            if (sqlite3_step(use.stmt) != SQLITE_DONE) fail("set aside");
        }
        exec("COMMIT");
    } catch (...) {
        // The rollback result is ignored so that the original error is the one rethrown.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<PersistQueue::DeadLetter> PersistQueue::dead_letters() {
    std::lock_guard lock(mutex_);
    const auto use = dead_->use();
    std::vector<DeadLetter> out;
    int rc;
    while ((rc = sqlite3_step(use.stmt)) == SQLITE_ROW) {
        DeadLetter letter{column_string(use.stmt, 0), column_string(use.stmt, 1), std::nullopt,
                          column_string(use.stmt, 3)};
        // Reading a NULL as an integer gives 0, which would look like a status of 0.
        if (sqlite3_column_type(use.stmt, 2) != SQLITE_NULL) {
            letter.status = static_cast<long>(sqlite3_column_int64(use.stmt, 2));
        }
        out.push_back(std::move(letter));
    }
    if (rc != SQLITE_DONE) fail("dead letters");
    return out;
}

std::int64_t PersistQueue::size() {
    std::lock_guard lock(mutex_);
    const auto use = size_->use();
    // Counts only ids above handed_out_, so an item handed out but not yet acknowledged is left
    // out.
    sqlite3_bind_int64(use.stmt, 1, handed_out_);
    if (sqlite3_step(use.stmt) != SQLITE_ROW) fail("size");
    return sqlite3_column_int64(use.stmt, 0);
}

}  // namespace ov_client
