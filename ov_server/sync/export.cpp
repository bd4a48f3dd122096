// This computer's side of the sync folder: its changes, appended to its own folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"
#include "ov_server/sync/device.hpp"
#include "ov_server/sync/sync.hpp"

namespace ov_server {

namespace {

ov_core::log::Logger& export_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.sync");
    return l;
}

// Reads errno when called, so it must follow the failing call directly.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw SyncError(what + " " + path.string() + ": " + std::strerror(errno));
}

// Loops over partial writes and retries after a signal. A write that returns 0 counts as a
// failure, so the loop cannot spin.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Cannot write", path);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Rounds toward negative infinity: t = −1 gives 0 − 1 = −1, the day before the epoch, and t = kDay
// + 5 gives 1.
std::int64_t utc_day(Micros t) {
    constexpr Micros kDay = 86'400'000'000;
    return t / kDay - (t % kDay < 0 ? 1 : 0);
}

// The device's segments, in order.
std::vector<std::pair<std::int64_t, std::filesystem::path>> segments(
    const std::filesystem::path& folder) {
    std::vector<std::pair<std::int64_t, std::filesystem::path>> out;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (const auto n = segment_number(entry.path().filename().string())) {
            out.emplace_back(*n, entry.path());
        }
    }
    // Sorting by number puts the newest segment last.
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read", path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The replica state entry that holds the epoch of this device's current stream.
constexpr const char* kEpochKey = "epoch";

}  // namespace

SyncExporter::SyncExporter(Storage& storage, SyncOptions options)
    : storage_(storage), options_(std::move(options)), folder_(options_.dir / options_.device_id) {}

// fd_ is −1 whenever no segment is open.
SyncExporter::~SyncExporter() {
    if (fd_ >= 0) ::close(fd_);
}

// Sets epoch_ and next_seq_, which every later record and file name use, so it must run before
// export_changes.
void SyncExporter::start() {
    ov_core::dirs::ensure_path_exists(folder_);
    const auto existing = segments(folder_);
    const std::string known_epoch = Replica(storage_).state(kEpochKey);
    bool everything = false;
    if (existing.empty()) {
        // A new stream: readers that knew an earlier one of this device start over.
        epoch_ = make_uuid4();
        Replica(storage_).set_state(kEpochKey, epoch_);
        next_seq_ = 1;
        everything = true;
    } else {
        // Only the highest-numbered segment is read, because that is where the stream continues.
        const auto& [number, last] = existing.back();
        std::string content = read_file(last);
        const auto header_end = content.find('\n');
        std::string epoch;
        try {
            if (header_end == std::string::npos) throw SyncFormatError("no header");
            const SegmentHeader header =
                parse_header(std::string_view(content).substr(0, header_end));
            if (header.device_id != options_.device_id) throw SyncFormatError("another device id");
            epoch = header.epoch;
        } catch (const SyncFormatError& e) {
            throw SyncError("The sync folder " + folder_.string() + " holds a file " +
                            last.filename().string() + " this server cannot continue (" + e.what() +
                            "); move the folder away to start it anew");
        }
        // The epoch recorded in the database must match the one in the folder's newest segment, or
        // nothing is written.
        if (epoch != known_epoch) {
            throw SyncError(
                "The sync folder " + folder_.string() +
                " holds the files of another database with this computer's device id: either "
                "this computer's database was replaced (then move that folder away and restart "
                "ov-server, which writes it anew), or another computer uses the same device id, "
                "as after copying a disk (then delete the device_id file in the data folder of "
                "ov-server on one of them and restart it). Nothing is written there until then.");
        }
        epoch_ = epoch;
        // Lines after the last newline were cut off by a crash: no reader took them, as
        // readers take whole lines only.
        const auto whole = content.rfind('\n') + 1;
        // For example, 120 bytes with the last newline at offset 99 gives whole = 100, and the
        // file is cut to 100 bytes. The header's newline guarantees that at least one exists.
        if (whole < content.size() && ::truncate(last.c_str(), static_cast<off_t>(whole)) != 0) {
            fail("Cannot repair", last);
        }
        content.resize(whole);
        // The segment's number is the seq of its first record, which is the right start when no
        // record in it can be read.
        next_seq_ = number;
        bool closed = false;
        std::size_t from = header_end + 1;
        // After the cut, the content ends in a newline, so find always succeeds inside this loop.
        while (from < content.size()) {
            const auto end = content.find('\n', from);
            try {
                const SyncRecord r =
                    parse_record(std::string_view(content).substr(from, end - from));
                next_seq_ = r.seq + 1;
                // Only the last readable record decides whether the segment was closed.
                closed = r.op == SyncRecord::Op::End;
            } catch (const SyncFormatError&) {
                // Our own files hold nothing else; skip what cannot be read.
            }
            from = end + 1;
        }
        // A segment that was already closed leaves fd_ at −1, so the next begin_lines opens a new
        // one either way.
        if (!closed) {
            // Each start begins a new segment: the old one is closed first.
            fd_ = ::open(last.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd_ < 0) fail("Cannot open", last);
            segment_size_ = content.size();
            close_segment();
        }
    }
    // start_journal comes first in the expression, so it runs even when a full export is already
    // due.
    everything = Replica(storage_).start_journal() || everything;
    if (everything) export_everything();
    write_manifest();
}

void SyncExporter::export_everything() {
    // The journal is on: whatever this snapshot misses is noted and follows.
    Snapshot snapshot = storage_.snapshot();
    std::vector<Bucket> own;
    for (Bucket& b : snapshot.buckets()) {
        if (b.device_id.empty()) own.push_back(std::move(b));
    }
    SyncRecord list;
    list.op = SyncRecord::Op::Snapshot;
    for (const Bucket& b : own) list.buckets.push_back(b.id);
    std::string lines;
    // Called before any seq is assigned, so a new segment is named by the seq of its first record.
    begin_lines();
    list.seq = next_seq_++;
    append_record_line(lines, list);
    // Lines are flushed every 1 << 20 bytes (1'048'576), which bounds memory use for large
    // buckets.
    constexpr std::size_t kChunk = 1 << 20;
    for (const Bucket& b : own) {
        SyncRecord meta;
        meta.op = SyncRecord::Op::Bucket;
        meta.seq = next_seq_++;
        meta.bucket = b.id;
        meta.meta = b;
        // reset marks this bucket record as the start of a full copy of the bucket.
        meta.reset = true;
        append_record_line(lines, meta);
        snapshot.visit_events(b.id, -1, kNoLowerBound, kNoUpperBound, [&](const EventRow& row) {
            append_put_line(lines, next_seq_++, b.id, row);
            if (lines.size() >= kChunk) {
                write_lines(lines);
                lines.clear();
                // May close the current segment because of size or day, so a large export can span
                // several segments.
                begin_lines();
            }
        });
    }
    write_lines(lines);
    export_log().info("Wrote every event of this computer to the sync folder " + folder_.string());
}

std::int64_t SyncExporter::export_changes() {
    // Changes are read in batches of up to 5000, each batch inside its own snapshot.
    constexpr std::int64_t kBatch = 5000;
    std::int64_t written = 0;
    for (;;) {
        std::string lines;
        std::int64_t last_change = 0;
        std::size_t count = 0;
        {
            Snapshot snapshot = storage_.snapshot();
            const std::vector<Change> changes = Replica(storage_).changes(snapshot, kBatch);
            // With no changes left, the loop stops before any segment is opened.
            if (changes.empty()) break;
            count = changes.size();
            begin_lines();
            last_change = changes.back().seq;
            // A heartbeat lengthens the same event many times: its latest state is enough.
            std::set<std::pair<std::string, std::int64_t>> put;
            for (const Change& c : changes) {
                SyncRecord r;
                r.bucket = c.bucket;
                switch (c.kind) {
                    case ChangeKind::Put: {
                        // Later puts of the same event in this batch are skipped. The first one
                        // reads the snapshot's current state, which already holds the latest end.
                        if (!put.emplace(c.bucket, c.event).second) continue;
                        std::optional<StoredEvent> e;
                        try {
                            // The bucket may have been deleted since the change was recorded; its
                            // deletion follows in the journal.
                            e = snapshot.event(c.bucket, c.event);
                        } catch (const BucketNotFound&) {
                        }
                        // Gone since: its deletion follows in the journal.
                        if (!e) continue;
                        append_put_line(lines, next_seq_++, c.bucket, e->row());
                        continue;
                    }
                    case ChangeKind::Bucket: {
                        const auto b = snapshot.bucket(c.bucket);
                        if (!b) continue;
                        r.op = SyncRecord::Op::Bucket;
                        r.meta = *b;
                        break;
                    }
                    case ChangeKind::Delete:
                        r.op = SyncRecord::Op::Delete;
                        r.event.id = c.event;
                        break;
                    case ChangeKind::DeleteBucket:
                        r.op = SyncRecord::Op::DeleteBucket;
                        // A bucket made anew under the same id is a new one to readers too.
                        put.clear();
                        break;
                }
                // Put changes all leave through continue, so only Bucket, Delete and DeleteBucket
                // changes reach this point.
                r.seq = next_seq_++;
                append_record_line(lines, r);
            }
        }
        const std::int64_t first = next_seq_;
        write_lines(lines);
        // Runs only after write_lines has synced, so a crash in between leaves these changes to be
        // written again on the next run.
        Replica(storage_).forget_changes(last_change);
        written += next_seq_ - first;
        // A full batch may mean more changes wait, so the loop reads again.
        if (count < static_cast<std::size_t>(kBatch)) break;
    }
    if (written > 0) write_manifest();
    return written;
}

// Closes the open segment once it reaches segment_bytes or the UTC day has changed, then opens a
// new one if none is open.
void SyncExporter::begin_lines() {
    if (fd_ >= 0 &&
        (segment_size_ >= options_.segment_bytes || utc_day(now_micros()) != segment_day_)) {
        close_segment();
    }
    if (fd_ >= 0) return;
    // Named by the number of its first record; it appears with its header already in it.
    const auto path = folder_ / segment_name(next_seq_);
    const auto temporary = folder_ / ("." + segment_name(next_seq_) + ".tmp");
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("Cannot create", temporary);
    const std::string header = header_line({options_.device_id, epoch_, options_.hostname});
    write_all(fd_, header, temporary);
    // The segment is built under a dotted temporary name and renamed into place, so it never
    // appears without its header.
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("Cannot create", path);
    segment_size_ = header.size();
    segment_day_ = utc_day(now_micros());
}

// An empty string writes nothing, so fd_ may be unopened then.
void SyncExporter::write_lines(const std::string& lines) {
    if (lines.empty()) return;
    write_all(fd_, lines, folder_);
    segment_size_ += lines.size();
    // On disk before the journal forgets the changes.
    if (::fdatasync(fd_) != 0) fail("Cannot write", folder_);
}

// Needs an open fd_. The End record takes one seq and names the segment that starts at the next
// one: an End record with seq 41 names segment_name(42).
void SyncExporter::close_segment() {
    SyncRecord end;
    end.op = SyncRecord::Op::End;
    end.seq = next_seq_++;
    end.next = segment_name(next_seq_);
    std::string line;
    append_record_line(line, end);
    write_all(fd_, line, folder_);
    if (::fdatasync(fd_) != 0) fail("Cannot write", folder_);
    ::close(fd_);
    fd_ = -1;
}

// last_seq is the highest seq assigned so far. The temporary file is synced and then renamed, so
// readers see either the old manifest or the whole new one.
void SyncExporter::write_manifest() {
    ov_core::Json m = ov_core::Json::object();
    m["format"] = kSyncFormat;
    m["version"] = kSyncVersion;
    m["device_id"] = options_.device_id;
    m["hostname"] = options_.hostname;
    m["epoch"] = epoch_;
    m["last_seq"] = next_seq_ - 1;
    m["updated"] = now_micros();
    const auto path = folder_ / "manifest.json";
    const auto temporary = folder_ / ".manifest.json.tmp";
    const std::string text = ov_core::to_json_text(m) + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("Cannot write", temporary);
    try {
        write_all(fd, text, temporary);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) fail("Cannot write", path);
}

}  // namespace ov_server
