// The sync folder in process: two computers' stores, each with its own folder, and the files
// copied from one folder to the other as a file tool would copy them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "ov_server/api/api.hpp"
#include "ov_server/store/replica.hpp"
#include "ov_server/store/storage.hpp"
#include "ov_server/sync/device.hpp"
#include "ov_server/sync/sync.hpp"
#include "tests/support/events.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

namespace test_sync {

namespace fs = std::filesystem;
using ov_core::Event;
using ov_core::Json;
using ov_server::Micros;
using ov_server::Storage;
using ov_server::SyncRecord;

using ov_testing::kT0;

using ov_testing::at;

using ov_testing::read_file;

// Truncates and writes in binary mode, so a copied segment can be replaced byte for byte by a cut
// or edited version.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One computer: its store, its sync folder, its exporter and importer.
struct Computer {
    // Members are initialised in declaration order: the fresh root first, then options under it
    // with a new random device id, then the store, and the exporter and importer, which both need
    // store and options.
    explicit Computer(const std::string& name)
        : root(ov_testing::fresh_dir(name)),
          options{root / "sync", ov_server::make_uuid4(), name},
          store(root / "db.sqlite"),
          exporter(store, options),
          importer(store, options) {}
    // A computer's own stream lives in a subfolder named by its device id. Copies from other
    // computers land beside it, under their own ids.
    fs::path own_folder() const { return options.dir / options.device_id; }
    // Events of a bucket as (start, end, data), oldest first: ids differ between copies.
    std::vector<std::tuple<Micros, Micros, std::string>> events(const std::string& bucket) {
        std::vector<std::tuple<Micros, Micros, std::string>> out;
        for (const auto& e : store.events(bucket)) out.emplace_back(e.start, e.end, e.data);
        // Tuples sort by start, then end, then data, so two stores with the same events compare
        // equal whatever order they return them in.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path root;
    ov_server::SyncOptions options;
    Storage store;
    ov_server::SyncExporter exporter;
    ov_server::SyncImporter importer;
};

// Copies `from`'s folder into `to`'s sync folder, file by file, as a file tool does.
void copy_folder(const Computer& from, const Computer& to) {
    // overwrite_existing lets a later sync replace segments copied earlier that have grown since;
    // without it, fs::copy would fail on a file that is already there.
    fs::copy(from.own_folder(), to.options.dir / from.options.device_id,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

class SyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both exporters start before any data is created, so everything the tests make goes
        // through the running exporter.
        laptop.exporter.start();
        desktop.exporter.start();
        laptop.store.create_bucket({"window_laptop", "currentwindow", "w", "laptop", 1, 1});
    }
    // The laptop's changes out, copied over, read in.
    void sync() {
        // The order matters: segments must be written before the copy, and copied before the scan,
        // or the desktop finds nothing new.
        laptop.exporter.export_changes();
        copy_folder(laptop, desktop);
        desktop.importer.scan();
    }
    // Declared first, so the capture exists before the computers are built and catches everything
    // they log.
    ov_testing::LogCapture log;
    Computer laptop{"laptop"};
    Computer desktop{"desktop"};
};

TEST_F(SyncTest, CopiesEventsHeartbeatMergesAndDeletionsAsTheyAre) {
    laptop.store.insert_events("window_laptop",
                               {at(0, 10, {{"app", "a"}}), at(10, 2.5, {{"app", "b"}})});
    // The data differs from the last event ("c" against "b"), so this starts a third event at 20 s
    // instead of extending the second.
    laptop.store.heartbeat("window_laptop", at(20, 0, {{"app", "c"}}), 60);
    sync();
    EXPECT_EQ(desktop.events("window_laptop"), laptop.events("window_laptop"));
    const auto copy = desktop.store.bucket("window_laptop");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->device_id, laptop.options.device_id);
    EXPECT_EQ(copy->hostname, "laptop");
    EXPECT_EQ(copy->type, "currentwindow");

    // Heartbeats lengthen the latest event: the copy is updated, not duplicated.
    for (int s = 25; s <= 40; s += 5)
        laptop.store.heartbeat("window_laptop", at(s, 0, {{"app", "c"}}), 60);
    // back() of this list is the event removed here; 3 events less 1 leaves the 2 that the count
    // below expects.
    const auto first = laptop.store.events("window_laptop", -1).back();
    laptop.store.delete_event("window_laptop", first.id);
    sync();
    EXPECT_EQ(desktop.events("window_laptop"), laptop.events("window_laptop"));
    // 2 inserted events plus 1 heartbeat event, less 1 deleted, gives 2; more rows would mean each
    // heartbeat had been copied as a new event.
    EXPECT_EQ(desktop.store.event_count("window_laptop"), 2);

    // A scan with nothing new, and a restart of the desktop's side, apply nothing twice.
    desktop.importer.scan();
    // A new importer remembers nothing of the old one, so what was already applied must be known
    // from the store or the folder.
    ov_server::SyncImporter restarted(desktop.store, desktop.options);
    restarted.scan();
    EXPECT_EQ(desktop.events("window_laptop"), laptop.events("window_laptop"));

    laptop.store.delete_bucket("window_laptop");
    sync();
    EXPECT_FALSE(desktop.store.bucket("window_laptop"));
    // A normal run of syncs is expected to log nothing at all.
    EXPECT_TRUE(log.take_messages().empty());
}

TEST_F(SyncTest, AHalfCopiedFileIsReadAsFarAsItsWholeLines) {
    std::vector<Event> day;
    // 50 one-minute slots, each lasting 59 s, with the app name cycling through 7 values.
    for (int i = 0; i < 50; ++i)
        day.push_back(at(i * 60, 59, {{"app", "a" + std::to_string(i % 7)}}));
    laptop.store.insert_events("window_laptop", day);
    laptop.exporter.export_changes();
    copy_folder(laptop, desktop);
    // Every segment cut in the middle of a line, as a copy still under way leaves it.
    std::vector<std::pair<fs::path, std::string>> whole;
    for (const auto& entry :
         fs::directory_iterator(desktop.options.dir / laptop.options.device_id)) {
        if (entry.path().extension() != ".jsonl") continue;
        const std::string text = read_file(entry.path());
        whole.emplace_back(entry.path(), text);
        // Keeps two thirds plus 7 bytes, e.g. 2007 of 3000, so the last kept line ends part way
        // through.
        write_file(entry.path(), text.substr(0, text.size() * 2 / 3 + 7));
    }
    desktop.importer.scan();
    const auto part = desktop.store.event_count("window_laptop");
    // Only whole lines are applied: some events arrive, but not all 50.
    EXPECT_GT(part, 0);
    EXPECT_LT(part, 50);
    // Putting the full text back has to let the next scan go on from the last whole line, without
    // duplicating what was applied.
    for (const auto& [path, text] : whole) write_file(path, text);
    desktop.importer.scan();
    EXPECT_EQ(desktop.events("window_laptop"), laptop.events("window_laptop"));
}

TEST_F(SyncTest, BadFilesAreSkippedWithOneLogLineAndLocalBucketsStayAsTheyAre) {
    // The same bucket id exists on both computers with different types; the desktop's own bucket
    // must not be touched by the copy.
    desktop.store.create_bucket({"mine", "currentwindow", "w", "desktop", 1, 1});
    desktop.store.insert_events("mine", {at(0, 5, {{"app", "local"}})});
    laptop.store.create_bucket({"mine", "afkstatus", "w", "laptop", 1, 1});
    laptop.store.insert_events("mine", {at(0, 99, {{"status", "afk"}})});
    laptop.store.insert_events("window_laptop", {at(0, 10, {{"app", "a"}})});
    laptop.exporter.export_changes();
    copy_folder(laptop, desktop);
    const fs::path copied = desktop.options.dir / laptop.options.device_id;
    // A damaged line among good ones.
    const fs::path segment = copied / ov_server::segment_name(1);
    std::string text = read_file(segment);
    // The damaged line goes in after the second line, between good records.
    const auto second_line = text.find('\n') + 1;
    text.insert(text.find('\n', second_line) + 1, "{\"seq\": \"garbage\n");
    write_file(segment, text);
    // A folder of a newer format, and one claiming to be the desktop itself.
    const std::string newer = ov_server::make_uuid4();
    fs::create_directories(desktop.options.dir / newer);
    // A header that claims format version 9, in a folder named by a fresh id.
    write_file(desktop.options.dir / newer / ov_server::segment_name(1),
               R"({"format":"orvalis-sync","version":9,"device_id":")" + newer + "\"}\n");
    const std::string impostor = ov_server::make_uuid4();
    fs::create_directories(desktop.options.dir / impostor);
    // A valid header that carries the desktop's own device id, followed by a deletion of its local
    // bucket "mine".
    write_file(desktop.options.dir / impostor / ov_server::segment_name(1),
               ov_server::header_line({desktop.options.device_id, "e", "x"}) +
                   R"({"seq":1,"op":"delete_bucket","bucket":"mine"})" + "\n");

    // Two scans but four warnings in all: each problem is logged once, not once per scan.
    for (int scan = 0; scan < 2; ++scan) desktop.importer.scan();
    EXPECT_EQ(desktop.events("window_laptop"), laptop.events("window_laptop"));
    const auto mine = desktop.store.bucket("mine");
    ASSERT_TRUE(mine);
    // An empty device id marks the bucket as the desktop's own, not a copy.
    EXPECT_EQ(mine->device_id, "");
    EXPECT_EQ(mine->type, "currentwindow");
    ASSERT_EQ(desktop.store.events("mine").size(), 1u);
    EXPECT_EQ(Json::parse(desktop.store.events("mine")[0].data)["app"], "local");

    // Two scans, one line per problem: the damaged line, the clashing bucket id, the newer
    // format and the impostor.
    const auto warnings = log.take_messages();
    ASSERT_EQ(warnings.size(), 4u) << testing::PrintToString(warnings);
    const auto said = [&](const std::string& device, const std::string& part) {
        return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return w.find(device) != std::string::npos && w.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(said(laptop.options.device_id, "damaged line"));
    EXPECT_TRUE(said(laptop.options.device_id, "has the id of a bucket of this computer"));
    EXPECT_TRUE(said(newer, "format version 9"));
    EXPECT_TRUE(said(impostor, "(this computer)"));
}

TEST_F(SyncTest, CopiesAreReadOnlyThroughTheApi) {
    laptop.store.insert_events("window_laptop", {at(0, 10, {{"app", "a"}})});
    sync();
    const ov_server::Api api(desktop.store, {"desktop", "0", desktop.options.device_id, true});
    const std::string id = std::to_string(desktop.store.events("window_laptop")[0].id);
    const std::string event = R"({"timestamp":"2026-03-04T11:00:00Z","duration":1,"data":{}})";
    // The same query is sent with every request; only the heartbeat reads pulsetime.
    const std::multimap<std::string, std::string> pulse{{"pulsetime", "5"}};
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
             {"POST", {"buckets", "window_laptop", "events"}, "[" + event + "]"},
             {"POST", {"buckets", "window_laptop", "heartbeat"}, event},
             {"DELETE", {"buckets", "window_laptop", "events", id}, ""},
             {"DELETE", {"buckets", "window_laptop"}, ""},
         }) {
        const auto answer = api.handle({method, path, pulse, body});
        EXPECT_EQ(answer.status, 403) << method << " " << path.back() << ": " << answer.body;
        // The refusal has to name the owner's hostname and device id.
        EXPECT_NE(answer.body.find("read-only copy of the data of laptop (device " +
                                   laptop.options.device_id + ")"),
                  std::string::npos)
            << answer.body;
    }
    // The refused writes left the copy unchanged.
    EXPECT_EQ(desktop.events("window_laptop"), laptop.events("window_laptop"));
    const Json buckets = Json::parse(api.handle({"GET", {"buckets"}, {}, ""}).body);
    EXPECT_EQ(buckets["window_laptop"]["device_id"], laptop.options.device_id);
    EXPECT_EQ(buckets["window_laptop"]["readonly"], true);
}

// Forgetting on the laptop reaches the desktop's copy through the folder; the desktop itself
// may not forget in the copy.
TEST_F(SyncTest, ForgettingIsCarriedToTheCopiesAndRefusedInThem) {
    // Two titles contain "bank" in different cases, and the forget below counts both, leaving only
    // the "mail" event.
    laptop.store.insert_events("window_laptop",
                               {at(0, 10, {{"app", "a"}, {"title", "My bank"}}),
                                at(10, 5, {{"app", "a"}, {"title", "mail"}}),
                                at(15, 5, {{"app", "b"}, {"title", "BANK statement"}})});
    sync();
    ASSERT_EQ(desktop.store.event_count("window_laptop"), 3);
    const ov_server::Api on_laptop(laptop.store, {"laptop", "0", laptop.options.device_id, true});
    const auto forgotten =
        on_laptop.handle({"POST", {"forget"}, {}, R"({"title": "bank", "dry_run": false})"});
    ASSERT_EQ(forgotten.status, 200) << forgotten.body;
    EXPECT_EQ(Json::parse(forgotten.body)["count"], 2);
    sync();
    EXPECT_EQ(desktop.events("window_laptop"), laptop.events("window_laptop"));
    EXPECT_EQ(desktop.store.event_count("window_laptop"), 1);

    const ov_server::Api on_desktop(desktop.store,
                                    {"desktop", "0", desktop.options.device_id, true});
    // Naming the laptop as host aims at the copy, and that is refused.
    const auto refused = on_desktop.handle(
        {"POST", {"forget"}, {}, R"({"title": "mail", "host": "laptop", "dry_run": false})"});
    EXPECT_EQ(refused.status, 403) << refused.body;
    // Without a host, the desktop's own buckets: the copy is not among them.
    const auto own =
        on_desktop.handle({"POST", {"forget"}, {}, R"({"title": "mail", "dry_run": false})"});
    // Without a host only local buckets are searched, so "mail" in the copy is not found: count 0.
    EXPECT_EQ(Json::parse(own.body)["count"], 0) << own.body;
    EXPECT_EQ(desktop.store.event_count("window_laptop"), 1);
}

// Changes made while sync was off are not in the journal: the next start writes everything
// again, and the copy loses what was deleted meanwhile.
TEST_F(SyncTest, AfterSyncWasOffEverythingIsWrittenAgain) {
    laptop.store.create_bucket({"afk_laptop", "afkstatus", "a", "laptop", 1, 1});
    laptop.store.insert_events("window_laptop",
                               {at(0, 10, {{"app", "a"}}), at(10, 10, {{"app", "b"}})});
    laptop.store.insert_events("afk_laptop", {at(0, 20, {{"status", "not-afk"}})});
    sync();
    // Journal changes stop here, so the next three changes are not recorded.
    ov_server::Replica(laptop.store).stop_journal();
    laptop.store.delete_event("window_laptop", laptop.store.events("window_laptop").back().id);
    laptop.store.delete_bucket("afk_laptop");
    laptop.store.insert_events("window_laptop", {at(30, 10, {{"app", "c"}})});
    // A fresh exporter starting with the journal off writes the full state again. The copy then
    // ends with events "a" and "c" and without the afk bucket.
    ov_server::SyncExporter again(laptop.store, laptop.options);
    again.start();
    copy_folder(laptop, desktop);
    desktop.importer.scan();
    EXPECT_EQ(desktop.events("window_laptop"), laptop.events("window_laptop"));
    EXPECT_FALSE(desktop.store.bucket("afk_laptop"));
}

// A new database (or a copied disk) with this computer's device id must not write into the
// stream of another.
TEST_F(SyncTest, AnotherStreamInTheOwnFolderStopsTheExport) {
    // The laptop's folder now holds a stream from laptop.store. A second database with the same
    // device id and folder must fail when it starts, not write into that stream.
    laptop.exporter.export_changes();
    Storage other(laptop.root / "other.sqlite");
    ov_server::SyncExporter exporter(other, laptop.options);
    EXPECT_THROW(exporter.start(), ov_server::SyncError);
}

TEST(SyncFormat, RecordsReadBackAsWrittenAndBadLinesAreNamed) {
    SyncRecord put;
    put.seq = 7;
    // The quote in the bucket name checks escaping on the way out and back.
    put.bucket = "b\"x";
    // Id 42, a negative start, a large end, and data with a nested array and a non-ASCII
    // character.
    put.event = {42, -5, 1'000'000'000'000'000,
                 ov_core::to_json_text(Json::parse(R"({"a": [1, "é"]})"))};
    std::string line;
    ov_server::append_record_line(line, put);
    ASSERT_EQ(line.back(), '\n');
    // parse_record takes a line without its newline.
    line.pop_back();
    const SyncRecord back = ov_server::parse_record(line);
    EXPECT_EQ(back.seq, 7);
    EXPECT_EQ(back.bucket, put.bucket);
    EXPECT_EQ(back.event.id, 42);
    EXPECT_EQ(back.event.start, -5);
    EXPECT_EQ(back.event.end, put.event.end);
    EXPECT_EQ(back.event.data, put.event.data);

    // Data nested 100 arrays deep, which parse_record has to reject.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    for (
        const std::string& bad : {
            // Each line breaks a different rule: not JSON, sequence 0, extreme start and end, the
            // largest unsigned sequence, over-deep data, an unknown op, and an "end" whose next
            // segment contains "..".
            std::string("not json"),
            std::string(R"({"seq":0,"op":"delete_bucket","bucket":"b"})"),
            std::string(
                R"({"seq":1,"op":"put","bucket":"b","id":1,"start":-9223372036854775807,"end":9223372036854775807,"data":{}})"),
            std::string(R"({"seq":18446744073709551615,"op":"delete_bucket","bucket":"b"})"),
            std::string(R"({"seq":1,"op":"put","bucket":"b","id":1,"start":0,"end":1,"data":)") +
                deep + "}",
            std::string(R"({"seq":1,"op":"rename","bucket":"b"})"),
            std::string(R"({"seq":1,"op":"end","next":"../x.jsonl"})"),
        }) {
        EXPECT_THROW(ov_server::parse_record(bad), ov_server::SyncFormatError) << bad;
    }
    // Names are twelve zero-padded digits with exactly ".jsonl"; a short name, zero, a non-digit
    // or an extra suffix is rejected.
    EXPECT_EQ(ov_server::segment_number("000000000012.jsonl"), 12);
    for (const char* name : {"12.jsonl", "000000000000.jsonl", "00000000001a.jsonl",
                             "000000000012.jsonl.sync-conflict"}) {
        EXPECT_FALSE(ov_server::segment_number(name)) << name;
    }
}

// The real servers, each with its own database, data folder (so its own device id) and sync
// folder; the folders copied between them by hand.
TEST(SyncServers, EachServerShowsTheOthersBucketsFromCopiedFolders) {
    using namespace std::chrono_literals;
    struct Side {
        // Each side runs its own server with its own database, sync folder and data home, which
        // gives it its own device id. The 0.1 s scan interval keeps the waits short.
        explicit Side(const fs::path& root)
            : root(root),
              server({"--testing", "--db", (root / "db.sqlite").string(), "--sync-dir",
                      (root / "sync").string(), "--sync-scan-interval", "0.1"},
                     ov_testing::free_port(), true, {"XDG_DATA_HOME=" + (root / "data").string()}),
              client("127.0.0.1", server.port()) {
            client.set_read_timeout(30s);
            device = get("/api/0/info")["device_id"];
        }
        Json get(const std::string& path) {
            const auto res = client.Get(path);
            EXPECT_TRUE(res && res->status == 200) << path;
            // On failure the test is marked failed and a null Json is returned, so callers can go
            // on.
            return res && res->status == 200 ? Json::parse(res->body) : Json();
        }
        void post(const std::string& path, const std::string& body) {
            const auto res = client.Post(path, body, "application/json");
            EXPECT_TRUE(res && res->status < 300) << path << ": " << (res ? res->body : "");
        }
        // Total seconds and count of a bucket's events.
        std::pair<double, std::size_t> totals(const std::string& bucket) {
            double seconds = 0;
            const Json events = get("/api/0/buckets/" + bucket + "/events");
            for (const Json& e : events) seconds += e["duration"].get<double>();
            return {seconds, events.size()};
        }
        fs::path root;
        ov_testing::ServerProcess server;
        httplib::Client client;
        std::string device;
    };
    Side a(ov_testing::fresh_dir("server-a")), b(ov_testing::fresh_dir("server-b"));
    ASSERT_NE(a.device, b.device);
    for (Side* side : {&a, &b}) {
        const std::string host = side == &a ? "a" : "b";
        side->post("/api/0/buckets/window_" + host,
                   R"({"type": "currentwindow", "client": "t", "hostname": ")" + host + "\"}");
        std::string events = "[";
        // Hour 10 + i/6, minute 10 + 5·(i%6) and 60 + i seconds; e.g. i = 7 gives 11:15 lasting 67
        // s. Minutes run from 10 to 35, so they are always two digits.
        for (int i = 0; i < 30; ++i) {
            events += std::string(i ? "," : "") + R"({"timestamp": "2026-03-04T)" +
                      std::to_string(10 + i / 6) + ":" + std::to_string(10 + i % 6 * 5) +
                      R"(:00Z", "duration": )" + std::to_string(60 + i) +
                      R"(, "data": {"app": "a)" + std::to_string(i % 4) + "\"}}";
        }
        side->post("/api/0/buckets/window_" + host + "/events", events + "]");
    }
    // Heartbeats that lengthen one event on a.
    for (int s = 0; s <= 20; s += 5) {
        // Seconds 0 to 20 in steps of 5, zero-padded; with a 10 s pulse they merge into one event,
        // so window_a has 31 events.
        a.post("/api/0/buckets/window_a/heartbeat?pulsetime=10",
               R"({"timestamp": "2026-03-04T18:00:)" + std::string(s < 10 ? "0" : "") +
                   std::to_string(s) + R"(Z", "duration": 0, "data": {"app": "hb"}})");
    }
    const auto written = [](Side& side) {
        return side.get("/api/0/sync")["export"]["pending"] == 0;
    };
    // Copying waits until neither exporter has anything pending, so the copied folders are
    // complete.
    ASSERT_TRUE(ov_testing::eventually([&] { return written(a) && written(b); }));
    // No overwrite option is needed: the target folders do not exist yet.
    fs::copy(a.root / "sync" / a.device, b.root / "sync" / a.device, fs::copy_options::recursive);
    fs::copy(b.root / "sync" / b.device, a.root / "sync" / b.device, fs::copy_options::recursive);
    for (auto [reader, owner, bucket] :
         {std::tuple{&a, &b, "window_b"}, std::tuple{&b, &a, "window_a"}}) {
        SCOPED_TRACE(bucket);
        // The bucket must appear and match the owner's total seconds and event count; the scan
        // runs in the background, so the check is retried.
        EXPECT_TRUE(ov_testing::eventually([&] {
            return reader->get("/api/0/buckets/").contains(bucket) &&
                   reader->totals(bucket) == owner->totals(bucket);
        })) << reader->get("/api/0/sync").dump();
        const Json copy = reader->get("/api/0/buckets/" + std::string(bucket));
        EXPECT_EQ(copy["device_id"], owner->device);
        EXPECT_EQ(copy["readonly"], true);
        const auto refused = reader->client.Post(
            "/api/0/buckets/" + std::string(bucket) + "/heartbeat?pulsetime=5",
            R"({"timestamp": "2026-03-05T10:00:00Z", "duration": 0, "data": {}})",
            "application/json");
        ASSERT_TRUE(refused);
        // Each server refuses writes to its copy of the other's bucket.
        EXPECT_EQ(refused->status, 403) << refused->body;
    }
    EXPECT_EQ(a.totals("window_a").second, 31u);  // the heartbeats made one event
    const Json status = a.get("/api/0/sync");
    ASSERT_EQ(status["devices"].size(), 1u) << status.dump();
    EXPECT_EQ(status["devices"][0]["device_id"], b.device);
    // Both servers run on the same machine, so b's hostname is the same as a's.
    EXPECT_EQ(status["devices"][0]["hostname"], a.get("/api/0/info")["hostname"]);
    EXPECT_EQ(status["devices"][0]["buckets"], 1);
    EXPECT_EQ(status["devices"][0]["error"], nullptr);

    // A restart reads nothing twice.
    const auto before = a.totals("window_b");
    EXPECT_EQ(a.server.stop(), 0);
    // Same root, so the same database and data home, and so the same device id.
    Side restarted(a.root);
    EXPECT_TRUE(ov_testing::eventually(
        [&] { return !restarted.get("/api/0/sync")["last_scan"].is_null(); }));
    // After the restarted server's first scan, the totals are unchanged: nothing was applied
    // twice.
    EXPECT_EQ(restarted.totals("window_b"), before);
}

}  // namespace test_sync
