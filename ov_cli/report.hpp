#pragma once
// The report: the query sent to the server for a period and a grouping, and the three ways of
// writing its answer (a table for people, CSV and JSON for scripts).
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ov_core/json.hpp"

namespace ov_cli {

enum class GroupBy { app, title, category, domain };
enum class Format { table, csv, json };

// Durations as people write them: "3h 05m", "42m", "12s" (whole units, rounded down).
std::string format_duration(double seconds);

// The stored category list ([{"name": [...], "rule": {"type": "regex", ...}}, ...]) as the
// query's categorize rules ([[name, {"regex": ..., "ignore_case": ...}], ...]); rules of type
// "none" are left out. Throws std::invalid_argument for a list of another shape.
ov_core::Json category_rules(const ov_core::Json& categories);

// The query program of a report. `rules` is used when grouping by category.
std::string report_query(GroupBy by, const ov_core::Json& rules);

struct ReportRow {
    std::string name;
    double seconds = 0;
};

struct Report {
    std::string period;  // the period's label
    std::string by;
    std::vector<ReportRow> rows;  // longest first, cut to the limit
    double active = 0;            // window time while not away
    double tracked = 0;           // all window time
};

// Reads the query's answer for one period; `limit` <= 0 keeps every row.
Report read_report(const ov_core::Json& result, GroupBy by, std::string period, int limit);

struct Style {
    bool colour = false;
    int bar_width = 20;
};
void write_report(std::ostream& out, const Report& report, Format format, const Style& style);

}  // namespace ov_cli
