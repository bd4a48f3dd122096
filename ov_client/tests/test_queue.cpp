/*
 * Tests the persistent request queue on two levels: the store on its own (delivery order,
 * redelivery of unacknowledged items after a reopen or a killed process, file modes, puts from
 * another thread), and the client's queue thread against recording HTTP servers and a real server
 * process. Requests enter through add_request or through queued heartbeats and are written to a
 * store whose path comes from the client's lock name and mode. A thread started by connect first
 * creates the registered buckets, then posts items oldest first. Refusals, transport failures and
 * unreadable items are checked for retry spacing, set-aside dead letters and log lines, and
 * unique_name keeps each client's store apart from earlier tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ov_client/client.hpp"
#include "ov_client/persistqueue.hpp"
#include "ov_core/dirs.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

namespace test_queue {

using ov_testing::eventually;

using namespace std::chrono_literals;
using ov_client::OrvalisClient;
using ov_client::PersistQueue;
using ov_client::RequestQueue;
using ov_core::Event;
using ov_core::Json;
using ov_testing::Answer;
using ov_testing::LogCapture;
using ov_testing::RecordingServer;

std::string unique_name(const std::string& base) {
    static std::atomic<int> counter{0};
    // The counter is shared by every base and is atomic, so names never repeat within a run:
    // unique_name("x") then unique_name("y") give "x-0" and then "y-1".
    return base + "-" + std::to_string(counter++);
}

// Every item in the store at `path`, oldest first, read through a store of its own.
std::vector<PersistQueue::Item> stored(const std::filesystem::path& path) {
    PersistQueue reader(path);
    std::vector<PersistQueue::Item> items;
    while (auto item = reader.get()) items.push_back(*item);
    return items;
}

TEST(PersistQueue, HandsOutInOrderAndAgainAfterReopenUntilAcknowledged) {
    const auto path = ov_testing::fresh_dir("store") / "q.v1.persistqueue";
    {
        PersistQueue q(path);
        for (const char* name : {"a", "b", "c"}) q.put("e/heartbeat", name);
        // size() counts items that have not been handed out; at this point that is all three.
        EXPECT_EQ(q.size(), 3);
        const auto a = q.get();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->data, "a");
        q.ack(a->id);
        const auto b = q.get();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->data, "b");
        EXPECT_EQ(q.size(), 1);  // c waits; b is handed out
        // b was not acknowledged when this store goes away.
    }
    PersistQueue again(path);
    // Reopening puts the unacknowledged b back: b plus the waiting c make 2, and the acknowledged
    // a is gone.
    EXPECT_EQ(again.size(), 2);
    EXPECT_EQ(again.get()->data, "b");
    EXPECT_EQ(again.get()->data, "c");
    EXPECT_FALSE(again.get());
}

TEST(PersistQueue, ItemsSurviveAKilledProcess) {
    const auto path = ov_testing::fresh_dir("killed") / "q.v1.persistqueue";
    // In a child process: store two items, hand the first out, then die without a word.
    EXPECT_EXIT(
        {
            PersistQueue q(path);
            q.put("x/heartbeat", "first");
            q.put("x/heartbeat", "second");
            (void)q.get();
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // first was handed out but never acknowledged, so it is still stored, ahead of second.
    const auto items = stored(path);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].data, "first");
    EXPECT_EQ(items[1].data, "second");
}

// Queued heartbeats hold window titles: the store and its -wal file are the user's alone, also
// under a lax umask and when an older store was left readable by others.
TEST(PersistQueue, TheStoreIsPrivateToTheUser) {
    const auto dir = ov_testing::fresh_dir("private");
    const auto lax = ::umask(022);
    for (const bool existing : {false, true}) {
        const auto path = dir / (existing ? "old.persistqueue" : "new.persistqueue");
        if (existing) {
            // Models an older store: an existing empty file made readable by group and others
            // before the store opens it.
            std::ofstream(path).close();
            std::filesystem::permissions(path, std::filesystem::perms(0644));
        }
        PersistQueue q(path);
        q.put("x/heartbeat", "a private title");
        // The -wal file must exist once the put is done, since stat on it is asserted to succeed.
        for (const auto& file : {path, std::filesystem::path(path.string() + "-wal")}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
    }
    ::umask(lax);
}

TEST(PersistQueue, PutsFromAnotherThreadDuringGetsAndAcks) {
    const auto path = ov_testing::fresh_dir("threads") / "q.v1.persistqueue";
    PersistQueue q(path);
    constexpr int kItems = 100;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) q.put("e/heartbeat", std::to_string(i));
    });
    std::vector<std::string> seen;
    // Busy-waits: get() returns nothing while the producer has not yet put the next item.
    while (static_cast<int>(seen.size()) < kItems) {
        if (auto item = q.get()) {
            seen.push_back(item->data);
            q.ack(item->id);
        }
    }
    producer.join();
    // FIFO order must hold across the two threads: item i is the i-th put.
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], std::to_string(i));
    EXPECT_EQ(q.size(), 0);
}

class QueueTest : public ::testing::Test {
  protected:
    // The default answer; tests that need other answers replace it with respond().
    void SetUp() override { server.respond(Answer{200, "{}"}); }
    OrvalisClient make_client(bool testing = false) {
        return OrvalisClient(unique_name("ov-queue-test"), testing, "127.0.0.1",
                             server.port_text());
    }
    // Each recorded request as "METHOD target", for example "POST /api/0/buckets/b".
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    RecordingServer server;
    LogCapture log;
};

// An idle queue thread sleeps until work is announced (or it is stopped), so neither may be
// lost: an announcement before the wait ends the next wait, and the stop ends every wait.
// (A lost one would leave these waits to their hour.)
TEST(StopFlag, AnnouncedWorkEndsTheNextWaitAndTheStopEndsAll) {
    ov_client::StopFlag flag;
    flag.announce_work();
    // false means the wait ended because of work and not a stop; the announcement made before the
    // call is kept, so this returns at once instead of after an hour.
    EXPECT_FALSE(flag.wait_for_work(1h));
    std::thread announcer([&] { flag.announce_work(); });
    // Whether the announcement lands before or during this wait, the wait must end.
    EXPECT_FALSE(flag.wait_for_work(1h));
    announcer.join();
    std::thread stopper([&] { flag.set(); });
    // true means the stop ended the wait; once set, every later wait of either kind also returns
    // true at once.
    EXPECT_TRUE(flag.wait_for_work(1h));
    stopper.join();
    EXPECT_TRUE(flag.wait_for_work(1h));
    EXPECT_TRUE(flag.wait(1h));
}

TEST_F(QueueTest, AddRequestRefusesWhatIsNoHeartbeat) {
    auto client = make_client();
    auto& queue = client.request_queue();
    // add_request accepts only a heartbeat endpoint with a JSON object body: a non-heartbeat
    // endpoint or an array body throws and stores nothing.
    EXPECT_THROW(queue.add_request("buckets/b/events", Json::object()), ov_client::AssertionError);
    EXPECT_THROW(queue.add_request("buckets/b/heartbeat?pulsetime=1", Json::array()),
                 ov_client::AssertionError);
    EXPECT_EQ(queue.size(), 0);
    queue.add_request("buckets/b/heartbeat?pulsetime=1", Json{{"id", nullptr}});
    EXPECT_EQ(queue.size(), 1);
}

TEST_F(QueueTest, StoresAreSeparateByLockAndMode) {
    // The file name is the lock name plus ".v1.persistqueue", with "-testing" inserted before it
    // in testing mode.
    EXPECT_EQ(RequestQueue::store_path("ov-watcher-afk-at-127.0.0.1-on-5600", false).filename(),
              "ov-watcher-afk-at-127.0.0.1-on-5600.v1.persistqueue");
    EXPECT_EQ(RequestQueue::store_path("ov-watcher-afk-at-127.0.0.1-on-5666", true).filename(),
              "ov-watcher-afk-at-127.0.0.1-on-5666-testing.v1.persistqueue");
    // A host from a command line cannot point the store elsewhere.
    EXPECT_EQ(RequestQueue::store_path("w-at-../x/y-on-1", false).filename(),
              "w-at-..%2Fx%2Fy-on-1.v1.persistqueue");
    EXPECT_EQ(RequestQueue::store_path("x", false).parent_path(),
              ov_core::dirs::get_data_dir("ov-client") / "queued");
    // The legacy path is built from the client name and mode alone.
    EXPECT_EQ(RequestQueue::legacy_store_path("ov-watcher-afk", true).filename(),
              "ov-watcher-afk-testing.v1.persistqueue");
}

// Two watchers of one name aimed at two servers: each server gets its own watcher's items only.
TEST_F(QueueTest, ClientsOfOneNameAtTwoServersKeepTheirItemsApart) {
    RecordingServer other;
    const std::string name = unique_name("ov-two-servers");
    OrvalisClient first(name, false, "127.0.0.1", server.port_text());
    OrvalisClient second(name, false, "127.0.0.1", other.port_text());
    first.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json{{"for", "first"}});
    second.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json{{"for", "second"}});
    first.connect();
    second.connect();
    // The assertion waits for both items in total; the per-server counts below then show that
    // neither server got the other's item.
    ASSERT_TRUE(
        eventually([&] { return server.requests().size() + other.requests().size() >= 2; }));
    first.disconnect();
    second.disconnect();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"for": "first"})");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].body, R"({"for": "second"})");
}

// A store under the old name (client name and mode only) is drained, oldest first and before
// newer items, by the client of the configured server, and left alone by any other.
TEST_F(QueueTest, TheOldNamedStoreGoesToTheConfiguredServerFirst) {
    const auto settings = ov_core::dirs::get_config_dir("ov-client") / "ov-client.toml";
    RecordingServer elsewhere;
    for (const bool testing : {false, true}) {
        SCOPED_TRACE(testing ? "testing" : "normal");
        server.clear();
        // The settings section depends on the mode; only the configured server's client may drain
        // the old store.
        std::ofstream(settings) << (testing ? "[server-testing]\n" : "[server]\n")
                                << "hostname = \"127.0.0.1\"\nport = " << server.port() << "\n";
        const std::string name = unique_name("ov-upgrade");
        {
            PersistQueue old(RequestQueue::legacy_store_path(name, testing));
            old.put("buckets/b/heartbeat?pulsetime=1", R"({"n": 1})");
            old.put("buckets/b/heartbeat?pulsetime=1", R"({"n": 2})");
        }
        {
            OrvalisClient stranger(name, testing, "127.0.0.1", elsewhere.port_text());
            EXPECT_EQ(stranger.request_queue().size(), 0);
            // The scope is held until the connection is logged, then leaving it disconnects the
            // stranger before the owner starts.
            auto scope = stranger.connected();
            ASSERT_TRUE(eventually([&] {
                for (const auto& m : log.take_messages(ov_core::log::Level::INFO)) {
                    if (m.rfind("Connection to ov-server established", 0) == 0) return true;
                }
                return false;
            }));
        }
        // Given on the command line or taken from the settings, the configured server is the
        // same.
        OrvalisClient owner(name, testing, std::nullopt, server.port_text());
        owner.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json{{"n", 3}});
        // 3 is the two legacy items plus the one just added, which shows that the old store is
        // counted in.
        EXPECT_EQ(owner.request_queue().size(), 3);
        owner.connect();
        ASSERT_TRUE(eventually([&] { return server.requests().size() >= 3; }));
        owner.disconnect();
        std::vector<std::string> bodies;
        for (const auto& r : server.requests()) bodies.push_back(r.body);
        EXPECT_EQ(bodies, (std::vector<std::string>{R"({"n": 1})", R"({"n": 2})", R"({"n": 3})"}));
        // The old store ends up empty but its file stays in place.
        EXPECT_TRUE(stored(RequestQueue::legacy_store_path(name, testing)).empty());
        EXPECT_TRUE(std::filesystem::exists(RequestQueue::legacy_store_path(name, testing)));
    }
    std::filesystem::remove(settings);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(QueueTest, WaitsForTheServerThenSendsOldestFirstAfterCreatingBuckets) {
    auto client = make_client();
    auto& queue = client.request_queue();
    // Retries every 50 ms so that the test does not wait long for the server to come up.
    queue.set_reconnect_interval(0.05);
    client.create_bucket("b1", "afkstatus", true);
    client.create_bucket("b2", "currentwindow", true);
    client.create_bucket("b1", "afkstatus", true);  // registered twice: created twice

    // Bucket creation fails until the server is "up".
    std::atomic<bool> up{false};
    server.respond([&](const ov_testing::RecordedRequest&) {
        // Every request, bucket creation included, fails with 503 until up is set.
        return up ? Answer{200, "{}"} : Answer{503, R"({"message": "starting"})"};
    });
    std::vector<std::string> messages;
    const auto logged = [&](const std::string& line) {
        return eventually([&] {
            for (auto& m : log.take_messages(ov_core::log::Level::INFO)) messages.push_back(m);
            return std::find(messages.begin(), messages.end(), line) != messages.end();
        });
    };
    queue.add_request("buckets/b1/heartbeat?pulsetime=185", Json{{"n", 1}});
    client.connect();
    const std::string not_connected = "Not connected to server at " + client.server_address();
    EXPECT_EQ(client.server_address(), "http://127.0.0.1:" + server.port_text());
    // The queue thread logs this line while it cannot connect, with the count of stored requests.
    ASSERT_TRUE(logged(not_connected + ", 1 requests in queue"));
    queue.add_request("buckets/b1/heartbeat?pulsetime=185", Json{{"n", 2}});
    // The pulse time is kept as the caller wrote it, so "185.0" and "185" go out as different
    // targets.
    queue.add_request("buckets/b1/heartbeat?pulsetime=185.0", Json{{"n", 3}});
    ASSERT_TRUE(logged(not_connected + ", 3 requests in queue"));
    server.clear();
    up = true;
    ASSERT_TRUE(logged("Connection to ov-server established by " + client.client_name()));
    ASSERT_TRUE(eventually([&] { return client.request_queue().size() == 0; }));
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 6; }));
    client.disconnect();

    auto sent = targets();
    // Whatever failed attempt was under way when the server came up came first.
    while (!sent.empty() && sent.front() != "POST /api/0/buckets/b1") sent.erase(sent.begin());
    ASSERT_GE(sent.size(), 6u);
    // Buckets go first, in registration order and once per registration, then the heartbeats
    // oldest first.
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 6),
              (std::vector<std::string>{"POST /api/0/buckets/b1", "POST /api/0/buckets/b2",
                                        "POST /api/0/buckets/b1",
                                        "POST /api/0/buckets/b1/heartbeat?pulsetime=185",
                                        "POST /api/0/buckets/b1/heartbeat?pulsetime=185",
                                        "POST /api/0/buckets/b1/heartbeat?pulsetime=185.0"}));
    const auto requests = server.requests();
    EXPECT_EQ(requests[requests.size() - 1].body, R"({"n": 3})");
    EXPECT_EQ(client.request_queue().size(), 0);
}

TEST_F(QueueTest, RefusedPostKeepsItsItemAndReconnectsFirst) {
    auto client = make_client();
    client.create_bucket("b", "t", true);
    std::atomic<int> heartbeats{0};
    // Only the first heartbeat is refused with 500; bucket creation and every later heartbeat get
    // 200.
    server.respond([&](const ov_testing::RecordedRequest& r) {
        if (r.target.find("/heartbeat") != std::string::npos && heartbeats++ == 0) {
            return Answer{500, "{}"};
        }
        return Answer{200, "{}"};
    });
    client.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json{{"k", "v"}});
    client.request_queue().set_reconnect_interval(0.05);
    client.connect();
    ASSERT_TRUE(eventually([&] { return heartbeats >= 2; }));
    client.disconnect();
    // After the refusal the thread creates the bucket again before it resends the same item, which
    // is why each target appears twice.
    EXPECT_EQ(targets(),
              (std::vector<std::string>{
                  "POST /api/0/buckets/b", "POST /api/0/buckets/b/heartbeat?pulsetime=1",
                  "POST /api/0/buckets/b", "POST /api/0/buckets/b/heartbeat?pulsetime=1"}));
    const auto warnings = log.take_messages();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Failed to send request to ov-server, will queue requests until connection "
                        "is available."),
              warnings.end());
    // The refused item was kept and then sent, so nothing is left.
    EXPECT_EQ(client.request_queue().size(), 0);
}

// A refused post waits the reconnect interval; only a lasting refusal (4xx but 408 and 429),
// three times in a row, sets the item aside, after which the next item goes out. Each refusal is
// logged once, however often it is tried.
TEST_F(QueueTest, LastingRefusalsAreSetAsideOthersOnlyDelay) {
    struct Case {
        int status;
        bool set_aside;
    };
    const Case cases[] = {{400, true},  {404, true},  {422, true}, {408, false},
                          {429, false}, {500, false}, {503, false}};
    // Retry interval in seconds; the gaps between tries are checked against it at the end.
    constexpr double kInterval = 0.15;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> tries;
        server.respond([&](const ov_testing::RecordedRequest& r) {
            // Only item n=1 is answered with the case's status; n=2 and the bucket creation always
            // get 200.
            if (r.body != R"({"n": 1})") return Answer{200, "{}"};
            std::lock_guard lock(mutex);
            tries.push_back(std::chrono::steady_clock::now());
            return Answer{c.status, R"({"message": "not this one"})"};
        });
        const auto tried = [&] {
            std::lock_guard lock(mutex);
            return tries.size();
        };
        server.clear();
        // Discards the log entries of earlier cases so that the counts below belong to this case.
        log.take();
        auto client = make_client();
        client.create_bucket("b", "t", true);
        auto& queue = client.request_queue();
        queue.set_reconnect_interval(kInterval);
        // Item n=1 is the one refused; n=2 stands behind it and shows whether the queue moved on.
        queue.add_request("buckets/b/heartbeat?pulsetime=-1.0", Json{{"n", 1}});
        queue.add_request("buckets/b/heartbeat?pulsetime=1", Json{{"n", 2}});
        client.connect();
        if (c.set_aside) {
            ASSERT_TRUE(eventually([&] { return server.last().body == R"({"n": 2})"; }));
        } else {
            // Five tries are enough to show that a delaying status never sets the item aside.
            ASSERT_TRUE(eventually([&] { return tried() >= 5; }));
        }
        client.disconnect();

        // A separate store at the client's path reads the dead letters once the thread has
        // stopped.
        const auto dead =
            PersistQueue(RequestQueue::store_path(client.lock_name(), false)).dead_letters();
        const auto entries = log.take();
        std::vector<std::string> errors, warnings;
        for (const auto& e : entries) {
            if (e.level == ov_core::log::Level::ERROR) errors.push_back(e.message);
            if (e.level == ov_core::log::Level::WARNING) warnings.push_back(e.message);
        }
        if (c.set_aside) {
            // Three refusals in a row set the item aside, and the store records its endpoint, data
            // and status.
            EXPECT_EQ(tried(), 3u);
            ASSERT_EQ(dead.size(), 1u);
            EXPECT_EQ(dead[0].endpoint, "buckets/b/heartbeat?pulsetime=-1.0");
            EXPECT_EQ(dead[0].data, R"({"n": 1})");
            EXPECT_EQ(dead[0].status, c.status);
            ASSERT_EQ(errors.size(), 1u);
            // The single error line must name the status, the server's message and the endpoint.
            for (const auto& part : {std::to_string(c.status), std::string("not this one"),
                                     std::string("buckets/b/heartbeat?pulsetime=-1.0")}) {
                EXPECT_NE(errors[0].find(part), std::string::npos) << errors[0];
            }
            EXPECT_EQ(client.request_queue().size(), 0);
        } else {
            EXPECT_TRUE(dead.empty());
            EXPECT_TRUE(errors.empty());
            // With a delaying status, n=1 blocks n=2, so both stay stored and n=2 never reaches
            // the server.
            EXPECT_NE(server.last().body, R"({"n": 2})");
            EXPECT_EQ(stored(RequestQueue::store_path(client.lock_name(), false)).size(), 2u);
        }
        // The status line, the server's message and the queue's own line: once for the item.
        EXPECT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
        std::lock_guard lock(mutex);
        // Every gap between tries is at least the 0.15 s interval.
        for (std::size_t i = 1; i < tries.size(); ++i) {
            EXPECT_GE(tries[i] - tries[i - 1], std::chrono::duration<double>(kInterval));
        }
    }
}

// The case that was seen: ov-server refuses a heartbeat with a negative pulse time for good. It
// is set aside and the heartbeat queued after it reaches the server.
TEST(QueueWithServer, AHeartbeatTheServerRefusesDoesNotHoldBackTheNextOne) {
    LogCapture log;
    // A real server process in testing mode, so the client below is made in testing mode and its
    // store is the "-testing" one.
    ov_testing::ServerProcess server{{"--testing"}};
    OrvalisClient client(unique_name("ov-queue-real"), true, "127.0.0.1", server.port_text());
    client.create_bucket("b", "afkstatus", true);
    auto& queue = client.request_queue();
    queue.set_reconnect_interval(0.05);
    const auto event = [](const char* status) {
        // The event's timestamp is 1,700,000,000 seconds after the epoch.
        return Event({}, ov_core::TimePoint{} + std::chrono::seconds(1'700'000'000), 1.0,
                     {{"status", status}})
            .to_json_dict();
    };
    queue.add_request("buckets/b/heartbeat?pulsetime=-3.0", event("afk"));
    queue.add_request("buckets/b/heartbeat?pulsetime=185", event("not-afk"));
    client.connect();
    ASSERT_TRUE(eventually([&] {
        try {
            // A count of 1 means the refused heartbeat was skipped and the next one was stored;
            // get_eventcount throws until the bucket exists.
            return client.get_eventcount("b") == 1;
        } catch (const ov_client::RequestError&) {
            return false;  // the bucket is not there yet
        }
    }));
    client.disconnect();
    EXPECT_EQ(client.get_events("b").at(0).data(), (Json{{"status", "not-afk"}}));
    const auto dead =
        PersistQueue(RequestQueue::store_path(client.lock_name(), true)).dead_letters();
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].status, 400);
    EXPECT_EQ(dead[0].endpoint, "buckets/b/heartbeat?pulsetime=-3.0");
    const auto errors = log.take_messages(ov_core::log::Level::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("pulsetime"), std::string::npos) << errors[0];
}

// A run of items refused alike (one bad pulse time, many heartbeats) costs three tries once;
// an item refused at another endpoint gets its own three.
TEST_F(QueueTest, ItemsRefusedLikeTheOneSetAsideGoAtOnce) {
    std::mutex mutex;
    std::map<std::string, int> tries;
    // Heartbeats with a negative pulse time get 400, others 200, and all of them carry the same
    // message; tries counts requests per body.
    server.respond([&](const ov_testing::RecordedRequest& r) {
        if (r.target.find("/heartbeat") == std::string::npos) return Answer{200, "{}"};
        std::lock_guard lock(mutex);
        ++tries[r.body];
        const bool bad = r.target.find("pulsetime=-") != std::string::npos;
        return Answer{bad ? 400 : 200, R"({"message": "pulsetime must not be negative"})"};
    });
    auto client = make_client();
    client.create_bucket("b", "t", true);
    auto& queue = client.request_queue();
    queue.set_reconnect_interval(0.02);
    for (const int n : {1, 2, 3}) {
        // Items n=1 to n=3 share one refused endpoint.
        queue.add_request("buckets/b/heartbeat?pulsetime=-2.0", Json{{"n", n}});
    }
    queue.add_request("buckets/b/heartbeat?pulsetime=-1.0", Json{{"n", 4}});
    queue.add_request("buckets/b/heartbeat?pulsetime=1", Json{{"n", 5}});
    client.connect();
    ASSERT_TRUE(eventually([&] { return server.last().body == R"({"n": 5})"; }));
    client.disconnect();
    std::lock_guard lock(mutex);
    // n=1 costs three tries and is set aside; n=2 and n=3, refused the same way at the same
    // endpoint, go after one try each; n=4 is at another endpoint and gets its own three; n=5 is
    // accepted.
    EXPECT_EQ(tries, (std::map<std::string, int>{{R"({"n": 1})", 3},
                                                 {R"({"n": 2})", 1},
                                                 {R"({"n": 3})", 1},
                                                 {R"({"n": 4})", 3},
                                                 {R"({"n": 5})", 1}}));
    EXPECT_EQ(
        PersistQueue(RequestQueue::store_path(client.lock_name(), false)).dead_letters().size(),
        4u);
    // One error line for each item set aside.
    EXPECT_EQ(log.take_messages(ov_core::log::Level::ERROR).size(), 4u);
}

// "Three times in a row": an answer that says "later" starts the count again.
TEST_F(QueueTest, ARefusalCountsOnlyInARow) {
    // Trace: tries 1 and 2 count one and two refusals, the 503 on try 3 resets the count, and
    // tries 4 to 6 count one to three, so the item is set aside after six tries and not after
    // four.
    const int answers[] = {400, 400, 503, 400, 400, 400};
    std::atomic<int> tries{0};
    server.respond([&](const ov_testing::RecordedRequest& r) {
        if (r.target.find("/heartbeat") == std::string::npos) return Answer{200, "{}"};
        const int n = tries++;
        return Answer{n < 6 ? answers[n] : 200, "{}"};
    });
    auto client = make_client();
    client.request_queue().set_reconnect_interval(0.02);
    client.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json{{"n", 1}});
    client.connect();
    ASSERT_TRUE(eventually([&] { return tries >= 6; }));
    ASSERT_TRUE(eventually([&] { return client.request_queue().size() == 0; }));
    client.disconnect();
    // Exactly six: once set aside, the item is not tried again.
    EXPECT_EQ(tries, 6);
    EXPECT_EQ(
        PersistQueue(RequestQueue::store_path(client.lock_name(), false)).dead_letters().size(),
        1u);
}

// With no buckets to create, a server that cannot be reached fails the post itself: the item
// stays, the thread waits between tries, and the failure is logged once.
TEST_F(QueueTest, TransportFailuresKeepTheItemAndAreLoggedOnce) {
    int dead_port;
    {
        RecordingServer gone;
        dead_port = gone.port();
    }
    OrvalisClient client(unique_name("ov-queue-unreachable"), false, "127.0.0.1",
                         std::to_string(dead_port));
    client.request_queue().set_reconnect_interval(0.02);
    client.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json{{"n", 1}});
    client.connect();
    // At a 20 ms interval, half a second allows many retries, yet the checks below expect one log
    // line in total.
    std::this_thread::sleep_for(500ms);
    client.disconnect();
    EXPECT_EQ(log.take_messages(),
              std::vector<std::string>{"Failed to send request to ov-server, will queue requests "
                                       "until connection is available."});
    // The item stays stored and none is set aside, since a transport failure is not a refusal.
    EXPECT_EQ(stored(RequestQueue::store_path(client.lock_name(), false)).size(), 1u);
    EXPECT_TRUE(
        PersistQueue(RequestQueue::store_path(client.lock_name(), false)).dead_letters().empty());
}

// A damaged store (a body that is no JSON object) no longer ends the thread at every start.
TEST_F(QueueTest, UnreadableItemsAreSetAsideAndTheRestGoesOut) {
    auto client = make_client();
    const auto path = RequestQueue::store_path(client.lock_name(), false);
    {
        PersistQueue damaged(path);
        damaged.put("buckets/b/heartbeat?pulsetime=1", R"({"n": 1)");
        damaged.put("buckets/b/heartbeat?pulsetime=1", "[1]");
        damaged.put("buckets/b/events", "{}");
        // Valid JSON up to a NUL: read whole, it is no JSON.
        damaged.put("buckets/b/heartbeat?pulsetime=1", std::string("{\"n\": 3}\0junk", 13));
    }
    client.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json{{"n", 4}});
    client.connect();
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    // The thread is still running after meeting the four damaged items.
    EXPECT_TRUE(client.request_queue().is_alive());
    client.disconnect();
    EXPECT_EQ(targets(), std::vector<std::string>{"POST /api/0/buckets/b/heartbeat?pulsetime=1"});
    EXPECT_EQ(server.last().body, R"({"n": 4})");
    const auto dead = PersistQueue(path).dead_letters();
    ASSERT_EQ(dead.size(), 4u);
    EXPECT_EQ(dead[0].data, R"({"n": 1)");
    EXPECT_EQ(dead[1].data, "[1]");
    EXPECT_EQ(dead[2].endpoint, "buckets/b/events");
    EXPECT_EQ(dead[3].data, std::string("{\"n\": 3}\0junk", 13));
    // No server answered these items, so their status is empty.
    for (const auto& letter : dead) EXPECT_FALSE(letter.status);
    EXPECT_EQ(log.take_messages(ov_core::log::Level::ERROR).size(), 4u);
}

TEST_F(QueueTest, StopDuringTheReconnectWaitEndsTheThreadAtOnce) {
    int dead_port;
    {
        RecordingServer gone;
        dead_port = gone.port();
    }
    OrvalisClient client(unique_name("ov-queue-stop"), false, "127.0.0.1",
                         std::to_string(dead_port));
    // A ten-minute retry interval, so any early end of the wait can only come from the stop.
    client.request_queue().set_reconnect_interval(600);
    client.create_bucket("b", "t", true);
    client.connect();
    // Waits until the first failed connect is logged, at which point the thread is in its wait.
    ASSERT_TRUE(eventually([&] { return !log.take_messages().empty(); }));
    const auto before = std::chrono::steady_clock::now();
    client.disconnect();
    // The wait was ten minutes; the stop ends it long before.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    // The stop must not lead to another connect attempt, which would log again.
    EXPECT_TRUE(log.take_messages().empty()) << "no further connect attempt after the stop";
}

// A watcher's poll loop never waits for the disk: while the thread runs, add_request hands the
// request over and the thread stores it, in order, even while another connection holds the store
// (which would make a write of the caller's wait, then fail). What is handed over when the
// thread stops is stored too.
TEST_F(QueueTest, TheCallerNeverWaitsForTheStoreWhileTheThreadRuns) {
    int dead_port;
    {
        RecordingServer gone;
        dead_port = gone.port();
    }
    OrvalisClient client(unique_name("ov-queue-handover"), false, "127.0.0.1",
                         std::to_string(dead_port));
    auto& queue = client.request_queue();
    queue.set_reconnect_interval(600);
    client.create_bucket("b", "t", true);
    const auto path = RequestQueue::store_path(client.lock_name(), false);
    client.connect();
    // The thread now sits in its 600 s retry wait.
    ASSERT_TRUE(eventually([&] { return !log.take_messages().empty(); }));  // waiting to retry

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    // The exclusive transaction keeps every other connection from writing to the store until the
    // COMMIT.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int n = 1; n <= 3; ++n) {
        // The store is locked, yet add_request returns without throwing because it only hands the
        // request to the thread.
        EXPECT_NO_THROW(queue.add_request("buckets/b/heartbeat?pulsetime=1", Json{{"n", n}}));
    }
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // Once the lock is released, the thread stores all three in order.
    ASSERT_TRUE(eventually([&] { return stored(path).size() == 3; }));
    EXPECT_EQ(queue.size(), 3);

    queue.add_request("buckets/b/heartbeat?pulsetime=1", Json{{"n", 4}});
    // n=4 is handed over just before the stop and must be stored as well.
    client.disconnect();
    std::vector<std::string> data;
    for (const auto& item : stored(path)) data.push_back(item.data);
    EXPECT_EQ(data, (std::vector<std::string>{R"({"n": 1})", R"({"n": 2})", R"({"n": 3})",
                                              R"({"n": 4})"}));
}

TEST_F(QueueTest, StopBeforeTheThreadRunsIsNotLost) {
    auto client = make_client();
    auto& queue = client.request_queue();
    // The stop comes before start; the thread must still see it and exit at once.
    queue.stop();
    queue.start();
    queue.join();
    EXPECT_FALSE(queue.is_alive());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(QueueTest, WithoutBucketsItConnectsAtOnceAndWaitsForRequests) {
    auto client = make_client();
    client.connect();
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : log.take_messages(ov_core::log::Level::INFO)) {
            if (m.rfind("Connection to ov-server established by", 0) == 0) return true;
        }
        return false;
    }));
    // With no buckets registered, the connection is logged as established without any request.
    EXPECT_TRUE(server.requests().empty());
    client.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json::object());
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    // A second connect while the thread runs must not start another one, which the single target
    // below confirms.
    client.connect();  // already running: nothing happens
    client.disconnect();
    EXPECT_EQ(targets(), std::vector<std::string>{"POST /api/0/buckets/b/heartbeat?pulsetime=1"});
}

// The pre-merge of queued heartbeats, watched through the store (the thread is not started).
class QueuedHeartbeatTest : public QueueTest {
  protected:
    // A heartbeat at 1.7e9 + second seconds after the epoch; the data is only {"app": app}, so
    // events with the same app can merge.
    Event hb(double second, const char* app = "editor", double duration = 0) {
        return Event({},
                     ov_core::TimePoint{} + std::chrono::duration_cast<ov_core::Duration>(
                                                std::chrono::duration<double>(1.7e9 + second)),
                     duration, {{"app", app}});
    }
    // (timestamp second, duration seconds) of what was queued, oldest first.
    std::vector<std::pair<double, double>> queued(const OrvalisClient& client) {
        std::vector<std::pair<double, double>> out;
        // Reads the store directly; the queue thread is never started in these tests, so items
        // stay there.
        for (const auto& item :
             stored(RequestQueue::store_path(client.lock_name(), client.testing()))) {
            const Event e = Event::from_json(Json::parse(item.data));
            const double t =
                std::chrono::duration<double>(e.timestamp().time_since_epoch()).count() - 1.7e9;
            out.emplace_back(t, ov_core::duration_seconds(e.duration()));
        }
        return out;
    }
};

TEST_F(QueuedHeartbeatTest, CommitsAtTheIntervalAndOnChange) {
    auto client = make_client();  // commit interval 10 from the settings
    // Eleven heartbeats from 0 to 9 s merge into one pending event covering 9 s, and nothing is
    // stored yet.
    for (int s = 0; s <= 9; ++s) client.heartbeat("b", hb(s), 2.0, true);
    EXPECT_TRUE(queued(client).empty());
    EXPECT_EQ(client.pending_heartbeat("b")->duration(), std::chrono::seconds(9));

    client.heartbeat("b", hb(10), 2.0, true);  // the eleventh reaches the interval
    // The merged span reaches the interval of 10 s, so (0, 10) is stored and hb(10) starts a new
    // pending event.
    EXPECT_EQ(queued(client), (std::vector<std::pair<double, double>>{{0, 10}}));
    EXPECT_EQ(*client.pending_heartbeat("b"), hb(10));

    client.heartbeat("b", hb(11), 2.0, true);
    client.heartbeat("b", hb(12), 2.0, true);
    client.heartbeat("b", hb(13, "browser"), 2.0, true);  // other data: commit what was reached
    // hb(11) and hb(12) grow the pending event to (10, 2); the change of app commits it, and the
    // browser heartbeat becomes the new pending one.
    EXPECT_EQ(queued(client), (std::vector<std::pair<double, double>>{{0, 10}, {10, 2}}));
    EXPECT_EQ(*client.pending_heartbeat("b"), hb(13, "browser"));

    client.heartbeat("b", hb(12.5, "browser"), 2.0, true);  // before the pending start
    // A heartbeat earlier than the pending start commits the pending (13, 0) and replaces it.
    EXPECT_EQ(queued(client), (std::vector<std::pair<double, double>>{{0, 10}, {10, 2}, {13, 0}}));
    EXPECT_EQ(*client.pending_heartbeat("b"), hb(12.5, "browser"));

    // The endpoint carries this call's pulse time, in its own kind.
    const auto items = stored(RequestQueue::store_path(client.lock_name(), false));
    // The double 2.0 comes out as "2.0", while Number(5) in the next test comes out as "5".
    EXPECT_EQ(items[0].endpoint, "buckets/b/heartbeat?pulsetime=2.0");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(QueuedHeartbeatTest, CommitIntervalOfTheCallAndOfTheSettings) {
    auto client = make_client();
    // The fifth argument is the commit interval for this call, 2 s here.
    client.heartbeat("b", hb(0), ov_core::Number(5), true, ov_core::Number(2));
    client.heartbeat("b", hb(1), ov_core::Number(5), true, ov_core::Number(2));
    EXPECT_TRUE(queued(client).empty());
    client.heartbeat("b", hb(2), ov_core::Number(5), true, ov_core::Number(2));
    // hb(2) makes the span 2 s, equal to the call's interval, so (0, 2) is stored and hb(2)
    // becomes pending.
    EXPECT_EQ(queued(client), (std::vector<std::pair<double, double>>{{0, 2}}));
    // Zero in the call counts as not given: the client's 10 applies.
    client.heartbeat("b", hb(3), ov_core::Number(5), true, ov_core::Number(0));
    client.heartbeat("b", hb(4), ov_core::Number(5), true, 0.0);
    // hb(3) and hb(4) merge into a pending span of 2 s under the interval of 10 s, so nothing more
    // is stored.
    EXPECT_EQ(queued(client).size(), 1u);
    EXPECT_EQ(stored(RequestQueue::store_path(client.lock_name(), false))[0].endpoint,
              "buckets/b/heartbeat?pulsetime=5");

    // Zero in the settings queues every merged heartbeat at once.
    const auto file = ov_core::dirs::get_config_dir("ov-client") / "ov-client.toml";
    std::ofstream(file) << "[client]\ncommit_interval = 0\n";
    auto eager = make_client();
    // The file is removed right after the client is built, and eager still behaves per its
    // settings, so they are read when the client is made.
    std::filesystem::remove(file);
    eager.heartbeat("b", hb(0), 2.0, true);
    eager.heartbeat("b", hb(1), 2.0, true);
    eager.heartbeat("b", hb(2), 2.0, true);
    // With an interval of zero, each merge commits at once: hb(1) gives (0, 1), hb(2) gives (1,
    // 1), and hb(2) stays pending.
    EXPECT_EQ(queued(eager), (std::vector<std::pair<double, double>>{{0, 1}, {1, 1}}));
}

TEST_F(QueuedHeartbeatTest, BucketsAreIndependentAndUnqueuedPostsLeavePendingAlone) {
    auto client = make_client();
    client.heartbeat("a", hb(0, "x"), 2.0, true);
    client.heartbeat("b", hb(0, "y"), 2.0, true);
    client.heartbeat("a", hb(1, "x"), 2.0, true);
    client.heartbeat("b", hb(1, "z"), 2.0, true);
    // Only bucket b's change from y to z commits (0, 0); bucket a merges x at 0 and x at 1 into
    // its pending event.
    EXPECT_EQ(queued(client), (std::vector<std::pair<double, double>>{{0, 0}}));
    EXPECT_EQ(client.pending_heartbeat("a")->duration(), std::chrono::seconds(1));

    // Without the fourth argument the heartbeat is posted right away and bypasses a's pending
    // event.
    client.heartbeat("a", hb(5, "q"), 2.0);  // not queued: straight to the server
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(*client.pending_heartbeat("a"), hb(0, "x", 1));

    client.connect();
    client.disconnect();
    // Connect and disconnect neither flush nor change the pending events.
    EXPECT_EQ(*client.pending_heartbeat("a"), hb(0, "x", 1));
    EXPECT_EQ(*client.pending_heartbeat("b"), hb(1, "z"));
}

TEST_F(QueuedHeartbeatTest, ReconnectStartsAFreshQueueWithoutBuckets) {
    auto client = make_client();
    client.create_bucket("b", "t", true);
    client.connect();
    // The first connection creates the registered bucket b.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    client.disconnect();
    server.clear();
    {
        auto scope = client.connected();
        // After the scope ends, the queue thread is stopped; inside it, a fresh queue has no
        // buckets, so only the heartbeat goes out.
        client.request_queue().add_request("buckets/b/heartbeat?pulsetime=1", Json::object());
        ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    }
    EXPECT_EQ(targets(), std::vector<std::string>{"POST /api/0/buckets/b/heartbeat?pulsetime=1"});
    EXPECT_FALSE(client.request_queue().is_alive());
}

// Leaving the scope must never raise, also when the store cannot be opened again; a disconnect
// called directly raises and leaves the client a queue.
TEST_F(QueueTest, LeavingTheScopeLogsAStoreThatCannotBeOpened) {
    auto client = make_client();
    const auto path = RequestQueue::store_path(client.lock_name(), false);
    const auto make_unopenable = [&] {
        // Puts a directory where the store file was, so opening the store again fails.
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
    };
    {
        auto scope = client.connected();
        make_unopenable();
    }
    auto errors = log.take_messages(ov_core::log::Level::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // Leaving the scope logs exactly one error with this prefix and throws nothing.
    EXPECT_EQ(errors[0].rfind("Disconnecting from ov-server failed: ", 0), 0u) << errors[0];

    // Called directly, disconnect raises the store error and the thread is stopped.
    EXPECT_THROW(client.disconnect(), ov_client::StoreError);
    EXPECT_FALSE(client.request_queue().is_alive());
    std::filesystem::remove(path);
    // With the directory removed, the store opens again and disconnect succeeds.
    client.disconnect();

    // An error passing through the scope reaches the caller unchanged.
    EXPECT_THROW(
        {
            auto scope = client.connected();
            make_unopenable();
            throw std::out_of_range("poll failed");
        },
        std::out_of_range);
    // The store failure on the way out is logged, while the out_of_range thrown in the scope
    // reaches the caller as it was.
    EXPECT_EQ(log.take_messages(ov_core::log::Level::ERROR).size(), 1u);
    std::filesystem::remove(path);
}

}  // namespace test_queue
