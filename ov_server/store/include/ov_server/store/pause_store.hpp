#pragma once
// Where a pause of tracking is kept: one row in the server's database while tracking is paused,
// none otherwise, so a pause outlives a restart of the server. Like the settings it has a
// connection of its own; its writes are rare (a pause started, changed or ended).
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ov_server/store/storage.hpp"

namespace ov_server {

class StoreConnection;

struct PauseRecord {
    Micros since = 0;
    std::optional<Micros> until{};  // none: until resumed
    bool operator==(const PauseRecord&) const = default;
};

class PauseStore {
  public:
    // Opens the database at `path`, made by the event store (its modes and its pause table).
    explicit PauseStore(const std::filesystem::path& path,
                        std::chrono::milliseconds lock_wait = Storage::kLockWait);
    ~PauseStore();
    PauseStore(const PauseStore&) = delete;
    PauseStore& operator=(const PauseStore&) = delete;

    std::optional<PauseRecord> get();
    // Replaces the pause, or ends it with none.
    void set(const std::optional<PauseRecord>& pause);

  private:
    std::mutex mutex_;
    std::unique_ptr<StoreConnection> connection_;
};

}  // namespace ov_server
