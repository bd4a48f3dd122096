// The store in process, and the request-side checks that need no server.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "ov_server/api/api.hpp"
#include "ov_server/http/server.hpp"
#include "ov_server/store/storage.hpp"
#include "tests/support/events.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace test_storage {

using ov_core::Event;
using ov_core::Json;
using ov_server::Micros;
using ov_server::Storage;

constexpr Micros kSecond = 1'000'000;
using ov_testing::kT0;

using ov_testing::at;
Micros t(Micros seconds) {
    return kT0.time_since_epoch().count() + seconds * kSecond;
}

class ServerStorageTest : public ::testing::Test {
  protected:
    ServerStorageTest() { store.create_bucket({"b", "test", "c", "h", 0, 0}); }
    std::vector<int> names(Micros lower, Micros upper, std::int64_t limit = -1) {
        std::vector<int> out;
        for (const auto& e : store.events("b", limit, lower, upper)) {
            out.push_back(Json::parse(e.data)["n"].get<int>());
        }
        return out;
    }
    Storage store{ov_testing::fresh_dir("store") / "new" / "s.sqlite"};
};

// Negative durations are kept as sent (an event's duration is not checked); such an event
// reads back from every read, and a range meets it by its timestamp.
TEST_F(ServerStorageTest, NegativeDurationsReadBackAsSent) {
    const auto stored = store.insert_events("b", {at(100, -30, {{"n", 5}}), at(0, 10, {{"n", 1}})});
    EXPECT_EQ(ov_server::to_event(store.event("b", stored[0].id)->row()), at(100, -30, {{"n", 5}}));
    struct Case {
        Micros lower, upper;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {ov_server::kNoLowerBound, ov_server::kNoUpperBound, {5, 1}},
        {t(90), t(110), {5}},
        {t(100), t(100), {5}},
        {t(75), t(99), {}},  // between its end and its timestamp
        {t(101), t(200), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(c.lower, c.upper), c.expected) << (c.lower - t(0)) / kSecond;
        EXPECT_EQ(store.event_count("b", c.lower, c.upper),
                  static_cast<std::int64_t>(c.expected.size()));
    }
}

TEST_F(ServerStorageTest, RangesSelectEveryEventThatMeetsThemNewestFirst) {
    store.insert_events("b", {at(-1000, 1100, {{"n", 0}}),  // long: -1000 .. 100
                              at(0, 10, {{"n", 1}}), at(20, 5, {{"n", 2}}), at(30, 0, {{"n", 3}}),
                              at(30, 0, {{"n", 4}})});
    struct Case {
        Micros lower, upper;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {ov_server::kNoLowerBound, ov_server::kNoUpperBound, {4, 3, 2, 1, 0}},
        {t(11), t(19), {0}},     // only the long event, which began far earlier
        {t(10), t(10), {1, 0}},  // the end of event 1 touches the range
        {t(25), t(29), {2, 0}},
        {t(30), t(30), {4, 3, 0}},  // equal starts: the later id first
        {t(101), ov_server::kNoUpperBound, {}},
        {ov_server::kNoLowerBound, t(-1001), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(c.lower, c.upper), c.expected) << (c.lower - t(0)) / kSecond;
        EXPECT_EQ(store.event_count("b", c.lower, c.upper),
                  static_cast<std::int64_t>(c.expected.size()));
    }
    EXPECT_EQ(names(ov_server::kNoLowerBound, ov_server::kNoUpperBound, 2), (std::vector{4, 3}));
}

TEST_F(ServerStorageTest, AnEventGrownByHeartbeatsIsFoundFarAfterItsStart) {
    // A read first, so the store has measured its longest event (1 s) before the growth.
    store.insert_events("b", {at(0, 1, {{"n", 0}})});
    EXPECT_EQ(names(t(0), t(1)), (std::vector{0}));
    for (Micros s = 1; s <= 600; s += 60) store.heartbeat("b", at(s, 0, {{"n", 0}}), 60.0);
    const auto events = store.events("b");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].end - events[0].start, 541 * kSecond);
    EXPECT_EQ(names(t(500), t(510)), (std::vector{0}));
}

TEST_F(ServerStorageTest, HeartbeatReportsWhetherItMerged) {
    EXPECT_FALSE(store.heartbeat("b", at(0, 0, {{"n", 0}}), 5).merged);
    const auto second = store.heartbeat("b", at(3, 0, {{"n", 0}}), 5);
    EXPECT_TRUE(second.merged);
    EXPECT_EQ(second.event.end - second.event.start, 3 * kSecond);
    EXPECT_FALSE(store.heartbeat("b", at(3, 0, {{"n", 1}}), 5).merged);
    EXPECT_THROW(store.heartbeat("missing", at(0, 0), 5), ov_server::BucketNotFound);
}

// Requests cannot bring such data any more, but a store written before the nesting limit may
// hold it: storing, merging into and reading an event nested 100,000 levels deep stays within
// the stack.
TEST_F(ServerStorageTest, DeeplyNestedDataIsStoredMergedAndReadWithoutRecursion) {
    const std::string text =
        R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::vector<Event> deep;  // built in place: a braced list would copy, and copies recurse
    deep.push_back(at(0, 0, Json::parse(text)));
    store.insert_events("b", deep);
    const auto merged = store.heartbeat("b", at(2, 0, Json::parse(text)), 5);
    EXPECT_TRUE(merged.merged);
    EXPECT_EQ(merged.event.data, text);
    EXPECT_FALSE(store.heartbeat("b", at(3, 0, {{"x", 1}}), 5).merged);
    EXPECT_EQ(store.event_count("b"), 2);
}

TEST_F(ServerStorageTest, DeletingABucketDropsItsEventsAndImportIsAllOrNothing) {
    store.insert_events("b", {at(0, 1), at(1, 1)});
    store.delete_bucket("b");
    EXPECT_FALSE(store.bucket("b"));
    EXPECT_THROW(store.events("b"), ov_server::BucketNotFound);
    ASSERT_TRUE(store.create_bucket({"b", "test", "c", "h", 0, 0}));
    EXPECT_EQ(store.event_count("b"), 0);  // no event of the old bucket comes back

    EXPECT_THROW(store.import_buckets({{{"fresh", "t", "c", "h", 0, 0}, {at(0, 1)}},
                                       {{"b", "t", "c", "h", 0, 0}, {}}}),
                 ov_server::BucketExists);
    EXPECT_FALSE(store.bucket("fresh"));
    store.import_buckets({{{"fresh", "t", "c", "h", 0, 0}, {at(0, 1)}}});
    EXPECT_EQ(store.event_count("fresh"), 1);
}

TEST_F(ServerStorageTest, ASnapshotKeepsItsViewWhileWritesGoOn) {
    store.insert_events("b", {at(0, 1, {{"n", 0}})});
    {
        ov_server::Snapshot old = store.snapshot();
        EXPECT_EQ(old.event_count("b"), 1);  // the first read fixes the view
        store.insert_events("b", {at(10, 1, {{"n", 1}})});
        ASSERT_TRUE(store.create_bucket({"c", "test", "c", "h", 0, 0}));
        EXPECT_EQ(store.event_count("b"), 2);
        store.delete_bucket("b");
        EXPECT_EQ(old.events("b").size(), 1u);
        EXPECT_EQ(old.buckets().size(), 1u);
        EXPECT_FALSE(old.bucket("c"));
    }
    EXPECT_THROW(store.events("b"), ov_server::BucketNotFound);
}

TEST_F(ServerStorageTest, ALongEventWrittenBesideAnOlderSnapshotIsStillFound) {
    store.insert_events("b", {at(0, 1, {{"n", 0}})});
    {
        ov_server::Snapshot old = store.snapshot();
        old.buckets();  // the view is fixed; the longest duration not yet measured
        store.insert_events("b", {at(-1000, 1100, {{"n", 1}})});  // -1000 .. 100
        // Measured in the old view, where the longest event lasts 1 s.
        EXPECT_EQ(old.event_count("b", t(50), t(60)), 0);
    }
    EXPECT_EQ(names(t(50), t(60)), (std::vector{1}));
}

TEST(ServerStorageFiles, WritesGiveUpOnAnotherWriteLockWhileReadsGoOn) {
    const auto path = ov_testing::fresh_dir("busy") / "s.sqlite";
    Storage store(path, std::chrono::milliseconds(300));
    store.create_bucket({"b", "test", "c", "h", 0, 0});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Two writers: the second, queued behind the first, gives up within its own wait too.
    auto first = std::async(std::launch::async, [&] { store.insert_events("b", {at(0, 1)}); });
    auto second = std::async(std::launch::async, [&] { store.heartbeat("b", at(5, 0), 10); });
    EXPECT_EQ(store.event_count("b"), 0);
    EXPECT_THROW(first.get(), ov_server::StorageBusy);
    EXPECT_THROW(second.get(), ov_server::StorageBusy);
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    store.insert_events("b", {at(0, 1)});
    EXPECT_EQ(store.event_count("b"), 1);
}

// Under QuickWrites a write that would wait, for another program's lock or for a write of
// another thread, gives up after the short wait with nothing written; other threads keep their
// own wait.
TEST(ServerStorageFiles, QuickWritesGiveUpSoonWithNothingWritten) {
    using namespace std::chrono_literals;
    const auto path = ov_testing::fresh_dir("quick") / "s.sqlite";
    Storage store(path, 1500ms);
    store.create_bucket({"b", "test", "c", "h", 0, 0});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    const auto quick_write = [&](const std::function<void()>& write) {
        Storage::QuickWrites quick(20ms);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_THROW(write(), ov_server::StorageWouldWait);
        // Far below the store's own wait of 1.5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 700ms);
    };
    {
        SCOPED_TRACE("another program's lock");
        quick_write([&] { store.heartbeat("b", at(5, 0), 10); });
        quick_write([&] { store.insert_events("b", {at(0, 1)}); });
    }
    {
        SCOPED_TRACE("another thread's write, itself waiting for that lock");
        auto slow = std::async(std::launch::async, [&] { store.insert_events("b", {at(0, 1)}); });
        std::this_thread::sleep_for(200ms);
        quick_write([&] { store.heartbeat("b", at(5, 0), 10); });
        // That thread is not under QuickWrites: it waits its whole time, then gives up as usual.
        EXPECT_THROW(slow.get(), ov_server::StorageBusy);
    }
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(store.event_count("b"), 0);
    {
        // With the way clear the same writes go through.
        Storage::QuickWrites quick(20ms);
        store.heartbeat("b", at(5, 0), 10);
    }
    store.insert_events("b", {at(0, 1)});
    EXPECT_EQ(store.event_count("b"), 2);
}
TEST(ServerStorageFiles, TheDatabaseAndItsFolderArePrivate) {
    const auto dir = ov_testing::fresh_dir("private") / "made";
    {
        Storage store(dir / "s.sqlite");
        store.create_bucket({"b", "test", "c", "h", 0, 0});
        for (const auto& name : {"s.sqlite", "s.sqlite-wal"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // An existing file of ours readable by others is made private.
    const auto loose = ov_testing::fresh_dir("loose") / "l.sqlite";
    { Storage first(loose); }
    // Stamped in the file's own header (application id at byte 68), not only in a WAL.
    std::ifstream file(loose, std::ios::binary);
    std::string header(100, '\0');
    file.read(header.data(), 100);
    EXPECT_EQ(header.substr(68, 4), "ORVL");
    ::chmod(loose.c_str(), 0644);
    Storage again(loose);
    struct stat st {};
    ASSERT_EQ(::stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServerRequestChecks, BucketIds) {
    struct Case {
        std::string id;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"ov-watcher-afk_host", true},
        {"a", true},
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},
        {"", false},
        {"tab\there", false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},
        {"\xc3\xa9t\xc3\xa9", true},
        {"bad\xff", false},
        {"with/slash and space", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!ov_server::bucket_id_problem(c.id), c.ok) << c.id;
    }
    // Characters, not bytes: 255 two-byte characters pass.
    std::string accents;
    for (int i = 0; i < 255; ++i) accents += "\xc3\xa9";
    EXPECT_FALSE(ov_server::bucket_id_problem(accents));
}

TEST(ServerRequestChecks, ApiPathsAreSplitThenDecoded) {
    using Path = std::optional<std::vector<std::string>>;
    EXPECT_EQ(ov_server::api_path("/api/0/buckets/"), Path({"buckets"}));
    EXPECT_EQ(ov_server::api_path("/api/0/buckets/a%2Fb/events?limit=1"),
              Path({"buckets", "a/b", "events"}));
    EXPECT_EQ(ov_server::api_path("/api/0/buckets/a%3Fb"), Path({"buckets", "a?b"}));
    EXPECT_EQ(ov_server::api_path("/api/0/buckets/%zz"), std::nullopt);
    EXPECT_EQ(ov_server::api_path("/api/0/buckets/%4"), std::nullopt);
    EXPECT_EQ(ov_server::api_path("/other"), std::nullopt);
}

TEST(ServerRequestChecks, HostHeaders) {
    struct Case {
        std::string header, listen;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"localhost:5600", "127.0.0.1", true},
        {"127.0.0.1:5600", "127.0.0.1", true},
        {"[::1]:5600", "127.0.0.1", true},
        {"localhost", "127.0.0.1", true},
        {"localhost:5601", "127.0.0.1", false},
        {"evil.example:5600", "127.0.0.1", false},
        {"127.0.0.1.evil.example", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {"localhost:", "127.0.0.1", false},
        {"192.168.1.5:5600", "192.168.1.5", true},
        {"[fe80::1]:5600", "fe80::1", true},
        {"[::2]:5600", "::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ov_server::http::host_allowed(c.header, c.listen, 5600), c.ok) << c.header;
    }
}

}  // namespace test_storage
