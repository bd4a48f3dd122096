/*
 * Turns a query text into a checked program and runs it once for each period. The Query
 * constructor parses the text, puts in front of it the prelude definitions it needs, checks every
 * name and call before any data is read, and marks the last read of each value. Query::run walks
 * the statements with an Evaluator, which keeps assigned values by name, calls functions from the
 * table through a CallContext and turns the result into JSON text. One Budget, shared by every
 * step and every period of a run, stops the work on time, on event count or on memory.
 */
#include "ov_query/query.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "ov_query/functions.hpp"
#include "ov_transform/errors.hpp"

namespace ov_query {

namespace {

using ov_core::Json;

// Errors tied to a place in the query carry its line and column and, when a call is at fault, the
// function's name.
[[noreturn]] void fail_at(ErrorKind kind, Position pos, const std::string& function,
                          const std::string& what) {
    throw QueryError(kind, pos.line, pos.column, function, what);
}

// Names are used only after they are assigned and every call names a known function with a
// fitting number of arguments: checked before any data is read.
void check_node(const Node& n, const std::unordered_set<std::string>& defined) {
    switch (n.kind) {
        case Node::Kind::Name:
            // defined holds only names assigned by earlier statements, so 'x = f(x)' fails unless
            // x was assigned before it.
            if (!defined.contains(n.name)) {
                fail_at(ErrorKind::Name, n.pos, "",
                        find_function(n.name) ? "'" + n.name + "' is a function: call it with ()"
                                              : "unknown name '" + n.name + "'");
            }
            return;
        case Node::Kind::Call: {
            const Function* f = find_function(n.name);
            if (!f) fail_at(ErrorKind::Name, n.pos, "", "unknown function '" + n.name + "'");
            const std::size_t given = n.children.size();
            // For a function taking 1 to 3 arguments, a call with 4 reads "takes 1 to 3 arguments,
            // got 4"; the plural drops only when at most one argument is allowed.
            if (given < f->min_args || given > f->max_args) {
                const std::string wanted =
                    f->min_args == f->max_args
                        ? std::to_string(f->min_args)
                        : std::to_string(f->min_args) + " to " + std::to_string(f->max_args);
                fail_at(ErrorKind::Argument, n.pos, n.name,
                        "takes " + wanted + " argument" + (f->max_args == 1 ? "" : "s") + ", got " +
                            std::to_string(given));
            }
            break;
        }
        default:
            break;
    }
    for (const Node& child : n.children) check_node(child, defined);
}

// The latest read of each name's current value, in evaluation order (arguments left to right,
// then the assignment).
using LatestReads = std::unordered_map<std::string, Node*>;

// Walks children left to right, so the map ends up pointing at the last read of each name in the
// order the evaluator reaches them.
void note_reads(Node& n, LatestReads& latest) {
    if (n.kind == Node::Kind::Name) latest[n.name] = &n;
    for (Node& child : n.children) note_reads(child, latest);
}

// Marks the reads after which a value is never read again, so the evaluator can hand it over
// rather than keep it: a day's events then need not be held twice.
void mark_last_uses(Program& program) {
    // When a statement assigns a name, the latest read of its old value can no longer be followed
    // by another, so it is marked and forgotten; reads left at the end are marked too. In 'b =
    // f(a, a); a = g(b); return a' the second a in f is marked, then the b in g and the a
    // returned.
    LatestReads latest;
    for (Statement& s : program.statements) {
        note_reads(s.expr, latest);
        if (!s.target) continue;
        if (const auto it = latest.find(*s.target); it != latest.end()) {
            it->second->last_use = true;
            latest.erase(it);
        }
    }
    for (auto& [name, node] : latest) node->last_use = true;
}

class Evaluator {
  public:
    Evaluator(const Period& period, EventSource& source, Query::Budget& budget)
        : period_(period), source_(source), budget_(budget) {}

    // Gives the value of one node; names are read from env_, which holds only what earlier
    // statements assigned.
    Value eval(const Node& n) {
        switch (n.kind) {
            case Node::Kind::Literal:
                return n.literal;
            case Node::Kind::Name: {
                // A read that is not the last copies the value, which for events copies only the
                // shared pointer; the last read moves it out and drops the name, so nothing else
                // still holds the list passed on.
                if (!n.last_use) return env_.at(n.name);
                const auto it = env_.find(n.name);
                Value value = std::move(it->second);
                env_.erase(it);
                return value;
            }
            case Node::Kind::List: {
                Json out = Json::array();
                // Items are evaluated left to right, and plain turns any events among them into
                // JSON.
                for (const Node& child : n.children) out.push_back(plain(child));
                return out;
            }
            case Node::Kind::Object: {
                Json out = Json::object();
                for (std::size_t i = 0; i < n.children.size(); ++i)
                    out[n.keys[i]] = plain(n.children[i]);
                return out;
            }
            case Node::Kind::Call:
                return call(n);
        }
        return Json();
    }

    void assign(const std::string& name, Value value) { env_[name] = std::move(value); }
    std::vector<std::string>& buckets_read() { return buckets_read_; }

  private:
    // Inside a list or an object, events become their JSON forms: such values are for the
    // answer, and the functions take event lists only as arguments of their own.
    Json plain(const Node& n) {
        // An event list becomes a JSON array of one object per event; each event ticks the budget
        // and is charged at its JSON size.
        Value v = eval(n);
        if (auto* j = std::get_if<Json>(&v)) return std::move(*j);
        Json out = Json::array();
        for (const auto& e : *std::get<EventsPtr>(v)) {
            budget_.tick();
            out.push_back(e->to_json_dict());
            // Held as long as the value: charged, not given back.
            budget_.charge(sizeof(Json) + ov_core::json_heap_bytes(out.back()));
        }
        return out;
    }

    // Evaluates the arguments left to right, then runs the function on them; the time limit is
    // checked before and after, so time spent inside a function is noticed as soon as it returns.
    Value call(const Node& n) {
        // check_node has refused unknown functions before any run, so the lookup finds one here.
        const Function& f = *find_function(n.name);
        std::vector<Value> args;
        std::vector<Position> arg_pos;
        args.reserve(n.children.size());
        for (const Node& child : n.children) {
            args.push_back(eval(child));
            arg_pos.push_back(child.pos);
        }
        budget_.check_time();
        // CallContext holds the name by reference, so it lives in this frame as a std::string
        // rather than a view of f.name.
        const std::string name(f.name);
        CallContext context{name, n.pos, arg_pos, args, period_, source_, budget_, buckets_read_};
        try {
            Value out = f.call(context);
            budget_.check_time();
            return out;
        } catch (const QueryError&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const ov_transform::RegexError& e) {
            fail_at(ErrorKind::Regex, n.pos, name, e.what());
        } catch (const std::exception& e) {
            // The transforms' own refusals (a missing key, a value of the wrong kind ...).
            fail_at(ErrorKind::Argument, n.pos, name, e.what());
        }
    }

    const Period& period_;
    EventSource& source_;
    Query::Budget& budget_;
    std::unordered_map<std::string, Value> env_;
    std::vector<std::string> buckets_read_;
};

// The answer's text is charged as it grows, and held for the rest of the request.
void append_result(std::string& out, const Value& value, Query::Budget& budget) {
    // Only what this call appends is charged: charged starts at the text already there, and after
    // each piece the growth since the last charge is charged, so the ', ' before an event is
    // charged with that event's text.
    std::size_t charged = out.size();
    const auto charge_growth = [&] {
        budget.charge(out.size() - charged);
        charged = out.size();
    };
    if (const auto* j = std::get_if<Json>(&value)) {
        ov_core::append_json_text(out, *j);
        charge_growth();
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : *std::get<EventsPtr>(value)) {
        budget.tick();
        if (!first) out += ", ";
        first = false;
        ov_core::append_json_text(out, e->to_json_dict());
        charge_growth();
    }
    out += ']';
}

}  // namespace

Period parse_period(std::string_view text) {
    // Always throws; it is typed to return Period so each failing branch can be written as a
    // return.
    const auto fail = [&](const std::string& what) -> Period {
        throw QueryError(ErrorKind::Period, 0, 0, "",
                         "Invalid time period '" + std::string(text) + "': " + what);
    };
    // The text is 'start/end', split at the first '/', each side in ISO 8601 with a UTC offset; an
    // end equal to the start is allowed.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return fail("expected \"start/end\"");
    ov_core::DateTime start, end;
    try {
        start = ov_core::parse_iso8601(text.substr(0, slash));
        end = ov_core::parse_iso8601(text.substr(slash + 1));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!start.offset || !end.offset) return fail("start and end need a UTC offset");
    if (end.instant < start.instant) return fail("the end lies before the start");
    return {start.instant, end.instant};
}

// The deadline is fixed here, so runs that share one budget share one time limit between them.
Query::Budget::Budget(const Limits& limits)
    : deadline_(std::chrono::steady_clock::now() + limits.timeout),
      timeout_(limits.timeout),
      max_events_(limits.max_events),
      max_bytes_(limits.max_memory_bytes) {}

void Query::Budget::check_time() {
    if (std::chrono::steady_clock::now() > deadline_) {
        // timeout_ is shown divided by 1000, in seconds: a count of 2500 becomes 2.5.
        throw QueryError(ErrorKind::Timeout, 0, 0, "",
                         "The query took longer than the limit of " +
                             ov_core::format_float(static_cast<double>(timeout_.count()) / 1000) +
                             " s and was stopped");
    }
}

// Counts events over the budget's whole life; reaching the limit exactly is allowed, one more
// stops the query.
void Query::Budget::add_events(std::uint64_t n) {
    events_ += n;
    if (events_ > max_events_) {
        throw QueryError(ErrorKind::Limit, 0, 0, "",
                         "The query made more than the limit of " + std::to_string(max_events_) +
                             " events and was stopped");
    }
}

void Query::Budget::charge(std::size_t bytes) {
    // Compares against the room left instead of adding to bytes_, which cannot overflow while
    // bytes_ stays at or below max_bytes_, and only this check lets bytes_ grow. A limit of
    // 67108864 is named as 64 MiB; one that is not a whole number of MiB is named in bytes.
    if (bytes > max_bytes_ - bytes_) {
        constexpr std::size_t kMiB = std::size_t{1} << 20;
        const std::string limit = max_bytes_ % kMiB == 0
                                      ? std::to_string(max_bytes_ / kMiB) + " MiB"
                                      : std::to_string(max_bytes_) + " bytes";
        throw QueryError(
            ErrorKind::Limit, 0, 0, "",
            "The query needs more than " + limit + " (query.max_memory_bytes) and was stopped");
    }
    bytes_ += bytes;
    // The highest level reached is kept even after release lowers bytes_.
    peak_bytes_ = std::max(peak_bytes_, bytes_);
}

// Gives back bytes charged earlier, never going below zero; it cannot throw, so it may run while
// an error unwinds.
void Query::Budget::release(std::size_t bytes) noexcept {
    bytes_ -= std::min(bytes, bytes_);
}

Query::Query(std::string_view text, const Limits& limits, const Prelude& prelude)
    : limits_(limits) {
    // The length is checked before parsing, so an oversized text costs no parse.
    if (text.size() > limits.max_text_bytes) {
        throw QueryError(ErrorKind::Limit, 0, 0, "",
                         "The query text is " + std::to_string(text.size()) +
                             " bytes long, more than the limit of " +
                             std::to_string(limits.max_text_bytes));
    }
    program_ = parse(text, limits.max_depth);
    // Definitions go in before the check, so names the prelude provides count as assigned, and
    // before mark_last_uses, so their values are also handed over at their last read.
    take_definitions(prelude, limits.max_depth);
    std::unordered_set<std::string> defined;
    for (const Statement& s : program_.statements) {
        check_node(s.expr, defined);
        if (s.target) defined.insert(*s.target);
    }
    mark_last_uses(program_);
}

// Puts in front of the program the prelude definitions it reads before assigning, and those they
// read in turn, each parsed as 'return <expression>' and given its name as target. A definition
// nobody needs is never parsed, so an error in it does not touch the query.
void Query::take_definitions(const Prelude& prelude, int max_depth) {
    if (prelude.empty()) return;
    // The names the program reads before it assigns them.
    std::unordered_set<std::string> assigned, wanted;
    for (Statement& s : program_.statements) {
        LatestReads reads;
        note_reads(s.expr, reads);
        for (const auto& [name, node] : reads) {
            if (!assigned.contains(name)) wanted.insert(name);
        }
        if (s.target) assigned.insert(*s.target);
    }
    // Each definition with the names it reads; from the last back to the first, a wanted one
    // makes the earlier ones it reads wanted too.
    std::vector<Statement> definitions(prelude.size());
    std::vector<bool> taken(prelude.size(), false);
    // With a prelude [d = f(), w = g(d)] and a program reading w, w is taken and makes d wanted,
    // then d is taken. Once a definition is taken its own name leaves wanted, so it does not pull
    // in an earlier definition of that same name.
    for (std::size_t i = prelude.size(); i-- > 0;) {
        if (!wanted.contains(prelude[i].name)) continue;
        taken[i] = true;
        Program one = parse("return " + prelude[i].expression, max_depth);
        definitions[i] = std::move(one.statements.back());
        definitions[i].target = prelude[i].name;
        LatestReads reads;
        note_reads(definitions[i].expr, reads);
        for (const auto& [name, node] : reads) wanted.insert(name);
        wanted.erase(prelude[i].name);
    }
    std::vector<Statement> statements;
    // Taken definitions keep their prelude order, and definitions_used_ records their text one
    // line each.
    for (std::size_t i = 0; i < prelude.size(); ++i) {
        if (!taken[i]) continue;
        definitions_used_ += prelude[i].name + " = " + prelude[i].expression + "\n";
        statements.push_back(std::move(definitions[i]));
    }
    std::move(program_.statements.begin(), program_.statements.end(),
              std::back_inserter(statements));
    program_.statements = std::move(statements);
}

// Statements run in order; assigned values stay in the evaluator for later statements, and the
// return statement, which comes last, writes the period's JSON answer.
PeriodResult Query::run(const Period& period, EventSource& source, Budget& budget) const {
    PeriodResult out;
    // Set before the evaluator is made, so that its values go while it is still set.
    const ov_core::MeterScope meter(budget);
    Evaluator evaluator(period, source, budget);
    for (const Statement& s : program_.statements) {
        Value value = evaluator.eval(s.expr);
        if (s.target) {
            evaluator.assign(*s.target, std::move(value));
        } else {
            append_result(out.json, value, budget);
        }
    }
    // The buckets the functions recorded as read go out with the answer.
    out.buckets = std::move(evaluator.buckets_read());
    return out;
}

std::string run_query(std::string_view text, const std::vector<Period>& periods,
                      EventSource& source, const Limits& limits) {
    // One Query and one Budget serve every period, so time, events and memory are limited across
    // the whole run, not per period.
    const Query query(text, limits);
    Query::Budget budget(limits);
    std::string out = "[";
    for (const Period& period : periods) {
        // The output is a JSON array with one answer per period, in the given order; no periods
        // give '[]'.
        if (out.size() > 1) out += ", ";
        out += query.run(period, source, budget).json;
    }
    out += ']';
    return out;
}

}  // namespace ov_query
