// /api/0/buckets: the list, and one bucket made, read or deleted.

#include "ov_server/api/query.hpp"
#include "routes.hpp"

namespace ov_server::routes {

void add_buckets(Table& t) {
    // Answers with one JSON object keyed by bucket id, and renders each bucket with this server's
    // device id.
    t.add("GET", "/api/0/buckets/", [](const Api& api, const ApiRequest&, const PathArgs&) {
        Json out = Json::object();
        for (const auto& b : api.storage().buckets())
            out[b.id] = bucket_json(b, api.info().device_id);
        return json_response(out);
    });
    t.add("GET", "/api/0/buckets/{bucket_id}",
          [](const Api& api, const ApiRequest&, const PathArgs& a) {
              const auto bucket = api.storage().bucket(a[0]);
              // Api::handle turns this into a 404.
              if (!bucket) throw BucketNotFound(a[0]);
              return json_response(bucket_json(*bucket, api.info().device_id));
          });
    t.add("POST", "/api/0/buckets/{bucket_id}",
          [](const Api& api, const ApiRequest& r, const PathArgs& a) {
              const std::string& id = a[0];
              // Checks the id from the path before the body is parsed, so an invalid id is
              // reported even when the body is also malformed.
              check_bucket_id(id);
              const Json body = parse_body(r.body);
              if (!body.is_object()) throw HttpError(400, "A bucket must be a JSON object");
              // One timestamp fills both time fields, so a new bucket starts with them equal.
              const Micros now = now_micros();
              const Bucket bucket{id,
                                  text_member(body, "type", "A bucket"),
                                  text_member(body, "client", "A bucket"),
                                  text_member(body, "hostname", "A bucket"),
                                  now,
                                  now};
              // The request queue creates its buckets on every connection: an existing one
              // is fine.
              if (!api.storage().create_bucket(bucket))
                  return ApiResponse{304, "", "application/json"};
              // Queries are told only when a bucket was actually created; the 304 answer above
              // returns before reaching this line.
              if (api.queries()) api.queries()->note_buckets_changed();
              return json_response(bucket_json(bucket, api.info().device_id));
          });
    t.add("DELETE", "/api/0/buckets/{bucket_id}",
          [](const Api& api, const ApiRequest& r, const PathArgs& a) {
              // param gives nullopt when force is absent, and nullopt never equals "1", so outside
              // testing mode a bare DELETE is refused.
              if (!api.info().testing && r.param("force") != "1") {
                  throw HttpError(
                      403, "Deleting a bucket is only allowed with ?force=1 outside testing mode");
              }
              api.storage().delete_bucket(a[0]);
              // Tells the query side about the removal before answering, the same way creation
              // does.
              if (api.queries()) api.queries()->note_buckets_changed();
              // Success is an empty JSON object rather than the deleted bucket.
              return json_response(Json::object());
          });
}

}  // namespace ov_server::routes
