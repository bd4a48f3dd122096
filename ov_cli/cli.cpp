/*
 * Implements ov-cli's command line. run builds a CLI11 app whose subcommands come from the
 * kCommands table: each entry's define function binds its arguments into one shared Options, and
 * after parsing run calls the run function of the subcommand that was named. A Context gives that
 * function the options, the Environment's streams, terminal flags and fixed time, and a client
 * made only on first use, inside a Session that removes the run's lock and queue files afterwards.
 * Commands talk to the server through the client's _get and _post calls with JSON bodies, and
 * period words resolved with the server's day rules give the time ranges of report, events and
 * forget. Errors travel as exceptions: a Failure brings its own message and status, parse errors
 * give 2, other errors 1, and each is printed as one line on the error stream.
 */
#include "ov_cli/cli.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "ov_cli/report.hpp"
#include "ov_client/client.hpp"
#include "ov_core/dirs.hpp"
#include "ov_core/json.hpp"
#include "ov_core/log.hpp"
#include "ov_core/periods.hpp"
#include "ov_core/version.hpp"

namespace ov_cli {

using ov_core::DayRules;
using ov_core::Json;
using ov_core::kPeriodForms;
using ov_core::local_day_start;
using ov_core::parse_start_of_day;
using ov_core::Period;
using ov_core::PeriodError;
using ov_core::resolve_period;

namespace {

// A failure that ends the command with a message and a status.
struct Failure {
    // Printed after "ov-cli: " by run, with line breaks turned into spaces by one_line.
    std::string message;
    // Returned by run as the exit status; this file uses 2 where the command line or an input file
    // is wrong and 1 where reading, writing or the server fails.
    int status;
};

// The client of one run. Its name carries the process id: the client's single-instance lock
// must not stop a status bar's ov-cli while another one runs. The lock and queue files of that
// name serve nothing after the run (ov-cli never queues), so they are removed again.
class Session {
  public:
    // An empty host or port becomes nullopt, so the client falls back on its own settings for that
    // part of the address.
    Session(bool testing, const std::string& host, const std::string& port)
        : name_("ov-cli-" + std::to_string(::getpid())) {
        client_ = std::make_unique<ov_client::OrvalisClient>(
            name_, testing, host.empty() ? std::nullopt : std::optional(host),
            port.empty() ? std::nullopt : std::optional(port));
        // Both paths are taken from the client's lock name once it exists, so the destructor can
        // remove exactly the files this process's client used.
        lock_ = ov_core::dirs::get_cache_dir("client_locks") /
                ov_client::lock_file_name(client_->lock_name());
        store_ = ov_client::RequestQueue::store_path(client_->lock_name(), testing);
    }
    // The client is destroyed first, before its files are removed, so nothing of this run is still
    // using them when they go.
    ~Session() {
        client_.reset();
        std::error_code ec;
        // The store itself and its -wal, -shm and -journal side files; the error_code form makes a
        // file that was never created count as no error.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            std::filesystem::remove(store_.string() + suffix, ec);
        }
        std::filesystem::remove(lock_, ec);
    }
    // A copy would remove the same files a second time when it is destroyed, so Session is not
    // copyable.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ov_client::OrvalisClient& client() { return *client_; }

  private:
    std::string name_;
    std::unique_ptr<ov_client::OrvalisClient> client_;
    // The lock file in the cache folder's client_locks, removed by the destructor.
    std::filesystem::path lock_;
    std::filesystem::path store_;
};

// A setting stored by the server, or nothing when it is not set (404) or the server has no
// settings store.
std::optional<Json> server_setting(ov_client::OrvalisClient& client, const std::string& key) {
    try {
        // A status other than success surfaces as HttpStatusError and is sorted out by the
        // handlers below.
        const auto response = client._get("settings/" + key);
        Json value = Json::parse(response.body);
        // A body of the form {"value": ...} gives its inner value; any other JSON body is the
        // setting itself.
        if (value.is_object() && value.contains("value")) return value["value"];
        return value;
    } catch (const ov_client::HttpStatusError& e) {
        // Only 404 means "not set"; every other status is rethrown to run, which prints the
        // server's message with status 1.
        if (e.status() == 404) return std::nullopt;
        throw;
    } catch (const Json::parse_error&) {
        return std::nullopt;
    }
}

// Starts from DayRules' defaults and overrides a rule only where the server holds it as a string;
// a missing or non-string setting leaves the default.
DayRules day_rules(ov_client::OrvalisClient& client) {
    DayRules rules;
    if (const auto sod = server_setting(client, "start_of_day"); sod && sod->is_string()) {
        rules.start_of_day = parse_start_of_day(sod->get<std::string>());
    }
    if (const auto fdw = server_setting(client, "first_day_of_week"); fdw && fdw->is_string()) {
        // Only the exact text "sunday" sets a Sunday week; any other string sets
        // week_starts_sunday to false.
        rules.week_starts_sunday = fdw->get<std::string>() == "sunday";
    }
    return rules;
}

std::string read_file(const std::string& path, std::istream& in) {
    std::stringstream text;
    // "-" reads the given input stream to its end, so a file can be piped in.
    if (path == "-") {
        text << in.rdbuf();
        return text.str();
    }
    // A folder opens as a stream and reads as nothing, which would be taken for an empty file.
    if (std::filesystem::is_directory(path)) throw Failure{path + " is a folder, not a file", 2};
    std::ifstream file(path, std::ios::binary);
    // A path that cannot be opened is a failure of status 1, unlike a folder, which is wrong input
    // with status 2.
    if (!file) throw Failure{"Cannot read " + path, 1};
    text << file.rdbuf();
    return text.str();
}

Json parse_json_file(const std::string& path, std::istream& in) {
    try {
        // Only JSON syntax errors become a usage failure naming the path; read_file's own failures
        // pass through with their status.
        return Json::parse(read_file(path, in));
    } catch (const Json::parse_error& e) {
        throw Failure{path + " is not JSON: " + e.what(), 2};
    }
}

// Category rules given on the command line, in the form `categorize` takes them; nothing when
// the user's categories (the server's) apply.
std::optional<Json> rules_from_file(const std::string& rules_file, std::istream& in) {
    // An empty name means --rules was not given.
    if (rules_file.empty()) return std::nullopt;
    Json rules = parse_json_file(rules_file, in);
    // Only the outer list is checked here; the shape of each pair is left to whoever reads the
    // rules.
    if (!rules.is_array()) {
        throw Failure{rules_file + ": the rules must be a JSON list of [category, rule] pairs", 2};
    }
    return rules;
}

Period period_for(const std::string& word, bool all_time, const DayRules& rules,
                  ov_core::TimePoint now) {
    // all_time ignores the word and covers from 1970-01-01 UTC to the start of the second UTC day
    // after now: with now 2026-03-04T23:00Z, the end is 2026-03-06T00:00Z.
    if (all_time) {
        using namespace std::chrono;
        const auto start = sys_days(year{1970} / January / 1);
        const auto end = floor<days>(now) + days{2};
        return {ov_core::DateTime::utc(start), ov_core::DateTime::utc(end), "all time"};
    }
    try {
        return resolve_period(word, now, rules);
    } catch (const PeriodError& e) {
        // A word that cannot be resolved becomes a usage failure with status 2.
        throw Failure{e.what(), 2};
    }
}

// The query request of a program for one period, about the computer named (none: the
// server's own choice of "this computer").
Json query_request(const std::string& program, const Period& period, const std::string& computer) {
    // One time period in ISO 8601 interval form, "start/end", and the program as the only element
    // of the query list.
    Json request = {{"timeperiods", Json::array({ov_core::format_iso8601(period.start) + "/" +
                                                 ov_core::format_iso8601(period.end)})},
                    {"query", Json::array({program})}};
    // Without --host the request names no host, leaving the choice to the server.
    if (!computer.empty()) request["host"] = computer;
    return request;
}

Json run_query_request(ov_client::OrvalisClient& client, const Json& request) {
    // The answer is a list with one result per time period; only one is sent, so its first element
    // is the result, and an empty list makes at throw, which run reports with status 1.
    return Json::parse(client._post("query/", request).body).at(0);
}

// The names of the computers whose data the server holds.
std::vector<std::string> computer_names(ov_client::OrvalisClient& client) {
    std::vector<std::string> names;
    // A missing "computers" or "name" member throws from at, which run reports with status 1.
    const Json answer = Json::parse(client._get("computers").body);
    for (const Json& c : answer.at("computers")) {
        names.push_back(c.at("name").get<std::string>());
    }
    return names;
}

std::string age_text(std::chrono::seconds age) {
    // Each unit applies below twice its size, and division truncates: 119 s is "119 s ago", 120 s
    // is "2 min ago", 7199 s is "119 min ago", 172799 s is "47 h ago" and 172800 s is "2 days
    // ago".
    const auto s = age.count();
    // A negative age, from an event whose end lies after now, gets its own text.
    if (s < 0) return "in the future";
    if (s < 120) return std::to_string(s) + " s ago";
    if (s < 7200) return std::to_string(s / 60) + " min ago";
    if (s < 172800) return std::to_string(s / 3600) + " h ago";
    return std::to_string(s / 86400) + " days ago";
}

std::string one_line(std::string text) {
    // Both \n and \r become spaces, so every message run prints stays on the one line it starts.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// The server's own message of a refused request, else the client's description.
std::string http_error_text(const ov_client::HttpStatusError& e) {
    // The body may be empty or not JSON; parse errors are swallowed so the client's own
    // description is used instead.
    try {
        const Json body = Json::parse(e.body());
        if (body.is_object() && body.contains("message") && body["message"].is_string()) {
            return "the server refused (" + std::to_string(e.status()) +
                   "): " + body["message"].get<std::string>();
        }
    } catch (const Json::parse_error&) {
    }
    // Also reached for a JSON body without a string "message".
    return e.what();
}

std::string when(const Json& time, ov_core::TimePoint now) {
    // A null or absent time, as the server gives for something that never happened, reads as
    // "never".
    if (!time.is_string()) return "never";
    return age_text(std::chrono::floor<std::chrono::seconds>(
        now - ov_core::parse_iso8601(time.get<std::string>()).instant));
}

// The server's GET /api/0/sync in lines; 1 when something keeps data from moving.
int print_sync_status(const Json& s, Environment& env) {
    // A missing "enabled" member counts as sync being off.
    if (!s.value("enabled", false)) {
        env.out << "sync is off: set sync_dir in ov-server.toml to a folder shared with your "
                   "other computers (see the README, \"Sharing data between computers\")\n";
        return 0;
    }
    // Becomes 1 on the first error, but every device is still printed.
    int status = 0;
    const Json& e = s["export"];
    env.out << "sync folder " << s.value("sync_dir", std::string()) << "\n"
            << "this computer (" << s.value("device_id", std::string())
            << "): " << e.value("last_seq", 0) << " records written, " << e.value("pending", 0)
            << " waiting, last written " << when(e["last_export"], env.now) << "\n";
    // An export error is printed and makes the status 1; a null error means none.
    if (e["error"].is_string()) {
        env.out << "  error: " << one_line(e["error"].get<std::string>()) << "\n";
        status = 1;
    }
    // An empty device list gets a line of its own so the output never ends after the export line
    // without a word about other computers.
    if (s["devices"].empty()) env.out << "no other computer's files found yet\n";
    for (const Json& d : s["devices"]) {
        // A device without a string hostname shows as "?".
        env.out << (d["hostname"].is_string() ? d["hostname"].get<std::string>() : "?") << " ("
                << d.value("device_id", std::string()) << "): " << d.value("buckets", 0)
                << " bucket(s), " << d.value("seq", 0) << " records read, last read "
                << when(d["last_import"], env.now) << "\n";
        // Each device with an error also makes the status 1.
        if (d["error"].is_string()) {
            env.out << "  problem: " << one_line(d["error"].get<std::string>()) << "\n";
            status = 1;
        }
    }
    return status;
}

// A whole number from `min` to `max`, in digits only. CLI11's own checks would let "+80" or "0x50"
// pass, and name an open range's end as a double of over three hundred digits.
CLI::Validator whole_number(long long min, long long max, const std::string& expected,
                            const std::string& help) {
    // CLI11 treats a returned empty string as success and any other text as the error message.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            long long value = 0;
            // The digits-only test comes first, so "+80", "0x50", "-1" and " 80" all fail while
            // "080" passes as 80.
            const bool digits =
                !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            // from_chars reports result_out_of_range for a number too large for long long, such as
            // twenty nines, which the ec test below turns into the error message.
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (!digits || ec != std::errc{} || value < min || value > max) {
                return "'" + text + "' is not " + expected;
            }
            return {};
        },
        help);
}

// Everything a command line can set; each command reads the members it defined.
struct Options {
    std::string host;
    std::string port;
    bool testing = false;

    // Default of report and query; today ignores it.
    std::string period_word = "today";
    std::string by_text = "app";
    std::string format_text = "table";
    std::string rules_file;
    // Empty means the server's own choice of this computer; "all" makes report list every
    // computer.
    std::string computer;  // report's and today's --host
    // 0 shows every row, as the --limit help says.
    int limit = 10;
    bool all_time = false;
    bool print_query = false;

    // In seconds; status warns only above this age.
    int stale_after = 60;

    std::string bucket;
    std::string start_text;
    std::string end_text;
    // Stays -1 when --limit is not given and is passed to get_events as it is.
    int event_limit = -1;

    std::vector<std::string> export_buckets;
    std::string output;

    std::string input;
    bool skip_existing = false;
    bool yes = false;

    // Empty when no duration was given, so run_pause can tell that case from a given number; holds
    // seconds after the unit transform.
    std::optional<double> pause_seconds;
    bool until_resumed = false;
    // forget shares start_text and end_text with events, whose --start and --end fill the same
    // members.
    std::string forget_app;  // forget's patterns; its period is start_text and end_text
    std::string forget_title;
    std::string forget_url;

    std::string label;     // a manual entry's or a timer's
    std::string category;  // "Work/Meetings"

    std::string goal_category;  // goal add's: "Work/Meetings" or "all"
    std::string at_least;       // goal add's amounts: "4h", "90m", "1h30m"
    std::string at_most;
    std::string per = "day";
    std::string goal_days;    // "weekdays", "weekends" or "mon,tue,..."
    // Checked to be 1 or more at parse time, so goal remove can index with n - 1.
    int goal_number = 0;      // goal remove's, from 1 as goal list numbers them
    // Set by the callback of the goal subcommand that was chosen.
    std::string goal_action;  // "add", "list" or "remove"
};

// One run of a command. The client is made when a command first needs it, so that a command
// finds its usage errors before any settings file or lock is touched.
class Context {
  public:
    // Holds references only: the Options and Environment must outlive the Context, as they do
    // within run.
    Context(const Options& options, Environment& env) : options(options), env(env) {}

    // Creating the Session here, not in the constructor, lets usage errors found before the first
    // call fail without touching settings, lock or queue files.
    ov_client::OrvalisClient& client() {
        if (!session_) {
            session_ = std::make_unique<Session>(options.testing, options.host, options.port);
            // Captured once, right after the client is made, for the unreachable-server message.
            server_ = session_->client().server_address();
        }
        return session_->client();
    }
    // The server's address once the client exists, for the message when it cannot be reached.
    const std::string& server() const { return server_; }

    const Options& options;
    Environment& env;

  private:
    std::unique_ptr<Session> session_;
    // Until a client exists, or if making it throws, the unreachable message names "the server".
    std::string server_ = "the server";
};

// A period word that cannot be read is a usage error, found before asking the server.
void check_period_word(const std::string& word, ov_core::TimePoint now) {
    try {
        // Empty DayRules suffice to tell whether the word can be read; the period actually used is
        // resolved later with the server's rules, and this result is dropped.
        resolve_period(word, now, {});
    } catch (const PeriodError& e) {
        throw Failure{e.what(), 2};
    }
}

// The options `report` and `today` share: whose time, and which categories.
void add_computer_options(CLI::App& cmd, Options& o) {
    cmd.add_option("--host", o.computer,
                   "Computer whose time to show: a name as GET /api/0/computers lists it, or all "
                   "(default: this computer)");
    cmd.add_option("--rules", o.rules_file,
                   "Category rules as categorize takes them ([[category, rule], ...]) instead of "
                   "your categories");
}

void define_report(CLI::App& cmd, Options& o) {
    cmd.add_option("period", o.period_word,
                   "today, yesterday, week, last-week, month, YYYY-MM-DD or A..B");
    cmd.add_option("--by", o.by_text, "Grouping")
        ->check(CLI::IsMember({"app", "title", "category", "domain"}));
    // 0 is allowed and means all rows; INT_MAX keeps the value inside the int member.
    cmd.add_option("--limit", o.limit, "Rows to show (0: all)")
        ->check(whole_number(0, INT_MAX, "a whole number of 0 or more", "0 or more"));
    cmd.add_option("--format", o.format_text, "Output form")
        ->check(CLI::IsMember({"table", "csv", "json"}));
    // With --all-time the period word is not checked or used.
    cmd.add_flag("--all-time", o.all_time, "Every event the server holds");
    add_computer_options(cmd, o);
    cmd.add_flag("--print-query", o.print_query,
                 "Print the query request (for POST /api/0/query/) instead of sending it");
}

void define_today(CLI::App& cmd, Options& o) {
    add_computer_options(cmd, o);
}

// Each goal's standing on the day `date` (YYYY-MM-DD), as the server counts it; none from a server
// without goals.
Json goal_progress(ov_client::OrvalisClient& client, const std::string& date,
                   const std::string& computer) {
    ov_client::http::Params params = {{"date", date}};
    // Only a given --host is sent, so an empty computer leaves the choice to the server.
    if (!computer.empty()) params.emplace_back("host", computer);
    try {
        return Json::parse(client._get("goals/progress", params).body).at("goals");
    } catch (const ov_client::HttpStatusError& e) {
        // A server without goals answers 404, which reads as no goals, so today prints its line
        // without goal texts.
        if (e.status() == 404) return Json::array();
        throw;
    }
}

// `report` and its one-line form `today`, which shows the top category (or app) of today.
int report_or_today(Context& ctx, bool is_today) {
    const Options& o = ctx.options;
    Environment& env = ctx.env;
    // Checked before the client is made, so a bad word fails with status 2 without contacting the
    // server; today always uses "today", so it has nothing to check.
    if (!is_today && !o.all_time) check_period_word(o.period_word, env.now);
    auto& client = ctx.client();
    // Day rules come from the server before the period is resolved, since the days of "week" or
    // "yesterday" depend on start_of_day and the first day of the week.
    const DayRules rules = day_rules(client);
    // today is always today's period and never all time, whatever --all-time says.
    const Period period =
        period_for(is_today ? "today" : o.period_word, !is_today && o.all_time, rules, env.now);
    // today keeps grouping by app, since today_query does not take a grouping.
    GroupBy by = GroupBy::app;
    if (!is_today) {
        if (o.by_text == "title") by = GroupBy::title;
        if (o.by_text == "category") by = GroupBy::category;
        if (o.by_text == "domain") by = GroupBy::domain;
    }
    // Read after the server was contacted, so a bad --rules file fails only then; "-" reads the
    // rules from the input stream.
    const std::optional<Json> categories = rules_from_file(o.rules_file, env.in);
    const Json request = query_request(
        is_today ? today_query(categories) : report_query(by, categories), period, o.computer);
    // --print-query still needed the server above for its day rules, since the request's period
    // depends on them; it only skips sending the query.
    if (o.print_query) {
        env.out << ov_core::to_json_text(request) << "\n";
        return 0;
    }
    const Json answer = run_query_request(client, request);
    if (is_today) {
        env.out << today_line(answer);
        // Goals are asked for the date of the resolved today period, about the same computer as
        // the line.
        for (const Json& g : goal_progress(client, period.label, o.computer)) {
            // A goal whose "applies" is false is left out of the line; a goal without that member
            // counts as applying.
            if (g.value("applies", true)) env.out << " · " << g["text"].get<std::string>();
        }
        env.out << "\n";
        return 0;
    }
    Report r = read_report(answer, by, period.label, o.limit);
    // With "all" the report lists every computer the server knows; otherwise it lists the one
    // computer the report names.
    r.computers = r.computer == "all" ? computer_names(client) : std::vector{r.computer};
    const Format format = o.format_text == "csv"    ? Format::csv
                          : o.format_text == "json" ? Format::json
                                                    : Format::table;
    // CSV holds rows only: the note goes beside it.
    if (format == Format::csv && !r.afk_known) env.err << "ov-cli: " << kNoAfkNote << "\n";
    // Colour only when standard output is a terminal and NO_COLOR is not set to a non-empty value.
    const bool colour = env.out_is_terminal && !env.no_color;
    write_report(env.out, r, format, Style{colour, 20});
    return 0;
}

int run_report(Context& ctx) {
    return report_or_today(ctx, false);
}

int run_today(Context& ctx) {
    return report_or_today(ctx, true);
}

// --- Pausing tracking: the server holds the pause, whichever program sends. ---

// "tracking: paused, 12m left" and the like, from the server's answer.
std::string pause_text(const Json& pause) {
    // A missing "paused" member counts as tracking being on.
    if (!pause.value("paused", false)) return "tracking: on";
    // Without a string remaining_text the pause has no end and lasts until resumed.
    if (pause["remaining_text"].is_string())
        return "tracking: paused, " + pause["remaining_text"].get<std::string>() + " left";
    return "tracking: paused until resumed";
}

void print_pause_line(ov_client::OrvalisClient& client, Environment& env) {
    // Only HTTP status errors are swallowed; an unreachable server still reaches run's handler.
    try {
        env.out << pause_text(Json::parse(client._get("pause").body)) << "\n";
    } catch (const ov_client::HttpStatusError&) {
        // A server without pausing: nothing to say.
    }
}

// The transform turns "15m" into 900 and "1.5h" into 5400, case-insensitively so "15M" works too,
// and PositiveNumber then refuses 0 and negative values.
void define_pause(CLI::App& cmd, Options& o) {
    // "15m", "1h", "90s", "1.5h"; a bare number is seconds.
    auto* duration =
        cmd.add_option("duration", o.pause_seconds, "How long: 15m, 1h, 90s (seconds by default)")
            ->transform(CLI::AsNumberWithUnit(
                std::map<std::string, double>{
                    {"s", 1}, {"sec", 1}, {"m", 60}, {"min", 60}, {"h", 3600}, {"hour", 3600}},
                CLI::AsNumberWithUnit::CASE_INSENSITIVE))
            ->check(CLI::PositiveNumber);
    // Giving both a duration and --until-resumed is a parse error with status 2.
    cmd.add_flag("--until-resumed", o.until_resumed, "Pause until `ov-cli resume`")
        ->excludes(duration);
}

int run_pause(Context& ctx) {
    const Options& o = ctx.options;
    // Neither form given is a usage error before the server is contacted.
    if (!o.pause_seconds && !o.until_resumed)
        throw Failure{"say how long: a duration (15m, 1h) or --until-resumed", 2};
    // The duration is sent in seconds as a number with a fraction, from the unit transform.
    const Json body =
        o.until_resumed ? Json{{"until_resumed", true}} : Json{{"duration", *o.pause_seconds}};
    const Json answer = Json::parse(ctx.client()._post("pause", body).body);
    ctx.env.out << pause_text(answer) << "\n";
    return 0;
}

void define_resume(CLI::App&, Options&) {}

int run_resume(Context& ctx) {
    // resume sends an empty JSON object as its body.
    const Json answer = Json::parse(ctx.client()._post("resume", Json::object()).body);
    ctx.env.out << pause_text(answer) << "\n";
    return 0;
}

void define_status(CLI::App& cmd, Options& o) {
    cmd.add_option("--stale-after", o.stale_after,
                   "Seconds of silence after which an active user's bucket is stale")
        ->check(whole_number(1, INT_MAX, "a whole number of 1 or more", "1 or more"));
}

int run_status(Context& ctx) {
    Environment& env = ctx.env;
    auto& client = ctx.client();
    const Json info = client.get_info();
    env.out << "server " << ctx.server() << ": reachable, version "
            << info.value("version", std::string("?")) << ", testing "
            << (info.value("testing", false) ? "yes" : "no") << "\n";
    // Prints nothing for a server that refuses the pause request.
    print_pause_line(client, env);
    // Each bucket's last event: its end is when the watcher last saw something, which the
    // bucket's own last update (its creation, or an import) is not.
    std::vector<std::pair<std::string, std::optional<ov_core::Event>>> last_events;
    bool user_active = false;
    const Json buckets = client.get_buckets();
    // The AFK buckets are those the server names for its computers.
    std::set<std::string> afk_buckets;
    // Asked once before the bucket loop, so each bucket's AFK membership is a set lookup.
    const Json computers = Json::parse(client._get("computers").body);
    for (const Json& c : computers.at("computers")) {
        if (c.contains("afk") && c["afk"].is_string()) afk_buckets.insert(c["afk"]);
    }
    // One get_events call with limit 1 per bucket, which gives its newest event, as the events
    // command's --limit help describes.
    for (const auto& [id, b] : buckets.items()) {
        auto last = client.get_events(id, 1);
        last_events.emplace_back(id, last.empty() ? std::nullopt : std::optional(last.front()));
        // The user counts as active when any AFK bucket's newest event has status "not-afk"; a
        // missing status reads as the empty string, which does not count.
        if (!last.empty() && afk_buckets.contains(id) &&
            last.front().data().value("status", std::string()) == "not-afk") {
            user_active = true;
        }
    }
    // A second loop, because the warning needs user_active from all buckets, which is known only
    // after the first loop has seen every bucket.
    for (const auto& [id, last] : last_events) {
        if (!last) {
            env.out << id << ": no event yet\n";
            continue;
        }
        // Age from the last event's end, floored to whole seconds; an end after now gives a
        // negative age.
        const auto age = std::chrono::floor<std::chrono::seconds>(env.now - last->end());
        env.out << id << ": last event " << age_text(age) << "\n";
        // A strict comparison: with --stale-after 60, an age of 61 s warns and one of 60 s does
        // not.
        if (user_active && age > std::chrono::seconds{ctx.options.stale_after}) {
            env.out << "warning: " << id << " has been silent for " << age.count()
                    << " s while the user is active\n";
        }
    }
    return 0;
}

void define_buckets(CLI::App&, Options&) {}

int run_buckets(Context& ctx) {
    const Json buckets = ctx.client().get_buckets();
    // Tab-separated lines; a missing member prints as an empty field.
    for (const auto& [id, b] : buckets.items()) {
        ctx.env.out << id << "\t" << b.value("type", std::string()) << "\t"
                    << b.value("hostname", std::string()) << "\t"
                    << b.value("last_updated", std::string()) << "\n";
    }
    return 0;
}

void define_events(CLI::App& cmd, Options& o) {
    cmd.add_option("bucket", o.bucket, "Bucket id")->required();
    cmd.add_option("--start", o.start_text, "ISO 8601 time, or the start of a period (as report)");
    cmd.add_option("--end", o.end_text, "ISO 8601 time, or the end of a period (as report)");
    cmd.add_option("--limit", o.event_limit, "At most this many (newest first)");
}

// A --start or --end value: a period as `report` reads it (its days need the server's day
// rules), else an ISO 8601 time.
struct TimeBound {
    std::string period;
    std::optional<ov_core::DateTime> time;
};

// An empty text gives neither a period nor a time, so no bound is sent.
TimeBound time_bound(const std::string& option, const std::string& text, ov_core::TimePoint now) {
    if (text.empty()) return {};
    try {
        // The period form is tried first, so "2026-03-04", a period as report reads it, becomes
        // that day's start or end under the server's day rules rather than an ISO time; the
        // period's time is only filled in by time_bounds.
        resolve_period(text, now, {});
        return {text, std::nullopt};
    } catch (const PeriodError&) {
    }
    try {
        return {"", ov_core::parse_iso8601(text)};
    } catch (const ov_core::IsoParseError&) {
    }
    // Neither form: a usage failure with status 2 that names the option and both accepted forms.
    throw Failure{option + ": '" + text +
                      "' is neither an ISO 8601 time (such as 2026-12-16T09:30:00+01:00) nor a "
                      "period (" +
                      std::string(kPeriodForms) + ")",
                  2};
}

// The times of a start and an end option: a period's start for the one, its end for the
// other. Usage errors come before the server is asked for its day rules.
std::pair<std::optional<ov_core::DateTime>, std::optional<ov_core::DateTime>> time_bounds(
    Context& ctx, const std::string& start_option, const std::string& start_text,
    const std::string& end_option, const std::string& end_text) {
    const ov_core::TimePoint now = ctx.env.now;
    TimeBound start = time_bound(start_option, start_text, now);
    TimeBound end = time_bound(end_option, end_text, now);
    // The server is asked for its day rules only when a bound is a period; two ISO times need no
    // client before the request itself.
    if (!start.period.empty() || !end.period.empty()) {
        const DayRules rules = day_rules(ctx.client());
        // A period gives its start for the start option and its end for the end option: "--start
        // yesterday --end yesterday" covers the whole of yesterday.
        if (!start.period.empty()) start.time = period_for(start.period, false, rules, now).start;
        if (!end.period.empty()) end.time = period_for(end.period, false, rules, now).end;
    }
    return {start.time, end.time};
}

int run_events(Context& ctx) {
    const Options& o = ctx.options;
    const auto [start, end] = time_bounds(ctx, "--start", o.start_text, "--end", o.end_text);
    // An absent bound is passed as an empty optional, leaving that side open.
    for (const auto& e : ctx.client().get_events(o.bucket, o.event_limit, start, end)) {
        ctx.env.out << e.to_json_str() << "\n";
    }
    return 0;
}

void define_export(CLI::App& cmd, Options& o) {
    cmd.add_option("buckets", o.export_buckets, "Bucket ids (default: all)");
    cmd.add_option("-o,--output", o.output, "File to write (default: standard output)");
}

int run_export(Context& ctx) {
    const Options& o = ctx.options;
    auto& client = ctx.client();
    Json doc;
    // Without bucket ids the whole export comes from one call.
    if (o.export_buckets.empty()) {
        doc = client.export_all();
    } else {
        doc = {{"buckets", Json::object()}};
        // Each named bucket is exported on its own and its "buckets" members merged into one
        // document; a bucket id given twice is written once, the later copy replacing the earlier.
        for (const auto& id : o.export_buckets) {
            const Json one = client.export_bucket(id);
            for (const auto& [k, v] : one.at("buckets").items()) doc["buckets"][k] = v;
        }
    }
    const std::string text = ov_core::to_json_text(doc) + "\n";
    if (o.output.empty()) {
        ctx.env.out << text;
    } else {
        // trunc replaces an existing file's whole content.
        std::ofstream file(o.output, std::ios::binary | std::ios::trunc);
        file << text;
        // A file that could not be opened fails here too, since its stream is already in a failed
        // state; the status is 1.
        if (!file.flush()) throw Failure{"Cannot write " + o.output, 1};
    }
    return 0;
}

void define_import(CLI::App& cmd, Options& o) {
    cmd.add_option("file", o.input, "Export file, or - for standard input")->required();
    cmd.add_flag("--skip-existing", o.skip_existing,
                 "Import the buckets the server does not have; leave the others as they are");
}

// The ids of a member of the server's import answer that lists them, if it does.
std::optional<std::vector<std::string>> id_list(const Json& answer, const char* member) {
    // An absent or non-array member gives nullopt, so the caller can tell "not listed" from an
    // empty list.
    if (!answer.is_object() || !answer.contains(member) || !answer[member].is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const Json& id : answer[member]) {
        // Non-string entries are skipped rather than failing the whole answer.
        if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    return ids;
}

// Comma-separated: {"a", "b"} gives "a, b" and an empty list gives "".
std::string joined(const std::vector<std::string>& ids) {
    std::string text;
    for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id;
    return text;
}

int run_import(Context& ctx) {
    const bool skip = ctx.options.skip_existing;
    // The file is read and parsed before the client is made, so a bad file is a usage error found
    // without the server.
    const Json doc = parse_json_file(ctx.options.input, ctx.env.in);
    ov_client::http::Params params;
    if (skip) params.emplace_back("skip_existing", "true");
    ov_client::http::Response response;
    try {
        response = ctx.client()._post("import", doc, params);
    } catch (const ov_client::HttpStatusError& e) {
        // Without the option the import is all or nothing: one bucket already there refuses it.
        if (e.status() != 409 || skip) throw;
        // Reached only for 409 without --skip-existing; any other status, or a 409 with the
        // option, was rethrown and is printed by run from the server's message.
        throw Failure{
            http_error_text(e) +
                "; --skip-existing imports the other buckets and leaves those as they are",
            1};
    }
    Json answer;
    try {
        // An answer that is not JSON leaves answer null, so id_list finds no lists in it.
        answer = Json::parse(response.body);
    } catch (const Json::parse_error&) {
    }
    // A server whose answer names nothing imported every bucket of the file.
    std::vector<std::string> imported;
    // The server's own list wins; otherwise every bucket id of the file counts as imported, in the
    // order items gives them.
    if (const auto listed = id_list(answer, "imported")) {
        imported = *listed;
    } else if (doc.contains("buckets") && doc["buckets"].is_object()) {
        for (const auto& [id, bucket] : doc["buckets"].items()) imported.push_back(id);
    }
    // No skipped list reads as nothing skipped.
    const std::vector<std::string> skipped =
        id_list(answer, "skipped").value_or(std::vector<std::string>{});
    ctx.env.out << "imported " << imported.size() << " bucket(s)"
                << (imported.empty() ? "" : ": " + joined(imported)) << "\n";
    if (!skipped.empty()) {
        ctx.env.out << "skipped " << skipped.size()
                    << " bucket(s) already on the server: " << joined(skipped) << "\n";
    }
    return 0;
}

// Whether a deletion goes ahead: with --yes, or when the user answers the question with "y" on
// a terminal (else "not deleted" is said). Without --yes and a terminal, a usage error with
// `refusal`.
bool confirmed(Context& ctx, const std::string& question, const std::string& refusal) {
    Environment& env = ctx.env;
    // --yes answers before any terminal check, so scripts can delete.
    if (ctx.options.yes) return true;
    // Without a terminal on standard input nobody could answer, so it is a usage failure with
    // status 2 instead of a read of piped data.
    if (!env.in_is_terminal) throw Failure{refusal, 2};
    env.out << question << " [y/N] " << std::flush;
    std::string answer;
    // Reads one line; at end of input the answer stays empty, which declines.
    std::getline(env.in, answer);
    // Only "y", "Y" and "yes" confirm; "YES", "n" and an empty line all decline.
    if (answer == "y" || answer == "Y" || answer == "yes") return true;
    env.out << "not deleted\n";
    return false;
}

void define_delete(CLI::App& cmd, Options& o) {
    cmd.add_option("bucket", o.bucket, "Bucket id")->required();
    cmd.add_flag("-y,--yes", o.yes, "Do not ask");
}

int run_delete(Context& ctx) {
    const std::string& bucket = ctx.options.bucket;
    Environment& env = ctx.env;
    // A declined question ends with status 1 after "not deleted" was printed.
    if (!confirmed(ctx, "Delete bucket " + bucket + " and all its events?",
                   "refusing to delete " + bucket + " without --yes when not run from a terminal"))
        return 1;
    ctx.client().delete_bucket(bucket, true);
    env.out << "deleted " << bucket << "\n";
    return 0;
}

void define_forget(CLI::App& cmd, Options& o) {
    cmd.add_option("--app", o.forget_app, "Pattern over the app of window events");
    cmd.add_option("--title", o.forget_title, "Pattern over the title of window and web events");
    cmd.add_option("--url", o.forget_url, "Pattern over the URL of web events");
    cmd.add_option("--from", o.start_text,
                   "Only events that start at or after this ISO 8601 time, or this period's "
                   "start (as report reads it)");
    cmd.add_option("--to", o.end_text,
                   "Only events that start before this ISO 8601 time, or this period's end");
    cmd.add_option("--host", o.computer,
                   "Computer whose events to forget, as GET /api/0/computers lists it (default: "
                   "this computer)");
    cmd.add_flag("-y,--yes", o.yes, "Do not ask");
}

// What the server says a forget picks: "3 events (12m)".
std::string forget_summary(const Json& answer) {
    // at throws when the answer lacks "count" or "duration_text"; a count of exactly 1 gets the
    // singular, so 1 gives "1 event (…)" and 0 gives "0 events (…)".
    const auto count = answer.at("count").get<std::int64_t>();
    return std::to_string(count) + (count == 1 ? " event (" : " events (") +
           answer.at("duration_text").get<std::string>() + ")";
}

// Shows what matches (the server's dry run), asks, then deletes exactly that: the preview's
// token makes the server refuse when other events match by then.
int run_forget(Context& ctx) {
    const Options& o = ctx.options;
    Environment& env = ctx.env;
    Json request = Json::object();
    if (!o.forget_app.empty()) request["app"] = o.forget_app;
    if (!o.forget_title.empty()) request["title"] = o.forget_title;
    if (!o.forget_url.empty()) request["url"] = o.forget_url;
    // Times alone pick nothing: at least one pattern is required, checked before the server is
    // contacted.
    if (request.empty()) throw Failure{"name what to forget: --app, --title or --url", 2};
    // Bounds are resolved before the preview, so the dry run and the deletion use the same start
    // and end.
    const auto [start, end] = time_bounds(ctx, "--from", o.start_text, "--to", o.end_text);
    if (start) request["start"] = ov_core::format_iso8601(*start);
    if (end) request["end"] = ov_core::format_iso8601(*end);
    if (!o.computer.empty()) request["host"] = o.computer;
    request["dry_run"] = true;
    const Json preview = Json::parse(ctx.client()._post("forget", request).body);
    // Nothing matches: no question is asked and no second request is sent.
    if (preview.at("count") == 0) {
        env.out << "no event matches; nothing to delete\n";
        return 0;
    }
    env.out << forget_summary(preview) << " match:";
    for (const auto& [bucket, count] : preview.at("buckets").items()) {
        // Buckets with no match are left out of the listing.
        if (count != 0) env.out << " " << bucket << " " << count.get<std::int64_t>();
    }
    env.out << "\n";
    if (!confirmed(ctx, "Delete " + forget_summary(preview) + "?",
                   "refusing to delete without --yes when not run from a terminal; nothing was "
                   "deleted"))
        return 1;
    // The same request object, so the deletion carries the preview's patterns, times and host, now
    // with its token.
    request["dry_run"] = false;
    request["token"] = preview.at("token");
    const Json done = Json::parse(ctx.client()._post("forget", request).body);
    // The count printed is the one the deletion reports, not the preview's.
    env.out << "deleted " << forget_summary(done) << "\n";
    return 0;
}

// --- Manual entries and the timer: the server keeps both, in its manual bucket. ---

void define_track(CLI::App& cmd, Options& o) {
    cmd.add_option("label", o.label, "What the time was, e.g. \"Standup\"")->required();
    cmd.add_option("--from", o.start_text, "Start: HH:MM today, or an ISO 8601 time")->required();
    cmd.add_option("--to", o.end_text, "End: HH:MM today, or an ISO 8601 time")->required();
    cmd.add_option("--category", o.category, "Category path, e.g. Work/Meetings");
}

void define_start(CLI::App& cmd, Options& o) {
    cmd.add_option("label", o.label, "What the timer is for")->required();
    cmd.add_option("--category", o.category, "Category path, e.g. Work/Meetings");
}

void define_stop(CLI::App&, Options&) {}
void define_current(CLI::App&, Options&) {}

// "Work/Meetings" as the path ["Work", "Meetings"]; no option, no category.
Json category_path(const std::string& text, const std::string& what = "--category") {
    // Returns JSON null for an absent option, which callers test with is_null so the request gets
    // no category member.
    if (text.empty()) return nullptr;
    Json path = Json::array();
    std::size_t from = 0;
    while (true) {
        const auto slash = text.find('/', from);
        // When no slash is left, slash - from is past the end and substr takes the rest of the
        // text.
        const std::string part = text.substr(from, slash - from);
        // An empty part refuses leading, trailing and doubled slashes: "Work/" splits into "Work"
        // and then an empty part at position 5, which fails with status 2.
        if (part.empty())
            throw Failure{what + ": '" + text + "' is not a path such as Work/Meetings", 2};
        path.push_back(part);
        if (slash == std::string::npos) return path;
        from = slash + 1;
    }
}

// HH:MM on today's local date, or an ISO 8601 time.
std::string clock_time(const std::string& option, const std::string& text, ov_core::TimePoint now) {
    // An ISO 8601 time is tried first and rewritten in the canonical form format_iso8601 gives.
    try {
        return ov_core::format_iso8601(ov_core::parse_iso8601(text));
    } catch (const ov_core::IsoParseError&) {
    }
    std::chrono::minutes clock{};
    try {
        // parse_start_of_day doubles as the HH:MM reader here; its PeriodError means neither form
        // matched.
        clock = parse_start_of_day(text);
    } catch (const PeriodError&) {
        throw Failure{option + ": '" + text +
                          "' is neither HH:MM nor an ISO 8601 time (such as "
                          "2026-12-16T09:30:00+01:00)",
                      2};
    }
    // A start of day of zero minutes takes the calendar date of now, not the server's
    // start_of_day, and the clock time is then placed on that date.
    const std::chrono::sys_days date = ov_core::current_day(now, std::chrono::minutes{0});
    return ov_core::format_iso8601(local_day_start(date, clock));
}

// "Standup (Work/Meetings)".
std::string entry_text(const Json& label, const Json& category) {
    // A label that is not a string prints as empty.
    std::string out = label.is_string() ? label.get<std::string>() : "";
    // A category shows only when it is a list; null or absent adds nothing.
    if (category.is_array()) {
        std::string path;
        for (const auto& part : category)
            path += (path.empty() ? "" : "/") + part.get<std::string>();
        out += " (" + path + ")";
    }
    return out;
}

// "timer: Reading (Work), 23m" or "no timer running".
std::string timer_text(const Json& timer) {
    if (!timer.value("running", false)) return "no timer running";
    // A running timer's answer must hold string elapsed_text and start, since get throws
    // otherwise.
    return "timer: " + entry_text(timer["label"], timer["category"]) + ", " +
           timer["elapsed_text"].get<std::string>() + " since " + timer["start"].get<std::string>();
}

int run_track(Context& ctx) {
    const Options& o = ctx.options;
    // Both times are converted before the client is made, so a bad --from or --to fails with
    // status 2 without the server.
    Json body = {{"label", o.label},
                 {"start", clock_time("--from", o.start_text, ctx.env.now)},
                 {"end", clock_time("--to", o.end_text, ctx.env.now)}};
    // No --category means no category member in the request.
    if (const Json category = category_path(o.category); !category.is_null())
        body["category"] = category;
    const Json entry = Json::parse(ctx.client()._post("manual", body).body);
    // Label and category come from the entry the server stored; the times printed are the ones
    // that were sent.
    ctx.env.out << "added "
                << entry_text(entry["data"]["label"], entry["data"].value("category", Json()))
                << " from " << body["start"].get<std::string>() << " to "
                << body["end"].get<std::string>() << "\n";
    return 0;
}

int run_start(Context& ctx) {
    const Options& o = ctx.options;
    Json body = {{"label", o.label}};
    if (const Json category = category_path(o.category); !category.is_null())
        body["category"] = category;
    // The timer is read before starting, because starting stops a running timer and this is the
    // only way to name what was stopped.
    const Json before = Json::parse(ctx.client()._get("timer").body);
    const Json timer = Json::parse(ctx.client()._post("timer/start", body).body);
    if (before.value("running", false))
        ctx.env.out << "stopped " << entry_text(before["label"], before["category"]) << "\n";
    ctx.env.out << timer_text(timer) << "\n";
    return 0;
}

int run_stop(Context& ctx) {
    const Json answer = Json::parse(ctx.client()._post("timer/stop", Json::object()).body);
    const Json& stopped = answer["stopped"];
    // A null "stopped" means no timer was running, which is not an error.
    if (stopped.is_null()) {
        ctx.env.out << "no timer running\n";
        return 0;
    }
    ctx.env.out << "stopped "
                << entry_text(stopped["data"]["label"], stopped["data"].value("category", Json()))
                << " after " << answer["stopped_text"].get<std::string>() << "\n";
    return 0;
}

int run_current(Context& ctx) {
    ctx.env.out << timer_text(Json::parse(ctx.client()._get("timer").body)) << "\n";
    return 0;
}

// --- Goals: the server keeps them in its settings, checks them and counts their progress. ---

void define_goal(CLI::App& cmd, Options& o) {
    // Exactly one of add, list or remove is required; without one, missing_command names the
    // three.
    cmd.require_subcommand(1);
    CLI::App* add = cmd.add_subcommand("add", "Add a goal or a limit for a category or all time");
    // The callbacks run during parsing and set goal_action through the captured reference; the
    // Options lives in run for the whole parse and run.
    add->callback([&o] { o.goal_action = "add"; });
    add->add_option("category", o.goal_category,
                    "A category path such as Work/Meetings, or all for all active time")
        ->required();
    auto* least =
        add->add_option("--at-least", o.at_least, "A goal: at least this long (4h, 90m, 1h30m)");
    auto* most =
        add->add_option("--at-most", o.at_most, "A limit: at most this long (4h, 90m, 1h30m)");
    // Both options at once is a parse error; neither is left to run_goal_add's own check.
    least->excludes(most);
    add->add_option("--per", o.per, "Per day (default) or per week")
        ->check(CLI::IsMember({"day", "week"}));
    add->add_option("--days", o.goal_days,
                    "The days it applies: weekdays, weekends or a list such as mon,tue,fri "
                    "(default: every day)");
    cmd.add_subcommand("list", "Each goal with its number and today's standing")->callback([&o] {
        o.goal_action = "list";
    });
    CLI::App* remove = cmd.add_subcommand("remove", "Remove a goal by its number in goal list");
    remove->callback([&o] { o.goal_action = "remove"; });
    remove->add_option("number", o.goal_number, "The goal's number")
        ->required()
        ->check(whole_number(1, INT_MAX, "a goal's number (1 or more)", "1 or more"));
}

// "4h", "90m", "1h30m", "45s" as seconds; none for anything else.
std::optional<long long> amount_seconds(const std::string& text) {
    // Reads digit groups each followed by a unit: "1h30m" gives 3600 + 1800 = 5400, while "90",
    // "h", "30m1h" and "1h1h" give nothing.
    long long total = 0;
    std::size_t at = 0;
    // Each matched unit erases itself and the units before it, so after 'm' only "s" remains and a
    // later 'h' or 'm' is not found.
    std::string units = "hms";  // each at most once, in this order
    while (at < text.size()) {
        const auto digits = text.find_first_not_of("0123456789", at);
        // No digits before the unit, or digits with no unit after them, such as "90", give
        // nothing.
        if (digits == at || digits == std::string::npos) return std::nullopt;
        const auto unit = units.find(text[digits]);
        if (unit == std::string::npos) return std::nullopt;
        long long n = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + digits, n);
        // Each number is at most 1,000,000, so even 1,000,000 hours fits in a long long.
        if (ec != std::errc{} || n > 1'000'000) return std::nullopt;
        total += n * (units[unit] == 'h' ? 3600 : units[unit] == 'm' ? 60 : 1);
        units.erase(0, unit + 1);
        at = digits + 1;
    }
    // The loop does not run for an empty text, which would otherwise give 0.
    if (text.empty()) return std::nullopt;
    return total;
}

// --days as the server's list of day names.
Json goal_days(const std::string& text) {
    // The two words are taken whole; any other text must be a list of day names.
    if (text == "weekdays") return {"mon", "tue", "wed", "thu", "fri"};
    if (text == "weekends") return {"sat", "sun"};
    static const std::set<std::string> names = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    const Failure bad{"--days: '" + text +
                          "' is not weekdays, weekends or a list of mon, tue, wed, thu, fri, sat, "
                          "sun (such as mon,wed)",
                      2};
    // Trailing commas are refused here because getline gives no empty last field: "mon," would
    // pass as ["mon"]; empty fields elsewhere, as in ",mon" or "mon,,tue", fail the name test.
    if (text.empty() || text.back() == ',') throw bad;
    Json days = Json::array();
    std::stringstream parts(text);
    for (std::string day; std::getline(parts, day, ',');) {
        // Names must be exact and lower case: "Mon" or "monday" fails.
        if (!names.contains(day)) throw bad;
        days.push_back(day);
    }
    return days;
}

// The user's categories as "Work/Meetings" texts, parents included.
std::set<std::string> category_names(ov_client::OrvalisClient& client) {
    std::set<std::string> out;
    const std::optional<Json> categories = server_setting(client, "categories");
    // No setting, or one that is not a list, gives no categories, so every named category is
    // unknown.
    if (!categories || !categories->is_array()) return out;
    for (const Json& c : *categories) {
        // Entries without a list name are skipped rather than failing.
        if (!c.is_object() || !c.contains("name") || !c["name"].is_array()) continue;
        std::string path;
        for (const Json& part : c["name"]) {
            // A non-string part stops that entry; the prefixes already added stay.
            if (!part.is_string()) break;
            path += (path.empty() ? "" : "/") + part.get<std::string>();
            // Each prefix is inserted, so ["Work", "Meetings"] adds both "Work" and
            // "Work/Meetings".
            out.insert(path);
        }
    }
    return out;
}

Json stored_goals(ov_client::OrvalisClient& client) {
    const std::optional<Json> goals = server_setting(client, "goals");
    // A missing or non-list setting is treated as no goals.
    return goals && goals->is_array() ? *goals : Json::array();
}

void store_goals(ov_client::OrvalisClient& client, const Json& goals) {
    // The whole list is written back each time.
    client._post("settings/goals", goals);
}

int run_goal_add(Context& ctx) {
    const Options& o = ctx.options;
    // Equal emptiness means neither was given; both at once was already refused by excludes during
    // parsing.
    if (o.at_least.empty() == o.at_most.empty())
        throw Failure{"say --at-least or --at-most and how long (4h, 90m, 1h30m)", 2};
    const std::string& amount = o.at_least.empty() ? o.at_most : o.at_least;
    const auto seconds = amount_seconds(amount);
    // "0h" reads as a duration but is refused here along with unreadable text, with status 2.
    if (!seconds || *seconds == 0)
        throw Failure{std::string(o.at_least.empty() ? "--at-most" : "--at-least") + ": '" +
                          amount + "' is not a duration such as 4h, 90m or 1h30m",
                      2};
    // A null category means all active time; it stays null for "all".
    Json goal = {{"category", nullptr},
                 {"kind", o.at_least.empty() ? "at_most" : "at_least"},
                 {"seconds", *seconds},
                 {"per", o.per}};
    if (!o.goal_days.empty()) goal["days"] = goal_days(o.goal_days);
    auto& client = ctx.client();
    if (o.goal_category != "all") {
        // The path's shape is checked first, so "Work//x" fails as a bad path before the server's
        // categories are fetched.
        const Json path = category_path(o.goal_category, "category");
        const std::set<std::string> known = category_names(client);
        // The name must match one of the user's categories or their parents exactly, as
        // category_names builds them.
        if (!known.contains(o.goal_category)) {
            std::string names;
            for (const std::string& n : known) names += (names.empty() ? "" : ", ") + n;
            throw Failure{"there is no category '" + o.goal_category +
                              "' (categories: " + (names.empty() ? "none" : names) + "; or all)",
                          2};
        }
        goal["category"] = path;
    }
    // Read, append, write: the new goal goes last, so the number printed is the list's new size.
    Json goals = stored_goals(client);
    goals.push_back(goal);
    store_goals(client, goals);
    ctx.env.out << "added goal " << goals.size() << ": "
                << (goal["category"].is_null() ? "all" : o.goal_category) << " "
                << (o.at_least.empty() ? "at most " : "at least ") << amount << " a " << o.per;
    if (goal.contains("days")) ctx.env.out << " (" << o.goal_days << ")";
    ctx.env.out << "\n";
    return 0;
}

int run_goal_list(Context& ctx) {
    auto& client = ctx.client();
    // Today's date as the server's start_of_day counts it; an empty computer leaves the choice to
    // the server.
    const Json progress = goal_progress(
        client,
        ov_core::date_text(ov_core::current_day(ctx.env.now, day_rules(client).start_of_day)), "");
    if (progress.empty()) {
        ctx.env.out << "no goals (add one with: ov-cli goal add CATEGORY --at-least 4h)\n";
        return 0;
    }
    for (const Json& g : progress) {
        const std::string state = g["state"].get<std::string>();
        // "met" and "over" get marks; any other state gets a blank.
        const std::string mark = state == "met" ? "✓" : state == "over" ? "✗" : " ";
        const Json& goal = g["goal"];
        std::string about = std::string(goal["per"] == "day" ? "daily" : "weekly") + " " +
                            (goal["kind"] == "at_most" ? "limit" : "goal");
        if (goal.contains("days")) {
            std::string days;
            for (const Json& d : goal["days"])
                days += (days.empty() ? "" : ",") + d.get<std::string>();
            about += " on " + days;
        }
        // A goal whose days exclude today is still listed, with "not today".
        if (!g.value("applies", true)) about += ", not today";
        if (g.contains("problem")) about += "; " + g["problem"].get<std::string>();
        // Indexes come from 0 and are shown from 1, the numbering goal remove takes.
        ctx.env.out << g["index"].get<int>() + 1 << ". " << mark << " "
                    << g["text"].get<std::string>() << " (" << about << ")\n";
    }
    return 0;
}

int run_goal_remove(Context& ctx) {
    auto& client = ctx.client();
    Json goals = stored_goals(client);
    // whole_number made the number at least 1, so n - 1 does not wrap.
    const auto n = static_cast<std::size_t>(ctx.options.goal_number);
    // With 3 goals, "remove 4" fails with "goals: 1 to 3"; with none, it says there are no goals.
    if (n > goals.size()) {
        throw Failure{"there is no goal " + std::to_string(n) +
                          (goals.empty() ? std::string(" (there are no goals)")
                                         : " (goals: 1 to " + std::to_string(goals.size()) + ")"),
                      2};
    }
    const Json removed = goals[n - 1];
    goals.erase(goals.begin() + static_cast<std::ptrdiff_t>(n - 1));
    // The rest are rewritten in order, so the goals after the removed one move down one number.
    store_goals(client, goals);
    std::string name = "all";
    // A goal with a list category shows its path; any other category shows as "all".
    if (removed["category"].is_array()) {
        name.clear();
        for (const Json& part : removed["category"])
            name += (name.empty() ? "" : "/") + part.get<std::string>();
    }
    ctx.env.out << "removed goal " << n << ": " << name << "\n";
    return 0;
}

int run_goal(Context& ctx) {
    if (ctx.options.goal_action == "add") return run_goal_add(ctx);
    if (ctx.options.goal_action == "list") return run_goal_list(ctx);
    // remove is the only action left, since require_subcommand(1) makes one of the three callbacks
    // set goal_action during parsing.
    return run_goal_remove(ctx);
}

void define_sync(CLI::App& cmd, Options&) {
    // status is the only subcommand, so any run of sync is sync status.
    cmd.require_subcommand(1);
    cmd.add_subcommand("status", "What was written there and read from each computer");
}

// `sync status`, its one command.
int run_sync(Context& ctx) {
    // The status's own result, 0 or 1, is the exit status.
    return print_sync_status(Json::parse(ctx.client()._get("sync").body), ctx.env);
}

void define_query(CLI::App& cmd, Options& o) {
    cmd.add_option("file", o.input, "Query file, or - for standard input")->required();
    cmd.add_option("period", o.period_word, "Period (default: today)");
}

int run_query(Context& ctx) {
    const Options& o = ctx.options;
    // The period word is checked before the file is read or the server's day rules are asked.
    check_period_word(o.period_word, ctx.env.now);
    auto& client = ctx.client();
    const std::string text = read_file(o.input, ctx.env.in);
    const Period period = period_for(o.period_word, false, day_rules(client), ctx.env.now);
    // One time range, the period's start and end, so the answer holds one result.
    const Json answer = client.query(text, {{period.start, period.end}});
    // The first result, indented by two spaces.
    ctx.env.out << answer.at(0).dump(2) << "\n";
    return 0;
}

// CLI11 reports a word that names no command as a missing command. Name the word, and the
// commands of the level where one was wanted; nothing for other errors.
std::optional<std::string> missing_command(CLI::App& app, const CLI::ParseError& e) {
    // Only RequiredError can stand for an unknown word; all other parse errors keep CLI11's own
    // message.
    if (dynamic_cast<const CLI::RequiredError*>(&e) == nullptr) return std::nullopt;
    // Walks down the first chosen subcommand at each level to the deepest level named.
    CLI::App* at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    // A level that needs no subcommand means the RequiredError was about a missing argument, so
    // CLI11's message is kept.
    if (at->get_require_subcommand_min() == 0) return std::nullopt;
    std::string names;
    // The filter accepting every subcommand lists all defined ones, not only those used.
    for (const CLI::App* sub : at->get_subcommands([](CLI::App*) { return true; })) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    // The first leftover word not starting with '-' is taken as the unknown command: "ov-cli goal
    // frob" gives "unknown command 'frob' (commands: add, list, remove)".
    for (const std::string& word : at->remaining()) {
        if (!word.empty() && word[0] != '-') {
            return "unknown command '" + word + "' (commands: " + names + ")";
        }
    }
    // No such word: the command was simply left out.
    return "a command is required (" + names + ")";
}

struct Command {
    const char* name;
    const char* about;
    void (*define)(CLI::App&, Options&);  // its arguments and options
    int (*run)(Context&);                 // the exit status
};

// In the order of the help text.
constexpr Command kCommands[] = {
    {"report", "Time per app, title, category or domain", define_report, run_report},
    {"today", "One line for status bars: active time today", define_today, run_today},
    {"status", "Is the server reachable; age of each bucket", define_status, run_status},
    {"buckets", "List the buckets", define_buckets, run_buckets},
    {"events", "Events of a bucket, one JSON object a line", define_events, run_events},
    {"export", "Write buckets and their events as JSON", define_export, run_export},
    {"import", "Load an export file into the server", define_import, run_import},
    {"delete", "Delete a bucket and all its events", define_delete, run_delete},
    {"forget", "Delete the events of an app, title or URL recorded by mistake", define_forget,
     run_forget},
    {"sync", "The folder shared with your other computers", define_sync, run_sync},
    {"query", "Run a query program; prints its JSON result", define_query, run_query},
    {"pause", "Pause tracking for a while (15m, 1h) or --until-resumed", define_pause, run_pause},
    {"resume", "Track again after a pause", define_resume, run_resume},
    {"track", "Add time the computer did not see: track \"Label\" --from 14:00 --to 15:00",
     define_track, run_track},
    {"start", "Start a timer (one at a time: a running one stops)", define_start, run_start},
    {"stop", "Stop the running timer; it becomes an entry", define_stop, run_stop},
    {"current", "The running timer, if any", define_current, run_current},
    {"goal", "Goals and limits: goal add Media --at-most 1h, goal list, goal remove 2", define_goal,
     run_goal},
};

}  // namespace

int run(const std::vector<std::string>& args, Environment& env) {
    CLI::App app{"Reports and data management for the Orvalis time tracker", "ov-cli"};
    // Exactly one command must be named; its absence goes through missing_command.
    app.require_subcommand(1);
    Options options;
    app.add_option("--host", options.host,
                   "Address of the server (default: from the client settings)");
    // Checked as 1 to 65535, but stored as text, as the client takes it.
    app.add_option("--port", options.port, "Port of the server")
        ->check(whole_number(1, 65535, "a port number (1 to 65535)", "1 to 65535"));
    app.add_flag("--testing", options.testing, "Use the testing server and settings");
    app.set_version_flag("--version", ov_core::version_line("ov-cli"));
    // All commands bind into the same Options; members shared by several commands, such as
    // start_text, hold one command's values, since only one command runs.
    for (const Command& c : kCommands) c.define(*app.add_subcommand(c.name, c.about), options);

    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);  // CLI11 takes its vector back to front
    } catch (const CLI::CallForHelp&) {
        env.out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        env.out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        env.out << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        // --help after a subcommand comes here too, as that subcommand's help.
        if (e.get_exit_code() == 0) {
            // The help of the deepest command named ("goal add --help": add's).
            for (CLI::App* sub : app.get_subcommands()) {
                while (!sub->get_subcommands().empty()) sub = sub->get_subcommands().front();
                // Descends through the first chosen subcommand to the deepest one, so "goal add
                // --help" prints add's help rather than goal's.
                env.out << sub->help();
            }
            // No subcommand named: the top level's help.
            if (app.get_subcommands().empty()) env.out << app.help();
            return 0;
        }
        // Usage errors give status 2, and their message is kept to one line.
        const auto command = missing_command(app, e);
        env.err << "ov-cli: " << one_line(command ? *command : e.what())
                << " (see ov-cli --help)\n";
        return 2;
    }

    // Made only after parsing succeeded, so no client exists for help, version or usage errors.
    Context ctx(options, env);
    try {
        for (const Command& c : kCommands) {
            // The first command the parser saw is run; require_subcommand(1) allows only one.
            if (app.got_subcommand(c.name)) return c.run(ctx);
        }
        return 0;
    } catch (const Failure& f) {
        // Failures carry their own status, 2 for wrong input or 1 otherwise.
        env.err << "ov-cli: " << one_line(f.message) << "\n";
        return f.status;
    } catch (const ov_client::HttpStatusError& e) {
        // An answered request with an error status: the server's message when it gives one, with
        // status 1.
        env.err << "ov-cli: " << one_line(http_error_text(e)) << "\n";
        return 1;
    } catch (const ov_client::RequestError& e) {
        // Names the address captured when the client was made, or "the server" if it never was.
        env.err << "ov-cli: cannot reach the server at " << ctx.server() << ": "
                << one_line(e.what()) << "\n";
        return 1;
    } catch (const std::exception& e) {
        // Any other exception, JSON errors included, ends with status 1 and its message.
        env.err << "ov-cli: " << one_line(e.what()) << "\n";
        return 1;
    }
}

int run_main(int argc, char** argv) {
    // Every failure reaches the user as ov-cli's own one line; the client's log of the same
    // failure (and of the 404 of a setting that is not set) would only repeat it.
    ov_core::log::set_root_level(ov_core::log::Level::CRITICAL);
    // argv[0], the program's name, is left out.
    std::vector<std::string> args(argv + 1, argv + argc);
    // NO_COLOR counts only when set to a non-empty value; now is read once at microsecond
    // precision, so every period and age in the run is measured from the same instant.
    Environment env{
        std::cout,
        std::cerr,
        std::cin,
        ::isatty(STDOUT_FILENO) == 1,
        ::isatty(STDIN_FILENO) == 1,
        std::getenv("NO_COLOR") != nullptr && *std::getenv("NO_COLOR") != '\0',
        std::chrono::time_point_cast<ov_core::Microseconds>(std::chrono::system_clock::now())};
    return run(args, env);
}

}  // namespace ov_cli
