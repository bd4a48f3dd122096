// Queries against the real ov-server process, each figure beside its reference in the same run:
//  1. one day (86,400 one-second window events over 40 applications and 2,000 titles, and an
//     AFK bucket of about 300 changes): "active time by app and by title, top 10 each" over
//     HTTP vs the same ov_transform chain in process on rows read by a bare SQLite select
//     (ratio, target <= 2);
//  2. the same query for 1, 7 and 30 days: time and the server's peak RSS (VmHWM), target
//     <= 1 GB and linear growth;
//  3. a named, cached repeat of a past day vs the uncached query (target >= 50x faster).
// The server is the built ov-server binary (or the one OV_BENCH_SERVER names, to measure
// another build side by side) with its own HOME and XDG folders in a temporary directory, on a
// free loopback port.
#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/server_process.hpp"
#include "bench/timing.hpp"
#include "ov_core/log.hpp"
#include "ov_server/store/storage.hpp"
#include "ov_transform/transform.hpp"

namespace {

using ov_bench::Clock;
using ov_bench::median;
using ov_bench::post;
using ov_bench::seconds_since;
using ov_bench::Server;
using ov_core::Event;
using ov_core::Json;

constexpr int kDaySeconds = 86'400;
constexpr int kRounds = 5;
const ov_core::TimePoint kT0 = ov_core::parse_iso8601("2026-02-01T00:00:00Z").instant;

const char* const kQuery =
    "window = query_bucket(find_bucket(\"ov-watcher-window_\"))\n"
    "afk = query_bucket(find_bucket(\"ov-watcher-afk_\"))\n"
    "active = filter_period_intersect(window, filter_keyvals(afk, \"status\", [\"not-afk\"]))\n"
    "return {\"apps\": limit_events(sort_by_duration(merge_events_by_keys(active, "
    "[\"app\"])), 10),\n"
    "        \"titles\": limit_events(sort_by_duration(merge_events_by_keys(active, "
    "[\"title\"])), 10)}";

std::string period_text(int first_day, int days) {
    const auto text = [](ov_core::TimePoint t) {
        return ov_core::format_iso8601(ov_core::DateTime::utc(t));
    };
    return text(kT0 + std::chrono::hours(24 * first_day)) + "/" +
           text(kT0 + std::chrono::hours(24 * (first_day + days)));
}

// `days` days of one-second window events and their AFK changes.
void fill(const std::filesystem::path& db, int days) {
    ov_server::Storage storage(db);
    storage.create_bucket({"ov-watcher-window_bench", "currentwindow", "bench", "bench", 0, 0});
    storage.create_bucket({"ov-watcher-afk_bench", "afkstatus", "bench", "bench", 0, 0});
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> app(0, 39), title(0, 49), afk_span(60, 520);
    for (int day = 0; day < days; ++day) {
        std::vector<Event> window;
        window.reserve(kDaySeconds);
        int a = 0, t = 0;
        for (int i = 0; i < kDaySeconds; ++i) {
            if (i % 20 == 0) {
                a = app(rng);
                t = title(rng);
            }
            // 40 applications with 50 titles each: 2,000 titles.
            window.emplace_back(
                ov_core::EventId{},
                ov_core::DateTime::utc(kT0 + std::chrono::seconds(day * kDaySeconds + i)), 1,
                Json{{"app", "app" + std::to_string(a)},
                     {"title", "Document " + std::to_string(t) + " - app" + std::to_string(a)}});
        }
        storage.insert_events("ov-watcher-window_bench", window);
        std::vector<Event> afk;
        bool away = false;
        for (int at = 0; at < kDaySeconds;) {
            const int span = std::min(afk_span(rng) * (away ? 1 : 3), kDaySeconds - at);
            afk.emplace_back(
                ov_core::EventId{},
                ov_core::DateTime::utc(kT0 + std::chrono::seconds(day * kDaySeconds + at)), span,
                Json{{"status", away ? "afk" : "not-afk"}});
            at += span;
            away = !away;
        }
        storage.insert_events("ov-watcher-afk_bench", afk);
    }
}

std::string query_body(const std::string& period) {
    return ov_core::to_json_text(Json{{"timeperiods", {period}}, {"query", {kQuery}}});
}

double timed_query(const Server& server, const std::string& period, const std::string& params,
                   std::string& answer) {
    const auto start = Clock::now();
    const long status = post(server.url("query/" + params), query_body(period), answer);
    const double took = seconds_since(start);
    if (status != 200) {
        throw std::runtime_error("query answered " + std::to_string(status) + ": " + answer);
    }
    return took;
}

// The same chain in process, on events read with a bare select.
double in_process(const std::filesystem::path& db, const std::string& period, Json& top_app) {
    namespace t = ov_transform;
    const auto slash = period.find('/');
    const auto lower = ov_core::parse_iso8601(period.substr(0, slash)).instant;
    const auto upper = ov_core::parse_iso8601(period.substr(slash + 1)).instant;
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT starttime, endtime, data FROM events WHERE bucket = "
                       "(SELECT key FROM buckets WHERE id = ?1) AND starttime < ?3 AND "
                       "endtime > ?2 ORDER BY starttime",
                       -1, &select, nullptr);
    const auto read = [&](const char* bucket) {
        t::EventList events;
        sqlite3_bind_text(select, 1, bucket, -1, SQLITE_STATIC);
        sqlite3_bind_int64(select, 2, lower.time_since_epoch().count());
        sqlite3_bind_int64(select, 3, upper.time_since_epoch().count());
        while (sqlite3_step(select) == SQLITE_ROW) {
            const auto start = sqlite3_column_int64(select, 0);
            const auto end = sqlite3_column_int64(select, 1);
            const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
            events.push_back(std::make_shared<Event>(
                ov_core::EventId{},
                ov_core::DateTime::utc(ov_core::TimePoint{ov_core::Microseconds{start}}),
                std::chrono::microseconds{end - start}, Json::parse(data)));
        }
        sqlite3_reset(select);
        return events;
    };
    const auto started = Clock::now();
    const t::EventList window = read("ov-watcher-window_bench");
    const t::EventList afk = read("ov-watcher-afk_bench");
    const t::EventList active =
        t::filter_period_intersect(window, t::filter_keyvals(afk, "status", {"not-afk"}));
    const auto top = [&](const char* key) {
        return t::limit_events(t::sort_by_duration(t::merge_events_by_keys(active, {key})), 10);
    };
    const t::EventList apps = top("app");
    const t::EventList titles = top("title");
    const double took = seconds_since(started);
    sqlite3_finalize(select);
    sqlite3_close(handle);
    top_app = apps.empty() || titles.empty() ? Json() : apps.front()->data();
    return took;
}

void run(const std::filesystem::path& dir) {
    const std::filesystem::path home = dir / "home";
    // Generous time and memory so the 30-day figure is measured rather than cut off.
    std::filesystem::create_directories(home / "XDG_CONFIG_HOME" / "orvalis" / "ov-server");
    std::ofstream(home / "XDG_CONFIG_HOME" / "orvalis" / "ov-server" / "ov-server.toml")
        << "[query]\ntimeout = 600\nmax_memory_bytes = 4294967296\n";

    std::string answer;
    Json reference;
    std::printf("Query: active time by app and by title, top 10 each\n\n");
    for (const int days : {1, 7, 30}) {
        const auto db = dir / ("days" + std::to_string(days) + ".sqlite");
        const auto filled = Clock::now();
        fill(db, days);
        const double fill_time = seconds_since(filled);
        const std::string period = period_text(0, days);
        Server server(db, home);
        const double first = timed_query(server, period, "", answer);
        const double peak = server.peak_rss_mib();
        std::printf("%2d day(s), %8d window events (filled in %.0f s)\n", days, days * kDaySeconds,
                    fill_time);
        std::printf("  over HTTP: %8.3f s, server peak RSS %7.1f MiB (%.0f bytes per event)\n",
                    first, peak, peak * 1024 * 1024 / (days * kDaySeconds));
        if (days != 1) continue;

        std::vector<double> http, local;
        for (int round = 0; round < kRounds; ++round) {
            http.push_back(timed_query(server, period, "", answer));
            local.push_back(in_process(db, period, reference));
        }
        if (Json::parse(answer)[0]["apps"][0]["data"] != reference) {
            std::printf("  (the top applications differ)\n");
        }
        std::printf("  median of %d: HTTP %.3f s, in-process chain on a bare select %.3f s\n",
                    kRounds, median(http), median(local));
        std::printf("  ratio HTTP/in-process: %.2f (target <= 2)\n", median(http) / median(local));

        std::vector<double> cached;
        timed_query(server, period, "?name=bench&cache=1", answer);  // fills the cache
        for (int round = 0; round < kRounds; ++round) {
            cached.push_back(timed_query(server, period, "?name=bench&cache=1", answer));
        }
        std::printf("  cached repeat: %.6f s, %.0fx faster than uncached (target >= 50)\n",
                    median(cached), median(http) / median(cached));
    }
}

}  // namespace

int main() {
    ov_core::log::set_root_level(ov_core::log::Level::WARNING);
    return ov_bench::run_in_temporary_folder("bench-query", run);
}
