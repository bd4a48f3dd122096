#pragma once
// The sync folder (see format.hpp for its files): this server writes the changes of its
// own buckets to its device's folder, and copies the other devices' records into read-only
// buckets. A file tool such as Syncthing moves the folders between the user's computers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "ov_core/json.hpp"
#include "ov_server/store/replica.hpp"
#include "ov_server/store/storage.hpp"
#include "ov_server/sync/format.hpp"

namespace ov_server {

struct SyncOptions {
    std::filesystem::path dir;  // the shared folder; each device writes <dir>/<device id>/
    std::string device_id;
    std::string hostname;
    std::chrono::milliseconds export_interval{1000};
    std::chrono::milliseconds scan_interval{30000};
    std::size_t segment_bytes = 8 * 1024 * 1024;  // a segment is closed past this size
};

class SyncError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes this computer's changes out. One thread at a time.
class SyncExporter {
  public:
    SyncExporter(Storage& storage, SyncOptions options);
    ~SyncExporter();
    SyncExporter(const SyncExporter&) = delete;
    SyncExporter& operator=(const SyncExporter&) = delete;

    // Opens this device's folder and turns the store's journal on; everything is written out
    // when the journal was off, or the folder is new. SyncError when the folder holds another
    // stream of this device id (a replaced database, or a copied disk), which must not be
    // mixed with ours.
    void start();
    // Writes out the changes noted since the last call; answers how many records it wrote.
    std::int64_t export_changes();
    std::int64_t last_seq() const { return next_seq_ - 1; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    void export_everything();
    // Before numbering records: closes a segment that is full or of an earlier day, and opens
    // the next one, named by the next number.
    void begin_lines();
    // Appends whole lines to the open segment and makes them durable.
    void write_lines(const std::string& lines);
    void close_segment();
    void write_manifest();

    Storage& storage_;
    SyncOptions options_;
    std::filesystem::path folder_;
    std::string epoch_;
    std::int64_t next_seq_ = 1;
    int fd_ = -1;  // the open segment
    std::uintmax_t segment_size_ = 0;
    std::int64_t segment_day_ = 0;  // days since the epoch, UTC, of its opening
};

// What a scan of the other devices' folders found, per device.
struct PeerReport {
    std::string device_id;
    std::string problem;  // the latest, empty when none
};

// Copies the other devices' records in. One thread at a time.
class SyncImporter {
  public:
    // `changed` is called after records were applied (the query cache forgets).
    SyncImporter(Storage& storage, SyncOptions options, std::function<void()> changed = {});
    // Reads every other device's folder as far as it is complete. Problems with a device's
    // files are logged once each and skipped; local buckets are never changed.
    void scan();
    std::map<std::string, std::string> problems() const;  // device id -> the latest problem

  private:
    void scan_device(const std::string& device_id, PeerState state);
    void problem(const std::string& device_id, const std::string& text);

    Storage& storage_;
    SyncOptions options_;
    std::function<void()> changed_;
    std::set<std::string> logged_;  // problems already logged
    mutable std::mutex problems_mutex_;
    std::map<std::string, std::string> problems_;
};

// Runs both on a thread of their own and answers GET /api/0/sync.
class SyncService {
  public:
    SyncService(Storage& storage, SyncOptions options, std::function<void()> changed = {});
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    ov_core::Json status();
    // Runs an export and a scan now and waits for them (tests and `ov-cli sync status`).
    void run_now();

  private:
    void loop();

    Storage& storage_;
    SyncOptions options_;
    SyncExporter exporter_;
    SyncImporter importer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t requested_ = 0, done_ = 0;  // run_now() requests and the rounds run since
    std::condition_variable round_done_;
    std::string export_error_;
    std::int64_t exported_seq_ = 0;
    Micros last_export_ = 0;
    Micros last_scan_ = 0;
    std::thread thread_;
};

}  // namespace ov_server
