// Evaluation: every function against its transform, a day whose answer is known by hand, the
// limits, and the errors of evaluation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "memory_source.hpp"
#include "ov_query/errors.hpp"
#include "ov_query/query.hpp"
#include "ov_transform/transform.hpp"
#include "tests/support/events.hpp"

namespace test_evaluator {

using namespace std::chrono_literals;
using ov_query::ErrorKind;
using ov_query::QueryError;
using ov_query_testing::Event;
using ov_query_testing::Json;
using ov_query_testing::MemorySource;
using ov_transform::EventList;

// The midnight all event offsets in this file count from.
const ov_core::Timestamp t0{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};

// Events are placed by seconds from t0 and a length in seconds, as the tests' own comments use
// them: ev(-5, 10) starts 5 s before t0 and ends 5 s after it.
Event ev(double at, double seconds, Json data) {
    return ov_testing::event_at(t0, at, seconds, std::move(data));
}

// Writes a list the way the query prints one, items joined by ", " inside brackets; out.size() > 1
// is false only before the first item, since out starts as "[".
std::string events_text(const EventList& events) {
    std::string out = "[";
    for (const auto& e : events) {
        if (out.size() > 1) out += ", ";
        out += ov_core::to_json_text(e->to_json_dict());
    }
    return out + "]";
}

// Each call makes new shared events, so a transform that changes its input never touches the
// fixture's `window` or `afk`.
EventList shared(const std::vector<Event>& events) {
    EventList out;
    for (const Event& e : events) out.push_back(std::make_shared<Event>(e));
    return out;
}

// One period's result text of `text` over [t0, t0 + 1 h].
std::string run1(const std::string& text, MemorySource& source,
                 const ov_query::Limits& limits = {}) {
    // Parses with no prelude and gives each run its own budget, so limits never carry over from
    // one call to the next.
    const ov_query::Query query(text, limits);
    ov_query::Query::Budget budget(limits);
    return query.run({ov_core::TimePoint{t0}, ov_core::TimePoint{t0 + 1h}}, source, budget).json;
}

QueryError run_error(const std::string& text, MemorySource& source,
                     const ov_query::Limits& limits = {}) {
    try {
        run1(text, source, limits);
    } catch (const QueryError& e) {
        return e;
    }
    // Reached only when the run ended without throwing.
    ADD_FAILURE() << "no error for " << text;
    return QueryError(ErrorKind::Syntax, 0, 0, "", "none");
}

// Three buckets: window and afk on h1 hold events, while the h2 window bucket stays empty and only
// serves the find_bucket tests.
class QueryFunctions : public ::testing::Test {
  protected:
    void SetUp() override {
        source.add_bucket("ov-watcher-window_h1", "currentwindow", "h1");
        source.add_bucket("ov-watcher-window_h2", "currentwindow", "h2");
        source.add_bucket("ov-watcher-afk_h1", "afkstatus", "h1");
        // In seconds from t0: editor 0-10, browser 10-15, browser 16-20 (a 1 s gap), editor 20-50,
        // Game 60-63 (a 10 s gap). The editor's 30 s is the longest event.
        window = {
            ev(0, 10, {{"app", "editor"}, {"title", "(2) main.cpp"}, {"url", "x"}}),
            ev(10, 5,
               {{"app", "browser"},
                {"title", "news"},
                {"url", "https://www.example.org/a/b;p?q=1#f"}}),
            ev(16, 4, {{"app", "browser"}, {"title", "news"}, {"url", "https://docs.example"}}),
            ev(20, 30, {{"app", "editor"}, {"title", "* notes.md"}, {"url", ""}}),
            ev(60, 3, {{"app", "Game"}, {"title", "FPS: 60"}, {"url", ""}}),
        };
        // In seconds from t0: not-afk 0-12, afk 12-32, not-afk 32-72.
        afk = {
            ev(0, 12, {{"status", "not-afk"}}),
            ev(12, 20, {{"status", "afk"}}),
            ev(32, 40, {{"status", "not-afk"}}),
        };
        for (const Event& e : window) source.add("ov-watcher-window_h1", e);
        for (const Event& e : afk) source.add("ov-watcher-afk_h1", e);
    }

    MemorySource source;
    std::vector<Event> window, afk;
};

// Each expression's output must equal the same transform called directly on fresh copies of the
// bucket's events and printed by events_text.
TEST_F(QueryFunctions, EachFunctionGivesItsTransformsResult) {
    namespace t = ov_transform;
    const std::string prelude =
        "w = query_bucket(\"ov-watcher-window_h1\")\n"
        "a = query_bucket(\"ov-watcher-afk_h1\")\n";
    // Fresh shared copies for every use, so the expected side never sees events that another
    // expected computation changed.
    const auto W = [&] { return shared(window); };
    const auto A = [&] { return shared(afk); };
    const auto rules = Json::parse(R"([[["Work", "Code"], {"regex": "editor"}],
                                       ["Fun", {"regex": "game", "ignore_case": true}]])");
    struct Case {
        std::string expr;
        std::function<std::string()> expected;
    };
    const std::vector<Case> cases{
        {"w", [&] { return events_text(W()); }},
        {"filter_keyvals(w, \"app\", [\"editor\", \"Game\"])",
         [&] {
             return events_text(t::filter_keyvals(W(), "app", {"editor", "Game"}));
         }},
        {"filter_keyvals(w, \"app\", [\"editor\"], true)",
         [&] { return events_text(t::filter_keyvals(W(), "app", {"editor"}, true)); }},
        {"filter_keyvals_regex(w, \"title\", r\"^\\w+$\")",
         [&] { return events_text(t::filter_keyvals_regex(W(), "title", "^\\w+$")); }},
        {"filter_period_intersect(w, filter_keyvals(a, \"status\", [\"not-afk\"]))",
         [&] {
             return events_text(
                 t::filter_period_intersect(W(), t::filter_keyvals(A(), "status", {"not-afk"})));
         }},
        {"period_union(w, a)", [&] { return events_text(t::period_union(W(), A())); }},
        {"union(w, a)", [&] { return events_text(t::union_events(W(), A())); }},
        {"union_no_overlap(a, w)", [&] { return events_text(t::union_no_overlap(A(), W())); }},
        {"flood(w)", [&] { return events_text(t::flood(W())); }},
        {"flood(w, 0.5)", [&] { return events_text(t::flood(W(), 0.5)); }},
        {"heartbeat_reduce(w, 2)",
         [&] {
             EventList list = W();
             return events_text(t::heartbeat_reduce(list, 2));
         }},
        {"merge_events_by_keys(w, [\"app\"])",
         [&] { return events_text(t::merge_events_by_keys(W(), {"app"})); }},
        {"merge_events_by_keys(w, [\"app\", \"title\"])",
         [&] {
             return events_text(t::merge_events_by_keys(W(), {"app", "title"}));
         }},
        {"chunk_events_by_key(w, \"app\", 1.5)",
         [&] {
             // Chunks are turned back into events, which is the form the query's answer takes.
             EventList out;
             for (const auto& c : t::chunk_events_by_key(W(), "app", 1.5))
                 out.push_back(c.to_event());
             return events_text(out);
         }},
        {"categorize(w, " + rules.dump() + ")",
         [&] {
             // Rules are built from the same JSON the query text gets: a string name becomes a
             // one-level category, a list of strings becomes the whole path.
             t::CategoryRules classes;
             for (const auto& r : rules) {
                 t::Category cat = r[0].is_string() ? t::Category{r[0].get<std::string>()}
                                                    : r[0].get<std::vector<std::string>>();
                 classes.emplace_back(cat, t::Rule(r[1]));
             }
             return events_text(t::categorize(W(), classes));
         }},
        {"tag(w, [[\"b\", {\"regex\": \"o\"}], [\"n\", {\"regex\": \"news\"}]])",
         [&] {
             t::TagRules classes{{"b", t::Rule(Json{{"regex", "o"}})},
                                 {"n", t::Rule(Json{{"regex", "news"}})}};
             return events_text(t::tag(W(), classes));
         }},
        {"split_url_events(w)",
         [&] {
             EventList list = W();
             return events_text(t::split_url_events(list));
         }},
        {"simplify_string(w)", [&] { return events_text(t::simplify_string(W())); }},
        {"simplify_string(w, \"app\")",
         [&] { return events_text(t::simplify_string(W(), "app")); }},
        {"sort_by_timestamp(concat(a, w))",
         [&] { return events_text(t::sort_by_timestamp(t::concat(A(), W()))); }},
        {"sort_by_duration(w)", [&] { return events_text(t::sort_by_duration(W())); }},
        {"limit_events(w, 2)", [&] { return events_text(t::limit_events(W(), 2)); }},
        {"limit_events(w, -1)", [&] { return events_text(t::limit_events(W(), -1)); }},
        {"concat(w, a)", [&] { return events_text(t::concat(W(), A())); }},
        {"sum_durations(w)",
         [&] { return ov_core::format_float(ov_core::duration_seconds(t::sum_durations(W()))); }},
        {"find_bucket(\"ov-watcher-window_\")", [] { return "\"ov-watcher-window_h1\""; }},
        {"find_bucket(\"ov-watcher-window_\", \"h2\")", [] { return "\"ov-watcher-window_h2\""; }},
        {"find_bucket_by_type(\"afkstatus\", null)", [] { return "\"ov-watcher-afk_h1\""; }},
        {"find_buckets(\"ov-watcher-window_\")",
         [] { return "[\"ov-watcher-window_h1\", \"ov-watcher-window_h2\"]"; }},
        {"find_buckets(\"ov-watcher-\", \"h1\")",
         [] { return "[\"ov-watcher-afk_h1\", \"ov-watcher-window_h1\"]"; }},
        {"find_buckets_by_type(\"currentwindow\", null)",
         [] { return "[\"ov-watcher-window_h1\", \"ov-watcher-window_h2\"]"; }},
        {"find_buckets_by_type(\"afkstatus\", \"h2\")", [] { return "[]"; }},
        {"query_buckets([\"ov-watcher-window_h1\", \"ov-watcher-afk_h1\"])",
         [&] { return events_text(t::sort_by_timestamp(t::concat(W(), A()))); }},
        {"[1, 2.5, \"x\", {\"k\": [null, true]}]",
         [] { return "[1, 2.5, \"x\", {\"k\": [null, true]}]"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        // Every case runs as the two prelude lines followed by `return` and the expression.
        // Hard-coded find_* answers follow buckets() order, which is id order here, so afk_h1
        // comes before window_h1.
        EXPECT_EQ(run1(prelude + "return " + c.expr, source), c.expected());
    }
}

TEST_F(QueryFunctions, ValuesNeverChangeOnceMade) {
    namespace t = ov_transform;
    const std::string prelude =
        "w = query_bucket(\"ov-watcher-window_h1\")\n"
        "n = filter_keyvals(query_bucket(\"ov-watcher-afk_h1\"), \"status\", [\"not-afk\"])\n";
    // Expected values come from fresh copies of the fixture, untouched by anything the runs do.
    const EventList w = shared(window);
    const EventList not_afk = t::filter_keyvals(shared(afk), "status", {"not-afk"});
    // w in full, followed by w cut to the not-afk periods.
    const std::string w_and_active =
        events_text(t::concat(w, t::filter_period_intersect(w, not_afk)));
    // A list read for the last time is handed over and its events may be reused: events that
    // another value still holds must stay as they were.
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        // categorize and split_url_events write into events.
        {"w is read again",
         "c = categorize(w, [[\"X\", {\"regex\": \".\"}]])\ns = split_url_events(w)\n"
         "p = period_union(w, w)\nreturn w",
         events_text(w)},
        {"a list handed over to be cut holds events of another list",
         "s = sort_by_timestamp(w)\nx = filter_period_intersect(w, n)\nreturn s", events_text(w)},
        {"a list handed over to be written holds events of another list",
         "s = sort_by_timestamp(w)\nc = categorize(w, [[\"X\", {\"regex\": \".\"}]])\nreturn s",
         events_text(w)},
        {"read again after the cut", "x = filter_period_intersect(w, n)\nreturn concat(w, x)",
         w_and_active},
        {"assigned anew after its last read",
         "x = filter_period_intersect(w, n)\nw = query_bucket(\"ov-watcher-window_h1\")\n"
         "return concat(w, x)",
         w_and_active},
    };
    // Each case is a complete program, run from a clean start; the answer must be the list as it
    // was first read, or that list next to the cut.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run1(prelude + c.text, source), c.expected);
    }
}

TEST_F(QueryFunctions, ErrorsNameTheFunctionAndWhatWasWrong) {
    struct Case {
        std::string text;
        ErrorKind kind;
        std::string message;
    };
    // Positions point at the part that was wrong. In "return filter_keyvals(1, ...)" the first 22
    // characters come before the bad argument 1, so the column is 23. An error about the whole
    // call, as in find_bucket, points at the call itself: the 7 characters of "return " put it at
    // column 8. Messages are checked as substrings, and the regex ones only up to the function,
    // since the regex library's wording follows.
    const std::vector<Case> cases{
        {"return filter_keyvals(1, \"app\", [])", ErrorKind::Argument,
         "Line 1, column 23, in filter_keyvals: argument 1 must be events, not number"},
        {"w = query_bucket(\"ov-watcher-window_h1\")\nreturn limit_events(w, 1.5)",
         ErrorKind::Argument,
         "Line 2, column 24, in limit_events: argument 2 must be a whole number, not number"},
        {"return query_bucket(\"nope\")", ErrorKind::Bucket,
         "Line 1, column 21, in query_bucket: there is no bucket 'nope'"},
        {"return find_bucket(\"ov-watcher-window_\", \"h9\")", ErrorKind::Bucket,
         "Line 1, column 8, in find_bucket: no bucket whose id starts with 'ov-watcher-window_' "
         "on host 'h9'"},
        {"w = query_bucket(\"ov-watcher-window_h1\")\n"
         "return filter_keyvals_regex(w, \"title\", \"(\")",
         ErrorKind::Regex, "Line 2, column 8, in filter_keyvals_regex: "},
        {"w = query_bucket(\"ov-watcher-window_h1\")\n"
         "return categorize(w, [[\"X\", {\"regex\": \"[a\"}]])",
         ErrorKind::Regex, "in categorize: "},
        {"w = query_bucket(\"ov-watcher-window_h1\")\n"
         "return filter_keyvals_regex(w, \"nokey\", \"x\")",
         ErrorKind::Argument, "in filter_keyvals_regex: Missing data key: nokey"},
        {"w = query_bucket(\"ov-watcher-window_h1\")\nreturn categorize(w, [\"X\"])",
         ErrorKind::Argument, "each rule must be a list [name, {\"regex\": ...}], found \"X\""},
        {"w = query_bucket(\"ov-watcher-window_h1\")\nreturn flood(w, -1)", ErrorKind::Argument,
         "in flood: the pulse time must not be negative"},
        {"return query_buckets([\"ov-watcher-window_h1\", \"nope\"])", ErrorKind::Bucket,
         "Line 1, column 22, in query_buckets: there is no bucket 'nope'"},
        {"return query_buckets([\"ov-watcher-window_h1\", 2])", ErrorKind::Argument,
         "in query_buckets: expected a list of texts, found a number"},
        {"return query_buckets(\"ov-watcher-window_h1\")", ErrorKind::Argument,
         "in query_buckets: argument 1 must be a list, not text"},
        {"return find_buckets_by_type(\"afkstatus\", 1)", ErrorKind::Argument,
         "in find_buckets_by_type: argument 2 must be a text, not number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QueryError e = run_error(c.text, source);
        EXPECT_EQ(e.kind(), c.kind);
        // A substring match lets a message grow around the checked part.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // PCRE2's own words reach the user.
    EXPECT_NE(std::string(run_error("return filter_keyvals_regex(query_bucket("
                                    "\"ov-watcher-window_h1\"), \"title\", \"(\")",
                                    source)
                              .what())
                  .find("missing closing parenthesis"),
              std::string::npos);
}

TEST_F(QueryFunctions, EventsMadeAreLimited) {
    ov_query::Limits limits;
    // The limit counts over the whole query, not per bucket: 5 + 3 = 8 events read, one more than
    // 7.
    limits.max_events = 7;
    // 5 read + 3 afk = 8
    const QueryError e = run_error(
        "w = query_bucket(\"ov-watcher-window_h1\")\na = query_bucket(\"ov-watcher-afk_h1\")\n"
        "return 1",
        source, limits);
    EXPECT_EQ(e.kind(), ErrorKind::Limit);
    EXPECT_STREQ(e.what(), "The query made more than the limit of 7 events and was stopped");
    // The limit is inclusive: exactly 8 events made runs.
    limits.max_events = 8;
    EXPECT_EQ(run1("w = query_bucket(\"ov-watcher-window_h1\")\n"
                   "a = query_bucket(\"ov-watcher-afk_h1\")\nreturn 1",
                   source, limits),
              "1");
    // Functions that make new events count them too; those that pick events do not.
    EXPECT_EQ(run1("w = query_bucket(\"ov-watcher-window_h1\")\n"
                   "return limit_events(sort_by_duration(concat(w, w)), 1)",
                   source, limits),
              events_text({std::make_shared<Event>(window[3])}));
    // The 5 events read plus those flood makes pass 8. In the call above, concat, sort_by_duration
    // and limit_events only pick existing events, so it stays at 8 and returns the 30 s editor
    // event.
    EXPECT_EQ(
        run_error("w = query_bucket(\"ov-watcher-window_h1\")\nreturn flood(w)", source, limits)
            .kind(),
        ErrorKind::Limit);
}

// Memory is charged as events, lists and the answer are made, and given back as they go: a
// query that doubles its events stops at the allowance, never past it, while one that makes far
// more in all than it ever holds at once runs.
TEST(QueryMemory, HeldMemoryIsBoundedNotWhatIsMadeInAll) {
    MemorySource source;
    source.add_bucket("w", "currentwindow", "h1");
    // 2000 one-second events in a row from t0, spread over 7 app names; all fall inside the 1 h
    // period.
    for (int i = 0; i < 2000; ++i) {
        source.add("w", ev(i, 1, {{"app", "app" + std::to_string(i % 7)}, {"title", "a title"}}));
    }
    ov_query::Limits limits;
    limits.max_memory_bytes = std::size_t{2} << 20;
    const ov_query::Period period{ov_core::TimePoint{t0}, ov_core::TimePoint{t0 + 1h}};

    std::string doubling = "x = query_bucket(\"w\")\nrules = [[\"Work\", {\"regex\": \"app1\"}]]\n";
    // Each line doubles x, so 30 lines would reach 2000 × 2^30 events; only the memory allowance
    // can stop it.
    for (int i = 0; i < 30; ++i) doubling += "x = categorize(concat(x, x), rules)\n";
    doubling += "return sum_durations(x)";
    ov_query::Query::Budget stopped(limits);
    try {
        ov_query::Query(doubling, limits).run(period, source, stopped);
        ADD_FAILURE() << "the doubling query was not stopped";
    } catch (const QueryError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Limit);
        EXPECT_STREQ(e.what(),
                     "The query needs more than 2 MiB (query.max_memory_bytes) and was stopped");
    }
    // A peak at or under the allowance but above half of it shows memory was charged as it grew
    // and the run stopped at the allowance, not after passing it.
    EXPECT_LE(stopped.peak_bytes(), limits.max_memory_bytes);
    EXPECT_GT(stopped.peak_bytes(), limits.max_memory_bytes / 2);
    // Nothing is left charged after the error: every list was released as the stack unwound.
    EXPECT_EQ(stopped.bytes(), 0u);  // everything it held went with the error

    // Forty new copies of the bucket one after the other: made in all, far beyond the limit.
    std::string repeated = "x = query_bucket(\"w\")\n";
    // Each line replaces x, so the previous list can be released and only about one copy is held
    // at a time.
    for (int i = 0; i < 40; ++i) repeated += "x = flood(x)\n";
    repeated += "return sum_durations(x)";
    ov_query::Query::Budget ran(limits);
    const ov_query::PeriodResult result =
        ov_query::Query(repeated, limits).run(period, source, ran);
    // 2000 events of 1 s each.
    EXPECT_EQ(result.json, "2000.0");
    // A peak above 1/40 of the allowance shows the lists were really charged.
    EXPECT_GT(ran.peak_bytes(), limits.max_memory_bytes / 40);
    EXPECT_LE(ran.peak_bytes(), limits.max_memory_bytes);
    // Only the answer's text is still held.
    EXPECT_EQ(ran.bytes(), result.json.size());
}

// Several computers' buckets read as one list: cut to the period like query_bucket, merged in
// time order with ties in the order of the list, each bucket read once and reported for the
// cache, whose results a write to any of them must drop.
TEST(QueryBuckets, SeveralBucketsReadAsOneListInTimeOrder) {
    MemorySource source;
    source.add_bucket("w1", "currentwindow", "h1");
    source.add_bucket("w2", "currentwindow", "h2");
    source.add_bucket("empty", "currentwindow", "h3");
    // Cut to the period, this event keeps 5 s, from t0 to t0 + 5 s.
    source.add("w1", ev(-5, 10, {{"app", "a"}}));  // crosses the period start
    source.add("w1", ev(20, 10, {{"app", "b"}}));
    source.add("w1", ev(3590, 20, {{"app", "c"}}));  // crosses the period end
    source.add("w2", ev(0, 30, {{"app", "x"}}));
    source.add("w2", ev(20, 5, {{"app", "y"}}));    // the same start as w1's "b"
    source.add("w2", ev(4000, 5, {{"app", "z"}}));  // after the period
    struct Case {
        std::string ids;
        std::vector<std::pair<std::string, double>> expected;  // app and duration, in order
        std::vector<std::string> read;
    };
    // Events are cut to [t0, t0 + 1h]: "a" keeps 0-5 s, "c" (3590-3610) keeps 10 s, "z" is
    // dropped. Ties at 0 s ("a", "x") and at 20 s ("b", "y") follow the order of the list. A
    // repeated id is read once, an empty bucket is still reported as read, and the read list keeps
    // the order in which ids first appear.
    const std::vector<Case> cases{
        {"[\"w1\", \"w2\"]", {{"a", 5}, {"x", 30}, {"b", 10}, {"y", 5}, {"c", 10}}, {"w1", "w2"}},
        {"[\"w2\", \"w1\"]", {{"x", 30}, {"a", 5}, {"y", 5}, {"b", 10}, {"c", 10}}, {"w2", "w1"}},
        {"[\"w1\", \"empty\", \"w1\"]", {{"a", 5}, {"b", 10}, {"c", 10}}, {"w1", "empty"}},
        {"[]", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        const ov_query::Limits limits;
        const ov_query::Query query("return query_buckets(" + c.ids + ")", limits);
        ov_query::Query::Budget budget(limits);
        const auto result =
            query.run({ov_core::TimePoint{t0}, ov_core::TimePoint{t0 + 1h}}, source, budget);
        std::vector<std::pair<std::string, double>> got;
        for (const Json& e : Json::parse(result.json)) {
            got.emplace_back(e["data"]["app"].get<std::string>(), e["duration"].get<double>());
        }
        EXPECT_EQ(got, c.expected);
        // The sum over all three window buckets adds the five kept durations: 5 + 30 + 10 + 5 + 10
        // = 60.
        EXPECT_EQ(result.buckets, c.read);
    }
    // Every window bucket, found by its type.
    EXPECT_EQ(run1("return sum_durations(query_buckets(find_buckets_by_type(\"currentwindow\")))",
                   source),
              "60.0");
}

// A bucket without end: only the evaluation's own time check can stop the read.
class EndlessSource : public MemorySource {
  public:
    // Ignores the bucket and the period and yields events until visit throws.
    bool read_events(const std::string&, ov_core::TimePoint, ov_core::TimePoint,
                     const std::function<void(Event&&)>& visit) override {
        // A billion events: the loop is left only when a throw from visit ends it.
        for (std::int64_t i = 0; i < 1'000'000'000; ++i) visit(ev(0, 1, {{"i", i}}));
        return true;
    }
};

// A bucket long enough to be read in several blocks: no event lost or doubled.
TEST(QueryRead, ALongBucketArrivesWhole) {
    MemorySource source;
    source.add_bucket("long", "currentwindow", "h1");
    // 131077 events, more than two blocks of 65536.
    constexpr int kCount = 2 * 65'536 + 5;
    for (int i = 0; i < kCount; ++i) source.add("long", ev(i * 0.01, 0.01, {{"i", i}}));
    // 131077 × 0.01 s = 1310.77 s, all inside the hour. limit_events(e, 1) must give the event
    // with i = 0, so the list comes out in time order even though the source yields the newest
    // first.
    EXPECT_EQ(
        run1("e = query_bucket(\"long\")\nreturn [sum_durations(e), limit_events(e, 1)]", source),
        "[1310.77, " + events_text({std::make_shared<Event>(ev(0, 0.01, {{"i", 0}}))}) + "]");
}

TEST(QueryLimits, TimeIsCheckedInsideTheReadLoop) {
    EndlessSource source;
    ov_query::Limits limits;
    // Only the 50 ms timeout can stop this query: the event limit is set far above what the loop
    // can make.
    limits.timeout = 50ms;
    limits.max_events = 1'000'000'000'000;
    const auto started = std::chrono::steady_clock::now();
    const QueryError e = run_error("return query_bucket(\"x\")", source, limits);
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    // The timeout is printed in seconds: 50 ms as 0.05 s.
    EXPECT_STREQ(e.what(), "The query took longer than the limit of 0.05 s and was stopped");
    // Generous: only shows that the loop was left long before its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A day in a +01:00 zone whose answer is worked out by hand (times below are local):
// window h1: editor 23:50-00:10 (crosses the period start), browser 00:10-00:40,
//            editor 00:40-01:00, terminal 23:50-00:10 next day (crosses the period end);
// afk h1:    not-afk 23:40-00:25, afk 00:25-00:50, not-afk 00:50-01:30, not-afk 23:45-00:30;
// host h2 has a game running all day, which must not count.
// Active: editor 00:00-00:10 + 00:50-01:00 = 1200 s, browser 00:10-00:25 = 900 s,
// terminal 23:50-24:00 = 600 s.
TEST(QueryDay, ActiveTimeByAppOnAKnownDay) {
    MemorySource source;
    source.add_bucket("ov-watcher-window_h1", "currentwindow", "h1");
    source.add_bucket("ov-watcher-afk_h1", "afkstatus", "h1");
    source.add_bucket("ov-watcher-window_h2", "currentwindow", "h2");
    source.add_bucket("ov-watcher-afk_h2", "afkstatus", "h2");
    // Parses a local time with its offset into an instant, so +01:00 times land one hour earlier
    // in UTC.
    const auto at = [](const char* local) { return ov_core::parse_iso8601(local).instant; };
    const auto add = [&](const char* bucket, const char* from, const char* to, Json data) {
        // Each event gets an empty id and a duration of its end minus its start.
        source.add(bucket, Event({}, at(from), at(to) - at(from), std::move(data)));
    };
    add("ov-watcher-window_h1", "2026-03-01T23:50:00+01:00", "2026-03-02T00:10:00+01:00",
        {{"app", "editor"}, {"title", "a"}});
    add("ov-watcher-window_h1", "2026-03-02T00:10:00+01:00", "2026-03-02T00:40:00+01:00",
        {{"app", "browser"}, {"title", "b"}});
    add("ov-watcher-window_h1", "2026-03-02T00:40:00+01:00", "2026-03-02T01:00:00+01:00",
        {{"app", "editor"}, {"title", "c"}});
    add("ov-watcher-window_h1", "2026-03-02T23:50:00+01:00", "2026-03-03T00:10:00+01:00",
        {{"app", "terminal"}, {"title", "d"}});
    add("ov-watcher-afk_h1", "2026-03-01T23:40:00+01:00", "2026-03-02T00:25:00+01:00",
        {{"status", "not-afk"}});
    add("ov-watcher-afk_h1", "2026-03-02T00:25:00+01:00", "2026-03-02T00:50:00+01:00",
        {{"status", "afk"}});
    add("ov-watcher-afk_h1", "2026-03-02T00:50:00+01:00", "2026-03-02T01:30:00+01:00",
        {{"status", "not-afk"}});
    add("ov-watcher-afk_h1", "2026-03-02T23:45:00+01:00", "2026-03-03T00:30:00+01:00",
        {{"status", "not-afk"}});
    add("ov-watcher-window_h2", "2026-03-02T00:00:00+01:00", "2026-03-02T05:00:00+01:00",
        {{"app", "game"}, {"title", "g"}});
    add("ov-watcher-afk_h2", "2026-03-02T00:00:00+01:00", "2026-03-02T05:00:00+01:00",
        {{"status", "not-afk"}});

    // Choosing h1 by host keeps h2's game out. Active time is each window event cut to the not-afk
    // periods, merged per app and sorted longest first.
    const std::string text =
        "window = query_bucket(find_bucket(\"ov-watcher-window_\", \"h1\"))\n"
        "afk = query_bucket(find_bucket_by_type(\"afkstatus\", \"h1\"))\n"
        "active = filter_period_intersect(window, filter_keyvals(afk, \"status\", "
        "[\"not-afk\"]))\n"
        "return {\"apps\": sort_by_duration(merge_events_by_keys(active, [\"app\"])),\n"
        "        \"total\": sum_durations(active)}";
    // Local midnight to midnight at +01:00, which is 23:00 to 23:00 UTC.
    const auto period =
        ov_query::parse_period("2026-03-02T00:00:00+01:00/2026-03-03T00:00:00+01:00");
    // Times are printed in UTC: the editor's first active piece starts at local 00:00, printed as
    // 23:00 of the day before. Each merged app keeps the start of its first piece, so the browser
    // shows 23:10 UTC (local 00:10). 1200 + 900 + 600 = 2700.
    EXPECT_EQ(ov_query::run_query(text, {period}, source),
              "[{\"apps\": [{\"id\": null, \"timestamp\": \"2026-03-01T23:00:00+00:00\", "
              "\"duration\": 1200.0, "
              "\"data\": {\"app\": \"editor\"}}, "
              "{\"id\": null, \"timestamp\": \"2026-03-01T23:10:00+00:00\", \"duration\": 900.0, "
              "\"data\": "
              "{\"app\": \"browser\"}}, "
              "{\"id\": null, \"timestamp\": \"2026-03-02T22:50:00+00:00\", \"duration\": 600.0, "
              "\"data\": "
              "{\"app\": \"terminal\"}}], \"total\": 2700.0}]");

    const std::string apps_text =
        "window = query_bucket(find_bucket(\"ov-watcher-window_\", \"h1\"))\n"
        "afk = query_bucket(find_bucket_by_type(\"afkstatus\", \"h1\"))\n"
        "active = filter_period_intersect(window, filter_keyvals(afk, \"status\", "
        "[\"not-afk\"]))\n"
        "return sort_by_duration(merge_events_by_keys(active, [\"app\"]))";
    EXPECT_EQ(ov_query::run_query(apps_text, {period}, source),
              "[[{\"id\": null, \"timestamp\": \"2026-03-01T23:00:00+00:00\", \"duration\": "
              "1200.0, \"data\": "
              "{\"app\": \"editor\"}}, "
              "{\"id\": null, \"timestamp\": \"2026-03-01T23:10:00+00:00\", \"duration\": 900.0, "
              "\"data\": "
              "{\"app\": \"browser\"}}, "
              "{\"id\": null, \"timestamp\": \"2026-03-02T22:50:00+00:00\", \"duration\": 600.0, "
              "\"data\": "
              "{\"app\": \"terminal\"}}]]");
    // The same query cut into lines after every bracket and comma, as a client may send it.
    std::string cut;
    // Puts a newline and indentation after every "(", "," and "["; the answer must not change.
    for (const char c : apps_text) {
        cut += c;
        if (c == '(' || c == ',' || c == '[') cut += "\n  ";
    }
    EXPECT_EQ(ov_query::run_query(cut, {period}, source),
              ov_query::run_query(apps_text, {period}, source));
}

TEST_F(QueryFunctions, OneResultPerPeriodInOrderWithEventsCutToEachPeriod) {
    // Periods [5, 15] and [0, 12] seconds after t0, given in that order.
    const auto p = [](int from, int to) {
        return ov_query::Period{ov_core::TimePoint{t0 + std::chrono::seconds(from)},
                                ov_core::TimePoint{t0 + std::chrono::seconds(to)}};
    };
    // The afk events are not-afk 0-12 s and afk 12-32 s. [5, 15] gives not-afk cut to 7 s and afk
    // cut to 3 s. In [0, 12] the afk event only touches the end, so it is left out. [12, 12] gives
    // an empty list, though both events touch 12 s. Results keep the order in which the periods
    // were given.
    const std::string out = ov_query::run_query("return query_bucket(\"ov-watcher-afk_h1\")",
                                                {p(5, 15), p(0, 12), p(12, 12)}, source);
    EXPECT_EQ(
        out,
        "[[{\"id\": null, \"timestamp\": \"2026-03-02T00:00:05+00:00\", \"duration\": 7.0, "
        "\"data\": "
        "{\"status\": \"not-afk\"}}, {\"id\": null, \"timestamp\": \"2026-03-02T00:00:12+00:00\", "
        "\"duration\": 3.0, \"data\": {\"status\": \"afk\"}}], "
        "[{\"id\": null, \"timestamp\": \"2026-03-02T00:00:00+00:00\", \"duration\": 12.0, "
        "\"data\": "
        "{\"status\": \"not-afk\"}}], []]");
}

TEST(QueryPeriods, NeedStartEndAndOffsets) {
    // The start's 0.5 s is kept and printed as six decimal places; +01:00 moves the start to 23:00
    // UTC the day before, and "Z" is read as UTC.
    const auto p = ov_query::parse_period("2026-03-02T00:00:00.5+01:00/2026-03-02T01:00:00Z");
    EXPECT_EQ(ov_core::format_iso8601(ov_core::DateTime::utc(p.start)),
              "2026-03-01T23:00:00.500000+00:00");
    // Rejected, in order: a period with no end, a start with no offset, a start after its end, and
    // parts that are not times.
    for (const char* bad : {"2026-03-02T00:00:00+01:00", "2026-03-02T00:00:00/2026-03-03T00:00:00Z",
                            "2026-03-02T00:00:00Z/2026-03-01T00:00:00Z", "x/y"}) {
        SCOPED_TRACE(bad);
        try {
            ov_query::parse_period(bad);
            ADD_FAILURE() << "accepted";
        } catch (const QueryError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Period);
            EXPECT_TRUE(std::string(e.what()).starts_with("Invalid time period '")) << e.what();
        }
    }
}

}  // namespace test_evaluator

namespace test_evaluator {

// A program reads the prelude's names it does not assign; only those definitions (and the
// earlier ones they read) run, and a name the program assigns first is its own.
TEST(QueryPrelude, DefinitionsRunOnlyWhenTheProgramReadsThem) {
    MemorySource source;
    source.add_bucket("w", "currentwindow", "h");
    source.add("w", ev(0, 10, {{"app", "a"}}));
    source.add_bucket("x", "other", "h");
    source.add("x", ev(0, 5, {}));
    // "total" reads "window", so asking for total pulls in window first; "unused" reads bucket x
    // and must never run.
    const ov_query::Prelude prelude{{"window", "query_bucket(\"w\")"},
                                    {"unused", "query_bucket(\"x\")"},
                                    {"total", "sum_durations(window)"}};
    const ov_query::Limits limits;
    const auto run = [&](const std::string& text) {
        const ov_query::Query query(text, limits, prelude);
        ov_query::Query::Budget budget(limits);
        source.reads = 0;
        return std::make_pair(
            query.run({ov_core::TimePoint{t0}, ov_core::TimePoint{t0 + 1h}}, source, budget).json,
            query.definitions_used());
    };
    struct Case {
        std::string text;
        std::string result;
        std::string used;
        int reads;
    };
    // reads counts the bucket reads of one run. "return total" lists both needed definitions in
    // prelude order and reads w once. A program that assigns window first uses its own value and
    // takes nothing from the prelude.
    const std::vector<Case> cases{
        {"return total", "10.0", "window = query_bucket(\"w\")\ntotal = sum_durations(window)\n",
         1},
        {"return sum_durations(window)", "10.0", "window = query_bucket(\"w\")\n", 1},
        {"window = 3\nreturn window", "3", "", 0},
        {"return 1", "1", "", 0},
    };
    for (const Case& c : cases) {
        const auto [result, used] = run(c.text);
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
        EXPECT_EQ(source.reads, c.reads) << c.text;
    }
    // An unknown name is still an error, at the program's own position.
    const QueryError e = [&] {
        try {
            run("return nothing");
        } catch (const QueryError& err) {
            return err;
        }
        return QueryError(ErrorKind::Name, 0, 0, "", "no error");
    }();
    EXPECT_EQ(e.kind(), ErrorKind::Name);
    EXPECT_NE(std::string(e.what()).find("unknown name 'nothing'"), std::string::npos) << e.what();
}

}  // namespace test_evaluator
