// /api/0/buckets/<id>/events and /heartbeat: a bucket's events read, written and deleted.
#include <algorithm>
#include <charconv>

#include "ov_server/api/query.hpp"
#include "routes.hpp"

namespace ov_server::routes {

namespace {

using ov_core::Event;

// Builds a JSON array of the stored events; since `out` holds only "[" before the first event, its
// size of 1 keeps the first element free of a leading ", ".
std::string events_text(const std::vector<StoredEvent>& events) {
    std::string out = "[";
    for (const auto& e : events) {
        if (out.size() > 1) out += ", ";
        append_event_json(out, e.row());
    }
    out += ']';
    return out;
}

std::string event_text(const StoredEvent& e) {
    std::string out;
    append_event_json(out, e.row());
    return out;
}

// Accepts only text that is a whole decimal integer fitting in int64: "12x", "", " 12" and
// out-of-range numbers all give nullopt, so callers answer them with the same 404 as a missing
// event.
std::optional<std::int64_t> event_id(const std::string& text) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// a[0] is the bucket id and a[1] the event id exactly as written in the path, so a non-numeric id
// is echoed back unchanged.
HttpError no_event(const PathArgs& a) {
    return HttpError(404, "There's no event " + a[1] + " in bucket " + a[0]);
}

}  // namespace

void add_events(Table& t) {
    t.add("GET", "/api/0/buckets/{bucket_id}/events",
          [](const Api& api, const ApiRequest& r, const PathArgs& a) {
              const auto limit_text = r.param("limit");
              // With no "limit", -1 is passed, the same value the export gives visit_events to
              // read every event.
              const std::int64_t limit = limit_text ? whole_number(*limit_text, "limit") : -1;
              const Micros lower = time_param(r, "start", kNoLowerBound);
              const Micros upper = time_param(r, "end", kNoUpperBound);
              std::string out = api.buffer();
              out += '[';
              // Rows are written into the text as the snapshot visits them, so no StoredEvent list
              // is built for a large read.
              api.storage().snapshot().visit_events(a[0], limit, lower, upper,
                                                    [&](const EventRow& row) {
                                                        if (out.size() > 1) out += ", ";
                                                        append_event_json(out, row);
                                                    });
              out += ']';
              return ApiResponse{200, std::move(out), "application/json"};
          });
    t.add("POST", "/api/0/buckets/{bucket_id}/events",
          [](const Api& api, const ApiRequest& r, const PathArgs& a) {
              auto events = parse_events(parse_body(r.body));
              // If held_back returns an answer, that answer is sent and nothing is inserted.
              if (auto answer = held_back(api, a[0], events, false)) return std::move(*answer);
              const auto stored = api.storage().insert_events(a[0], events);
              // Reports one span per write, from the earliest start to the latest end; events [10,
              // 20] and [5, 8] give (5, 20). An empty result is skipped, since first and last
              // would stay at the inverted bound values.
              if (api.queries() && !stored.empty()) {
                  Micros first = kNoUpperBound, last = kNoLowerBound;
                  for (const auto& e : stored) {
                      first = std::min(first, e.start);
                      last = std::max(last, e.end);
                  }
                  api.queries()->note_write(a[0], first, last);
              }
              // The answer is the events insert_events returned, not the request's input.
              return ApiResponse{200, events_text(stored), "application/json"};
          });
    // Before the event id, which "count" would match too.
    t.add("GET", "/api/0/buckets/{bucket_id}/events/count",
          [](const Api& api, const ApiRequest& r, const PathArgs& a) {
              const Micros lower = time_param(r, "start", kNoLowerBound);
              const Micros upper = time_param(r, "end", kNoUpperBound);
              return ApiResponse{200, std::to_string(api.storage().event_count(a[0], lower, upper)),
                                 "text/plain"};
          });
    t.add("GET", "/api/0/buckets/{bucket_id}/events/{event_id}",
          [](const Api& api, const ApiRequest&, const PathArgs& a) {
              // One snapshot serves both the bucket check and the lookup, so they see the same
              // state.
              Snapshot snapshot = api.storage().snapshot();
              if (!snapshot.bucket(a[0])) throw BucketNotFound(a[0]);
              std::optional<StoredEvent> found;
              if (const auto id = event_id(a[1])) found = snapshot.event(a[0], *id);
              if (!found) throw no_event(a);
              return ApiResponse{200, event_text(*found), "application/json"};
          });
    t.add("DELETE", "/api/0/buckets/{bucket_id}/events/{event_id}",
          [](const Api& api, const ApiRequest&, const PathArgs& a) {
              // A missing bucket gives BucketNotFound before the id is parsed; an unparsable id or
              // an id not in the bucket gives no_event.
              if (!api.storage().bucket(a[0])) throw BucketNotFound(a[0]);
              std::optional<StoredEvent> found;
              if (const auto id = event_id(a[1])) found = api.storage().delete_event(a[0], *id);
              if (!found) throw no_event(a);
              // The deleted event returned by delete_event supplies the span to report and the
              // body to answer with.
              if (api.queries()) api.queries()->note_write(a[0], found->start, found->end);
              return ApiResponse{200, event_text(*found), "application/json"};
          });
    t.add("POST", "/api/0/buckets/{bucket_id}/heartbeat",
          [](const Api& api, const ApiRequest& r, const PathArgs& a) {
              const double pulsetime = pulsetime_param(r);
              const Json body = parse_body(r.body);
              // A list is refused here, even one holding a single event.
              if (!body.is_object()) throw HttpError(400, "A heartbeat must be one event object");
              // The single event is wrapped in a vector so held_back takes the same shape as for a
              // batch; `true` is the only difference from the events POST.
              std::vector<Event> kept{parse_event(body)};
              if (auto answer = held_back(api, a[0], kept, true)) return std::move(*answer);
              const HeartbeatResult result = api.storage().heartbeat(a[0], kept[0], pulsetime);
              // The span noted and the event answered are those of the event the storage returns,
              // not of the request body.
              if (api.queries())
                  api.queries()->note_write(a[0], result.event.start, result.event.end);
              return ApiResponse{200, event_text(result.event), "application/json"};
          });
}

}  // namespace ov_server::routes
