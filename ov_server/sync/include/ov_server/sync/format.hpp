#pragma once
// The files of the sync folder: each computer writes only its own folder,
// <sync_dir>/<device id>/, and reads the others' read-only. A folder holds segment files named
// by the sequence number of their first record ("000000000001.jsonl"), each a header line and
// then one JSON record per line, and a manifest written by rename. Segments are only appended
// to, and a closed one (its last record "end", which names the next) is never written again:
// a file tool such as Syncthing copies each file whole, so a reader sees some earlier length
// of it, never a mixture, and no two computers ever write the same file.
//
// Records carry a sequence number of their device's stream: a reader applies each once, in
// order. Times are whole microseconds since the epoch, UTC, so a copy is exact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_server/store/replica.hpp"

namespace ov_server {

inline constexpr std::string_view kSyncFormat = "orvalis-sync";
inline constexpr int kSyncVersion = 1;

// The first line of a segment.
struct SegmentHeader {
    std::string device_id;
    std::string epoch;  // a new id whenever the device starts its folder anew
    std::string hostname;
};

// A record of the files is a change the store applies to its copies (End names the next file).
using SyncRecord = RemoteRecord;

// File names: the first record's number, twelve digits. None for any other name.
std::string segment_name(std::int64_t first_seq);
std::optional<std::int64_t> segment_number(std::string_view name);

// One line each, with its '\n'.
std::string header_line(const SegmentHeader& header);
void append_record_line(std::string& out, const SyncRecord& record);
// A put of a stored event, written straight from the row.
void append_put_line(std::string& out, std::int64_t seq, std::string_view bucket,
                     const EventRow& row);

class SyncFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// The line without its '\n'. SyncFormatError says what is wrong with it.
SegmentHeader parse_header(std::string_view line);
SyncRecord parse_record(std::string_view line);

}  // namespace ov_server
