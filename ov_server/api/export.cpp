// Export and import: whole buckets with all their events, in one JSON form that an import
// takes back.

#include "ov_core/isotime.hpp"
#include "ov_server/api/query.hpp"
#include "routes.hpp"

namespace ov_server::routes {

namespace {

// {id: {...bucket, "events": [...]}, ...} members for an export.
void append_export(std::string& out, Snapshot& snapshot, const Bucket& bucket,
                   std::string_view device_id) {
    // Writes `"<id>": {<bucket fields>, "events": [...]}`. The bucket's JSON text loses its last
    // character, its closing brace, so the events member can be spliced in before the brace is
    // written back at the end.
    ov_core::append_json_string(out, bucket.id);
    out += ": ";
    std::string meta = ov_core::to_json_text(bucket_json(bucket, device_id));
    meta.pop_back();  // the closing brace; the events follow
    out += meta;
    out += ", \"events\": [";
    bool first = true;
    // A limit of -1 with both open bounds visits every event of the bucket.
    snapshot.visit_events(bucket.id, -1, kNoLowerBound, kNoUpperBound, [&](const EventRow& row) {
        if (!first) out += ", ";
        first = false;
        append_event_json(out, row);
    });
    out += "]}";
}

// Turns {"buckets": {id: bucket, ...}} into storage input; a body that is not an object is
// compared against body.end() and gets the same 400 as a missing or non-object "buckets".
std::vector<Storage::BucketWithEvents> parse_import(const Json& body) {
    const auto buckets = body.is_object() ? body.find("buckets") : body.end();
    if (buckets == body.end() || !buckets->is_object()) {
        throw HttpError(400, "An import needs an object {\"buckets\": {id: bucket, ...}}");
    }
    std::vector<Storage::BucketWithEvents> out;
    // Read once, so every bucket in one import gets the same time stamp.
    const Micros now = now_micros();
    for (auto it = buckets->begin(); it != buckets->end(); ++it) {
        const std::string& id = it.key();
        const Json& value = it.value();
        check_bucket_id(id);
        if (!value.is_object()) throw HttpError(400, "Bucket " + id + " must be a JSON object");
        const std::string what = "Bucket " + id;
        // An "id" member is optional, but if present it must be a string equal to its key.
        if (const auto member = value.find("id");
            member != value.end() &&
            (!member->is_string() || member->get_ref<const std::string&>() != id)) {
            throw HttpError(400, what + " has an 'id' member that differs from its key");
        }
        Storage::BucketWithEvents b;
        // Both time fields start at `now`; only `created` is replaced, when the bucket gives one.
        b.bucket = {id,
                    text_member(value, "type", what),
                    text_member(value, "client", what),
                    text_member(value, "hostname", what),
                    now,
                    now};
        if (const auto created = value.find("created"); created != value.end()) {
            if (!created->is_string()) throw HttpError(400, what + ": 'created' must be a text");
            try {
                // The ISO 8601 text becomes microseconds since the epoch; any parse exception is
                // turned into a 400 carrying its message.
                b.bucket.created = ov_core::parse_iso8601(created->get<std::string>())
                                       .instant.time_since_epoch()
                                       .count();
            } catch (const std::exception& e) {
                throw HttpError(400, what + ": invalid 'created': " + e.what());
            }
        }
        if (const auto events = value.find("events"); events != value.end()) {
            if (!events->is_array()) throw HttpError(400, what + ": 'events' must be a list");
            // A bucket without "events" is imported with no events.
            b.events = parse_events(*events);
        }
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace

void add_export(Table& t) {
    t.add("GET", "/api/0/buckets/{bucket_id}/export",
          [](const Api& api, const ApiRequest&, const PathArgs& a) {
              Snapshot snapshot = api.storage().snapshot();
              const auto bucket = snapshot.bucket(a[0]);
              if (!bucket) throw BucketNotFound(a[0]);
              std::string out = api.buffer();
              // The single-bucket export uses the same {"buckets": {...}} wrapper as the full
              // export, so either can be posted to the import.
              out += "{\"buckets\": {";
              append_export(out, snapshot, *bucket, api.info().device_id);
              out += "}}";
              return ApiResponse{200, std::move(out), "application/json"};
          });
    t.add("GET", "/api/0/export", [](const Api& api, const ApiRequest&, const PathArgs&) {
        std::string out = api.buffer();
        out += "{\"buckets\": {";
        // One snapshot: buckets deleted or filled meanwhile do not tear the export.
        Snapshot snapshot = api.storage().snapshot();
        bool first = true;
        for (const auto& b : snapshot.buckets()) {
            // `first` keeps a comma from preceding the first bucket.
            if (!first) out += ", ";
            first = false;
            append_export(out, snapshot, b, api.info().device_id);
        }
        out += "}}";
        return ApiResponse{200, std::move(out), "application/json"};
    });
    t.add("POST", "/api/0/import", [](const Api& api, const ApiRequest& r, const PathArgs&) {
        const auto skip = r.param("skip_existing");
        // Only "true", "false", "1" and "0" are accepted; without the parameter existing buckets
        // are not skipped.
        if (skip && *skip != "true" && *skip != "false" && *skip != "1" && *skip != "0")
            throw HttpError(400, "skip_existing must be true or false, not '" + *skip + "'");
        const auto result = api.storage().import_buckets(parse_import(parse_body(r.body)),
                                                         skip && (*skip == "true" || *skip == "1"));
        // Queries are told only when at least one bucket was actually imported.
        if (api.queries() && !result.imported.empty()) api.queries()->note_buckets_changed();
        Json out = Json::object();
        out["imported"] = result.imported;
        // The answer lists which buckets were imported and which were skipped.
        out["skipped"] = result.skipped;
        return json_response(out);
    });
}

}  // namespace ov_server::routes
