#pragma once
// What the sync folder needs of the store, and nothing more: the journal of this computer's
// changes (noted in the same transaction as each change, so nothing committed can be missed by
// the export), a few values of its own, and the read-only copies of the other computers'
// buckets, changed only through apply().
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov_server/store/storage.hpp"

namespace ov_server {

// A change to one of this computer's buckets, noted while the journal is on.
enum class ChangeKind : int { Bucket = 1, Put = 2, Delete = 3, DeleteBucket = 4 };
struct Change {
    std::int64_t seq = 0;
    ChangeKind kind = ChangeKind::Put;
    std::string bucket;
    std::int64_t event = 0;  // Put and Delete
};

// How far this server has read another computer's records.
struct PeerState {
    std::string device_id;
    std::string epoch;  // the stream's id: a device that starts its folder anew starts a new one
    std::string hostname;
    std::string file;  // the file being read, and the offset of its first unread line
    std::int64_t offset = 0;
    std::int64_t seq = 0;  // the last record applied
    Micros updated = 0;
};

// One change of another computer's data, in the order that computer made them.
struct RemoteRecord {
    enum class Op { Snapshot, Bucket, Put, Delete, DeleteBucket, End };
    std::int64_t seq = 0;
    Op op = Op::Put;
    std::string bucket;
    // Snapshot: the device's buckets at that point; its copies of any other are dropped.
    std::vector<std::string> buckets;
    // Bucket: its description (device_id unset); reset drops the copy's events first.
    Bucket meta;
    bool reset = false;
    // Put: the event with the writer's id (it supersedes an earlier record of that id);
    // Delete: the id in event.id.
    StoredEvent event;
    // End (nothing to apply): the name of what follows, for the reader of the records.
    std::string next;
};

class Replica {
  public:
    explicit Replica(Storage& storage) : storage_(storage) {}

    // start_journal answers whether changes may have gone unnoted since the last export (the
    // journal was off): then everything is to be written out again. stop_journal forgets the
    // noted changes.
    bool start_journal();
    void stop_journal();
    // Changes noted, oldest first, at most `limit`, as the snapshot sees them.
    std::vector<Change> changes(Snapshot& snapshot, std::int64_t limit);
    std::int64_t change_count(Snapshot& snapshot);
    // Forgets the changes up to `seq`, once written out.
    void forget_changes(std::int64_t seq);

    // Small values the sync folder keeps in the store ("" when unset).
    std::string state(std::string_view key);
    void set_state(std::string_view key, std::string_view value);

    std::vector<PeerState> peers();
    // Applies another computer's records to its read-only copies and records how far its
    // records have been read, in one transaction: a record is applied exactly once. Anything
    // that would touch a bucket of this computer's own (or of a third device) is left out and
    // named in the answer.
    std::vector<std::string> apply(const PeerState& state,
                                   const std::vector<RemoteRecord>& records);

  private:
    Storage& storage_;
};

}  // namespace ov_server
