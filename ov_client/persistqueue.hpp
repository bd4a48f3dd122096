#pragma once
// A first-in-first-out store of requests on disk (SQLite, WAL), so queued heartbeats survive a
// server outage, a crash and a restart.
//
// Items stay in the database until acknowledged: an item handed out but not acknowledged when
// the process ends is handed out again, first, by the next store opened on the same path.
//
// Durability: every put is its own transaction with synchronous=FULL, so an item that put()
// accepted survives a killed process and a power cut alike. FULL costs about 0.2 ms per put on
// this kind of machine (some 4,700 commits/s), while the queue sees about one put per commit
// interval; NORMAL would survive a killed process but could lose the last puts on power loss.
//
// One connection serves both threads under a mutex: a put from the poll thread may come at any
// time during a get or an acknowledge on the queue thread.
//
// Items that can never be delivered (refused for good by the server, or unreadable) are moved to
// a dead-letter table in the same database and kept there: the user's data is never deleted.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace ov_client {

class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class PersistQueue {
  public:
    struct Item {
        std::int64_t id;
        std::string endpoint;
        std::string data;  // JSON text
    };
    struct DeadLetter {
        std::string endpoint;
        std::string data;
        std::optional<long> status;  // the server's answer; none when it was never sent
        std::string reason;
    };

    // Opens or creates the database; its folder must exist.
    explicit PersistQueue(const std::filesystem::path& path);
    ~PersistQueue();
    PersistQueue(const PersistQueue&) = delete;
    PersistQueue& operator=(const PersistQueue&) = delete;

    // Appends durably.
    void put(const std::string& endpoint, const std::string& data);
    // The oldest item not yet handed out, without blocking; none when there is none.
    std::optional<Item> get();
    // Removes, durably, every item handed out up to and including `id`.
    void ack(std::int64_t id);
    // The number of items waiting to be handed out.
    std::int64_t size();
    // Moves the handed-out item `id` to the dead-letter table, durably and in one step.
    void set_aside(std::int64_t id, std::optional<long> status, const std::string& reason);
    // What was set aside, oldest first.
    std::vector<DeadLetter> dead_letters();

    const std::filesystem::path& path() const { return path_; }

  private:
    struct Statement;  // a prepared statement, reset after each use
    void exec(const char* sql);
    void finalize();
    [[noreturn]] void fail(const std::string& what);

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::int64_t handed_out_ = 0;  // the highest id handed out by this store
    // False once a get found nothing, until the next put: the queue thread asks ten times a
    // second, and only this store object adds to the database. That holds because the request
    // queue names its store after the single-instance lock (client name, host, port and mode),
    // so the lock holder is the store's only writer.
    bool maybe_more_ = true;
    std::unique_ptr<Statement> put_, get_, ack_, size_, keep_, drop_, dead_;
};

}  // namespace ov_client
