/*
 * Answers POST /api/0/query/ by reading a JSON body of query lines and "start/end" periods,
 * building the prelude of definitions for the chosen host from the stored buckets and the client
 * settings, and running the query once per period. All periods read one storage snapshot through
 * StorageSource and draw on one shared Budget. The results are joined into one JSON array text.
 * With cache=1 and a name, periods that end before now are looked up in the result cache or stored
 * there, under a Ticket that abandons the entry if the run throws. note_write drops cached results
 * that a bucket write overlaps.
 */
#include "ov_server/api/query.hpp"

#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "definitions.hpp"
#include "ov_core/json.hpp"
#include "routes.hpp"
#include "settings.hpp"

namespace ov_server {

namespace {

using ov_core::Json;
using ov_query::QueryError;

// The store as the evaluator sees it: one snapshot for the whole query, so every bucket and
// period is read as of the same moment while heartbeats go on beside it.
class StorageSource : public ov_query::EventSource {
  public:
    explicit StorageSource(Storage& storage) : snapshot_(storage.snapshot()) {}

    // Full Bucket records feed the prelude, while buckets() narrows them to id, type and hostname
    // for the evaluator.
    std::vector<Bucket> all_buckets() { return snapshot_.buckets(); }

    std::vector<ov_query::BucketInfo> buckets() override {
        std::vector<ov_query::BucketInfo> out;
        for (const Bucket& b : snapshot_.buckets()) out.push_back({b.id, b.type, b.hostname});
        return out;
    }

    // An unknown bucket returns false instead of throwing, so the evaluator decides what a missing
    // bucket means; any other exception propagates.
    bool read_events(const std::string& bucket, ov_core::TimePoint start, ov_core::TimePoint end,
                     const std::function<void(ov_core::Event&&)>& visit) override {
        try {
            snapshot_.visit_events(bucket, -1, start.time_since_epoch().count(),
                                   end.time_since_epoch().count(),
                                   [&](const EventRow& row) { visit(shared_event(row)); });
        } catch (const BucketNotFound&) {
            return false;
        }
        return true;
    }

  private:
    // Events with the same data text share one parsed data object, parsed once: a month of
    // window events carries a few thousand distinct titles, not millions. Bounded, for data
    // that never repeats.
    ov_core::Event shared_event(const EventRow& row) {
        // The transparent TextHash and std::equal_to<> let the string_view row.data be looked up
        // without building a std::string on a hit.
        auto it = parsed_.find(row.data);
        if (it == parsed_.end()) {
            // At 4096 texts the whole map is emptied before the insert, so it never holds more
            // than 4096 parsed objects.
            if (parsed_.size() >= 4096) parsed_.clear();
            // Only the data of this parsed placeholder event is used; its zero id and times are
            // never returned.
            it = parsed_.emplace(std::string(row.data), to_event({0, 0, 0, row.data})).first;
        }
        // Each event keeps its own id, start and duration, for example row start 1000 and end 4000
        // give 3000 microseconds, and the empty Json is replaced by the shared data.
        const ov_core::TimePoint start{ov_core::Microseconds{row.start}};
        ov_core::Event event(row.id, ov_core::DateTime::utc(start),
                             ov_core::Microseconds{row.end - row.start}, Json());
        event.share_data_of(it->second);
        return event;
    }

    struct TextHash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    Snapshot snapshot_;
    std::unordered_map<std::string, ov_core::Event, TextHash, std::equal_to<>> parsed_;
};

// Thrown anywhere inside handle and turned into a 400 answer with its message.
struct BadRequest {
    std::string message;
};

// "query" may be one string or an array of strings joined by newlines, so ["a", "b"] gives "a\nb";
// a missing member, another type or a non-string line throws BadRequest.
std::string query_text(const Json& body) {
    const auto q = body.find("query");
    if (q != body.end() && q->is_string()) return q->get<std::string>();
    if (q == body.end() || !q->is_array()) {
        throw BadRequest{"A query needs the member 'query' as a list of lines"};
    }
    std::string text;
    for (std::size_t i = 0; i < q->size(); ++i) {
        if (!(*q)[i].is_string()) throw BadRequest{"The lines of 'query' must be texts"};
        if (i > 0) text += '\n';
        text += (*q)[i].get_ref<const std::string&>();
    }
    return text;
}

// An empty array yields no periods, and handle then answers "[]".
std::vector<ov_query::Period> periods(const Json& body) {
    const auto t = body.find("timeperiods");
    if (t == body.end() || !t->is_array()) {
        throw BadRequest{"A query needs the member 'timeperiods' as a list of \"start/end\" texts"};
    }
    std::vector<ov_query::Period> out;
    for (const Json& p : *t) {
        if (!p.is_string()) throw BadRequest{"Each time period must be a text \"start/end\""};
        out.push_back(ov_query::parse_period(p.get_ref<const std::string&>()));
    }
    return out;
}

// Ends a cache ticket that got no result.
struct Ticket {
    ov_query::ResultCache& cache;
    std::uint64_t id = 0;
    // A nonzero id means the ticket is still open, so leaving by exception before store finishes
    // abandons it.
    ~Ticket() {
        if (id) cache.abandon(id);
    }
};

}  // namespace

// A given host is used as it is; otherwise default_computer picks one of the computers found in
// the buckets, using this server's hostname.
ov_query::Prelude QueryService::prelude(const std::vector<Bucket>& buckets,
                                        const std::optional<std::string>& host) const {
    const std::string chosen =
        host ? *host : definitions::default_computer(definitions::computers(buckets), hostname_);
    return definitions::building_blocks(buckets, chosen, hostname_,
                                        client_settings(settings_store_));
}

// Does the same as handle without caching or request checks, and returns each period's result
// parsed back into Json.
std::vector<Json> QueryService::run(const std::string& program,
                                    const std::vector<ov_query::Period>& periods,
                                    const std::optional<std::string>& host) {
    StorageSource source(storage_);
    const ov_query::Query query(program, settings_.limits, prelude(source.all_buckets(), host));
    ov_query::Query::Budget budget(settings_.limits);
    std::vector<Json> out;
    for (const ov_query::Period& period : periods)
        out.push_back(Json::parse(query.run(period, source, budget).json));
    return out;
}

ApiResponse QueryService::handle(const ApiRequest& request) {
    try {
        const auto name = request.param("name");
        // Caching is asked for only by the exact value "1".
        const bool cache = request.param("cache") == "1";
        if (cache && (!name || name->empty())) {
            throw BadRequest{"You are not allowed to do caching without a query name"};
        }
        Json body;
        try {
            // {"timeperiods": [...], "query": [...]}: nothing deeper belongs in a query body.
            body = ov_core::parse_json(request.body, 2);
        } catch (const Json::parse_error& e) {
            throw BadRequest{std::string("Invalid JSON: ") + e.what()};
        } catch (const ov_core::JsonLimitError& e) {
            throw BadRequest{std::string("Invalid JSON: ") + e.what()};
        }
        if (!body.is_object()) throw BadRequest{"A query must be a JSON object"};
        const std::string text = query_text(body);
        const std::vector<ov_query::Period> wanted = periods(body);
        StorageSource source(storage_);
        // The building blocks of the computer asked for (this one by default), with the
        // user's settings.
        const std::vector<Bucket> buckets = source.all_buckets();
        std::optional<std::string> host;
        // An absent or null "host" leaves the choice to prelude's default.
        if (const auto h = body.find("host"); h != body.end() && !h->is_null()) {
            if (!h->is_string()) throw BadRequest{"'host' must be a computer's name or \"all\""};
            host = h->get<std::string>();
        }
        ov_query::Prelude definitions;
        try {
            definitions = prelude(buckets, host);
        } catch (const std::invalid_argument& e) {
            throw BadRequest{e.what()};
        }
        const ov_query::Query query(text, settings_.limits, definitions);
        // A single budget covers every period, so the limits apply to the whole request, not to
        // each period.
        ov_query::Query::Budget budget(settings_.limits);
        // Truncated to microseconds to compare with period.end; a period ending exactly now also
        // counts as unsettled.
        const auto now =
            std::chrono::time_point_cast<ov_core::Microseconds>(std::chrono::system_clock::now());

        std::string out = "[";
        for (const ov_query::Period& period : wanted) {
            // out is still "[" with size 1 before the first result, so separators go only between
            // results.
            if (out.size() > 1) out += ", ";
            // Only the past is settled: a period reaching into the present still grows.
            if (!cache || period.end >= now) {
                out += query.run(period, source, budget).json;
                continue;
            }
            const std::string key =
                ov_query::ResultCache::key(*name, query.definitions_used() + text, period);
            if (auto hit = cache_.find(key)) {
                out += *hit;
                continue;
            }
            Ticket ticket{cache_, cache_.begin(period)};
            ov_query::PeriodResult result = query.run(period, source, budget);
            out += result.json;
            // The buckets the run read are stored with the result, so note_write on them can
            // invalidate it.
            cache_.store(ticket.id, key, std::move(result.json), std::move(result.buckets));
            // Cleared only after store succeeds, so the destructor leaves a stored ticket alone.
            ticket.id = 0;
        }
        out += ']';
        return {200, std::move(out), "application/json"};
    } catch (const BadRequest& e) {
        return error_response(400, e.message);
    } catch (const QueryError& e) {
        // Only a timeout answers 503; every other query error is the client's 400.
        return error_response(e.kind() == ov_query::ErrorKind::Timeout ? 503 : 400, e.what());
    }
}

// A write to a bucket over start to end drops cached results for that range.
void QueryService::note_write(std::string_view bucket, Micros start, Micros end) {
    cache_.invalidate(std::string(bucket), ov_core::TimePoint{ov_core::Microseconds{start}},
                      ov_core::TimePoint{ov_core::Microseconds{end}});
}

void routes::add_query(Table& t) {
    t.add("POST", "/api/0/query/", [](const Api& api, const ApiRequest& r, const PathArgs&) {
        // Without a query service the route still exists but answers 501.
        if (!api.queries()) return error_response(501, "Queries are not supported by this server");
        return api.queries()->handle(r);
    });
}

}  // namespace ov_server
