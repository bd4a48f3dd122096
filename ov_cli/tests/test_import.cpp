// ov-cli import against a recording server that answers as ov-server does: the request it
// sends with and without --skip-existing, and what it tells of each answer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ov_cli/cli.hpp"
#include "ov_core/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/temp_home.hpp"

namespace test_import {

using ov_core::Json;

// Writes a three-bucket export file once, then for each case starts a fresh recording server
// primed with one canned answer and runs the client's import command against it. Each case checks
// the single POST the server received: its target carries skip_existing=true only when
// --skip-existing is passed, and its body must equal the file's document. A 200 answer gives exit
// status 0 and a stdout line for imported buckets, plus a second line when any were skipped. The
// 409 and 400 refusals give status 1 and exactly one stderr line.
TEST(CliImport, SkipExistingAsksTheServerAndTellsWhatWasImportedAndSkipped) {
    const Json doc = {{"buckets",
                       {{"a", {{"id", "a"}, {"type", "afkstatus"}, {"events", Json::array()}}},
                        {"b", {{"id", "b"}, {"type", "afkstatus"}, {"events", Json::array()}}},
                        {"c", {{"id", "c"}, {"type", "afkstatus"}, {"events", Json::array()}}}}}};
    // The file is written once and shared by every case, since the command only reads it.
    const auto file = ov_testing::fresh_dir("import") / "export.json";
    std::ofstream(file) << ov_core::to_json_text(doc);

    struct Case {
        bool skip_existing;
        ov_testing::Answer answer;
        int status;
        const char* target;
        std::vector<std::string> out;  // lines, in order
        std::vector<std::string> err;  // parts of the one line
    };
    // In the first case the answer lists "a" as imported and "b", "c" as skipped, so stdout gets a
    // count of 1 with "a", then a count of 2 with the ids joined by ", ".
    const Case cases[] = {
        {true,
         {200, R"({"imported": ["a"], "skipped": ["b", "c"]})"},
         0,
         "/api/0/import?skip_existing=true",
         {"imported 1 bucket(s): a", "skipped 2 bucket(s) already on the server: b, c"},
         {}},
        {true,
         {200, R"({"imported": [], "skipped": ["a", "b", "c"]})"},
         0,
         "/api/0/import?skip_existing=true",
         {"imported 0 bucket(s)", "skipped 3 bucket(s) already on the server: a, b, c"},
         {}},
        {false,
         {200, R"({"imported": ["a", "b", "c"], "skipped": []})"},
         0,
         "/api/0/import",
         {"imported 3 bucket(s): a, b, c"},
         {}},
        // An answer without the lists: the file's buckets were all imported.
        {false, {200, "{}"}, 0, "/api/0/import", {"imported 3 bucket(s): a, b, c"}, {}},
        {false,
         {409, R"({"message": "bucket b already exists"})"},
         1,
         "/api/0/import",
         {},
         {"(409): bucket b already exists", "--skip-existing"}},
        {true,
         {400, R"({"message": "not an export"})"},
         1,
         "/api/0/import?skip_existing=true",
         {},
         {"(400): not an export"}},
    };
    // A new server and log capture per case keep requests() down to this case's request alone.
    for (const auto& c : cases) {
        ov_testing::RecordingServer server;
        ov_testing::LogCapture log;  // the client logs the refusals
        server.respond(c.answer);
        std::vector<std::string> args = {"--host",           "127.0.0.1", "--port",
                                         server.port_text(), "import",    file.string()};
        if (c.skip_existing) args.push_back("--skip-existing");
        // The streams are fresh per case, so out.str() and err.str() hold only this run's output.
        std::ostringstream out, err;
        std::istringstream in;
        ov_cli::Environment env{out, err, in, false, false, false, {}};
        const int status = ov_cli::run(args, env);
        const std::string what = c.answer.body;
        const std::string said = err.str();

        EXPECT_EQ(status, c.status) << what << ": " << said;
        ASSERT_EQ(server.requests().size(), 1u) << what;
        const auto request = server.last();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, c.target);
        // Compared as parsed JSON, so key order and spacing in the sent body do not matter.
        EXPECT_TRUE(ov_core::json_equal(Json::parse(request.body), doc)) << request.body;

        std::string expected_out;
        for (const auto& line : c.out) expected_out += line + "\n";
        EXPECT_EQ(out.str(), expected_out) << what;
        if (c.err.empty()) {
            EXPECT_EQ(said, "") << what;
        } else {
            // The err entries are substrings of one message, so a refusal must produce exactly one
            // newline.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
        for (const auto& part : c.err) {
            EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
        }
        // Only a refusal of an existing bucket suggests the option.
        if (c.answer.status != 409) {
            EXPECT_EQ(said.find("--skip-existing"), std::string::npos) << said;
        }
    }
}

}  // namespace test_import
