// GET /api/0/sync: the state of the sync folder.

#include "ov_server/sync/sync.hpp"
#include "routes.hpp"

namespace ov_server::routes {

void add_sync(Table& t) {
    t.add("GET", "/api/0/sync", [](const Api& api, const ApiRequest&, const PathArgs&) {
        // Without sync, the answer keeps the same fields: disabled, nulls, an empty device list,
        // and this server's device_id.
        if (api.sync()) return json_response(api.sync()->status());
        Json out = Json::object();
        out["enabled"] = false;
        out["sync_dir"] = nullptr;
        out["device_id"] = api.info().device_id;
        out["export"] = nullptr;
        out["last_scan"] = nullptr;
        out["devices"] = Json::array();
        return json_response(out);
    });
}

}  // namespace ov_server::routes
