#include "ov_query/functions.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <unordered_map>

#include "ov_transform/transform.hpp"

namespace ov_query {

namespace {

using ov_core::Event;
using ov_core::Json;
using ov_core::TimePoint;
using ov_transform::EventList;
using ov_transform::EventPtr;

std::string json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::string:
            return "text";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "object";
        default:
            return "number";
    }
}

// Events argument `i` for operations that change their input events in place: query values
// never change once made, and one list or event may be held by several variables, so each
// event is a fresh copy, unless the list is handed over and the event is held by it alone.
EventList copies(const CallContext& c, std::size_t i) {
    const EventList& events = c.events(i);
    EventList* sole = c.sole_events(i);
    EventList out;
    out.reserve(events.size());
    for (const EventPtr& e : events) {
        c.budget.tick();
        out.push_back(sole && e.use_count() == 1 ? e : ov_transform::copy_event(*e));
    }
    c.budget.add_events(out.size());
    if (sole) sole->clear();
    return out;
}

// Made non-const, so that a list handed over (CallContext::sole_events) may be changed. Its
// array of pointers is charged to the query's meter for as long as the list lives.
EventsPtr new_list(EventList events) {
    ov_core::Meter* meter = ov_core::Meter::current();
    if (!meter) return std::make_shared<EventList>(std::move(events));
    const std::size_t bytes = events.capacity() * sizeof(EventPtr);
    meter->charge(bytes);
    return EventsPtr(new EventList(std::move(events)), [meter, bytes](const EventList* list) {
        meter->release(bytes);
        delete list;
    });
}

Value shared(EventList events) {
    return new_list(std::move(events));
}

std::vector<std::string> texts(const CallContext& c, std::size_t i) {
    std::vector<std::string> out;
    for (const Json& item : c.list(i)) {
        if (!item.is_string()) {
            c.fail(i, ErrorKind::Argument, "expected a list of texts, found a " + json_kind(item));
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The events of bucket `id` (argument `arg`) that meet the period, each cut to it, in time
// order: an event that only touches the period is left out, one that sticks out is shortened.
// A cut start is rounded up to the millisecond (timestamps hold no more), so a cut event never
// begins before the period.
EventList read_bucket(CallContext& c, const std::string& id, std::size_t arg) {
    const TimePoint lower = c.period.start;
    const TimePoint upper = c.period.end;
    // Read in blocks and joined once the count is known: a long bucket's list is then held at
    // its size, not at up to twice that from growing by doubling.
    constexpr std::size_t kBlock = 1 << 16;
    std::vector<EventList> blocks(1);
    const bool found = c.source.read_events(id, lower, upper, [&](Event&& e) {
        c.budget.tick();
        const TimePoint start{e.timestamp()};
        const TimePoint end = e.end();
        const TimePoint cut_start = std::max(start, lower);
        const TimePoint cut_end = std::min(end, upper);
        if (cut_end < cut_start) return;
        if (cut_end == cut_start && end != start) return;
        if (cut_start != start || cut_end != end) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(cut_start);
            e.set_timestamp(ms);
            e.set_duration(std::max(cut_end - TimePoint{ms}, ov_core::Duration{0}));
        }
        c.budget.add_events(1);
        if (blocks.back().size() == kBlock) blocks.emplace_back().reserve(kBlock);
        blocks.back().push_back(std::make_shared<Event>(std::move(e)));
    });
    if (!found) c.fail(arg, ErrorKind::Bucket, "there is no bucket '" + id + "'");
    EventList out = std::move(blocks.front());
    if (blocks.size() > 1) {
        out.reserve((blocks.size() - 1) * kBlock + blocks.back().size());
        for (std::size_t b = 1; b < blocks.size(); ++b) {
            out.insert(out.end(), std::make_move_iterator(blocks[b].begin()),
                       std::make_move_iterator(blocks[b].end()));
            blocks[b] = {};
        }
    }
    const auto earlier = [](const EventPtr& a, const EventPtr& b) {
        return a->timestamp() < b->timestamp();
    };
    if (!std::is_sorted(out.begin(), out.end(), earlier)) {
        // Stores usually answer newest first: reversing keeps equal timestamps in store order.
        std::reverse(out.begin(), out.end());
        if (!std::is_sorted(out.begin(), out.end(), earlier))
            std::stable_sort(out.begin(), out.end(), earlier);
    }
    c.buckets_read.push_back(id);
    return out;
}

Value query_bucket(CallContext& c) {
    return shared(read_bucket(c, c.text(0), 0));
}

// Several buckets as one list in time order, e.g. the window buckets of every computer. Events
// with equal timestamps keep the order of the list; a bucket named twice is read once.
Value query_buckets(CallContext& c) {
    const std::vector<std::string> ids = texts(c, 0);
    std::vector<std::string> seen;
    EventList out;
    for (const std::string& id : ids) {
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        EventList events = read_bucket(c, id, 0);
        const auto middle = static_cast<std::ptrdiff_t>(out.size());
        out.insert(out.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
        std::inplace_merge(
            out.begin(), out.begin() + middle, out.end(),
            [](const EventPtr& a, const EventPtr& b) { return a->timestamp() < b->timestamp(); });
    }
    return shared(std::move(out));
}

// The ids, in id order, of the buckets whose type is `wanted` (by_type) or whose id starts with
// it, on the host of argument 1 when it is given and not null.
std::vector<std::string> matching_buckets(const CallContext& c, bool by_type) {
    const std::string& wanted = c.text(0);
    const bool any_host = !c.given(1) || c.json(1).is_null();
    const std::string host = any_host ? "" : c.text(1);
    std::vector<std::string> out;
    for (const BucketInfo& b : c.source.buckets()) {
        const bool match = by_type ? b.type == wanted : b.id.starts_with(wanted);
        if (match && (any_host || b.hostname == host)) out.push_back(b.id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The first matching bucket; none is an error.
Value find_bucket_by(CallContext& c, bool by_type) {
    const std::vector<std::string> ids = matching_buckets(c, by_type);
    if (!ids.empty()) return Json(ids.front());
    const bool any_host = !c.given(1) || c.json(1).is_null();
    c.fail(ErrorKind::Bucket, std::string("no bucket ") +
                                  (by_type ? "of type '" : "whose id starts with '") + c.text(0) +
                                  "'" + (any_host ? "" : " on host '" + c.text(1) + "'"));
}

// Every matching bucket; none is an empty list, so that a query over all computers still runs
// where some kind of watcher never ran.
Value find_buckets_by(CallContext& c, bool by_type) {
    Json out = Json::array();
    for (const std::string& id : matching_buckets(c, by_type)) out.push_back(id);
    return out;
}

double pulsetime(const CallContext& c, std::size_t i) {
    if (!c.given(i)) return 5.0;
    const double p = c.number(i);
    if (p < 0) c.fail(i, ErrorKind::Argument, "the pulse time must not be negative");
    return p;
}

// [[name, rule], ...] where name is what the rule gives (a category or a tag).
template <class Name, class ReadName>
std::vector<std::pair<Name, ov_transform::Rule>> rules(const CallContext& c, std::size_t i,
                                                       ReadName read_name) {
    std::vector<std::pair<Name, ov_transform::Rule>> out;
    for (const Json& item : c.list(i)) {
        if (!item.is_array() || item.size() != 2 || !item[1].is_object()) {
            c.fail(i, ErrorKind::Argument,
                   "each rule must be a list [name, {\"regex\": ...}], found " +
                       ov_core::to_json_text(item));
        }
        out.emplace_back(read_name(item[0]), ov_transform::Rule(item[1]));
    }
    return out;
}

ov_transform::Category category_name(const CallContext& c, const Json& name) {
    if (name.is_string()) return {name.get<std::string>()};
    ov_transform::Category out;
    if (name.is_array()) {
        for (const Json& part : name) {
            if (!part.is_string()) break;
            out.push_back(part.get<std::string>());
        }
        if (out.size() == name.size() && !out.empty()) return out;
    }
    c.fail(1, ErrorKind::Argument,
           "a category is a text or a list of texts, not " + ov_core::to_json_text(name));
}

// duration_text(value[, format]): a number as its text; a list of numbers, or the durations of
// an event list, as a list of texts.
Value duration_text(CallContext& c) {
    const std::string format = c.given(1) ? c.text(1) : "hm";
    if (format != "hm" && format != "hms" && format != "decimal")
        c.fail(1, ErrorKind::Argument,
               "the format is \"hm\", \"hms\" or \"decimal\", not \"" + format + "\"");
    if (std::holds_alternative<EventsPtr>(c.args[0])) {
        Json out = Json::array();
        for (const EventPtr& e : c.events(0))
            out.push_back(format_duration(ov_core::duration_seconds(e->duration()), format));
        return out;
    }
    const Json& value = c.json(0);
    if (value.is_number()) return Json(format_duration(value.get<double>(), format));
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) {
            if (!item.is_number())
                c.fail(0, ErrorKind::Argument, "expected numbers, found a " + json_kind(item));
            out.push_back(format_duration(item.get<double>(), format));
        }
        return out;
    }
    c.fail(0, ErrorKind::Argument,
           "expected a number, a list of numbers or events, found a " + json_kind(value));
}

using Fn = std::function<Value(CallContext&)>;

std::vector<Function> make_table() {
    namespace t = ov_transform;
    std::vector<Function> table{
        {"query_bucket", 1, 1, query_bucket},
        {"query_buckets", 1, 1, query_buckets},
        {"find_bucket", 1, 2, [](CallContext& c) { return find_bucket_by(c, false); }},
        {"find_bucket_by_type", 1, 2, [](CallContext& c) { return find_bucket_by(c, true); }},
        {"find_buckets", 1, 2, [](CallContext& c) { return find_buckets_by(c, false); }},
        {"find_buckets_by_type", 1, 2, [](CallContext& c) { return find_buckets_by(c, true); }},
        {"filter_keyvals", 3, 4,
         [](CallContext& c) {
             const Json& vals = c.list(2);
             const std::vector<Json> values(vals.begin(), vals.end());
             return shared(
                 t::filter_keyvals(c.events(0), c.text(1), values, c.given(3) && c.boolean(3)));
         }},
        {"filter_keyvals_regex", 3, 3,
         [](CallContext& c) {
             return shared(t::filter_keyvals_regex(c.events(0), c.text(1), c.text(2)));
         }},
        {"filter_period_intersect", 2, 2,
         [](CallContext& c) {
             if (EventList* sole = c.sole_events(0)) {
                 return c.made(t::filter_period_intersect(std::move(*sole), c.events(1)));
             }
             return c.made(t::filter_period_intersect(c.events(0), c.events(1)));
         }},
        {"period_union", 2, 2,
         [](CallContext& c) { return c.made(t::period_union(copies(c, 0), copies(c, 1))); }},
        {"union", 2, 2,
         [](CallContext& c) { return shared(t::union_events(c.events(0), c.events(1))); }},
        {"union_no_overlap", 2, 2,
         [](CallContext& c) { return c.made(t::union_no_overlap(c.events(0), c.events(1))); }},
        {"flood", 1, 2,
         [](CallContext& c) { return c.made(t::flood(c.events(0), pulsetime(c, 1))); }},
        {"heartbeat_reduce", 1, 2,
         [](CallContext& c) {
             EventList events = copies(c, 0);
             if (events.empty()) return shared({});
             return shared(t::heartbeat_reduce(events, pulsetime(c, 1)));
         }},
        {"merge_events_by_keys", 2, 2,
         [](CallContext& c) {
             const std::vector<std::string> keys = texts(c, 1);
             if (keys.empty()) return Value(c.events_ptr(0));
             return c.made(t::merge_events_by_keys(c.events(0), keys));
         }},
        {"chunk_events_by_key", 2, 3,
         [](CallContext& c) {
             EventList out;
             for (const t::Chunk& chunk :
                  t::chunk_events_by_key(c.events(0), c.text(1), pulsetime(c, 2))) {
                 c.budget.tick();
                 out.push_back(chunk.to_event());
             }
             return c.made(std::move(out));
         }},
        {"categorize", 2, 2,
         [](CallContext& c) {
             const auto classes =
                 rules<t::Category>(c, 1, [&](const Json& name) { return category_name(c, name); });
             return shared(t::categorize(copies(c, 0), classes));
         }},
        {"tag", 2, 2,
         [](CallContext& c) {
             const auto classes = rules<t::Tag>(c, 1, [&](const Json& name) {
                 if (!name.is_string()) {
                     c.fail(1, ErrorKind::Argument, "a tag is a text, not " + json_kind(name));
                 }
                 return name.get<std::string>();
             });
             return shared(t::tag(copies(c, 0), classes));
         }},
        {"split_url_events", 1, 1,
         [](CallContext& c) {
             EventList events = copies(c, 0);
             t::split_url_events(events);
             return shared(std::move(events));
         }},
        {"simplify_string", 1, 2,
         [](CallContext& c) {
             return c.made(t::simplify_string(c.events(0), c.given(1) ? c.text(1) : "title"));
         }},
        {"sort_by_timestamp", 1, 1,
         [](CallContext& c) { return shared(t::sort_by_timestamp(c.events(0))); }},
        {"sort_by_duration", 1, 1,
         [](CallContext& c) { return shared(t::sort_by_duration(c.events(0))); }},
        {"limit_events", 2, 2,
         [](CallContext& c) { return shared(t::limit_events(c.events(0), c.whole(1))); }},
        {"sum_durations", 1, 1,
         [](CallContext& c) {
             return Value(Json(ov_core::duration_seconds(t::sum_durations(c.events(0)))));
         }},
        {"concat", 2, 2,
         [](CallContext& c) { return shared(t::concat(c.events(0), c.events(1))); }},
        {"duration_text", 1, 2, duration_text},
    };
    return table;
}

}  // namespace

// A number of seconds as people read it, in one of the duration formats: "hm" (3h 05m, 42m,
// 12s), "hms" (3h 05m 12s) or "decimal" (3.08 h). Rounded to the whole second first, so that
// 9539.999 s is 2h 39m.
std::string format_duration(double seconds, const std::string& format) {
    const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    char buf[48];
    if (format == "decimal") {
        std::snprintf(buf, sizeof buf, "%.2f h", static_cast<double>(total) / 3600);
        return buf;
    }
    const long long h = total / 3600, m = total % 3600 / 60, sec = total % 60;
    if (format == "hms") {
        if (h > 0)
            std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", h, m, sec);
        else if (m > 0)
            std::snprintf(buf, sizeof buf, "%lldm %02llds", m, sec);
        else
            std::snprintf(buf, sizeof buf, "%llds", sec);
        return buf;
    }
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lldh %02lldm", h, m);
    else if (m > 0)
        std::snprintf(buf, sizeof buf, "%lldm", m);
    else
        std::snprintf(buf, sizeof buf, "%llds", sec);
    return buf;
}

std::string kind_name(const Value& value) {
    if (std::holds_alternative<EventsPtr>(value)) return "events";
    return json_kind(std::get<Json>(value));
}

void CallContext::fail(std::size_t arg, ErrorKind kind, const std::string& what) const {
    const Position at = arg < arg_pos.size() ? arg_pos[arg] : pos;
    throw QueryError(kind, at.line, at.column, function, what);
}

void CallContext::fail(ErrorKind kind, const std::string& what) const {
    throw QueryError(kind, pos.line, pos.column, function, what);
}

namespace {

[[noreturn]] void wrong_kind(const CallContext& c, std::size_t i, std::string_view wanted) {
    c.fail(i, ErrorKind::Argument,
           "argument " + std::to_string(i + 1) + " must be " + std::string(wanted) + ", not " +
               (i < c.args.size() ? kind_name(c.args[i]) : std::string("missing")));
}

}  // namespace

EventsPtr CallContext::events_ptr(std::size_t i) const {
    if (i < args.size()) {
        if (const auto* e = std::get_if<EventsPtr>(&args[i])) return *e;
    }
    wrong_kind(*this, i, "events");
}

const EventList& CallContext::events(std::size_t i) const {
    return *events_ptr(i);
}

EventList* CallContext::sole_events(std::size_t i) const {
    if (i >= args.size()) return nullptr;
    const auto* e = std::get_if<EventsPtr>(&args[i]);
    // Every list is made non-const (new_list), so it may be changed once no one else holds it.
    return e && e->use_count() == 1 ? const_cast<EventList*>(e->get()) : nullptr;
}

const Json& CallContext::json(std::size_t i) const {
    if (i < args.size()) {
        if (const auto* j = std::get_if<Json>(&args[i])) return *j;
    }
    wrong_kind(*this, i, "a plain value");
}

const std::string& CallContext::text(std::size_t i) const {
    if (i < args.size()) {
        if (const auto* j = std::get_if<Json>(&args[i]); j && j->is_string())
            return j->get_ref<const std::string&>();
    }
    wrong_kind(*this, i, "a text");
}

double CallContext::number(std::size_t i) const {
    if (i < args.size()) {
        if (const auto* j = std::get_if<Json>(&args[i]); j && j->is_number())
            return j->get<double>();
    }
    wrong_kind(*this, i, "a number");
}

std::int64_t CallContext::whole(std::size_t i) const {
    if (i < args.size()) {
        if (const auto* j = std::get_if<Json>(&args[i]); j && j->is_number_integer())
            return j->get<std::int64_t>();
    }
    wrong_kind(*this, i, "a whole number");
}

bool CallContext::boolean(std::size_t i) const {
    if (i < args.size()) {
        if (const auto* j = std::get_if<Json>(&args[i]); j && j->is_boolean())
            return j->get<bool>();
    }
    wrong_kind(*this, i, "true or false");
}

const Json& CallContext::list(std::size_t i) const {
    if (i < args.size()) {
        if (const auto* j = std::get_if<Json>(&args[i]); j && j->is_array()) return *j;
    }
    wrong_kind(*this, i, "a list");
}

Value CallContext::made(EventList events) const {
    budget.add_events(events.size());
    return new_list(std::move(events));
}

const std::vector<Function>& all_functions() {
    static const std::vector<Function> table = make_table();
    return table;
}

const Function* find_function(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const Function*> out;
        for (const Function& f : all_functions()) out.emplace(f.name, &f);
        return out;
    }();
    const auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace ov_query
