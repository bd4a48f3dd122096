#include "schema.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "ov_core/log.hpp"

namespace ov_server::schema {

namespace {

// The stamp in the database header that marks a file as ours ("ORVL"), and the version of
// the schema below.
constexpr std::int64_t kApplicationId = 0x4F52564C;
constexpr std::int64_t kSchemaVersion = 2;

// The schema in SQLite's stored form: an unstamped database of an earlier ov-server is known by
// exactly these entries.
constexpr const char* kCreateBuckets =
    "CREATE TABLE buckets ( key INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, type TEXT NOT NULL,"
    " client TEXT NOT NULL, hostname TEXT NOT NULL, created INTEGER NOT NULL, last_updated "
    "INTEGER NOT NULL)";
// AUTOINCREMENT: a deleted event's id never comes back naming another event.
constexpr const char* kCreateEvents =
    "CREATE TABLE events ( id INTEGER PRIMARY KEY AUTOINCREMENT, bucket INTEGER NOT NULL, "
    "starttime INTEGER NOT NULL, endtime INTEGER NOT NULL, data TEXT NOT NULL)";
constexpr const char* kCreateIndex =
    "CREATE INDEX events_by_bucket_start ON events(bucket, starttime)";
// Version 2: buckets copied from the user's other computers (their device id; NULL for this
// computer's own), and what the sync folder needs: the changes not yet written out, where the
// reading of each other device's files stands, and which local event stands for which of
// theirs.
constexpr const char* kUpgradeTo2[] = {
    "ALTER TABLE buckets ADD COLUMN device_id TEXT",
    // Rows are deleted once written out; a new row always numbers above the ones left, which
    // is all the order needs, so no AUTOINCREMENT (it would cost a write per row).
    "CREATE TABLE sync_journal (seq INTEGER PRIMARY KEY, op INTEGER NOT NULL, "
    "bucket TEXT NOT NULL, event INTEGER NOT NULL)",
    "CREATE TABLE sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
    "CREATE TABLE sync_peers (device_id TEXT PRIMARY KEY, epoch TEXT NOT NULL, hostname TEXT "
    "NOT NULL, file TEXT NOT NULL, offset INTEGER NOT NULL, seq INTEGER NOT NULL, updated "
    "INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE remote_events (bucket INTEGER NOT NULL, remote INTEGER NOT NULL, event "
    "INTEGER NOT NULL, PRIMARY KEY (bucket, remote)) WITHOUT ROWID",
};

// type|name|table|sql, ordered by name.
const std::vector<std::string>& known_schema() {
    static const std::vector<std::string> rows = {
        std::string("table|buckets|buckets|") + kCreateBuckets,
        std::string("table|events|events|") + kCreateEvents,
        std::string("index|events_by_bucket_start|events|") + kCreateIndex,
        "index|sqlite_autoindex_buckets_1|buckets|",
        "table|sqlite_sequence|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)",
    };
    return rows;
}

// A path in SQLite's URI form, where '?', '#' and '%' would mean something else.
std::string file_uri(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (const unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::uintmax_t size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// The user's settings (settings_store.hpp). Databases of version 2 made before it was part of
// the schema may lack it: made when missing, so it needs no version of its own.
constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
// A pause of tracking (pause_store.hpp): one row while paused. Made when missing like the
// settings, so databases stay at version 2 and earlier servers still open them.
constexpr const char* kCreatePause =
    "CREATE TABLE IF NOT EXISTS pause (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "since INTEGER NOT NULL, until INTEGER)";

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& what) {
    throw StorageRefused("Not opening " + path.string() + ": " + what +
                         ". The file was left as it is; choose another file with --db.");
}

[[noreturn]] void refuse_damaged(const std::filesystem::path& path, std::string detail) {
    // quick_check may list hundreds of problems; the first few lines name the kind.
    std::size_t end = std::string::npos;
    for (std::size_t line = 0, from = 0; line < 3; ++line) {
        end = detail.find('\n', from);
        if (end == std::string::npos) break;
        from = end + 1;
    }
    if (end != std::string::npos) detail = detail.substr(0, end) + " ...";
    const std::string p = path.string();
    throw StorageRefused("The database " + p + " is damaged (" + detail +
                         "). It was left as it is. To save what can be saved: stop every program "
                         "using it, keep a copy of it, then run  sqlite3 '" +
                         p + "' .dump | sqlite3 '" + p +
                         ".recovered'  and start ov-server with --db '" + p +
                         ".recovered' (or restore the file from a backup).");
}

}  // namespace

Found examine(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Found::Nothing;
        throw StorageError("Cannot open database " + path.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) refuse(path, "it is not a regular file");
    std::filesystem::path wal = path;
    wal += "-wal";
    const bool has_wal = size_or_zero(wal) > 0;
    // An empty file holds nothing to lose: SQLite itself takes it for an empty database.
    if (st.st_size == 0 && !has_wal) return Found::Nothing;
    // Without a WAL the file alone holds the database, and "immutable" reads it without locks
    // or side files; with one, a read-only connection reads through it.
    StoreConnection check(path, file_uri(path) + (has_wal ? "?mode=ro" : "?immutable=1"),
                          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    Found found = Found::Nothing;
    try {
        const auto stamp = check.rows("PRAGMA application_id");
        const auto version = check.rows("PRAGMA user_version");
        if (stamp.size() != 1 || version.size() != 1) refuse(path, "its header cannot be read");
        const std::int64_t application_id = std::stoll(stamp[0]);
        const std::int64_t schema_version = std::stoll(version[0]);
        if (application_id == kApplicationId) {
            if (schema_version > kSchemaVersion) {
                refuse(path,
                       "it was made by a newer ov-server (schema version " + version[0] + ")");
            }
            found = Found::Ours;
        } else if (application_id == 0 && schema_version == 0 &&
                   check.rows("SELECT type, name, tbl_name, sql FROM sqlite_master "
                              "ORDER BY name") == known_schema()) {
            found = Found::Unstamped;
        } else {
            refuse(path, "it is a database of another program, not of ov-server");
        }
        const auto problems = check.rows("PRAGMA quick_check");
        if (problems != std::vector<std::string>{"ok"}) {
            refuse_damaged(path, problems.empty() ? "no answer" : problems.front());
        }
    } catch (const StorageRefused&) {
        throw;
    } catch (const StorageBusy&) {
        throw;
    } catch (const StorageError& e) {
        const int rc = sqlite3_extended_errcode(check.db()) & 0xff;
        if (rc == SQLITE_NOTADB) refuse(path, "it is not an SQLite database");
        if (rc == SQLITE_CORRUPT) refuse_damaged(path, e.what());
        throw;
    }
    return found;
}

void prepare(StoreConnection& w, Found found, const std::filesystem::path& path) {
    const auto stamp = [&] {
        w.exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
        w.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    };
    const auto upgrade = [&](std::int64_t from) {
        if (from < 2) {
            for (const char* statement : kUpgradeTo2) w.exec(statement);
        }
    };
    if (found == Found::Nothing) {
        // Stamped and made in the rollback journal, so the stamp is in the file itself before
        // the switch to WAL.
        w.exec("BEGIN IMMEDIATE");
        stamp();
        w.exec(kCreateBuckets);
        w.exec(kCreateEvents);
        w.exec(kCreateIndex);
        upgrade(1);
        w.exec(kCreateSettings);
        w.exec(kCreatePause);
        w.exec("COMMIT");
    }
    w.exec("PRAGMA journal_mode=WAL");
    if (found != Found::Nothing) {
        const std::int64_t version = std::stoll(w.rows("PRAGMA user_version").at(0));
        if (found == Found::Unstamped || version < kSchemaVersion) {
            w.exec("BEGIN IMMEDIATE");
            upgrade(version);
            stamp();
            w.exec("COMMIT");
            ov_core::log::get_logger("ov_server.storage")
                .info("Brought the database up to date (schema version " + std::to_string(version) +
                      " to " + std::to_string(kSchemaVersion) + "): " + path.string());
        }
        w.exec(kCreateSettings);
        w.exec(kCreatePause);
    }
}

}  // namespace ov_server::schema
