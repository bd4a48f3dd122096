// Another computer's sync folder with arbitrary bytes in its segments, read into a store that
// holds a bucket of its own: never a crash, this computer's bucket stays as it was, a second
// scan applies nothing new, and every line that reads as a record writes back to the same.
//
// Input: up to three segment files separated by the byte 0x1e. The first byte of each chooses
// whether it gets a valid header line of the device (bit 0) before the rest.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.hpp"
#include "ov_server/store/storage.hpp"
#include "ov_server/sync/format.hpp"
#include "ov_server/sync/sync.hpp"

namespace {

constexpr const char* kDevice = "0f3c2a4e-1d2b-4c8e-9a7f-6b5d4c3b2a10";
constexpr const char* kThisComputer = "5b0c6f2e-8a4d-4e43-9d0b-2f6f0b8c2a17";

// Every record line parses back to what it wrote.
void check_round_trip(std::string_view file) {
    while (!file.empty()) {
        const auto end = file.find('\n');
        const std::string_view line = file.substr(0, end);
        file = end == std::string_view::npos ? std::string_view{} : file.substr(end + 1);
        ov_server::SyncRecord record;
        try {
            record = ov_server::parse_record(line);
        } catch (const ov_server::SyncFormatError&) {
            continue;
        }
        std::string written;
        ov_server::append_record_line(written, record);
        written.pop_back();
        const ov_server::SyncRecord back = ov_server::parse_record(written);
        std::string again;
        ov_server::append_record_line(again, back);
        again.pop_back();
        ov_fuzz::check(again == written, "a record writes back as it was read");
    }
}

std::vector<std::pair<std::int64_t, std::string>> counts(ov_server::Storage& store) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& b : store.buckets()) {
        for (const auto& e : store.events(b.id)) {
            out.emplace_back(e.end - e.start, b.id + " " + b.device_id + " " + e.data);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ov_fuzz::check;
    static const std::filesystem::path dir = [] {
        ov_fuzz::quiet_logging();
        return ov_fuzz::scratch() / "sync";
    }();
    std::filesystem::remove_all(dir);
    const auto folder = dir / "sync" / kDevice;
    std::filesystem::create_directories(folder);

    std::string_view input = ov_fuzz::text_of(data, size);
    for (std::int64_t n = 1; n <= 3 && !input.empty(); ++n) {
        const auto end = input.find('\x1e');
        std::string_view file = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        if (file.empty()) continue;
        const bool header = (file[0] & 1) != 0;
        file.remove_prefix(1);
        check_round_trip(file);
        std::ofstream out(folder / ov_server::segment_name(n), std::ios::binary);
        if (header) out << ov_server::header_line({kDevice, "epoch", "laptop"});
        out << file;
    }

    ov_server::Storage store(dir / "db.sqlite");
    store.create_bucket({"mine", "currentwindow", "w", "desktop", 1, 1});
    const auto mine = store.insert_events(
        "mine", {ov_core::Event({}, ov_core::parse_iso8601("2026-03-04T10:00:00Z"), 5.0,
                                ov_core::Json{{"app", "local"}})});
    ov_server::SyncImporter importer(
        store, ov_server::SyncOptions{dir / "sync", kThisComputer, "desktop"});
    importer.scan();
    const auto first = counts(store);
    importer.scan();
    check(counts(store) == first, "a second scan applies nothing new");
    const auto bucket = store.bucket("mine");
    check(bucket && bucket->device_id.empty() && bucket->type == "currentwindow",
          "this computer's bucket stays as it was");
    const auto events = store.events("mine");
    check(events.size() == 1 && events[0].data == mine[0].data && events[0].end == mine[0].end,
          "this computer's events stay as they were");
    return 0;
}
