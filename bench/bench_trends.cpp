// The dashboard's Trends view on the query side, against the real ov-server process: a heavy
// user's 12 weeks (about 10 hours a day of window events changing every ~20 s, the AFK
// watcher's spans, browser tabs), and the requests the view sends for 12 weeks:
//  1. the days: one request with 84 daily periods, each running the view's program (active
//     time by category and in all, with the durations as texts), target under one second;
//  2. the two weeks compared: the same program over two weekly periods;
//  3. baselines in the same run: the program over the 12 weeks as one single period, and one
//     day's request (times 84, as if the view asked day by day);
//  4. the days again under the view's cache name, a repeat of past days.
// Each figure is the median of several rounds. The server is the built ov-server binary (or
// the one OV_BENCH_SERVER names) with its own HOME and XDG folders in a temporary directory.
#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench/server_process.hpp"
#include "bench/synthetic_events.hpp"
#include "bench/timing.hpp"
#include "ov_core/log.hpp"
#include "ov_server/store/storage.hpp"

namespace {

using ov_bench::Clock;
using ov_bench::median;
using ov_bench::seconds_since;
using ov_core::Json;

constexpr int kWeeks = 12;
constexpr int kRounds = 7;
const std::chrono::sys_days kFirst =
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::January / 5};

// The view's program, line for line (dashboard/js/queries.js, categoryTotalsProgram).
const std::vector<std::string> kProgram{
    "categories_ = sort_by_duration(merge_events_by_keys(categorize(active, categories), "
    "[\"$category\"]))",
    "active_ = sum_durations(active)",
    "return {\"categories\": categories_, \"categories_text\": duration_text(categories_, "
    "duration_format), \"active\": active_, \"active_text\": duration_text(active_, "
    "duration_format)}"};

// Days `from` to `to` (excluded) after the first, as a period.
std::string period(int from, int to) {
    const auto text = [](int day) {
        return ov_core::format_iso8601(ov_core::DateTime::utc(kFirst + std::chrono::days{day}));
    };
    return text(from) + "/" + text(to);
}

std::vector<std::string> daily(int first, int count) {
    std::vector<std::string> periods;
    for (int d = first; d < first + count; ++d) periods.push_back(period(d, d + 1));
    return periods;
}

struct Timed {
    double median_s = 0;
    Json answer;
};

Timed timed(const ov_bench::Server& server, const std::vector<std::string>& periods,
            const std::string& params = "") {
    const std::string body =
        ov_core::to_json_text(Json{{"timeperiods", periods}, {"query", kProgram}});
    std::vector<double> took;
    std::string answer;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        const long status = ov_bench::post(server.url("query/" + params), body, answer);
        took.push_back(seconds_since(start));
        if (status != 200) {
            throw std::runtime_error("query answered " + std::to_string(status) + ": " + answer);
        }
    }
    return {median(took), Json::parse(answer)};
}

void run(const std::filesystem::path& dir) {
    const std::filesystem::path home = dir / "home";
    // Room for the single 12-week period of the baseline.
    std::filesystem::create_directories(home / "XDG_CONFIG_HOME" / "orvalis" / "ov-server");
    std::ofstream(home / "XDG_CONFIG_HOME" / "orvalis" / "ov-server" / "ov-server.toml")
        << "[query]\ntimeout = 600\nmax_memory_bytes = 4294967296\n";

    const int days = kWeeks * 7;
    const auto db = dir / "trends.sqlite";
    const auto data = ov_bench::heavy_user_days(days, kFirst);
    {
        ov_server::Storage storage(db);
        for (const auto& [id, type, events] :
             {std::tuple{"ov-watcher-window_bench", "currentwindow", &data.window},
              std::tuple{"ov-watcher-afk_bench", "afkstatus", &data.afk},
              std::tuple{"ov-watcher-web-firefox_bench", "web.tab.current", &data.web}}) {
            storage.create_bucket({id, type, "bench", "bench", 0, 0});
            storage.insert_events(id, *events);
        }
    }
    std::printf("%d weeks: %zu window, %zu AFK and %zu browser events\n", kWeeks,
                data.window.size(), data.afk.size(), data.web.size());

    ov_bench::Server server(db, home);
    const Timed days_request = timed(server, daily(0, days));
    const Timed weeks_request =
        timed(server, {period(days - 14, days - 7), period(days - 7, days)});
    const Timed single = timed(server, {period(0, days)});
    const Timed one_day = timed(server, daily(days - 1, 1));
    std::string filled;  // the first named request fills the cache
    ov_bench::post(
        server.url("query/?name=bench-trends&cache=1"),
        ov_core::to_json_text(Json{{"timeperiods", daily(0, days)}, {"query", kProgram}}), filled);
    const Timed cached = timed(server, daily(0, days), "?name=bench-trends&cache=1");

    // The days add up to the single period: the same figure either way.
    double summed = 0;
    for (const auto& day : days_request.answer) summed += day["active"].get<double>();
    const double whole = single.answer[0]["active"].get<double>();
    std::printf("active time: %.0f s over the days, %.0f s as one period%s\n", summed, whole,
                std::abs(summed - whole) < 1 ? "" : " (they differ)");

    std::printf("\nmedian of %d rounds, over HTTP\n", kRounds);
    std::printf("  Trends days, %d daily periods:       %8.1f ms (target < 1000)\n", days,
                1000 * days_request.median_s);
    std::printf("  Trends weeks, 2 weekly periods:       %8.1f ms\n",
                1000 * weeks_request.median_s);
    std::printf("  view total (days and weeks at once):  %8.1f ms at most\n",
                1000 * (days_request.median_s + weeks_request.median_s));
    std::printf("  baseline: the 12 weeks as one period:  %8.1f ms, ratio days/one period %.2f\n",
                1000 * single.median_s, days_request.median_s / single.median_s);
    std::printf("  baseline: one day's request x %d:     %8.1f ms (one day %.1f ms), ratio %.2f\n",
                days, 1000 * days * one_day.median_s, 1000 * one_day.median_s,
                days_request.median_s / (days * one_day.median_s));
    std::printf("  Trends days again, cached by name:    %8.1f ms\n", 1000 * cached.median_s);
    std::printf("  server peak RSS: %.1f MiB\n", server.peak_rss_mib());
}

}  // namespace

int main() {
    ov_core::log::set_root_level(ov_core::log::Level::WARNING);
    return ov_bench::run_in_temporary_folder("bench-trends", run);
}
