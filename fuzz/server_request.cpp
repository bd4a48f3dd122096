// Requests straight into the server's request handling, no sockets: Host and Origin checks,
// the dashboard's files and the API over a fresh database. A client's input never crashes it
// and never gets a 500; every JSON answer parses; the database passes its integrity check after.
//
// Input: requests separated by a line "~~". Each is a line "METHOD TARGET", header lines
// "Name: value" up to an empty line, then the body. Without a Host header the request names
// localhost:5600, as every client does.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.hpp"
#include "ov_server/api/query.hpp"
#include "ov_server/api/router.hpp"
#include "ov_server/http/server.hpp"
#include "ov_server/options.hpp"
#include "ov_server/store/settings_store.hpp"

namespace {

constexpr int kPort = 5600;
const std::string kListen = "127.0.0.1";
constexpr std::size_t kMaxRequests = 8;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view take_line(std::string_view& text) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    return line;
}

// One request of the input; none when its headers name Host twice (the connection refuses
// that before any routing).
std::optional<ov_server::http::Request> read_request(std::string_view text) {
    ov_server::http::Request request;
    const auto first = take_line(text);
    const auto blank = first.find(' ');
    request.method = std::string(first.substr(0, blank));
    request.target = blank == std::string_view::npos ? "/" : std::string(first.substr(blank + 1));
    bool host = false;
    while (!text.empty()) {
        const auto line = take_line(text);
        if (line.empty()) break;
        const auto colon = line.find(':');
        const auto name = line.substr(0, colon);
        auto value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (iequals(name, "Host")) {
            if (host) return std::nullopt;
            host = true;
            request.host = value;
        } else if (iequals(name, "Origin")) {
            request.origins.emplace_back(value);
        } else if (iequals(name, "If-None-Match")) {
            request.if_none_match = value;
        }
    }
    if (!host) request.host = "localhost:" + std::to_string(kPort);
    request.body = std::string(text);
    return request;
}

std::string integrity(const std::filesystem::path& db) {
    sqlite3* handle = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ov_fuzz::check;
    static const std::filesystem::path db = [] {
        ov_fuzz::quiet_logging();
        return ov_fuzz::scratch() / "server" / "ov-server.sqlite";
    }();
    std::filesystem::remove_all(db.parent_path());

    std::vector<ov_server::http::Request> requests;
    std::string_view input = ov_fuzz::text_of(data, size);
    while (requests.size() < kMaxRequests) {
        const auto end = input.find("\n~~\n");
        if (auto request = read_request(input.substr(0, end)))
            requests.push_back(std::move(*request));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 4);
    }

    {
        ov_server::Storage storage(db);
        ov_server::QuerySettings query_settings;
        query_settings.limits.max_text_bytes = 4096;
        query_settings.limits.max_events = 20'000;
        query_settings.limits.timeout = std::chrono::milliseconds(500);
        query_settings.limits.max_depth = 16;
        query_settings.cache_max_bytes = 1 << 20;
        ov_server::QueryService queries(storage, query_settings);
        ov_server::SettingsStore settings(db);
        const ov_server::Api api(storage, {"host", "0.0", "device", false}, &queries, &settings);
        const ov_server::Router router(api);
        for (auto& request : requests) {
            const auto answer = ov_server::http::answer(router, std::move(request), kListen, kPort);
            check(answer.status >= 200 && answer.status <= 599, "an answer has a status");
            check(answer.status != 500, "a client's request never gets a 500");
            if (answer.content_type == "application/json" && answer.status != 304)
                check(ov_core::Json::accept(answer.body), "a JSON answer parses");
        }
    }
    check(integrity(db) == "ok", "the database passes its integrity check");
    return 0;
}
