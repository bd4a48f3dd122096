/*
 * Checks that write_report puts ANSI escape codes into a table only when colour is asked for,
 * shows a rounded share, and writes CSV whose fields with commas or quotes are quoted, with inner
 * quotes doubled.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ov_cli/report.hpp"

namespace test_report {

using ov_core::Json;

TEST(Report, TableColourOnlyWhenAskedAndCsvQuotes) {
    ov_cli::Report r{"2026-12-16", "title", {{"a, \"b\"", 60, "1m"}, {"c", 30, "30s"}},
                     90,           100,     "1m",
                     "1m",         true,    "laptop",
                     {"laptop"}};
    std::ostringstream plain, coloured, csv;
    ov_cli::write_report(plain, r, ov_cli::Format::table, {false, 10});
    ov_cli::write_report(coloured, r, ov_cli::Format::table, {true, 10});
    ov_cli::write_report(csv, r, ov_cli::Format::csv, {});
    EXPECT_EQ(plain.str().find('\033'), std::string::npos) << plain.str();
    EXPECT_NE(coloured.str().find('\033'), std::string::npos);
    // 60 of the 90 seconds give a share of 0.6667, which the table rounds to 67%.
    EXPECT_NE(plain.str().find("67%"), std::string::npos) << plain.str();
    EXPECT_EQ(
        csv.str(),
        "name,seconds,duration,share\n\"a, \"\"b\"\"\",60.000,1m,0.6667\nc,30.000,30s,0.3333\n");
}

}  // namespace test_report
