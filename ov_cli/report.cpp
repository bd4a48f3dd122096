/*
 * Builds the query programs that ask the server for a report or for `today`, reads the server's
 * answer into a Report, and writes that Report as JSON, CSV or a terminal table. report_query and
 * today_query only assemble query text; names such as active, window, web, categories and
 * duration_format are used in it but not defined by it. read_report must be given the same GroupBy
 * the query was built with, because it looks rows up by group_key(by) and pairs row i with
 * duration text i. write_report works from the Report alone and derives each row's share from it.
 */
#include "ov_cli/report.hpp"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <stdexcept>

namespace ov_cli {

using ov_core::Json;

namespace {

// The word for a grouping, used both as Report::by and inside group_key; the return after the
// switch covers a value outside the four enumerators.
const char* group_name(GroupBy by) {
    switch (by) {
        case GroupBy::app:
            return "app";
        case GroupBy::title:
            return "title";
        case GroupBy::category:
            return "category";
        case GroupBy::domain:
            return "domain";
    }
    return "app";
}

// The field each row is merged by: categories and domains are keys the query adds ("$" marks
// them), apps and titles are the watcher's own.
std::string group_key(GroupBy by) {
    const bool added = by == GroupBy::category || by == GroupBy::domain;
    // For GroupBy::domain the key becomes "$domain"; for GroupBy::app it stays plain "app".
    std::string key = added ? "$" : "";
    key += group_name(by);
    return key;
}

// A string is used as it is, an array is joined with " > " (["Work", "Programming"] gives "Work >
// Programming"), null becomes "(none)", and any other value its JSON text.
std::string row_name(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {  // a category path
        std::string name;
        for (const auto& part : value) {
            if (!name.empty()) name += " > ";
            // A non-string part is kept as its JSON text rather than dropped, so the path still
            // shows every part.
            name += part.is_string() ? part.get<std::string>() : part.dump();
        }
        return name;
    }
    return value.is_null() ? "(none)" : value.dump();
}

// CSV field quoting: only when the text needs it.
std::string csv_field(const std::string& text) {
    // Text with no comma, quote or line break is written bare. Otherwise it is wrapped in quotes
    // and each inner quote doubled, so Docs, "part" 1 becomes "Docs, ""part"" 1".
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string seconds_text(double s) {
    char buf[32];
    // Three decimals keep fractional seconds, so 9539.999 stays 9539.999 in the CSV rather than
    // being rounded to whole seconds.
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

double share(double part, double whole) {
    // A whole of zero or less gives every row a share of 0 instead of a division by zero.
    return whole > 0 ? part / whole : 0.0;
}

// Display width of UTF-8 text, counting code points (good enough for app names and titles).
std::size_t width(const std::string& text) {
    std::size_t n = 0;
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so a multi-byte character
    // counts once.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string cut(const std::string& text, std::size_t max) {
    // Text that already fits comes back unchanged; only longer text gets the ellipsis.
    if (width(text) <= max) return text;
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Stops at the lead byte of the max-th code point, keeping max - 1 code points plus "…";
        // continuation bytes of a kept code point are still copied, so no character is split. With
        // max 4, "Firefox" gives "Fir…".
        if ((c & 0xC0) != 0x80 && ++n > max - 1) break;
        out += text[i];
    }
    return out + "…";
}

// The user's categories (the server's block), or the rules given instead, as `rules`.
std::string rules_line(const std::optional<Json>& rules) {
    // JSON literals are query literals, so the rules go in as nlohmann writes them (ASCII).
    return "rules = " + (rules ? rules->dump(-1, ' ', true) : std::string("categories")) + "\n";
}

// Query expression for the single longest merged event of `events` by `key`; today_query uses it
// for both the top category and the top app.
std::string top(const std::string& events, const std::string& key) {
    return "limit_events(sort_by_duration(merge_events_by_keys(" + events + ", [\"" + key +
           "\"])), 1)";
}

// "laptop", or "all computers (desktop, laptop)".
std::string computers_text(const Report& report) {
    // A single computer is shown by its own name; only "all" lists report.computers, and with none
    // listed the text is just "all computers".
    if (report.computer != "all") return report.computer;
    std::string names;
    for (const auto& n : report.computers) names += (names.empty() ? "" : ", ") + n;
    return "all computers" + (names.empty() ? std::string() : " (" + names + ")");
}

}  // namespace

std::string report_query(GroupBy by, const std::optional<Json>& rules) {
    std::string q;
    std::string grouped = "active";
    // Only the category grouping needs the rules line; the domain grouping reads the browser
    // events split by URL instead of the window events.
    if (by == GroupBy::category) {
        q += rules_line(rules);
        grouped = "categorize(active, rules)";
    } else if (by == GroupBy::domain) {
        grouped = "split_url_events(web)";
    }
    // Rows are merged by the grouping key and sorted longest first, so read_report's limit keeps
    // the longest rows.
    q += "rows = sort_by_duration(merge_events_by_keys(" + grouped + ", [\"" + group_key(by) +
         "\"]))\n";
    // "durations" is computed from the same rows list, so entry i is the text of row i;
    // read_report relies on that pairing.
    q += "return {\"rows\": rows, \"durations\": duration_text(rows, duration_format),\n"
         "  \"active\": sum_durations(active), \"tracked\": sum_durations(window),\n"
         "  \"active_duration\": duration_text(sum_durations(active), duration_format),\n"
         "  \"tracked_duration\": duration_text(sum_durations(window), duration_format),\n"
         "  \"afk_known\": afk_known, \"computer\": computer}\n";
    return q;
}

// The rules are returned as well, so today_line can tell whether the user has any categories at
// all.
std::string today_query(const std::optional<Json>& rules) {
    return rules_line(rules) +
           "return {\"active_duration\": duration_text(sum_durations(active), " +
           "duration_format),\n  \"category\": " + top("categorize(active, rules)", "$category") +
           ",\n  \"app\": " + top("active", "app") + ", \"rules\": rules}\n";
}

Report read_report(const Json& result, GroupBy by, std::string period, int limit) {
    Report report;
    report.period = std::move(period);
    report.by = group_name(by);
    // Only rows and durations are required; every other field falls back to a default (0, empty
    // text, afk_known true) when the answer lacks it.
    if (!result.is_object() || !result.contains("rows") || !result.contains("durations")) {
        throw std::runtime_error("The server's answer is not a report: " + result.dump());
    }
    report.active = result.value("active", 0.0);
    report.tracked = result.value("tracked", 0.0);
    report.active_duration = result.value("active_duration", std::string());
    report.tracked_duration = result.value("tracked_duration", std::string());
    // A missing afk_known counts as known, so the no-AFK note appears only when the answer says
    // false.
    report.afk_known = result.value("afk_known", true);
    report.computer = result.value("computer", std::string());
    const std::string key = group_key(by);
    const Json& rows = result["rows"];
    const Json& texts = result["durations"];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A limit of 0 or less never breaks; a limit of 3 over 5 rows keeps the first 3, the
        // longest because of the query's sort.
        if (limit > 0 && static_cast<int>(report.rows.size()) >= limit) break;
        // at() throws when a row lacks data or duration, or when durations has fewer entries than
        // rows.
        const Json& data = rows[i].at("data");
        const auto it = data.find(key);
        // A row without a name is named as the dashboard names it: a window without an app
        // name, or a manual entry, which has none.
        const bool unnamed = it == data.end() || it->is_null() || *it == "";
        // Category and domain rows without a name both become "(none)".
        const std::string none = by == GroupBy::app     ? "(no name)"
                                 : by == GroupBy::title ? "(no title)"
                                                        : "(none)";
        report.rows.push_back({unnamed ? none : row_name(*it), rows[i].at("duration").get<double>(),
                               texts.at(i).get<std::string>()});
    }
    return report;
}

std::string today_line(const Json& result) {
    std::string line = result.at("active_duration").get<std::string>();
    // Without categories, the top app says more than "Uncategorized".
    const bool categorized = !result.at("rules").empty();
    const Json& top = result.at(categorized ? "category" : "app");
    // With no activity the top list is empty, and the line is just the active time.
    if (!top.empty()) {
        const Json& data = top.at(0).at("data");
        line += " · " + row_name(data.at(categorized ? "$category" : "app"));
    }
    return line;
}

void write_report(std::ostream& out, const Report& report, Format format, const Style& style) {
    // Domain rows, and any report whose active time is 0, share out the sum of the rows instead:
    // domain rows of 900 s and 300 s give a whole of 1200 and shares 0.75 and 0.25.
    const double total = report.by == "domain" ? 0 : report.active;
    double whole = total;
    if (whole <= 0) {
        for (const auto& r : report.rows) whole += r.seconds;
    }
    // The JSON output lists report.computers but not report.computer.
    if (format == Format::json) {
        Json rows = Json::array();
        for (const auto& r : report.rows) {
            rows.push_back({{"name", r.name},
                            {"seconds", r.seconds},
                            {"duration", r.duration},
                            {"share", share(r.seconds, whole)}});
        }
        const Json doc = {{"period", report.period},
                          {"by", report.by},
                          {"rows", rows},
                          {"computers", report.computers},
                          {"active", report.active},
                          {"active_duration", report.active_duration},
                          {"tracked", report.tracked},
                          {"tracked_duration", report.tracked_duration},
                          {"afk_known", report.afk_known}};
        out << doc.dump(2) << "\n";
        return;
    }
    if (format == Format::csv) {
        out << "name,seconds,duration,share\n";
        for (const auto& r : report.rows) {
            char pct[16];
            // Four decimals: a row of 2400 s in a whole of 4200 s is written 0.5714.
            std::snprintf(pct, sizeof pct, "%.4f", share(r.seconds, whole));
            out << csv_field(r.name) << "," << seconds_text(r.seconds) << "," << r.duration << ","
                << pct << "\n";
        }
        return;
    }
    // Without colour every code is an empty string, so the same output statements serve both
    // cases.
    const char* bold = style.colour ? "\033[1m" : "";
    const char* dim = style.colour ? "\033[2m" : "";
    const char* bar_colour = style.colour ? "\033[36m" : "";
    const char* reset = style.colour ? "\033[0m" : "";
    out << bold << report.period << reset << dim << "  by " << report.by << "  on "
        << computers_text(report) << reset << "\n";
    if (report.rows.empty()) out << "  no activity\n";
    // The name column is at least 4 and at most 40 code points wide; longer names are cut to 40
    // with an ellipsis.
    std::size_t name_width = 4;
    for (const auto& r : report.rows) name_width = std::max(name_width, width(r.name));
    name_width = std::min<std::size_t>(name_width, 40);
    for (const auto& r : report.rows) {
        const std::string name = cut(r.name, name_width);
        const double s = share(r.seconds, whole);
        // A share of 0.5714 with a bar width of 20 rounds 11.43 to 11 blocks.
        const int filled = static_cast<int>(std::lround(s * style.bar_width));
        std::string bar;
        for (int i = 0; i < filled; ++i) bar += "█";
        char pct[16];
        // The share as a whole percentage padded to three characters: 0.5714 prints " 57%".
        std::snprintf(pct, sizeof pct, "%3.0f%%", s * 100);
        // Padding uses the width of the cut name, which cut keeps at or below name_width, so the
        // columns line up counted in code points.
        out << "  " << name << std::string(name_width - width(name), ' ') << "  " << std::setw(7)
            << r.duration << "  " << pct << "  " << bar_colour << bar << reset << "\n";
    }
    out << bold << "Active " << report.active_duration << reset << dim << "  (tracked "
        << report.tracked_duration << ")" << reset << "\n";
    // When the answer said there is no AFK data, the note explains why active equals tracked.
    if (!report.afk_known) out << dim << kNoAfkNote << reset << "\n";
}

}  // namespace ov_cli
