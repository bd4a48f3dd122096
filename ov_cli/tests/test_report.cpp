#include <gtest/gtest.h>

#include <sstream>

#include "ov_cli/report.hpp"

namespace {

using ov_cli::format_duration;
using ov_core::Json;

TEST(Report, DurationsReadAsPeopleWriteThem) {
    const std::pair<double, const char*> cases[] = {
        {0, "0s"},     {12.9, "12s"},    {59.999, "59s"},   {60, "1m"},         {2520, "42m"},
        {3599, "59m"}, {3600, "1h 00m"}, {11100, "3h 05m"}, {90000, "25h 00m"}, {-3, "0s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(Report, StoredCategoriesBecomeQueryRules) {
    const Json stored = Json::parse(R"([
      {"name": ["Work", "Programming"], "rule": {"type": "regex", "regex": "Code", "ignore_case": true}},
      {"name": ["Nothing"], "rule": {"type": "none"}},
      {"name": ["Mail"], "rule": {"type": "regex", "regex": "mail"}}])");
    EXPECT_EQ(ov_cli::category_rules(stored), Json::parse(R"([
      [["Work", "Programming"], {"regex": "Code", "ignore_case": true}],
      [["Mail"], {"regex": "mail"}]])"));
    for (const char* bad : {R"({"name": "x"})", R"([{"name": ["x"]}])",
                            R"([{"name": ["x"], "rule": {"type": "regex"}}])",
                            R"([{"name": ["x"], "rule": {"type": "glob", "regex": "a"}}])"}) {
        EXPECT_THROW(ov_cli::category_rules(Json::parse(bad)), std::invalid_argument) << bad;
    }
}

TEST(Report, TableColourOnlyWhenAskedAndCsvQuotes) {
    ov_cli::Report r{"2026-12-16", "title", {{"a, \"b\"", 60}, {"c", 30}}, 90, 100};
    std::ostringstream plain, coloured, csv;
    ov_cli::write_report(plain, r, ov_cli::Format::table, {false, 10});
    ov_cli::write_report(coloured, r, ov_cli::Format::table, {true, 10});
    ov_cli::write_report(csv, r, ov_cli::Format::csv, {});
    EXPECT_EQ(plain.str().find('\033'), std::string::npos) << plain.str();
    EXPECT_NE(coloured.str().find('\033'), std::string::npos);
    EXPECT_NE(plain.str().find("67%"), std::string::npos) << plain.str();
    EXPECT_EQ(
        csv.str(),
        "name,seconds,duration,share\n\"a, \"\"b\"\"\",60.000,1m,0.6667\nc,30.000,30s,0.3333\n");
}

}  // namespace
