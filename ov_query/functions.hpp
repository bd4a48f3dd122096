#pragma once
// The function table: every function a query can call, with its argument counts.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_query/parser.hpp"
#include "ov_query/query.hpp"
#include "ov_query/source.hpp"
#include "ov_transform/events.hpp"

namespace ov_query {

using EventsPtr = std::shared_ptr<const ov_transform::EventList>;

// A query value: a plain JSON value (null, boolean, number, text, list, object) or a list of
// events. Event lists are shared, never changed once made, so assignment copies nothing; only
// a list no one else holds any more may be taken over (CallContext::sole_events).
using Value = std::variant<ov_core::Json, EventsPtr>;

// What a function sees of the evaluation.
struct CallContext {
    const std::string& function;
    Position pos;                          // of the call
    const std::vector<Position>& arg_pos;  // of each argument
    std::vector<Value>& args;
    const Period& period;
    EventSource& source;
    Query::Budget& budget;
    std::vector<std::string>& buckets_read;

    [[noreturn]] void fail(std::size_t arg, ErrorKind kind, const std::string& what) const;
    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const;

    // The argument of that kind, or a QueryError naming what was given instead.
    const ov_transform::EventList& events(std::size_t i) const;
    EventsPtr events_ptr(std::size_t i) const;
    // The argument's event list when nothing else holds it (no variable, no other argument):
    // the function may then take it over, and change the events only it holds. Null otherwise.
    ov_transform::EventList* sole_events(std::size_t i) const;
    const std::string& text(std::size_t i) const;
    double number(std::size_t i) const;
    std::int64_t whole(std::size_t i) const;
    bool boolean(std::size_t i) const;
    const ov_core::Json& list(std::size_t i) const;
    const ov_core::Json& json(std::size_t i) const;
    bool given(std::size_t i) const { return i < args.size(); }
    // A new event list counted against the budget.
    Value made(ov_transform::EventList events) const;
};

struct Function {
    std::string_view name;
    std::size_t min_args;
    std::size_t max_args;
    std::function<Value(CallContext&)> call;
};

// nullptr for an unknown name.
const Function* find_function(std::string_view name);
const std::vector<Function>& all_functions();

// A number of seconds as people read it, in one of the duration formats ("hm", "hms",
// "decimal"): the rule duration_text() applies, for the server's answers that carry a duration.
std::string format_duration(double seconds, const std::string& format);

// The kind of a value as messages name it: "null", "boolean", "number", "text", "list",
// "object" or "events".
std::string kind_name(const Value& value);

}  // namespace ov_query
