// ov-cli against the real ov-server, with a small fixture filled through the API.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <sqlite3.h>
#include <unistd.h>

#include "ov_cli/cli.hpp"
#include "ov_client/client.hpp"
#include "ov_core/dirs.hpp"
#include "tests/support/events.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tz_guard.hpp"
#include "tests/support/wait.hpp"

namespace test_commands {

using ov_core::DateTime;
using ov_core::Event;
using ov_core::Json;
using ov_core::parse_iso8601;

// The fixture's window and AFK buckets; the tests compute their expected figures from these two
// alone, plus the buckets a test adds itself.
const char* kWindow = "ov-watcher-window_fixture";
const char* kAfk = "ov-watcher-afk_fixture";

// An event starting at an ISO 8601 time, lasting `seconds`, carrying `data`.
Event ev(const char* start, double seconds, Json data) {
    return ov_testing::event_from(start, seconds, std::move(data));
}

// Exit status and the two captured output streams of one run.
struct Result {
    int status;
    std::string out;
    std::string err;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the real program; its standard input is /dev/null, so never a terminal.
Result run_program(const std::string& args) {
    // Each run gets a fresh folder for its out and err files, so no run reads another's output.
    const auto dir = ov_testing::fresh_dir("run");
    const std::string command = std::string(OV_CLI_EXE) + " " + args + " </dev/null >" +
                                (dir / "out").string() + " 2>" + (dir / "err").string();
    // std::system goes through the shell, so the redirections in the command apply; a run that did
    // not exit normally reports status -1 rather than an exit code.
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(dir / "out"), read_text(dir / "err")};
}

// Berlin time: 2 March 2026 runs from 01 March 23:00 UTC to 2 March 23:00 UTC; on 25 October
// summer time ends and the day has 25 hours.
class CliTest : public ::testing::Test {
  protected:
    // Each test starts from this fixture. The Code events at 08:00 and 08:30 UTC total 3000 s, but
    // the AFK gap from 08:40 to 08:50 removes 600 s, so only 2400 s of Code are active on the
    // fixture day.
    void SetUp() override {
        client = std::make_unique<ov_client::OrvalisClient>("ov-cli-fixture", false, "127.0.0.1",
                                                            server->port_text());
        client->create_bucket(kWindow, "currentwindow");
        client->create_bucket(kAfk, "afkstatus");
        client->insert_events(
            kWindow,
            {ev("2026-03-02T08:00:00Z", 1200, {{"app", "Code"}, {"title", "main.cpp"}}),
             ev("2026-03-02T08:20:00Z", 600, {{"app", "Firefox"}, {"title", "Docs, \"part\" 1"}}),
             ev("2026-03-02T08:30:00Z", 1800, {{"app", "Code"}, {"title", "notes.md"}}),
             // crosses local midnight: half on each day
             ev("2026-03-02T22:50:00Z", 1200, {{"app", "Terminal"}, {"title", "bash"}}),
             ev("2026-10-24T21:00:00Z", 108000, {{"app", "Long"}, {"title", "night"}})});
        // Present from 07:00 to 08:40 UTC, away until 08:50, then present for 52200 s until 23:20,
        // so the Terminal session from 22:50 is entirely present; the long event has matching
        // presence for all of its 30 hours.
        client->insert_events(kAfk, {ev("2026-03-02T07:00:00Z", 6000, {{"status", "not-afk"}}),
                                     ev("2026-03-02T08:40:00Z", 600, {{"status", "afk"}}),
                                     ev("2026-03-02T08:50:00Z", 52200, {{"status", "not-afk"}}),
                                     ev("2026-10-24T21:00:00Z", 108000, {{"status", "not-afk"}})});
    }
    // The browser bucket of the domain tests. Its third event starts at 09:00 UTC, after the last
    // Code window has ended, yet the domain figures still count it.
    void add_web_bucket() {
        client->create_bucket("ov-watcher-web_fixture", "web.tab.current");
        client->insert_events(
            "ov-watcher-web_fixture",
            {ev("2026-03-02T08:00:00Z", 600,
                {{"url", "https://www.example.org/a"}, {"title", "A"}}),
             // half of it while away (08:40-08:50)
             ev("2026-03-02T08:35:00Z", 600,
                {{"url", "https://mail.example.com/"}, {"title", "M"}}),
             ev("2026-03-02T09:00:00Z", 300, {{"url", "https://example.org/b"}, {"title", "B"}})});
    }
    void TearDown() override {
        // The client goes first, then the server must stop with status 0; its stderr is shown
        // otherwise.
        client.reset();
        EXPECT_EQ(server->stop(), 0) << server->stderr_text();
    }

    // Stores a setting unchecked, as a server from before the checks may have, and starts the
    // server again on the same port and database.
    void store_unchecked(const std::string& key, const std::string& value_text) {
        // The server is stopped before the database is written directly, and its port is kept so
        // the restarted server answers where cli() sends its requests.
        ASSERT_EQ(server->stop(), 0) << server->stderr_text();
        const int port = server->port();
        server.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        // An upsert: a second call for the same key replaces the stored value instead of failing.
        EXPECT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO settings (key, value) VALUES (?1, ?2) ON "
                                     "CONFLICT(key) DO UPDATE SET value = excluded.value",
                                     -1, &insert, nullptr),
                  SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the strings need not outlive the
        // statement.
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, value_text.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(insert);
        sqlite3_close(db);
        // From here `server` holds a running process again, on the same database and port.
        server.emplace(std::vector<std::string>{"--db", db_path.string()}, port);
    }

    // Runs ov_cli::run in this process against the fixture's server. `now` is fixed, so period
    // words such as today resolve the same on every run; `input` is what the command reads as
    // standard input.
    Result cli(std::vector<std::string> args, const char* now = "2026-12-16T12:00:00Z",
               const std::string& input = "", bool in_terminal = false) {
        // The host and port go in front, so a test's own options come after them.
        args.insert(args.begin(), {"--host", "127.0.0.1", "--port", server->port_text()});
        std::ostringstream out, err;
        std::istringstream in(input);
        // Standard output never counts as a terminal here and colour stays off; only `in_terminal`
        // varies, which the delete and forget cases use to allow a prompt.
        ov_cli::Environment env{
            out, err, in, false, in_terminal, false, parse_iso8601(now).instant};
        const int status = ov_cli::run(args, env);
        return {status, out.str(), err.str()};
    }

    // name -> seconds of a JSON report.
    static std::map<std::string, double> rows_of(const Json& report) {
        std::map<std::string, double> rows;
        // Keyed by name, so comparisons do not depend on the order of the rows.
        for (const auto& r : report.at("rows")) rows[r.at("name")] = r.at("seconds");
        return rows;
    }

    // Berlin time puts the local day boundary at 23:00 UTC in winter and 22:00 UTC in summer, and
    // makes the day summer time ends 25 hours long.
    ov_testing::TzGuard tz{"Europe/Berlin"};
    ov_testing::LogCapture log;  // the client logs the expected 404s of unset settings
    std::filesystem::path db_path = ov_testing::fresh_dir("db") / "ov.sqlite";
    // The server starts at construction, before SetUp, on a fresh database for every test;
    // std::optional lets store_unchecked replace it.
    std::optional<ov_testing::ServerProcess> server{
        std::in_place, std::vector<std::string>{"--db", db_path.string()}};
    std::unique_ptr<ov_client::OrvalisClient> client;
};

TEST_F(CliTest, ReportEqualsTheQueryApiForTheSameLocalDay) {
    // A limit of 0 keeps every row, so the whole merged list can be compared with the direct
    // query.
    const Result r = cli({"report", "2026-03-02", "--format", "json", "--limit", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json report = Json::parse(r.out);

    // The same figures asked directly, by bucket id, for the Berlin day written by hand.
    const Json direct = client->query(
        "w = query_bucket(\"ov-watcher-window_fixture\")\n"
        "a = filter_keyvals(query_bucket(\"ov-watcher-afk_fixture\"), \"status\", [\"not-afk\"])\n"
        "act = filter_period_intersect(w, a)\n"
        "return {\"apps\": merge_events_by_keys(act, [\"app\"]), \"active\": sum_durations(act), "
        "\"tracked\": sum_durations(w)}",
        {{parse_iso8601("2026-03-02T00:00:00+01:00"), parse_iso8601("2026-03-03T00:00:00+01:00")}});
    std::map<std::string, double> expected;
    // The app names with their active seconds; here Code 2400, Firefox 600 and Terminal 600.
    for (const auto& e : direct[0]["apps"]) expected[e["data"]["app"]] = e["duration"];
    EXPECT_EQ(rows_of(report), expected);
    EXPECT_EQ(report["active"], direct[0]["active"]);
    EXPECT_EQ(report["tracked"], direct[0]["tracked"]);
    // Only the part of the terminal session before local midnight belongs to 2 March.
    EXPECT_EQ(expected["Terminal"], 600.0);
    // 3600 = 2400 of Code + 600 of Firefox + 600 of Terminal; tracked is 4200, since the AFK gap
    // removes 600 s of Code.
    EXPECT_EQ(report["active"], 3600.0);
    // Longest first.
    EXPECT_EQ(report["rows"][0]["name"], "Code");
}

TEST_F(CliTest, PeriodWordsFollowTheLocalDayBoundaryAndSummerTime) {
    struct Case {
        const char* now;
        const char* word;
        const char* first_line;  // of `today`, or the active time of the report
    };
    // 23:30 UTC on 2 March is already 3 March in Berlin: today holds 10 terminal minutes. The
    // top category is of the starter set while the user has saved none.
    const Case cases[] = {
        {"2026-03-02T23:30:00Z", "today", "10m · Work > Programming\n"},
        {"2026-03-02T22:30:00Z", "today", "1h 00m · Work > Programming\n"},
        {"2026-10-25T12:00:00Z", "today", "25h 00m · Uncategorized\n"},
        {"2026-10-26T12:00:00Z", "today", "4h 00m · Uncategorized\n"},
    };
    // The long event starts at 21:00 UTC on Saturday and lasts 30 hours, so it covers all of the
    // 25-hour Sunday and the first 4 hours of Monday (23:00 to 03:00 UTC).
    for (const auto& c : cases) {
        const Result r = cli({c.word}, c.now);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.first_line) << c.now;
    }
    // Just after local midnight, yesterday is the fixture day, with the same 3600 s.
    const Result y = cli({"report", "yesterday", "--format", "json"}, "2026-03-03T00:10:00+01:00");
    EXPECT_EQ(Json::parse(y.out)["active"], 3600.0);
    const Result w = cli({"report", "week", "--format", "json"}, "2026-10-25T12:00:00Z");
    // The week runs Monday to Sunday and is labelled by its first and last days.
    EXPECT_EQ(Json::parse(w.out)["period"], "2026-10-19..2026-10-25");
    // From 21:00 UTC on Saturday (the event's start) to the end of the 25-hour Sunday.
    EXPECT_EQ(Json::parse(w.out)["active"], 26 * 3600.0);
}

TEST_F(CliTest, ColourOnlyOnATerminalWithoutNoColor) {
    struct Case {
        bool terminal;
        bool no_color;
        bool colour;
    };
    // Colour needs a terminal without NO_COLOR; NO_COLOR on a terminal or no terminal at all gives
    // none.
    for (const Case c :
         {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        std::ostringstream out, err;
        std::istringstream in;
        // Here the fourth field marks standard output as a terminal and the sixth sets NO_COLOR.
        ov_cli::Environment env{out,
                                err,
                                in,
                                c.terminal,
                                false,
                                c.no_color,
                                parse_iso8601("2026-12-16T12:00:00Z").instant};
        // Only --port is given, so the program's default host is used.
        ASSERT_EQ(ov_cli::run({"--port", server->port_text(), "report", "2026-03-02"}, env), 0)
            << err.str();
        EXPECT_EQ(out.str().find('\033') != std::string::npos, c.colour) << out.str();
        // The table's active line is present whether or not colour codes surround it.
        EXPECT_NE(out.str().find("Active 1h 00m"), std::string::npos) << out.str();
    }
    // The run's own client files are gone again: nothing of this process stays behind.
    const std::string mine = "ov-cli-" + std::to_string(::getpid());
    for (const auto& dir : {ov_core::dirs::get_cache_dir("client_locks"),
                            ov_core::dirs::get_data_dir("ov-client") / "queued"}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            EXPECT_EQ(entry.path().filename().string().find(mine), std::string::npos)
                << entry.path();
        }
    }
}

TEST_F(CliTest, CsvAndJsonHoldTheSameFigures) {
    // The title grouping includes Firefox's title with a comma and quotes, so it tests the CSV
    // quoting.
    for (const char* by : {"app", "title"}) {
        const Result j = cli({"report", "2026-03-02", "--by", by, "--format", "json"});
        const Result c = cli({"report", "2026-03-02", "--by", by, "--format", "csv"});
        ASSERT_EQ(j.status, 0) << j.err;
        ASSERT_EQ(c.status, 0) << c.err;
        const Json report = Json::parse(j.out);
        // A small CSV reader: quoted fields with doubled quotes.
        std::istringstream lines(c.out);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "name,seconds,duration,share");
        std::map<std::string, double> csv_rows;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields(1);
            bool quoted = false;
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Inside quotes, a doubled quote stands for one quote and both characters are used
                // up.
                if (quoted && line[i] == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                    fields.back() += '"';
                    ++i;
                } else if (line[i] == '"') {
                    quoted = !quoted;
                } else if (line[i] == ',' && !quoted) {
                    fields.emplace_back();
                } else {
                    fields.back() += line[i];
                }
            }
            // Exactly four fields means the comma inside the quoted title was not taken as a
            // separator.
            ASSERT_EQ(fields.size(), 4u) << line;
            csv_rows[fields[0]] = std::stod(fields[1]);
        }
        EXPECT_EQ(csv_rows, rows_of(report)) << by;
        // At least three rows, so the comparison does not pass on a nearly empty report.
        EXPECT_GE(csv_rows.size(), 3u);
    }
}

TEST_F(CliTest, DomainsOfTheBrowserBucketWhileActive) {
    add_web_bucket();
    const Result r = cli({"report", "2026-03-02", "--by", "domain", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows_of(Json::parse(r.out)),
              (std::map<std::string, double>{{"example.org", 900}, {"mail.example.com", 300}}));
}

TEST_F(CliTest, CategoriesFromARulesFile) {
    const auto rules = ov_testing::fresh_dir("rules") / "rules.json";
    std::ofstream(rules)
        << R"([[["Work", "Programming"], {"regex": "code|terminal", "ignore_case": true}]])";
    const Result r = cli({"report", "2026-03-02", "--by", "category", "--rules", rules.string(),
                          "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Programming 3000 = Code 2400 + Terminal 600; Firefox matches neither word and stays
    // Uncategorized with 600.
    EXPECT_EQ(
        rows_of(Json::parse(r.out)),
        (std::map<std::string, double>{{"Work > Programming", 3000}, {"Uncategorized", 600}}));
    const Result t = cli({"today", "--rules", rules.string()}, "2026-03-02T22:30:00Z");
    EXPECT_EQ(t.out, "1h 00m · Work > Programming\n");
}

// A synced copy of another computer's data: buckets of another host name whose ids sort
// before this computer's.
void add_other_computer(ov_client::OrvalisClient& client) {
    // Builds an import document for one bucket of the host "other", created by a "sync" client.
    const auto bucket = [](const char* id, const char* type, Json events) {
        return Json{{"id", id},
                    {"type", type},
                    {"client", "sync"},
                    {"hostname", "other"},
                    {"created", "2026-03-01T00:00:00+00:00"},
                    {"events", std::move(events)}};
    };
    client.import_bucket(bucket("ov-watcher-window_a-other", "currentwindow",
                                {{{"timestamp", "2026-03-02T10:00:00+00:00"},
                                  {"duration", 1800},
                                  {"data", {{"app", "Game"}, {"title", "Level 3"}}}}}));
    client.import_bucket(bucket("ov-watcher-afk_a-other", "afkstatus",
                                {{{"timestamp", "2026-03-02T10:00:00+00:00"},
                                  {"duration", 1800},
                                  {"data", {{"status", "not-afk"}}}}}));
}

std::string own_hostname() {
    // The zeroed buffer and the size less one keep the name terminated even if it is cut.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

// This computer unless --host names another one or all; the header line says whose time it is.
TEST_F(CliTest, ReportAndTodayShowThisComputerUnlessAskedForAnother) {
    add_other_computer(*client);
    add_web_bucket();
    const std::string here = own_hostname();
    struct Case {
        std::vector<std::string> host;  // the option, if any
        std::map<std::string, double> apps;
        std::string header;  // part of the table's first line
        const char* today;
    };
    // Without --host only this computer's 3600 s; "other" holds only the 1800 s of Game; "all"
    // adds them, so today shows 1h 30m.
    const Case cases[] = {
        {{},
         {{"Code", 2400}, {"Firefox", 600}, {"Terminal", 600}},
         "  on " + here + "\n",
         "1h 00m · Work > Programming\n"},
        {{"--host", "other"}, {{"Game", 1800}}, "  on other\n", "30m · Games\n"},
        {{"--host", "all"},
         {{"Code", 2400}, {"Firefox", 600}, {"Terminal", 600}, {"Game", 1800}},
         "  on all computers (",
         "1h 30m · Work > Programming\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"report", "2026-03-02", "--format", "json"};
        args.insert(args.end(), c.host.begin(), c.host.end());
        const Result j = cli(args);
        ASSERT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(rows_of(Json::parse(j.out)), c.apps) << j.out;
        // Removing "--format json" leaves a table, whose first line names the computer.
        args.erase(args.begin() + 2, args.begin() + 4);
        const Result t = cli(args);
        ASSERT_EQ(t.status, 0) << t.err;
        // The header line, up to and including its line break.
        const std::string first = t.out.substr(0, t.out.find('\n') + 1);
        EXPECT_NE(first.find(c.header), std::string::npos) << first;
        std::vector<std::string> today = {"today"};
        today.insert(today.end(), c.host.begin(), c.host.end());
        EXPECT_EQ(cli(today, "2026-03-02T22:30:00Z").out, c.today);
    }
    // The "all" table names both computers in its header.
    const Result all = cli({"report", "2026-03-02", "--host", "all"});
    EXPECT_NE(all.out.find("other"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(here), std::string::npos) << all.out;
    // The browser's time is this computer's, cut to this computer's time present.
    const Result web = cli({"report", "2026-03-02", "--by", "domain", "--format", "json"});
    EXPECT_EQ(rows_of(Json::parse(web.out)),
              (std::map<std::string, double>{{"example.org", 900}, {"mail.example.com", 300}}));

    // An unknown computer gets exit status 1 and the server's 400 message, which names the
    // computers it does know, among them "other".
    for (const char* command : {"report", "today"}) {
        const Result unknown = cli({command, "--host", "nowhere"});
        EXPECT_EQ(unknown.status, 1) << command;
        EXPECT_NE(unknown.err.find("(400): There is no data of a computer named 'nowhere'"),
                  std::string::npos)
            << unknown.err;
        EXPECT_NE(unknown.err.find("other"), std::string::npos) << unknown.err;
    }
}

TEST_F(CliTest, WithoutAfkDataAllWindowTimeCountsAsActiveAndTheReportSaysSo) {
    client->delete_bucket(kAfk, true);
    const Result j = cli({"report", "2026-03-02", "--format", "json"});
    ASSERT_EQ(j.status, 0) << j.err;
    const Json report = Json::parse(j.out);
    EXPECT_EQ(report["afk_known"], false);
    // Without AFK data every window second on the fixture day counts: 1200 + 600 + 1800 + 600 =
    // 4200.
    EXPECT_EQ(report["active"], 4200.0);
    EXPECT_EQ(report["tracked"], 4200.0);
    const Result t = cli({"report", "2026-03-02"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("Active 1h 10m"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("no AFK data: all window time counts as active"), std::string::npos)
        << t.out;
    // The top category grows to 3600 s (all 3000 s of Code plus Terminal's 600), while the day's
    // active time is now 4200 s.
    EXPECT_EQ(cli({"today"}, "2026-03-02T22:30:00Z").out, "1h 10m · Work > Programming\n");
}

// The starter categories while the user has saved none; the saved ones as stored, each rule
// searching only the keys it names; a stored rule that no longer works left out.
TEST_F(CliTest, CategoriesAreTheUsersAsTheServerHoldsThem) {
    // Each call asks the server again, so it reflects whatever categories are stored at that
    // moment.
    const auto by_category = [&] {
        const Result r = cli({"report", "2026-03-02", "--by", "category", "--format", "json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return rows_of(Json::parse(r.out));
    };
    // With no saved categories the starter set applies: Code and Terminal give 3000 s of
    // Programming, Firefox 600 s of Documents.
    EXPECT_EQ(by_category(), (std::map<std::string, double>{{"Work > Programming", 3000},
                                                            {"Work > Documents", 600}}));
    // "code" is an app here, not a title: only Firefox's "Docs" title counts.
    client->_post("settings/categories", Json::parse(R"([
      {"name": ["Reading"], "rule": {"type": "regex", "regex": "docs|code", "ignore_case": true,
                                     "select_keys": ["title"]}}])"));
    // Reading gets Firefox's 600 s from its title; Code's titles never match, so 3000 s stay
    // Uncategorized.
    EXPECT_EQ(by_category(),
              (std::map<std::string, double>{{"Reading", 600}, {"Uncategorized", 3000}}));
    EXPECT_EQ(cli({"today"}, "2026-03-02T22:30:00Z").out, "1h 00m · Uncategorized\n");

    // The stored "Broken" rule has an unbalanced parenthesis and goes in without the server's
    // checks; the figures stay the same as without it.
    store_unchecked("categories", R"([
      {"name": ["Broken"], "rule": {"type": "regex", "regex": "Code("}},
      {"name": ["Reading"], "rule": {"type": "regex", "regex": "docs|code", "ignore_case": true,
                                     "select_keys": ["title"]}}])");
    EXPECT_EQ(by_category(),
              (std::map<std::string, double>{{"Reading", 600}, {"Uncategorized", 3000}}));
    EXPECT_EQ(cli({"today"}, "2026-03-02T22:30:00Z").out, "1h 00m · Uncategorized\n");
}

// The durations shown are the server's texts: rounded to the whole second, in the user's
// format.
TEST_F(CliTest, DurationsAreTheServersTextsInTheUsersFormat) {
    // 9539.999 s is 2h 38m 59.999s; rounded to the whole second it is 9540 s, shown "2h 39m" by
    // default and "2h 39m 00s" with hms. The AFK event covers the whole window event.
    client->insert_events(kWindow, {ev("2026-03-05T08:00:00Z", 9539.999, {{"app", "Code"}})});
    client->insert_events(kAfk, {ev("2026-03-05T07:00:00Z", 20000, {{"status", "not-afk"}})});
    struct Case {
        const char* format;  // the duration_format setting, if set
        const char* text;
    };
    // The cases run in this order because the setting posted by the second stays stored.
    for (const Case& c : {Case{nullptr, "2h 39m"}, Case{"hms", "2h 39m 00s"}}) {
        if (c.format) client->_post("settings/duration_format", Json(c.format));
        const Result j = cli({"report", "2026-03-05", "--format", "json"});
        ASSERT_EQ(j.status, 0) << j.err;
        const Json report = Json::parse(j.out);
        // The raw seconds keep their fraction; only the texts are rounded.
        EXPECT_NEAR(report["active"].get<double>(), 9539.999, 1e-6);
        EXPECT_EQ(report["active_duration"], c.text);
        EXPECT_EQ(report["tracked_duration"], c.text);
        EXPECT_EQ(report["rows"][0]["duration"], c.text);
        // The CSV line starts with the name, the three-decimal seconds and the server's text.
        const std::string line = "Code," + std::string("9539.999,") + c.text + ",";
        EXPECT_NE(cli({"report", "2026-03-05", "--format", "csv"}).out.find(line),
                  std::string::npos)
            << c.text;
        EXPECT_NE(cli({"report", "2026-03-05"}).out.find(std::string("Active ") + c.text),
                  std::string::npos)
            << c.text;
        EXPECT_EQ(cli({"today"}, "2026-03-05T12:00:00Z").out,
                  std::string(c.text) + " · Work > Programming\n");
    }
}

// A bucket's age is the time since its last event ended, whenever the bucket was made or
// last written to.
TEST_F(CliTest, StatusWarnsAboutABucketSilentWhileTheUserIsActive) {
    const char* now = "2026-12-16T12:00:00Z";
    client->create_bucket("ov-watcher-window_stale", "currentwindow");
    // The last event ends at 09:00 UTC, three hours before `now`: 10800 s.
    client->insert_events("ov-watcher-window_stale",
                          {ev("2026-12-16T08:00:00Z", 3600, {{"app", "Code"}})});
    // A bucket with no event at all is listed but never warned about.
    client->create_bucket("ov-watcher-window_empty", "currentwindow");
    // The AFK bucket's last event ends at 11:59:30, 30 s before `now`, and says present.
    client->insert_events(kAfk, {ev("2026-12-16T11:00:00Z", 3570, {{"status", "not-afk"}})});

    // 60 s: the stale window bucket is far over it, the AFK bucket under it.
    Result r = cli({"status", "--stale-after", "60"}, now);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"reachable", "ov-watcher-window_stale: last event 3 h ago\n",
                             "warning: ov-watcher-window_stale has been silent for 10800 s",
                             "ov-watcher-afk_fixture: last event 30 s ago\n",
                             "ov-watcher-window_empty: no event yet\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in:\n" << r.out;
    }
    EXPECT_EQ(r.out.find("warning: ov-watcher-afk_fixture"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("warning: ov-watcher-window_empty"), std::string::npos) << r.out;

    // Away: silence is expected, so no warning.
    client->insert_events(kAfk, {ev("2026-12-16T11:59:00Z", 30, {{"status", "afk"}})});
    r = cli({"status", "--stale-after", "60"}, now);
    EXPECT_NE(r.out.find("ov-watcher-window_stale: last event 3 h ago\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
}

// A pause taken with ov-cli holds back what a watcher's queued heartbeats bring, and the
// client's queue lets them go rather than send them again after the resume.
TEST_F(CliTest, PauseHoldsBackAWatchersHeartbeatsUntilResume) {
    const char* bucket = "ov-watcher-window_paused";
    // A second client acting as a window watcher; the third argument of create_bucket is passed as
    // true here.
    ov_client::OrvalisClient watcher("ov-watcher-window", false, "127.0.0.1", server->port_text());
    watcher.create_bucket(bucket, "currentwindow", true);
    const auto conn = watcher.connected();
    // Every heartbeat carries other data than the last, so each sends the one before.
    int beat = 0;
    // Data alternating between "a" and "b" keeps consecutive heartbeats from merging; each uses a
    // pulsetime of 2 s and the queued path.
    const auto send_beats = [&](int count) {
        for (int i = 0; i < count; ++i, ++beat) {
            const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now());
            watcher.heartbeat(bucket, Event({}, now, 0, {{"app", beat % 2 ? "a" : "b"}}), 2.0,
                              true);
        }
    };
    const auto queue_empty = [&] { return watcher.request_queue().size() == 0; };

    // An open-ended pause, so no timer can lift it during the test.
    Result r = cli({"pause", "--until-resumed"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tracking: paused until resumed\n");
    send_beats(6);
    // The queue empties and the bucket exists, yet the server stores none of the six heartbeats.
    ASSERT_TRUE(ov_testing::eventually(queue_empty));
    ASSERT_TRUE(ov_testing::eventually([&] { return client->get_buckets().contains(bucket); }));
    EXPECT_EQ(client->get_eventcount(bucket), 0);
    r = cli({"status"});
    EXPECT_NE(r.out.find("\ntracking: paused until resumed\n"), std::string::npos) << r.out;

    // The time before resuming: no stored event may start earlier.
    const auto resumed_after = std::chrono::system_clock::now();
    r = cli({"resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tracking: on\n");
    send_beats(4);
    // Waits until at least three of the four beats after the resume are stored.
    ASSERT_TRUE(ov_testing::eventually([&] { return client->get_eventcount(bucket) >= 3; }));
    for (const Event& e : client->get_events(bucket)) {
        // Floored to milliseconds before comparing with the stored timestamps.
        EXPECT_GE(e.timestamp(), std::chrono::floor<std::chrono::milliseconds>(resumed_after))
            << e.to_json_str();
    }
    EXPECT_NE(cli({"status"}).out.find("\ntracking: on\n"), std::string::npos);

    // The pause is there as a span.
    const std::string host = client->get_info()["hostname"];
    // The pause span is kept in a bucket named after the server's host name; exactly one span,
    // with status "paused".
    const auto spans = client->get_events("ov-paused_" + host);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].data(), Json({{"status", "paused"}}));
}

TEST_F(CliTest, PauseTakesADurationWithAUnitOrUntilResumed) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // or the start of the error
    };
    // A bare number is seconds, so 90 shows as 1m; the unit is case-insensitive (1.5H); a second
    // resume still succeeds; every usage error exits 2 and prints nothing to standard output.
    const std::vector<Case> cases = {
        {{"pause", "15m"}, 0, "tracking: paused, 15m left\n"},
        {{"pause", "1h"}, 0, "tracking: paused, 1h 00m left\n"},
        {{"pause", "90"}, 0, "tracking: paused, 1m left\n"},
        {{"pause", "1.5H"}, 0, "tracking: paused, 1h 30m left\n"},
        {{"pause", "--until-resumed"}, 0, "tracking: paused until resumed\n"},
        {{"resume"}, 0, "tracking: on\n"},
        {{"resume"}, 0, "tracking: on\n"},
        {{"pause"}, 2, "ov-cli: say how long"},
        {{"pause", "15m", "--until-resumed"}, 2, "ov-cli: "},
        {{"pause", "-5m"}, 2, "ov-cli: "},
        {{"pause", "0"}, 2, "ov-cli: "},
        {{"pause", "15x"}, 2, "ov-cli: "},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // The cases share one server and run in order, so each pause replaces the one before.
        const Result r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.out);
        } else {
            EXPECT_TRUE(r.err.starts_with(c.out)) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// An entry over both window time and time away counts whole, in its category, and takes the
// window time under it: the report and the server's blocks say the same.
TEST_F(CliTest, TrackAddsAnEntryThatReportsCountOnceInItsCategory) {
    const char* day = "2026-03-02T12:00:00Z";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;  // the output, or the start of the error
    };
    // In order: the entry is added; a second one overlapping it is refused by the server with 409,
    // and reversed times with 400; an impossible clock time, an empty category part and a missing
    // --to are usage errors, status 2.
    const std::vector<Case> cases = {
        {{"track", "Standup", "--from", "09:35", "--to", "09:55", "--category", "Work/Meetings"},
         0,
         "added Standup (Work/Meetings) from 2026-03-02T09:35:00+01:00 to "
         "2026-03-02T09:55:00+01:00\n"},
        {{"track", "Call", "--from", "09:50", "--to", "10:10"},
         1,
         "ov-cli: the server refused (409): The entry would overlap \"Standup\""},
        {{"track", "Call", "--from", "10:10", "--to", "10:00"},
         1,
         "ov-cli: the server refused (400): end must come after start"},
        {{"track", "Call", "--from", "25:00", "--to", "10:00"}, 2, "ov-cli: --from: '25:00'"},
        {{"track", "Call", "--from", "10:00", "--to", "10:10", "--category", "Work//x"},
         2,
         "ov-cli: --category: 'Work//x'"},
        {{"track", "Call", "--from", "10:00"}, 2, "ov-cli: "},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Result r = cli(c.args, day);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.text);
        } else {
            EXPECT_TRUE(r.err.starts_with(c.text)) << r.err;
        }
    }
    const Result r = cli({"report", "2026-03-02", "--by", "category", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json report = Json::parse(r.out);
    // 08:35-08:55 UTC: five minutes of Code, ten away, five of Code again.
    EXPECT_EQ(rows_of(report), (std::map<std::string, double>{{"Work > Programming", 2400},
                                                              {"Work > Meetings", 1200},
                                                              {"Work > Documents", 600}}));
    EXPECT_EQ(report["active"], 4200.0);
    // The server's own sum over the same local day must agree with the report.
    const Json direct = client->query(
        "return sum_durations(active)",
        {{parse_iso8601("2026-03-02T00:00:00+01:00"), parse_iso8601("2026-03-03T00:00:00+01:00")}});
    EXPECT_EQ(direct[0], report["active"]);
}

// One timer at a time, kept by the server: starting another stops the first.
TEST_F(CliTest, StartStopAndCurrentKeepOneTimer) {
    struct Case {
        std::vector<std::string> args;
        std::string out_start;
    };
    // In order: with no timer, current and stop both say so; starting Writing while Reading runs
    // stops Reading first.
    const std::vector<Case> cases = {
        {{"current"}, "no timer running\n"},
        {{"stop"}, "no timer running\n"},
        {{"start", "Reading", "--category", "Work"}, "timer: Reading (Work), "},
        {{"current"}, "timer: Reading (Work), "},
        {{"start", "Writing"}, "stopped Reading (Work)\ntimer: Writing, "},
        {{"current"}, "timer: Writing, "},
        {{"stop"}, "stopped Writing after "},
        {{"current"}, "no timer running\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Result r = cli(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
    }
    // An empty label fails with status 1.
    EXPECT_EQ(cli({"start", ""}).status, 1);
    const std::string host = client->get_info()["hostname"];
    // Both stopped timers become manual entries, the later first; a category is stored as an array
    // of its parts.
    const auto entries = client->get_events("ov-manual_" + host);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].data(), Json({{"label", "Writing"}}));
    EXPECT_EQ(entries[1].data(), Json::parse(R"({"label": "Reading", "category": ["Work"]})"));
}

// Goals are kept by the server: `goal add` checks what it can (the category among the user's,
// the duration, the days) and the server the rest; `goal list` and `today` show the server's
// standing of each goal on the user's day.
TEST_F(CliTest, GoalAddListRemoveAndToday) {
    const char* evening = "2026-03-02T22:30:00Z";  // a Monday, 23:30 in Berlin
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;  // the output, or the start of the error
    };
    // In order; the goals accepted are numbered 1 to 4. A refused goal never reaches the server,
    // which counts the 25h goal as goal 5 and refuses it because 90000 s is over 86400.
    const std::vector<Case> cases = {
        {{"goal", "list"}, 0, "no goals (add one with: ov-cli goal add CATEGORY --at-least 4h)\n"},
        {{"goal", "add", "Work", "--at-least", "1h"}, 0, "added goal 1: Work at least 1h a day\n"},
        {{"goal", "add", "Work/Programming", "--at-most", "45m", "--days", "weekdays"},
         0,
         "added goal 2: Work/Programming at most 45m a day (weekdays)\n"},
        {{"goal", "add", "all", "--at-least", "1h30m", "--per", "week"},
         0,
         "added goal 3: all at least 1h30m a week\n"},
        {{"goal", "add", "Work/Documents", "--at-most", "10m", "--days", "sat,sun"},
         0,
         "added goal 4: Work/Documents at most 10m a day (sat,sun)\n"},
        {{"goal", "add", "Games/Chess", "--at-most", "1h"},
         2,
         "ov-cli: there is no category 'Games/Chess' (categories: Communication, Games, Media, "
         "Work, Work/Documents, Work/Programming; or all)\n"},
        {{"goal", "add", "Work", "--at-least", "4x"},
         2,
         "ov-cli: --at-least: '4x' is not a duration such as 4h, 90m or 1h30m\n"},
        {{"goal", "add", "Work", "--at-least", "30m1h"}, 2, "ov-cli: --at-least: '30m1h'"},
        {{"goal", "add", "Work"}, 2, "ov-cli: say --at-least or --at-most"},
        {{"goal", "add", "Work", "--at-least", "1h", "--at-most", "2h"}, 2, "ov-cli: "},
        {{"goal", "add", "Work", "--at-least", "1h", "--days", "mon,funday"},
         2,
         "ov-cli: --days: 'mon,funday' is not weekdays, weekends or a list"},
        {{"goal", "add", "Work", "--at-least", "1h", "--per", "month"}, 2, "ov-cli: "},
        {{"goal", "add", "Work", "--at-least", "25h"},
         1,
         "ov-cli: the server refused (400): goals: goal 5: \"seconds\" must be a whole number "
         "from 1 to 86400"},
        {{"goal", "remove", "9"}, 2, "ov-cli: there is no goal 9 (goals: 1 to 4)\n"},
        {{"goal", "remove", "0"}, 2, "ov-cli: "},
        {{"goal", "list"},
         0,
         "1. ✓ Work: 1h 00m today, your 1h goal is met (daily goal)\n"
         "2. ✗ Work > Programming: 50m today, over your 45m limit (daily limit on "
         "mon,tue,wed,thu,fri)\n"
         "3.   All active time: 1h 10m this week of your 1h 30m goal (weekly goal)\n"
         "4.   Work > Documents: 10m today, within your 10m limit (daily limit on sat,sun, not "
         "today)\n"},
        {{"today"},
         0,
         "1h 00m · Work > Programming · Work: 1h 00m today, your 1h goal is met · Work > "
         "Programming: 50m today, over your 45m limit · All active time: 1h 10m this week of "
         "your 1h 30m goal\n"},
        {{"goal", "remove", "2"}, 0, "removed goal 2: Work/Programming\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Result r = cli(c.args, evening);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.text);
        } else {
            EXPECT_TRUE(r.err.starts_with(c.text)) << r.err;
        }
    }
    // The whole list as the server keeps it: the refused goals never reached it.
    EXPECT_EQ(Json::parse(client->_get("settings/goals").body), Json::parse(R"([
        {"category": ["Work"], "kind": "at_least", "seconds": 3600, "per": "day"},
        {"category": null, "kind": "at_least", "seconds": 5400, "per": "week"},
        {"category": ["Work", "Documents"], "kind": "at_most", "seconds": 600, "per": "day",
         "days": ["sat", "sun"]}])"));
    // The next morning counts a new day: only the ten minutes after midnight.
    EXPECT_TRUE(cli({"goal", "list"}, "2026-03-03T07:00:00Z")
                    .out.starts_with("1.   Work: 10m today of your 1h goal (daily goal)\n"));
}

// --start takes the beginning and --end the end of what `report` reads as a period, in local
// days; an ISO 8601 time is taken as it is.
TEST_F(CliTest, EventsBetweenPeriodsOrTimes) {
    struct Case {
        const char* now;
        std::vector<std::string> bounds;
        const char* start;  // the same bounds written out, for the events API
        const char* end;
    };
    // A period word or date at --start gives its first instant and at --end its last, in local
    // days; an ISO 8601 time is taken as given, and a missing --start leaves the start open.
    const Case cases[] = {
        {"2026-03-03T10:00:00+01:00",
         {"--start", "yesterday", "--end", "yesterday"},
         "2026-03-02T00:00:00+01:00",
         "2026-03-03T00:00:00+01:00"},
        {"2026-12-16T12:00:00Z",
         {"--start", "2026-03-02", "--end", "2026-03-02"},
         "2026-03-02T00:00:00+01:00",
         "2026-03-03T00:00:00+01:00"},
        {"2026-12-16T12:00:00Z",
         {"--start", "2026-03-01..2026-03-05", "--end", "2026-03-01..2026-03-05"},
         "2026-03-01T00:00:00+01:00",
         "2026-03-06T00:00:00+01:00"},
        {"2026-03-02T22:30:00Z",
         {"--start", "2026-03-02T09:20:00+01:00", "--end", "today"},
         "2026-03-02T09:20:00+01:00",
         "2026-03-03T00:00:00+01:00"},
        {"2026-10-25T12:00:00Z", {"--end", "last-week"}, nullptr, "2026-10-19T00:00:00+02:00"},
    };
    // Every case must select some but not all of the fixture's events, so the bounds really
    // filter.
    const std::size_t all = client->get_events(kWindow, -1).size();
    for (const auto& c : cases) {
        std::vector<std::string> args = {"events", kWindow};
        args.insert(args.end(), c.bounds.begin(), c.bounds.end());
        const Result r = cli(args, c.now);
        ASSERT_EQ(r.status, 0) << c.bounds[1] << ": " << r.err;
        std::optional<DateTime> start, end;
        if (c.start) start = parse_iso8601(c.start);
        if (c.end) end = parse_iso8601(c.end);
        const auto expected = client->get_events(kWindow, -1, start, end);
        ASSERT_FALSE(expected.empty()) << c.bounds[1];
        ASSERT_LT(expected.size(), all) << c.bounds[1];
        std::string lines;
        for (const auto& e : expected) lines += e.to_json_str() + "\n";
        // The command prints one JSON line per event, the same as the server's events for the same
        // bounds and in the same order.
        EXPECT_EQ(r.out, lines) << c.bounds[1];
    }
}

TEST_F(CliTest, ExportDeleteImportRoundTrip) {
    const auto file = ov_testing::fresh_dir("export") / "window.json";
    ASSERT_EQ(cli({"export", kWindow, "-o", file.string()}).status, 0);
    Json before = Json::parse(read_text(file));
    // All five fixture events are in the export.
    ASSERT_EQ(before["buckets"][kWindow]["events"].size(), 5u);

    const Result d = cli({"delete", kWindow, "--yes"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(cli({"buckets"}).out.find(kWindow), std::string::npos);

    const Result i = cli({"import", file.string()});
    ASSERT_EQ(i.status, 0) << i.err;
    Json after = Json::parse(cli({"export", kWindow}).out);
    // The server numbers imported events anew and stamps the import as the last update.
    for (Json* doc : {&after, &before}) {
        Json& bucket = (*doc)["buckets"][kWindow];
        bucket.erase("last_updated");
        for (auto& e : bucket["events"]) e.erase("id");
    }
    EXPECT_TRUE(ov_core::json_equal(after, before)) << after.dump() << "\n" << before.dump();
}

TEST_F(CliTest, DeleteAsksOnATerminalAndRefusesWithoutOne) {
    struct Case {
        bool terminal;
        const char* answer;
        int status;
        bool deleted;
    };
    // Without a terminal the command refuses with 2 even if "y" would follow; on a terminal "n" or
    // an empty answer gives 1 and deletes nothing; only "y" deletes, which is why it comes last.
    const Case cases[] = {{false, "y\n", 2, false},
                          {true, "n\n", 1, false},
                          {true, "\n", 1, false},
                          {true, "y\n", 0, true}};
    for (const auto& c : cases) {
        const Result r = cli({"delete", kAfk}, "2026-12-16T12:00:00Z", c.answer, c.terminal);
        EXPECT_EQ(r.status, c.status) << c.answer << r.err;
        EXPECT_EQ(cli({"buckets"}).out.find(kAfk) == std::string::npos, c.deleted) << c.answer;
    }
}

TEST_F(CliTest, ForgetShowsWhatMatchesAsksAndDeletesExactlyThat) {
    struct Case {
        std::vector<std::string> args;
        bool terminal;
        const char* answer;
        int status;
        std::string out;                // a part of what is printed
        std::set<std::string> deleted;  // titles
        std::string err = "";
    };
    // "CODE" matches case-insensitively: main.cpp and notes.md, 1200 + 1800 = 3000 s = 50m. A
    // start of 22:50:01 UTC leaves out bash, which starts at 22:50:00, and keeps the 30-hour
    // event. Without --yes and without a terminal nothing is deleted and the status is 2.
    const std::vector<Case> cases = {
        {{"--app", "CODE", "--yes"},
         false,
         "",
         0,
         "2 events (50m) match: ov-watcher-window_fixture 2\ndeleted 2 events (50m)\n",
         {"main.cpp", "notes.md"}},
        // A local day: the Terminal event starts at 23:50 in Berlin on 2 March; the long one
        // in October is outside.
        {{"--title", "bash|night", "--from", "2026-03-02", "--to", "2026-03-02", "--yes"},
         false,
         "",
         0,
         "deleted 1 event (20m)",
         {"bash"}},
        {{"--title", "bash|night", "--from", "2026-03-02T22:50:01Z", "--yes"},
         false,
         "",
         0,
         "deleted 1 event (30h 00m)",
         {"night"}},
        {{"--app", "code"},
         false,
         "",
         2,
         "2 events (50m) match",
         {},
         "refusing to delete without --yes when not run from a terminal; nothing was deleted"},
        {{"--app", "code"}, true, "n\n", 1, "Delete 2 events (50m)? [y/N] not deleted", {}},
        {{"--app", "code"},
         true,
         "y\n",
         0,
         "Delete 2 events (50m)? [y/N] deleted 2 events",
         {"main.cpp", "notes.md"}},
        {{"--url", "example", "--yes"}, false, "", 0, "no event matches; nothing to delete", {}},
        {{"--app", "code", "--host", "elsewhere", "--yes"},
         false,
         "",
         1,
         "",
         {},
         "no data of a computer named 'elsewhere'"},
        {{"--title", "bank(", "--yes"}, false, "", 1, "", {}, "missing closing parenthesis"},
        {{"--yes"}, false, "", 2, "", {}, "name what to forget: --app, --title or --url"},
        {{"--app", "code", "--to", "someday", "--yes"}, false, "", 2, "", {}, "--to: 'someday'"},
    };
    // Every deleted event is inserted again after its case, so each case starts from the full
    // fixture.
    std::map<std::string, Event> put_back;  // each event by its title, to restore it
    for (const auto& e : client->get_events(kWindow)) put_back.emplace(e.data()["title"], e);
    const auto titles = [&] {
        std::set<std::string> out;
        for (const auto& e : client->get_events(kWindow)) out.insert(e.data()["title"]);
        return out;
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "forget");
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line + (c.terminal ? "(terminal)" : ""));
        const auto before = titles();
        const Result r = cli(args, "2026-12-16T12:00:00Z", c.answer, c.terminal);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // An empty expected text is found in any output, so such cases check only the status and
        // the remaining titles.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        std::set<std::string> expected;
        for (const auto& t : before) {
            if (!c.deleted.contains(t)) expected.insert(t);
        }
        EXPECT_EQ(titles(), expected) << r.err;
        for (const auto& t : c.deleted) client->insert_events(kWindow, {put_back.at(t)});
    }
}

TEST_F(CliTest, QueryFromStandardInput) {
    // "-" reads the program from standard input; over the fixture day the window events sum to
    // 4200 s.
    const Result r = cli({"query", "-", "2026-03-02"}, "2026-12-16T12:00:00Z",
                         "return sum_durations(query_bucket(\"ov-watcher-window_fixture\"))\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out), 4200.0);
    const Result bad = cli({"query", "-"}, "2026-12-16T12:00:00Z", "return nothing(\n");
    EXPECT_EQ(bad.status, 1);
    // A query the server rejects exits 1 with a single-line message.
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
}

// Off on the fixture's server; on a server with a sync folder holding another computer's
// files and a folder of a newer format, each computer on a line and the problem named.
TEST_F(CliTest, SyncStatusNamesEachComputerAndItsProblems) {
    const Result off = cli({"sync", "status"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find("sync is off"), std::string::npos) << off.out;

    // Two device folders: the first holds a version 1 header followed by a bucket record and a put
    // record, the second only a version 2 header.
    const auto sync_dir = ov_testing::fresh_dir("sync");
    const std::string laptop = "0f3c2a4e-1d2b-4c8e-9a7f-6b5d4c3b2a10";
    const std::string newer = "1f3c2a4e-1d2b-4c8e-9a7f-6b5d4c3b2a10";
    std::filesystem::create_directories(sync_dir / laptop);
    std::filesystem::create_directories(sync_dir / newer);
    std::ofstream(sync_dir / laptop / "000000000001.jsonl")
        << R"({"format":"orvalis-sync","version":1,"device_id":")" << laptop
        << R"(","epoch":"e1","hostname":"laptop"})"
        << "\n"
        << R"({"seq":1,"op":"bucket","bucket":"w_laptop","type":"currentwindow","client":"w","hostname":"laptop","created":0,"reset":true})"
        << "\n"
        << R"({"seq":2,"op":"put","bucket":"w_laptop","id":1,"start":0,"end":5000000,"data":{}})"
        << "\n";
    std::ofstream(sync_dir / newer / "000000000001.jsonl")
        << R"({"format":"orvalis-sync","version":2,"device_id":")" << newer << "\"}\n";
    // A second server reading the sync folder, apart from the fixture's.
    ov_testing::ServerProcess synced({"--db", (ov_testing::fresh_dir("db") / "s.sqlite").string(),
                                      "--sync-dir", sync_dir.string()});
    std::ostringstream out, err;
    std::istringstream in;
    ov_cli::Environment env{
        out,
        err,
        in,
        false,
        false,
        false,
        std::chrono::floor<ov_core::Microseconds>(std::chrono::system_clock::now())};
    Result on{};
    // Asks again until the server has read both records of the first folder.
    ASSERT_TRUE(ov_testing::eventually([&] {
        out.str("");
        on = {ov_cli::run({"--host", "127.0.0.1", "--port", synced.port_text(), "sync", "status"},
                          env),
              out.str(), err.str()};
        return on.out.find("laptop (" + laptop + "): 1 bucket(s), 2 records read") !=
               std::string::npos;
    })) << on.out
        << on.err;
    // The status is 1 because a problem is reported.
    EXPECT_EQ(on.status, 1);
    EXPECT_NE(on.out.find("sync folder " + sync_dir.string()), std::string::npos) << on.out;
    EXPECT_NE(on.out.find("problem: file 000000000001.jsonl is skipped: format version 2"),
              std::string::npos)
        << on.out;
    EXPECT_EQ(synced.stop(), 0);
}

TEST(CliProgram, ErrorsAreOneLineWithTheirStatus) {
    // A free port on which nothing listens, so every call to the server fails.
    const std::string down = "--host 127.0.0.1 --port " + std::to_string(ov_testing::free_port());
    struct Case {
        std::string args;
        int status;
    };
    // An unreachable server gives 1; a bad --by, a misspelt period word, an unknown command and no
    // command at all give 2.
    const Case cases[] = {
        {down + " status", 1},
        {down + " report week", 1},
        {down + " report --by nothing", 2},
        {down + " report tomorow", 2},
        {down + " frobnicate", 2},
        {down, 2},
    };
    for (const auto& c : cases) {
        const Result r = run_program(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
        // rfind with position 0 returns 0 only when the text starts with the prefix.
        EXPECT_EQ(r.err.rfind("ov-cli: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Help goes to standard output with status 0.
    for (const char* help : {"--help", "report --help", "delete --help"}) {
        const Result r = run_program(help);
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << help << r.out;
    }
}

// Each usage error is found before the server is asked (none answers here), exits 2 and says
// what would have been accepted.
TEST(CliProgram, UsageErrorsSayWhatIsAccepted) {
    const auto folder = ov_testing::fresh_dir("a-folder");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"--port", "abc", "status"}, {"--port", "'abc'", "1 to 65535"}},
        {{"--port", "0", "buckets"}, {"--port", "1 to 65535"}},
        {{"--port", "65536", "buckets"}, {"--port", "1 to 65535"}},
        {{"--port", "+80", "buckets"}, {"--port", "1 to 65535"}},
        {{"bogus"}, {"unknown command 'bogus'", "report, today, status", "sync, query"}},
        {{"sync", "bogus"}, {"unknown command 'bogus'", "status"}},
        {{"report", "--limit", "-1"}, {"--limit", "'-1'", "0 or more"}},
        {{"report", "--limit", "1.5"}, {"--limit", "0 or more"}},
        {{"report", "--limit", "99999999999"}, {"--limit", "0 or more"}},
        {{"status", "--stale-after", "0"}, {"--stale-after", "1 or more"}},
        {{"events", "b", "--start", "yesterdy"},
         {"--start", "'yesterdy'", "ISO 8601", "yesterday, week, last-week, month"}},
        {{"events", "b", "--start", "today", "--end", "2026-02-30"}, {"--end", "ISO 8601"}},
        {{"import", folder.string()}, {folder.string() + " is a folder"}},
        {{"query", folder.string()}, {folder.string() + " is a folder"}},
    };
    const std::string down = std::to_string(ov_testing::free_port());
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--host", "127.0.0.1"};
        // The --port cases supply their own port, possibly invalid, instead of the free one.
        if (c.args[0] != "--port") args.insert(args.end(), {"--port", down});
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string words;
        for (const auto& a : c.args) words += a + " ";
        std::ostringstream out, err;
        std::istringstream in;
        ov_cli::Environment env{
            out, err, in, false, false, false, parse_iso8601("2026-12-16T12:00:00Z").instant};
        const int status = ov_cli::run(args, env);
        const std::string line = err.str();
        EXPECT_EQ(status, 2) << words << ": " << line;
        for (const auto& part : c.said) {
            EXPECT_NE(line.find(part), std::string::npos)
                << words << ": " << part << " in: " << line;
        }
        // The message stays one short line.
        EXPECT_LT(line.size(), 240u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
}

// The man page is written by hand: every command and option the program knows must be in it.
TEST(CliProgram, ManPageNamesEveryCommandAndOption) {
    const std::string man = read_text(OV_CLI_MAN);
    const std::string help = run_program("--help").out;
    const auto commands_at = help.find("Subcommands:");
    ASSERT_NE(commands_at, std::string::npos) << help;
    std::istringstream lines(help.substr(commands_at));
    std::string line;
    std::getline(lines, line);
    int commands = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string command;
        // Blank lines under the heading are skipped and not counted.
        if (!(words >> command)) continue;
        ++commands;
        EXPECT_NE(man.find("\\fB" + command + "\\fR"), std::string::npos) << command;
        // A command of commands (goal add, ...): each of them with its options.
        std::vector<std::string> words_of = {command};
        const std::string command_help = run_program(command + " --help").out;
        if (const auto subs = command_help.find("Subcommands:"); subs != std::string::npos) {
            std::istringstream sub_lines(command_help.substr(subs));
            std::getline(sub_lines, line);
            for (std::string sub; std::getline(sub_lines, line);) {
                if (std::istringstream(line) >> sub) {
                    EXPECT_NE(man.find("\\fB" + command + "\\fR \\fB" + sub + "\\fR"),
                              std::string::npos)
                        << command << " " << sub;
                    words_of.push_back(command + " " + sub);
                }
            }
        }
        for (const std::string& words_used : words_of) {
            const std::string sub_help = run_program(words_used + " --help").out;
            // Every "--" in the help counts as an option, ending at a space, comma, equals sign or
            // line break; in roff each hyphen is written as \-.
            for (std::size_t at = 0; (at = sub_help.find("--", at)) != std::string::npos;) {
                const auto end = sub_help.find_first_of(" ,=\n", at);
                std::string option = sub_help.substr(at, end - at);
                at = end;
                std::string roff;  // "--all-time" is written "\-\-all\-time" in roff
                for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
                EXPECT_NE(man.find(roff), std::string::npos) << words_used << " " << option;
            }
        }
    }
    // The help lists 18 commands, so a command added later without a man page entry also changes
    // this count.
    EXPECT_EQ(commands, 18) << help;
}

}  // namespace test_commands
