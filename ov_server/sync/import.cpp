// The other computers' side of the sync folder: their records, copied into read-only buckets.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "ov_core/log.hpp"
#include "ov_server/sync/device.hpp"
#include "ov_server/sync/sync.hpp"

namespace ov_server {

namespace {

ov_core::log::Logger& import_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.sync");
    return l;
}

// Records applied per transaction: bounds the memory of a large import, and lets writes of
// the API in between.
constexpr std::size_t kBatch = 5000;
// A longer line is no record of ours: skipped as damaged, without holding it in memory.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

// Reads whole lines of a file from an offset; a last line without its newline is not read
// (the file is still being copied or written).
class LineReader {
  public:
    LineReader(const std::filesystem::path& path, std::int64_t offset)
        : file_(std::fopen(path.c_str(), "rb")), offset_(offset) {
        if (file_ && std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) {
            file_.reset();
        }
    }
    bool opened() const { return file_ != nullptr; }
    // The next whole line (without '\n'), or none at the end. `too_long` is set for a line
    // over the limit, which is skipped.
    std::optional<std::string_view> next(bool& too_long) {
        too_long = false;
        line_.clear();
        std::int64_t length = 0;
        int c;
        while ((c = getc_unlocked(file_.get())) != EOF) {
            ++length;
            if (c == '\n') {
                offset_ += length;
                return std::string_view(line_);
            }
            if (line_.size() < kMaxLine) {
                line_ += static_cast<char>(c);
            } else {
                too_long = true;
            }
        }
        return std::nullopt;
    }
    std::int64_t offset() const { return offset_; }

  private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::int64_t offset_;
    std::string line_;
};

std::string first_line(const std::filesystem::path& path) {
    LineReader reader(path, 0);
    bool too_long = false;
    if (!reader.opened()) return "";
    const auto line = reader.next(too_long);
    return line && !too_long ? std::string(*line) : "";
}

}  // namespace

SyncImporter::SyncImporter(Storage& storage, SyncOptions options, std::function<void()> changed)
    : storage_(storage), options_(std::move(options)), changed_(std::move(changed)) {}

std::map<std::string, std::string> SyncImporter::problems() const {
    std::lock_guard lock(problems_mutex_);
    return problems_;
}

void SyncImporter::problem(const std::string& device_id, const std::string& text) {
    {
        std::lock_guard lock(problems_mutex_);
        problems_[device_id] = text;
    }
    if (logged_.insert(device_id + '\n' + text).second) {
        import_log().warning("Sync folder, device " + device_id + ": " + text);
    }
}

void SyncImporter::scan() {
    std::map<std::string, PeerState> known;
    for (PeerState& p : Replica(storage_).peers()) known.emplace(p.device_id, std::move(p));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(options_.dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Our own folder, and whatever else a file tool keeps there (.stfolder ...).
        if (name == options_.device_id || !is_uuid(name) || !entry.is_directory()) continue;
        PeerState state;
        if (auto it = known.find(name); it != known.end()) state = it->second;
        state.device_id = name;
        try {
            scan_device(name, std::move(state));
        } catch (const StorageBusy&) {
            return;  // another program holds the database: the next scan goes on
        } catch (const std::exception& e) {
            problem(name, e.what());
        }
    }
    if (ec)
        import_log().warning("Cannot read the sync folder " + options_.dir.string() + ": " +
                             ec.message());
}

void SyncImporter::scan_device(const std::string& device_id, PeerState state) {
    PeerState saved = state;  // as stored: saved again only when it changes
    const auto folder = options_.dir / device_id;
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (segment_number(name)) files.push_back(std::move(name));
    }
    if (files.empty()) return;
    std::sort(files.begin(), files.end());

    // The stream's epoch is in every header: a new one (the device started its folder
    // anew) is read from its first file and record.
    const auto read_header = [&](const std::string& file) -> std::optional<SegmentHeader> {
        const std::string line = first_line(folder / file);
        if (line.empty()) return std::nullopt;  // still being copied
        SegmentHeader header;
        try {
            header = parse_header(line);
        } catch (const SyncFormatError& e) {
            problem(device_id, "file " + file + " is skipped: " + e.what());
            return std::nullopt;
        }
        if (header.device_id != device_id) {
            problem(device_id,
                    "file " + file + " claims to be of device " + header.device_id +
                        (header.device_id == options_.device_id ? " (this computer)" : "") +
                        "; the folder is skipped");
            return std::nullopt;
        }
        return header;
    };
    const auto first = read_header(files.front());
    if (!first) return;
    if (first->epoch != state.epoch) {
        state.epoch = first->epoch;
        state.file = files.front();
        state.offset = 0;
        state.seq = 0;
    } else if (state.file.empty()) {
        state.file = files.front();
    }

    bool applied_any = false;
    std::vector<SyncRecord> batch;
    const auto apply = [&] {
        if (batch.empty() && state.file == saved.file && state.offset == saved.offset &&
            state.seq == saved.seq && state.epoch == saved.epoch &&
            state.hostname == saved.hostname) {
            return;
        }
        state.updated = now_micros();
        saved = state;
        for (const std::string& p : Replica(storage_).apply(state, batch)) problem(device_id, p);
        applied_any = applied_any || !batch.empty();
        batch.clear();
    };
    for (;;) {
        const auto header = read_header(state.file);
        if (!header) break;
        if (header->epoch != state.epoch) {
            problem(device_id, "file " + state.file + " belongs to another stream; skipped");
            break;
        }
        state.hostname = header->hostname;
        LineReader reader(folder / state.file, state.offset);
        if (!reader.opened()) break;
        bool too_long = false;
        if (state.offset == 0) {
            reader.next(too_long);  // the header
            state.offset = reader.offset();
        }
        std::optional<std::string> next_file;
        while (const auto line = reader.next(too_long)) {
            state.offset = reader.offset();
            if (too_long) {
                problem(device_id, "a line of file " + state.file + " is too long; skipped");
                continue;
            }
            SyncRecord record;
            try {
                record = parse_record(*line);
            } catch (const SyncFormatError& e) {
                problem(device_id,
                        "a damaged line in file " + state.file + " is skipped (" + e.what() + ")");
                continue;
            }
            if (record.seq <= state.seq) continue;  // applied before
            state.seq = record.seq;
            if (record.op == SyncRecord::Op::End) {
                next_file = record.next;
                break;
            }
            batch.push_back(std::move(record));
            if (batch.size() >= kBatch) apply();
        }
        if (!next_file) break;
        // Read to its end: the next file follows, from its header.
        state.file = *next_file;
        state.offset = 0;
        apply();
    }
    apply();
    if (applied_any && changed_) changed_();
}

}  // namespace ov_server
