#pragma once
// The user's dashboard and report settings (start of the day, categories, ...): JSON values
// under text keys, kept in the server's SQLite database beside the buckets, so the page, ov-cli
// and scripts share them. It has its own connection, so it never waits on the event store's
// lock; SQLite serialises the rare writes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ov_core/json.hpp"

namespace ov_server {

class StoreConnection;

class SettingsStore {
  public:
    // Opens the database at `path`, made by the event store (its modes and its settings table).
    // `lock_wait`: how long a call waits for another program's lock before StorageBusy.
    explicit SettingsStore(const std::filesystem::path& path,
                           std::chrono::milliseconds lock_wait = std::chrono::milliseconds(5000));
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Every key with its value, in key order.
    ov_core::Json all();
    std::optional<ov_core::Json> get(const std::string& key);
    // Stores the values of several keys in one transaction.
    void set(const std::vector<std::pair<std::string, ov_core::Json>>& values);
    // False when the key was not set.
    bool remove(const std::string& key);

  private:
    std::mutex mutex_;
    std::unique_ptr<StoreConnection> connection_;
};

}  // namespace ov_server
