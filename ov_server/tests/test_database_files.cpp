// The real ov-server beside other users of its database file: another program holding the
// write lock, and --db pointed at files that are not (or no longer) a sound database of ours.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "ov_core/json.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"

namespace test_database_files {

using namespace std::chrono_literals;
using ov_core::Json;
using ov_testing::ServerProcess;
using Clock = std::chrono::steady_clock;

// A connection of "another program" to a database file.
class Sqlite {
  public:
    // Opening a path that does not exist creates an empty SQLite file there, which the test cases
    // use to make foreign databases. The 5000 ms busy timeout lets this connection wait for a lock
    // the server holds instead of failing at once. An open failure is recorded as a test failure
    // and the test goes on.
    explicit Sqlite(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    // Copying is deleted so that only one object ever closes the handle.
    ~Sqlite() { sqlite3_close(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
        }
        // sqlite3_free does nothing when no error message was allocated, so this runs on success
        // as well.
        sqlite3_free(error);
    }
    // Reads the first column of the first row as an integer. A failed prepare or a statement that
    // yields no row gives -1 and a test failure.
    std::int64_t number(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::int64_t out = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            out = sqlite3_column_int64(s, 0);
        } else {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_finalize(s);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// The file is read in binary mode so that the comparison covers every byte. A file that cannot be
// opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything about a database file that the server must leave alone.
struct FileState {
    std::string bytes;
    unsigned mode = 0;
    std::string journal;  // from the header: SQLite writes 1 for a rollback journal, 2 for WAL
    std::vector<std::string> side_files;

    // The state is taken after the case has made the file and before the server starts, then again
    // after the server has exited.
    static FileState of(const std::filesystem::path& path) {
        FileState out;
        out.bytes = read_file(path);
        struct stat st {};
        // Masking with 07777 keeps the permission bits and drops the file-type bits, so only a
        // chmod by the server would change this field.
        if (::stat(path.c_str(), &st) == 0) out.mode = st.st_mode & 07777;
        // Files that are not SQLite, or that are shorter than the 100-byte header, keep an empty
        // journal field.
        if (out.bytes.size() >= 100 && out.bytes.starts_with("SQLite format 3")) {
            out.journal = out.bytes[18] == 2 ? "wal" : "rollback";
        }
        // A server that opened the file in WAL mode, or that left a journal behind, would leave
        // one of these files beside the database and make the two states differ.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            if (std::filesystem::exists(path.string() + suffix)) out.side_files.push_back(suffix);
        }
        return out;
    }
    // Equality covers all four fields: the bytes, the mode, the journal kind and the side files.
    bool operator==(const FileState&) const = default;
};

// GoogleTest calls this on a failed comparison. It prints sizes and counts instead of the file's
// bytes.
void PrintTo(const FileState& s, std::ostream* out) {
    *out << s.bytes.size() << " bytes, mode " << std::oct << s.mode << std::dec << ", journal "
         << s.journal << ", " << s.side_files.size() << " side files";
}

std::vector<std::string> db_args(const std::filesystem::path& db) {
    return {"--testing", "--db", db.string()};
}

httplib::Headers json_type() {
    return {{"Content-Type", "application/json"}};
}

const std::string kEvent = R"({"timestamp": "2026-03-04T10:00:00Z", "duration": 1, "data": {}})";

// A database of ours with one bucket holding `events` events of about 100 bytes of data each.
std::filesystem::path filled_database(int events) {
    // Each call makes a new directory, so two calls never share a database.
    const auto db = ov_testing::fresh_dir("ours") / "ov.sqlite";
    // The server creates the database at this path when it starts.
    ServerProcess server(db_args(db));
    httplib::Client c("127.0.0.1", server.port());
    EXPECT_EQ(c.Post("/api/0/buckets/b", json_type(),
                     R"({"type": "t", "client": "c", "hostname": "h"})", "application/json")
                  ->status,
              200);
    // Each event carries its index and 100 bytes of padding. For 300 events that is about 30 KB of
    // event data, which is more than the 16384-byte offset the damaged case writes at.
    std::string body = "[";
    for (int i = 0; i < events; ++i) {
        if (i > 0) body += ", ";
        body += R"({"timestamp": "2026-03-04T10:00:00Z", "duration": 1, "data": {"i": )" +
                std::to_string(i) + R"(, "pad": ")" + std::string(100, 'x') + "\"}}";
    }
    body += ']';
    EXPECT_EQ(c.Post("/api/0/buckets/b/events", json_type(), body, "application/json")->status,
              200);
    // The server has exited before the path is returned, so no process is writing the file while a
    // caller copies it.
    EXPECT_EQ(server.stop(), 0);
    return db;
}

TEST(ServerDatabaseFiles, FilesNotOursOrDamagedAreRefusedAndLeftAsTheyWere) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string expected;  // in the error
    };
    const auto text_file = [](const std::filesystem::path& p) {
        std::ofstream(p) << "buckets and events, but plain text\n";
    };
    // The Sqlite object is a temporary. It is closed at the end of the statement, so the server
    // later finds no other connection open.
    const auto foreign = [](const std::string& sql) {
        return [sql](const std::filesystem::path& p) { Sqlite(p).exec(sql); };
    };
    const std::vector<Case> cases = {
        {"text", text_file, "not an SQLite database"},
        {"binary", [](const auto& p) { std::ofstream(p) << std::string(4096, '\xab'); },
         "not an SQLite database"},
        {"foreign",
         foreign("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                 "INSERT INTO notes (text) VALUES ('keep me')"),
         "database of another program"},
        // Our table names, not our tables (what made the earlier server fail half-way).
        {"look-alike WAL",
         foreign("PRAGMA journal_mode=WAL; CREATE TABLE buckets (id TEXT);"
                 "CREATE TABLE events (id INTEGER, data TEXT); INSERT INTO events VALUES (1, 'x')"),
         "database of another program"},
        {"newer",
         foreign("PRAGMA application_id = 1330796108; PRAGMA user_version = 7;"
                 "CREATE TABLE future (x)"),
         "newer ov-server"},
        {"damaged",
         [](const std::filesystem::path& p) {
             // filled_database makes its own directory, and its finished file is copied to this
             // case's path.
             std::filesystem::copy_file(filled_database(300), p);
             // One page in the middle overwritten, as a failing disk or a stray write would.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // Offset 4 * 4096 = 16384 is the start of the fifth page when pages are 4096 bytes.
             // Writing there leaves the header readable, so the file still looks like SQLite until
             // its pages are checked.
             f.seekp(4 * 4096);
             f << std::string(4096, '\xab');
         },
         "is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory, so no file from an earlier case is left to affect it.
        const auto path = ov_testing::fresh_dir("refused") / "file.db";
        c.make(path);
        ::chmod(path.c_str(), 0644);
        // The snapshot is taken after the chmod, so the mode compared afterwards is 0644.
        const FileState before = FileState::of(path);
        ServerProcess server(db_args(path), ov_testing::free_port(), false);
        // The server must refuse to start and exit with status 1 instead of serving.
        EXPECT_EQ(server.wait_exit(), 1);
        const std::string error = server.stderr_text();
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_NE(error.find("left as it is"), std::string::npos) << error;
        // The file must come back unchanged: the same bytes and mode, no switch to WAL in the
        // header, and no new -wal, -shm or -journal file.
        EXPECT_EQ(FileState::of(path), before);
        EXPECT_EQ(before.mode, 0644u);
        // Only for the damaged file does the message also point to .dump.
        if (c.name == "damaged") {
            EXPECT_NE(error.find(".dump"), std::string::npos) << error;
        }
    }
}

// Written as the first ov-server wrote its database: no stamp, schema made in WAL mode.
void earlier_server_database(const std::filesystem::path& path) {
    Sqlite db(path);
    // The schema is created after WAL mode is set, so the file's header says WAL.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(
        "CREATE TABLE IF NOT EXISTS buckets ( key INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,"
        " type TEXT NOT NULL, client TEXT NOT NULL, hostname TEXT NOT NULL,"
        " created INTEGER NOT NULL, last_updated INTEGER NOT NULL)");
    db.exec(
        "CREATE TABLE IF NOT EXISTS events ( id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " bucket INTEGER NOT NULL, starttime INTEGER NOT NULL, endtime INTEGER NOT NULL,"
        " data TEXT NOT NULL)");
    db.exec("CREATE INDEX IF NOT EXISTS events_by_bucket_start ON events(bucket, starttime)");
    db.exec(
        "INSERT INTO buckets VALUES (1, 'old', 'afkstatus', 'c', 'h', 1772618400000000, "
        "1772618400000000)");
    // Each row's start and end differ by 5000000 and 500000. The test reads these back as
    // durations of 5.0 and 0.5 seconds, so the time columns hold microseconds.
    db.exec(
        "INSERT INTO events (bucket, starttime, endtime, data) VALUES "
        "(1, 1772618400000000, 1772618405000000, '{\"status\": \"afk\"}'), "
        "(1, 1772618410000000, 1772618410500000, '{\"status\": \"not-afk\"}')");
}

// Unstamped (the first server) and stamped with schema version 1 (before the sync folder):
// both open with their data and are brought to version 2.
class EarlierDatabase : public testing::TestWithParam<bool> {};
// testing::Bool() runs the test twice: false leaves the database unstamped, true stamps it with
// schema version 1.
INSTANTIATE_TEST_SUITE_P(ServerDatabaseFiles, EarlierDatabase, testing::Bool());

TEST_P(EarlierDatabase, OpensWithItsDataAndIsBroughtUpToDate) {
    const auto path = ov_testing::fresh_dir("earlier") / "ov.sqlite";
    earlier_server_database(path);
    // The application_id value is the same one the test checks after the upgrade.
    if (GetParam())
        Sqlite(path).exec("PRAGMA application_id = 1330796108; PRAGMA user_version = 1");
    for (int start = 0; start < 2; ++start) {  // the second start finds the stamp
        SCOPED_TRACE(start);
        ServerProcess server(db_args(path));
        httplib::Client c("127.0.0.1", server.port());
        const auto get = [&](const std::string& target) {
            const auto res = c.Get(target);
            EXPECT_TRUE(res && res->status == 200) << target << ": " << (res ? res->body : "");
            return res ? Json::parse(res->body) : Json();
        };
        // Each start adds one event before it stops, so the first start counts 2 and the second
        // counts 3.
        EXPECT_EQ(get("/api/0/buckets/old/events/count"), 2 + start);
        // Ids 1 and 2 are the two rows inserted first, through the AUTOINCREMENT key.
        const Json first = get("/api/0/buckets/old/events/1");
        EXPECT_EQ(first["timestamp"], "2026-03-04T10:00:00+00:00");
        EXPECT_EQ(first["duration"], 5.0);
        EXPECT_EQ(first["data"]["status"], "afk");
        const Json second = get("/api/0/buckets/old/events/2");
        EXPECT_EQ(second["duration"], 0.5);
        EXPECT_EQ(second["data"]["status"], "not-afk");
        // A write after the upgrade shows that the changed schema accepts new events.
        EXPECT_EQ(
            c.Post("/api/0/buckets/old/events", json_type(), kEvent, "application/json")->status,
            200);
        EXPECT_EQ(server.stop(), 0) << server.stderr_text();
    }
    // The file is opened directly only after the second server has exited.
    Sqlite db(path);
    EXPECT_EQ(db.number("PRAGMA application_id"), 1330796108);
    // Both kinds of database end at user_version 2, and the second start leaves that number as it
    // was.
    EXPECT_EQ(db.number("PRAGMA user_version"), 2);
    // 2 old events plus one written by each of the two starts gives 4.
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM events"), 4);
    // The upgrade added a device_id column, and the old bucket is left with NULL there.
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM buckets WHERE device_id IS NULL"), 1);
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM sync_journal"), 0);
}

// Another program holds the write lock. Reads answer at once from the last committed state;
// a write waits a bounded time for the lock and then asks to be sent again.
TEST(ServerDatabaseFiles, ReadsPassAnotherProgramsWriteLockAndWritesAnswer503) {
    const auto path = ov_testing::fresh_dir("locked") / "ov.sqlite";
    ServerProcess server(db_args(path));
    httplib::Client c("127.0.0.1", server.port());
    // 30 s is far longer than the server's 5 s lock wait, so a slow answer shows up as a timing
    // failure and not as a client timeout.
    c.set_read_timeout(30s);
    ASSERT_EQ(c.Post("/api/0/buckets/b", json_type(),
                     R"({"type": "t", "client": "c", "hostname": "h"})", "application/json")
                  ->status,
              200);
    ASSERT_EQ(c.Post("/api/0/buckets/b/events", json_type(), kEvent, "application/json")->status,
              200);

    // The committed event count as the count route returns it. It is 1 after the event posted
    // above and goes up by one each round.
    std::string stored = "1";
    // Each lock kind gets its own connection, which releases its lock at the end of the round.
    for (const std::string lock : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
        SCOPED_TRACE(lock);
        Sqlite other(path);
        other.exec(lock);
        // This row is never committed: the ROLLBACK below drops it, so the counts read in between
        // must not include it.
        other.exec("INSERT INTO events (bucket, starttime, endtime, data) VALUES (1, 0, 0, '{}')");

        // The write first, so the reads below run while it waits for the lock.
        auto write = std::async(std::launch::async, [&] {
            // The async task uses its own client, so the main thread's client is never used from
            // two threads at once.
            httplib::Client w("127.0.0.1", server.port());
            w.set_read_timeout(30s);
            return w.Post("/api/0/buckets/b/events", json_type(), kEvent, "application/json");
        });
        // 300 ms gives the write time to reach the server and start waiting for the lock before
        // the reads begin.
        std::this_thread::sleep_for(300ms);
        for (const std::string target : {"/api/0/buckets/b/events", "/api/0/buckets/b/events/count",
                                         "/api/0/buckets", "/api/0/export"}) {
            const auto begun = Clock::now();
            const auto res = c.Get(target);
            const auto took = Clock::now() - begun;
            ASSERT_TRUE(res) << target;
            EXPECT_EQ(res->status, 200) << target << ": " << res->body;
            // The lock wait is 5 s; a read behind it would take that long.
            EXPECT_LT(took, 1s) << target;
            if (target.ends_with("count")) {
                // The count must match the last value the server itself committed, with nothing
                // from the other connection.
                EXPECT_EQ(res->body, stored);  // the other program's insert is not committed
            }
        }
        // Waits for the write, which the server answers only after its lock wait has run out.
        const auto answer = write.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 503) << answer->body;
        // Retry-After: 1 tells the client to send the write again after one second.
        EXPECT_EQ(answer->get_header_value("Retry-After"), "1");
        EXPECT_NE(Json::parse(answer->body)["message"].get<std::string>().find("locked"),
                  std::string::npos)
            << answer->body;

        // The rollback releases the lock, so the write that follows must succeed.
        other.exec("ROLLBACK");
        EXPECT_EQ(
            c.Post("/api/0/buckets/b/events", json_type(), kEvent, "application/json")->status,
            200);
        // The successful write adds one event, so the next round expects a count one higher.
        stored = std::to_string(std::stoi(stored) + 1);
    }
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
}

}  // namespace test_database_files
