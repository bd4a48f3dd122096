// The sync folder's costs:
//  1. heartbeat ingest into the store with the sync folder on (the journal noted in every write
//     transaction, the export running beside it) against off, in the same run (ratio on/off);
//  2. reading another computer's week and month of one-second events (604,800 and 2,592,000)
//     into a new store: time per event and the peak resident memory of each, which should stay
//     flat as the data grows.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "ov_core/log.hpp"
#include "ov_server/store/storage.hpp"
#include "ov_server/sync/device.hpp"
#include "ov_server/sync/format.hpp"
#include "ov_server/sync/sync.hpp"

namespace {

using ov_bench::Clock;
using ov_bench::median;
using ov_bench::seconds_since;

// Each round stores this many heartbeats per mode, and the count is also the numerator of the
// rate: 20,000 heartbeats in 0.5 s give 40,000 heartbeats/s.
constexpr int kHeartbeats = 20'000;
constexpr int kRounds = 5;
// The shared start instant for the ingested heartbeats and for the remote folder's event
// timestamps.
const ov_core::TimePoint kT0 = ov_core::parse_iso8601("2026-03-04T00:00:00Z").instant;

// The process's peak resident memory since the last reset, in MiB.
double peak_mib() {
    // VmHWM is given in kB, so dividing by 1024 gives MiB; if the line is absent the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}
void reset_peak() {
    // Writing "5" to clear_refs resets the peak resident size to the current one, so the next
    // VmHWM covers only what follows.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Within each round, the off run comes before the on run, and each gets a fresh folder such as
// dir/on2, so no run reuses another's database.
void ingest(const std::filesystem::path& dir) {
    const auto events = ov_bench::heartbeats(kHeartbeats, kT0);
    std::vector<double> off, on;
    for (int round = 0; round < kRounds; ++round) {
        for (const bool sync : {false, true}) {
            const auto root = dir / ((sync ? "on" : "off") + std::to_string(round));
            ov_server::Storage store(root / "db.sqlite");
            // Declared after `store`, so the service is destroyed before the store it was built
            // with.
            std::unique_ptr<ov_server::SyncService> service;
            if (sync) {
                service = std::make_unique<ov_server::SyncService>(
                    store, ov_server::SyncOptions{root / "sync", ov_server::make_uuid4(), "bench"});
                service->run_now();  // the journal is on from here
            }
            // With sync on, the bucket is created after run_now, so its creation already falls
            // under the journal.
            store.create_bucket({"b", "currentwindow", "bench", "bench", 0, 0});
            // Only the heartbeat loop is timed; opening the store and starting the service are
            // left out.
            const auto start = Clock::now();
            for (const auto& e : events) store.heartbeat("b", e, 2.0);
            (sync ? on : off).push_back(kHeartbeats / seconds_since(start));
        }
    }
    std::printf("Heartbeat ingest into the store (%d heartbeats, median of %d rounds)\n",
                kHeartbeats, kRounds);
    std::printf("  sync folder off : %9.0f heartbeats/s\n", median(off));
    std::printf("  sync folder on  : %9.0f heartbeats/s\n", median(on));
    // The ratio compares the two medians: 36,000 on against 40,000 off gives 0.90, which meets the
    // target.
    std::printf("  ratio on/off    : %9.2f (target >= 0.9)\n\n", median(on) / median(off));
}

// Another computer's folder with `events` one-second window events, written as its server
// writes them (8 MiB segments).
std::string remote_folder(const std::filesystem::path& sync_dir, std::int64_t events) {
    const std::string device = ov_server::make_uuid4();
    const auto folder = sync_dir / device;
    std::filesystem::create_directories(folder);
    const ov_server::SegmentHeader header{device, ov_server::make_uuid4(), "remote"};
    std::int64_t seq = 1;
    std::ofstream out;
    std::size_t size = 0;
    std::string lines;
    // Starts the segment file named by the current seq, writes its header, and restarts the size
    // count at the header's length.
    const auto open = [&] {
        out = std::ofstream(folder / ov_server::segment_name(seq), std::ios::binary);
        const std::string h = ov_server::header_line(header);
        out << h;
        size = h.size();
    };
    // Once a segment holds 8 MiB, it is closed with an End record whose `next` names the following
    // segment. If End takes seq 1000, the new file is segment_name(1001), and the next put also
    // gets 1001.
    const auto flush = [&] {
        out << lines;
        size += lines.size();
        lines.clear();
        if (size < 8 * 1024 * 1024) return;
        ov_server::SyncRecord end;
        end.op = ov_server::SyncRecord::Op::End;
        end.seq = seq++;
        end.next = ov_server::segment_name(seq);
        ov_server::append_record_line(lines, end);
        out << lines;
        lines.clear();
        open();
    };
    open();
    // The first record, seq 1, is the bucket with reset set, so the first segment is
    // segment_name(1) and the puts start at seq 2.
    ov_server::SyncRecord bucket;
    bucket.op = ov_server::SyncRecord::Op::Bucket;
    bucket.seq = seq++;
    bucket.bucket = "ov-watcher-window_remote";
    bucket.meta = {bucket.bucket, "currentwindow", "ov-watcher-window", "remote", 0, 0, {}};
    bucket.reset = true;
    ov_server::append_record_line(lines, bucket);
    const ov_server::Micros t0 = kT0.time_since_epoch().count();
    // Event i has id i+1 and spans from t0 + i s to 0.999 s later, so consecutive events never
    // overlap.
    for (std::int64_t i = 0; i < events; ++i) {
        const std::string data =
            R"({"app": "editor", "title": "file )" + std::to_string(i % 500) + R"( - project"})";
        ov_server::append_put_line(lines, seq++, bucket.bucket,
                                   {i + 1, t0 + i * 1'000'000, t0 + i * 1'000'000 + 999'000, data});
        // Lines are buffered and written in chunks of just over 1 MiB, so the 8 MiB check runs per
        // chunk and a segment can exceed 8 MiB by up to about a chunk.
        if (lines.size() > (1 << 20)) flush();
    }
    // The last segment gets its remaining lines but no End record.
    out << lines;
    return device;
}

void import(const std::filesystem::path& dir) {
    std::printf("Reading another computer's folder into a new store\n");
    for (const auto& [name, events] : std::vector<std::pair<const char*, std::int64_t>>{
             {"week", 604'800}, {"month", 2'592'000}}) {
        const auto root = dir / name;
        remote_folder(root / "sync", events);
        ov_server::Storage store(root / "db.sqlite");
        ov_server::SyncImporter importer(
            store, ov_server::SyncOptions{root / "sync", ov_server::make_uuid4(), "bench"});
        // The peak is reset just before the scan, so `before` is the baseline and the difference
        // is what reading added.
        reset_peak();
        const double before = peak_mib();
        const auto start = Clock::now();
        importer.scan();
        const double seconds = seconds_since(start);
        const std::int64_t stored = store.event_count("ov-watcher-window_remote");
        // Per event: 3.0 s over 604,800 events is 4.96 us. A row is marked INCOMPLETE when the
        // store holds fewer or more events than were written.
        std::printf(
            "  %-5s: %8lld events in %6.1f s, %5.2f us/event, peak RSS %6.1f MiB "
            "(%+.1f MiB while reading)%s\n",
            name, static_cast<long long>(stored), seconds, seconds * 1e6 / events, peak_mib(),
            peak_mib() - before, stored == events ? "" : "  INCOMPLETE");
        // Each dataset is removed before the next one is built, so the month's folder doesn't sit
        // beside the week's.
        std::filesystem::remove_all(root);
    }
    std::printf("  target: time linear in the events, memory flat\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments pick the benchmarks by name, such as "import"; with none, both run.
    const std::vector<std::string> only(argv + 1, argv + argc);
    const auto wanted = [&](const std::string& name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    ov_core::log::set_root_level(ov_core::log::Level::WARNING);
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-bench-sync-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why it gets tmpl.data().
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::filesystem::path dir(tmpl);
    int status = 0;
    try {
        if (wanted("ingest")) ingest(dir);
        if (wanted("import")) import(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}
