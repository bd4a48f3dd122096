/*
 * Runs export and import for the sync folder on one background thread, and reports how that work
 * is going. Each round exports local changes and, when asked or when the scan interval has passed,
 * scans the folder for other devices' changes. `run_now` and `loop` share a ticket count under
 * `mutex_`: `requested_` counts requests and `done_` records the highest ticket a finished round
 * covered. `status` reads the fields each round leaves behind under the same lock, and asks
 * storage and the importer directly for everything else. The destructor sets `stopping_`, which
 * ends the loop and releases any waiter.
 */
#include "ov_core/isotime.hpp"
#include "ov_core/log.hpp"
#include "ov_server/sync/sync.hpp"

namespace ov_server {

namespace {

// A function-local static, so the logger is looked up once, on first use.
ov_core::log::Logger& service_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.sync");
    return l;
}

ov_core::Json time_or_null(Micros t) {
    // Zero means the event never happened, so it is reported as JSON null rather than as a time.
    if (t == 0) return nullptr;
    return ov_core::format_iso8601(
        ov_core::DateTime::utc(ov_core::TimePoint{ov_core::Microseconds{t}}));
}

}  // namespace

SyncService::SyncService(Storage& storage, SyncOptions options, std::function<void()> changed)
    : storage_(storage),
      options_(std::move(options)),
      exporter_(storage, options_),
      importer_(storage, options_, std::move(changed)) {
    // The thread starts in the body, after every member above is initialised, because `loop` uses
    // them at once.
    thread_ = std::thread([this] { loop(); });
}

SyncService::~SyncService() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a waiting predicate cannot miss it between its check and its
        // sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SyncService::run_now() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++requested_;
    wake_.notify_all();
    // The wait also ends on `stopping_`, so a caller is never left blocked by a service being
    // destroyed.
    round_done_.wait(lock, [&] { return done_ >= ticket || stopping_; });
}

void SyncService::loop() {
    bool started = false;
    // Starting at now makes the first round a scan round.
    auto next_scan = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The ticket is read at the start of the round. A request that arrives during the round
        // gets a higher number, so that round does not cover it. For example, with ticket 3 taken
        // here and a `run_now` raising `requested_` to 4 meanwhile, `done_` becomes 3, and the
        // wait at the end returns at once for another round.
        const std::uint64_t ticket = requested_;
        const bool asked = done_ < ticket;
        const bool scan = asked || std::chrono::steady_clock::now() >= next_scan;
        // The lock is released for the file and storage work, so `run_now` and `status` are not
        // held up by it.
        lock.unlock();
        std::string error;
        std::int64_t seq = 0;
        try {
            // Retried with each scan until the folder can be written: a folder on a disk that
            // is not mounted yet, or another stream of this device id, stops only the export.
            if (!started && scan) {
                exporter_.start();
                started = true;
                service_log().info("Sync folder " + options_.dir.string() + ": writing to " +
                                   exporter_.folder().string());
            }
            // Once the folder is open, changes are exported every round, not only on scan rounds.
            if (started) {
                exporter_.export_changes();
                seq = exporter_.last_seq();
            }
        } catch (const StorageBusy&) {
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (scan) {
            try {
                importer_.scan();
            } catch (const std::exception& e) {
                service_log().warning(std::string("Reading the sync folder failed: ") + e.what());
            }
            next_scan = std::chrono::steady_clock::now() + options_.scan_interval;
        }
        lock.lock();
        // A message is logged only when it differs from the last one, so a failure that keeps
        // repeating is logged once.
        if (error != export_error_ && !error.empty()) service_log().error(error);
        // Rounds that attempted nothing keep the previous error, so an error from `start` stays
        // visible until the next attempt.
        if (started || scan) export_error_ = error;
        if (started && error.empty()) {
            exported_seq_ = seq;
            last_export_ = now_micros();
        }
        if (scan) last_scan_ = now_micros();
        // `max` keeps `done_` from going back below a ticket it already covered.
        done_ = std::max(done_, ticket);
        round_done_.notify_all();
        // Sleeps for up to one export interval, and wakes early on stop or on a request not yet
        // covered.
        wake_.wait_for(lock, options_.export_interval,
                       [&] { return stopping_ || requested_ > done_; });
    }
    round_done_.notify_all();
}

ov_core::Json SyncService::status() {
    using ov_core::Json;
    Json out = Json::object();
    out["enabled"] = true;
    out["sync_dir"] = options_.dir.string();
    out["device_id"] = options_.device_id;
    Json exported = Json::object();
    {
        std::lock_guard lock(mutex_);
        // Built from the options, so it is the same path before the exporter has started.
        exported["folder"] = (options_.dir / options_.device_id).string();
        exported["last_seq"] = exported_seq_;
        exported["last_export"] = time_or_null(last_export_);
        exported["error"] = export_error_.empty() ? Json(nullptr) : Json(export_error_);
        out["last_scan"] = time_or_null(last_scan_);
    }
    // Computed outside the lock from a fresh storage snapshot, so the slow count does not block
    // the sync thread.
    exported["pending"] = [&] {
        Snapshot snapshot = storage_.snapshot();
        return Replica(storage_).change_count(snapshot);
    }();
    out["export"] = std::move(exported);
    std::map<std::string, std::int64_t> buckets;
    for (const Bucket& b : storage_.buckets()) {
        // Buckets with an empty device id are not counted for any device.
        if (!b.device_id.empty()) ++buckets[b.device_id];
    }
    const auto problems = importer_.problems();
    Json devices = Json::array();
    for (const PeerState& p : Replica(storage_).peers()) {
        Json d = Json::object();
        d["device_id"] = p.device_id;
        d["hostname"] = p.hostname;
        d["seq"] = p.seq;
        // `operator[]` gives 0 for a peer that has no buckets.
        d["buckets"] = buckets[p.device_id];
        d["last_import"] = time_or_null(p.updated);
        const auto problem = problems.find(p.device_id);
        d["error"] = problem == problems.end() ? Json(nullptr) : Json(problem->second);
        devices.push_back(std::move(d));
    }
    // Devices with a problem but no peer state are added with zero and null fields, so their
    // errors still appear.
    for (const auto& [device, problem] : problems) {
        const bool listed = std::any_of(devices.begin(), devices.end(),
                                        [&](const Json& d) { return d["device_id"] == device; });
        if (listed) continue;
        Json d = Json::object();
        d["device_id"] = device;
        d["hostname"] = nullptr;
        d["seq"] = 0;
        d["buckets"] = 0;
        d["last_import"] = nullptr;
        d["error"] = problem;
        devices.push_back(std::move(d));
    }
    out["devices"] = std::move(devices);
    return out;
}

}  // namespace ov_server
