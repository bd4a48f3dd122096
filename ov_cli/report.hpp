#pragma once
// The report: the query sent to the server for a period and a grouping, and the three ways of
// writing its answer (a table for people, CSV and JSON for scripts). Every figure and every
// duration text comes from the server's building blocks; nothing here adds events or rounds.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ov_core/json.hpp"

namespace ov_cli {

enum class GroupBy { app, title, category, domain };
enum class Format { table, csv, json };

// The query program of a report. `rules` (the query's categorize rules) replaces the user's
// categories when given.
std::string report_query(GroupBy by, const std::optional<ov_core::Json>& rules);

// The query program of `today`: active time, the top category and the top app.
std::string today_query(const std::optional<ov_core::Json>& rules);

struct ReportRow {
    std::string name;
    double seconds = 0;
    std::string duration;  // the server's text of `seconds`
};

struct Report {
    std::string period;  // the period's label
    std::string by;
    std::vector<ReportRow> rows;  // longest first, cut to the limit
    double active = 0;            // window time while present
    double tracked = 0;           // all window time
    std::string active_duration;
    std::string tracked_duration;
    bool afk_known = true;               // false: all window time counts as active
    std::string computer;                // the computer asked about, or "all"
    std::vector<std::string> computers;  // the names behind it
};

// What a report says when the computer has no AFK data.
inline constexpr const char* kNoAfkNote = "no AFK data: all window time counts as active";

// Reads the query's answer for one period; `limit` <= 0 keeps every row.
Report read_report(const ov_core::Json& result, GroupBy by, std::string period, int limit);

// The line of `today` from its query's answer: "3h 05m · Work > Programming".
std::string today_line(const ov_core::Json& result);

struct Style {
    bool colour = false;
    int bar_width = 20;
};
void write_report(std::ostream& out, const Report& report, Format format, const Style& style);

}  // namespace ov_cli
