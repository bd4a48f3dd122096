// A queue store whose item rows hold arbitrary bytes, drained as the request queue drains it:
// every item is either readable (and then writable as a request body) or set aside, each is
// handed out once, the queue ends empty, and what was set aside is kept byte for byte.
//
// Input: items separated by the byte 0x1e. In each, the first byte chooses how the row is
// written (bit 0: data as a BLOB, bit 1: endpoint as a BLOB), the bytes up to 0x1f are the
// endpoint and the rest the data.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.hpp"
#include "ov_client/persistqueue.hpp"
#include "ov_client/request_queue.hpp"

namespace {

struct Row {
    bool data_blob = false;
    bool endpoint_blob = false;
    std::string endpoint;
    std::string data;
};

std::vector<Row> read_rows(std::string_view input) {
    std::vector<Row> rows;
    while (!input.empty() && rows.size() < 16) {
        const auto end = input.find('\x1e');
        std::string_view item = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        if (item.empty()) continue;
        Row row;
        row.data_blob = (item[0] & 1) != 0;
        row.endpoint_blob = (item[0] & 2) != 0;
        item.remove_prefix(1);
        const auto split = item.find('\x1f');
        row.endpoint = std::string(item.substr(0, split));
        row.data = split == std::string_view::npos ? "" : std::string(item.substr(split + 1));
        rows.push_back(std::move(row));
    }
    return rows;
}

void bind(sqlite3_stmt* stmt, int index, const std::string& value, bool blob) {
    if (blob) {
        sqlite3_bind_blob(stmt, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
}

// Writes the rows as another program (or a damaged disk) might have.
void write_rows(const std::filesystem::path& path, const std::vector<Row>& rows) {
    using ov_fuzz::check;
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open the store");
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO queue (endpoint, data) VALUES (?, ?)", -1, &stmt,
                             nullptr) == SQLITE_OK,
          "prepare the insert");
    for (const auto& row : rows) {
        bind(stmt, 1, row.endpoint, row.endpoint_blob);
        bind(stmt, 2, row.data, row.data_blob);
        check(sqlite3_step(stmt) == SQLITE_DONE, "insert a row");
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ov_fuzz::check;
    static const std::filesystem::path dir = [] {
        ov_fuzz::quiet_logging();
        return ov_fuzz::scratch() / "queue";
    }();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "queue.sqlite";
    const auto rows = read_rows(ov_fuzz::text_of(data, size));

    ov_client::PersistQueue store(path);
    write_rows(path, rows);
    check(store.size() == static_cast<std::int64_t>(rows.size()), "every row is queued");

    std::size_t handed_out = 0;
    std::vector<std::int64_t> set_aside;
    while (const auto item = store.get()) {
        check(++handed_out <= rows.size(), "each item is handed out once");
        check(item->id >= 1 && item->id <= static_cast<std::int64_t>(rows.size()),
              "an item is one of the rows");
        const auto& row = rows[static_cast<std::size_t>(item->id) - 1];
        check(item->data == row.data && item->endpoint == row.endpoint,
              "an item is handed out with every byte it was stored with");
        try {
            const auto request = ov_client::read_queued_item(*item);
            // What the queue would send.
            (void)ov_core::to_json_text(request.data);
            store.ack(item->id);
        } catch (const std::exception&) {
            store.set_aside(item->id, std::nullopt, "unreadable in the store");
            set_aside.push_back(item->id);
        }
    }
    check(handed_out == rows.size(), "the queue hands out every item");
    check(store.size() == 0, "the queue ends empty");
    const auto letters = store.dead_letters();
    check(letters.size() == set_aside.size(), "every unreadable item is kept");
    std::size_t next = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (next < set_aside.size() && set_aside[next] == static_cast<std::int64_t>(i + 1)) {
            check(letters[next].data == rows[i].data, "a set-aside item keeps its bytes");
            check(letters[next].endpoint == rows[i].endpoint,
                  "a set-aside item keeps its endpoint");
            ++next;
        }
    }
    return 0;
}
