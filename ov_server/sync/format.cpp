/*
 * Turns sync segments to and from text: a file name of twelve zero-padded digits, a header line,
 * then one JSON record per line. Writers append to the caller's string, and each record opens with
 * seq and op through start_record and closes with "}\n". Readers parse the whole line with a depth
 * limit, then fetch each field through member, text and whole, which throw SyncFormatError naming
 * the field. parse_record then checks the fields that belong to the op it reads.
 */
#include "ov_server/sync/format.hpp"

#include <charconv>
#include <limits>

#include "ov_core/json.hpp"

namespace ov_server {

namespace {

using ov_core::Json;
using namespace std::string_view_literals;

// As deep as an event's data may nest through the API, plus the record around it.
constexpr std::size_t kMaxDepth = 64 + 2;

// Any int64 fits in 24 chars, since the longest, the minimum, takes 20 with its sign. to_chars
// writes no terminator, so its ptr marks where the digits end.
void append_number(std::string& out, std::int64_t n) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// Always writes a leading comma, so it can only follow a member already written, such as seq or
// op. The text is escaped by append_json_string.
void append_member(std::string& out, std::string_view key, std::string_view text) {
    out += ",\""sv;
    out += key;
    out += "\":"sv;
    ov_core::append_json_string(out, text);
}

std::string_view op_name(SyncRecord::Op op) {
    switch (op) {
        case SyncRecord::Op::Snapshot:
            return "snapshot";
        case SyncRecord::Op::Bucket:
            return "bucket";
        case SyncRecord::Op::Put:
            return "put";
        case SyncRecord::Op::Delete:
            return "delete";
        case SyncRecord::Op::DeleteBucket:
            return "delete_bucket";
        case SyncRecord::Op::End:
            return "end";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

void start_record(std::string& out, std::int64_t seq, SyncRecord::Op op) {
    out += "{\"seq\":"sv;
    append_number(out, seq);
    out += ",\"op\":\""sv;
    out += op_name(op);
    out += '"';
}

// Any parser exception becomes a SyncFormatError whose message starts with `what`, such as "the
// record is not valid JSON: ...".
Json parse_object(std::string_view line, const char* what) {
    Json value;
    try {
        value = ov_core::parse_json(line, kMaxDepth);
    } catch (const std::exception& e) {
        throw SyncFormatError(std::string(what) + " is not valid JSON: " + e.what());
    }
    if (!value.is_object()) throw SyncFormatError(std::string(what) + " is not a JSON object");
    return value;
}

const Json& member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw SyncFormatError(std::string("no \"") + key + "\"");
    return *it;
}

std::string text(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) throw SyncFormatError(std::string("\"") + key + "\" is not a text");
    return value.get<std::string>();
}

// An integer the Json type reports as unsigned and above the int64 maximum, such as
// 9223372036854775808, is rejected instead of wrapping. Fractions fail is_number_integer.
std::int64_t whole(const Json& object, const char* key) {
    const Json& value = member(object, key);
    const bool too_large = value.is_number_unsigned() &&
                           value.get<std::uint64_t>() >
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (value.is_number_integer() && !too_large) return value.get<std::int64_t>();
    throw SyncFormatError(std::string("\"") + key + "\" is not a whole number");
}

}  // namespace

std::string segment_name(std::int64_t first_seq) {
    std::string digits = std::to_string(first_seq);
    // Pads to twelve digits, so 42 gives "000000000042.jsonl".
    if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
    return digits + ".jsonl";
}

std::optional<std::int64_t> segment_number(std::string_view name) {
    constexpr std::string_view kSuffix = ".jsonl";
    // Only exactly twelve characters before ".jsonl" are accepted. from_chars must use all twelve
    // and give at least 1, so "000000000000.jsonl" and "-00000000001.jsonl" both give none.
    if (name.size() != 12 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
    std::int64_t n = 0;
    const char* end = name.data() + 12;
    const auto [ptr, ec] = std::from_chars(name.data(), end, n);
    if (ec != std::errc() || ptr != end || n < 1) return std::nullopt;
    return n;
}

std::string header_line(const SegmentHeader& header) {
    std::string out = "{\"format\":\"";
    out += kSyncFormat;
    out += "\",\"version\":";
    // Writing the version before the three members lets append_member's leading comma follow it.
    append_number(out, kSyncVersion);
    append_member(out, "device_id", header.device_id);
    append_member(out, "epoch", header.epoch);
    append_member(out, "hostname", header.hostname);
    out += "}\n";
    return out;
}

void append_put_line(std::string& out, std::int64_t seq, std::string_view bucket,
                     const EventRow& row) {
    start_record(out, seq, SyncRecord::Op::Put);
    append_member(out, "bucket", bucket);
    out += ",\"id\":"sv;
    append_number(out, row.id);
    out += ",\"start\":"sv;
    append_number(out, row.start);
    out += ",\"end\":"sv;
    append_number(out, row.end);
    out += ",\"data\":"sv;
    // row.data goes in unescaped, so it must already be JSON object text. parse_record stores it
    // that way through to_json_text.
    out += row.data;
    out += "}\n"sv;
}

void append_record_line(std::string& out, const SyncRecord& r) {
    using Op = SyncRecord::Op;
    if (r.op == Op::Put) {
        // A put from a record and a put from a stored row go through one writer, so both give the
        // same line.
        append_put_line(out, r.seq, r.bucket, r.event.row());
        return;
    }
    start_record(out, r.seq, r.op);
    switch (r.op) {
        case Op::Snapshot: {
            out += ",\"buckets\":["sv;
            for (std::size_t i = 0; i < r.buckets.size(); ++i) {
                if (i > 0) out += ',';
                ov_core::append_json_string(out, r.buckets[i]);
            }
            out += ']';
            break;
        }
        case Op::Bucket:
            append_member(out, "bucket", r.bucket);
            append_member(out, "type", r.meta.type);
            append_member(out, "client", r.meta.client);
            append_member(out, "hostname", r.meta.hostname);
            out += ",\"created\":"sv;
            append_number(out, r.meta.created);
            out += ",\"reset\":"sv;
            out += r.reset ? "true"sv : "false"sv;
            break;
        case Op::Delete:
            append_member(out, "bucket", r.bucket);
            out += ",\"id\":"sv;
            append_number(out, r.event.id);
            break;
        case Op::DeleteBucket:
            append_member(out, "bucket", r.bucket);
            break;
        case Op::End:
            append_member(out, "next", r.next);
            break;
        // Put returned above; this case only keeps the switch over every Op.
        case Op::Put:
            break;
    }
    out += "}\n"sv;
}

SegmentHeader parse_header(std::string_view line) {
    const Json value = parse_object(line, "the header");
    const auto format = value.find("format");
    // Format is checked before version, so a file of another format reports that, not a version
    // mismatch.
    if (format == value.end() || *format != kSyncFormat) {
        throw SyncFormatError("not a segment of " + std::string(kSyncFormat));
    }
    const auto version = value.find("version");
    if (version == value.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != kSyncVersion) {
        throw SyncFormatError("format version " +
                              (version == value.end() ? "none" : version->dump()) +
                              ", this server reads version " + std::to_string(kSyncVersion) +
                              " (update ov-server on this computer)");
    }
    // A braced initializer evaluates left to right, so the first missing field, starting with
    // device_id, is the one reported.
    return SegmentHeader{text(value, "device_id"), text(value, "epoch"), text(value, "hostname")};
}

SyncRecord parse_record(std::string_view line) {
    using Op = SyncRecord::Op;
    const Json value = parse_object(line, "the record");
    SyncRecord r;
    r.seq = whole(value, "seq");
    // Sequence numbers start at 1, as segment names do. A seq of 0 or less is rejected.
    if (r.seq < 1) throw SyncFormatError("\"seq\" is not above 0");
    const std::string op = text(value, "op");
    if (op == "snapshot") {
        r.op = Op::Snapshot;
        const Json& list = member(value, "buckets");
        if (!list.is_array()) throw SyncFormatError("\"buckets\" is not a list");
        for (const Json& id : list) {
            if (!id.is_string()) throw SyncFormatError("\"buckets\" holds a non-text");
            r.buckets.push_back(id.get<std::string>());
        }
        return r;
    }
    if (op == "end") {
        r.op = Op::End;
        r.next = text(value, "next");
        // next must pass segment_number, so the importer can open it as the following file.
        if (!segment_number(r.next)) throw SyncFormatError("\"next\" is not a segment name");
        return r;
    }
    // Only snapshot and end return before this, so every other op needs a non-empty bucket. A line
    // with an unknown op and no bucket therefore reports the missing "bucket" and not the op.
    r.bucket = text(value, "bucket");
    if (r.bucket.empty()) throw SyncFormatError("\"bucket\" is empty");
    if (op == "bucket") {
        r.op = Op::Bucket;
        r.meta = Bucket{r.bucket,
                        text(value, "type"),
                        text(value, "client"),
                        text(value, "hostname"),
                        whole(value, "created"),
                        0,
                        {}};
        const Json& reset = member(value, "reset");
        if (!reset.is_boolean()) throw SyncFormatError("\"reset\" is not true or false");
        r.reset = reset.get<bool>();
    } else if (op == "put") {
        r.op = Op::Put;
        r.event.id = whole(value, "id");
        r.event.start = whole(value, "start");
        r.event.end = whole(value, "end");
        Micros duration;
        // end minus start must fit in Micros. With start -1 and end the int64 maximum, the
        // subtraction overflows and the line is rejected.
        if (__builtin_sub_overflow(r.event.end, r.event.start, &duration)) {
            throw SyncFormatError("the event's duration is out of range");
        }
        const Json& data = member(value, "data");
        if (!data.is_object()) throw SyncFormatError("\"data\" is not an object");
        // The stored data is the Json type's own rendering of the parsed object, not the slice of
        // the input line.
        r.event.data = ov_core::to_json_text(data);
    } else if (op == "delete") {
        r.op = Op::Delete;
        r.event.id = whole(value, "id");
    } else if (op == "delete_bucket") {
        r.op = Op::DeleteBucket;
    } else {
        throw SyncFormatError("unknown \"op\" " + op);
    }
    return r;
}

}  // namespace ov_server
