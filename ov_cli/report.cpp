#include "ov_cli/report.hpp"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <stdexcept>

namespace ov_cli {

using ov_core::Json;

namespace {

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
    std::string key = added ? "$" : "";
    key += group_name(by);
    return key;
}

std::string row_name(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {  // a category path
        std::string name;
        for (const auto& part : value) {
            if (!name.empty()) name += " > ";
            name += part.is_string() ? part.get<std::string>() : part.dump();
        }
        return name;
    }
    return value.is_null() ? "(none)" : value.dump();
}

// CSV field quoting: only when the text needs it.
std::string csv_field(const std::string& text) {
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
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

double share(double part, double whole) {
    return whole > 0 ? part / whole : 0.0;
}

// Display width of UTF-8 text, counting code points (good enough for app names and titles).
std::size_t width(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string cut(const std::string& text, std::size_t max) {
    if (width(text) <= max) return text;
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80 && ++n > max - 1) break;
        out += text[i];
    }
    return out + "…";
}

}  // namespace

std::string format_duration(double seconds) {
    const long long s = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%lldh %02lldm", s / 3600, (s % 3600) / 60);
    } else if (s >= 60) {
        std::snprintf(buf, sizeof buf, "%lldm", s / 60);
    } else {
        std::snprintf(buf, sizeof buf, "%llds", s);
    }
    return buf;
}

Json category_rules(const Json& categories) {
    if (!categories.is_array()) throw std::invalid_argument("The categories must be a JSON list");
    Json rules = Json::array();
    for (const auto& c : categories) {
        if (!c.is_object() || !c.contains("name") || !c.contains("rule") ||
            !c["rule"].is_object()) {
            throw std::invalid_argument("Each category needs a \"name\" and a \"rule\" object: " +
                                        c.dump());
        }
        const Json& rule = c["rule"];
        const std::string type = rule.value("type", std::string("none"));
        if (type == "none") continue;
        if (type != "regex" || !rule.contains("regex") || !rule["regex"].is_string()) {
            throw std::invalid_argument(
                "A category rule must be {\"type\": \"regex\", "
                "\"regex\": \"...\"} or {\"type\": \"none\"}: " +
                rule.dump());
        }
        Json r = Json::object();
        r["regex"] = rule["regex"];
        if (rule.contains("ignore_case")) r["ignore_case"] = rule["ignore_case"];
        if (rule.contains("select_keys")) r["select_keys"] = rule["select_keys"];
        rules.push_back(Json::array({c["name"], r}));
    }
    return rules;
}

std::string report_query(GroupBy by, const Json& rules) {
    // JSON literals are query literals, so the rules go in as nlohmann writes them (ASCII).
    std::string q =
        "window = query_bucket(find_bucket_by_type(\"currentwindow\"))\n"
        "not_afk = filter_keyvals(query_bucket(find_bucket_by_type(\"afkstatus\")), \"status\", "
        "[\"not-afk\"])\n"
        "active = filter_period_intersect(window, not_afk)\n";
    std::string grouped = "active";
    if (by == GroupBy::category) {
        grouped = "categorize(active, " + rules.dump(-1, ' ', true) + ")";
    } else if (by == GroupBy::domain) {
        grouped =
            "split_url_events(filter_period_intersect(query_bucket(find_bucket_by_type("
            "\"web.tab.current\")), not_afk))";
    }
    q += "rows = sort_by_duration(merge_events_by_keys(" + grouped + ", [\"" + group_key(by) +
         "\"]))\n";
    q += "return {\"rows\": rows, \"active\": sum_durations(active), \"tracked\": "
         "sum_durations(window)}\n";
    return q;
}

Report read_report(const Json& result, GroupBy by, std::string period, int limit) {
    Report report;
    report.period = std::move(period);
    report.by = group_name(by);
    if (!result.is_object() || !result.contains("rows")) {
        throw std::runtime_error("The server's answer is not a report: " + result.dump());
    }
    report.active = result.value("active", 0.0);
    report.tracked = result.value("tracked", 0.0);
    const std::string key = group_key(by);
    for (const auto& e : result["rows"]) {
        if (limit > 0 && static_cast<int>(report.rows.size()) >= limit) break;
        const Json& data = e.at("data");
        const auto it = data.find(key);
        report.rows.push_back(
            {row_name(it == data.end() ? Json() : *it), e.at("duration").get<double>()});
    }
    return report;
}

void write_report(std::ostream& out, const Report& report, Format format, const Style& style) {
    const double total = report.by == "domain" ? 0 : report.active;
    double whole = total;
    if (whole <= 0) {
        for (const auto& r : report.rows) whole += r.seconds;
    }
    if (format == Format::json) {
        Json rows = Json::array();
        for (const auto& r : report.rows) {
            rows.push_back({{"name", r.name},
                            {"seconds", r.seconds},
                            {"duration", format_duration(r.seconds)},
                            {"share", share(r.seconds, whole)}});
        }
        const Json doc = {{"period", report.period},
                          {"by", report.by},
                          {"rows", rows},
                          {"active", report.active},
                          {"tracked", report.tracked}};
        out << doc.dump(2) << "\n";
        return;
    }
    if (format == Format::csv) {
        out << "name,seconds,duration,share\n";
        for (const auto& r : report.rows) {
            char pct[16];
            std::snprintf(pct, sizeof pct, "%.4f", share(r.seconds, whole));
            out << csv_field(r.name) << "," << seconds_text(r.seconds) << ","
                << format_duration(r.seconds) << "," << pct << "\n";
        }
        return;
    }
    const char* bold = style.colour ? "\033[1m" : "";
    const char* dim = style.colour ? "\033[2m" : "";
    const char* bar_colour = style.colour ? "\033[36m" : "";
    const char* reset = style.colour ? "\033[0m" : "";
    out << bold << report.period << reset << dim << "  by " << report.by << reset << "\n";
    if (report.rows.empty()) out << "  no activity\n";
    std::size_t name_width = 4;
    for (const auto& r : report.rows) name_width = std::max(name_width, width(r.name));
    name_width = std::min<std::size_t>(name_width, 40);
    for (const auto& r : report.rows) {
        const std::string name = cut(r.name, name_width);
        const double s = share(r.seconds, whole);
        const int filled = static_cast<int>(std::lround(s * style.bar_width));
        std::string bar;
        for (int i = 0; i < filled; ++i) bar += "█";
        char pct[16];
        std::snprintf(pct, sizeof pct, "%3.0f%%", s * 100);
        out << "  " << name << std::string(name_width - width(name), ' ') << "  " << std::setw(7)
            << format_duration(r.seconds) << "  " << pct << "  " << bar_colour << bar << reset
            << "\n";
    }
    out << bold << "Active " << format_duration(report.active) << reset << dim << "  (tracked "
        << format_duration(report.tracked) << ")" << reset << "\n";
}

}  // namespace ov_cli
