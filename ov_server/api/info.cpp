// GET /api/0/info: which server this is.

#include "routes.hpp"

namespace ov_server::routes {

// Registers the one info route; its answer copies the four ServerInfo fields fixed at construction
// and touches no storage, so it never changes between requests.
void add_info(Table& t) {
    t.add("GET", "/api/0/info", [](const Api& api, const ApiRequest&, const PathArgs&) {
        Json out = Json::object();
        out["hostname"] = api.info().hostname;
        out["version"] = api.info().version;
        out["testing"] = api.info().testing;
        out["device_id"] = api.info().device_id;
        return json_response(out);
    });
}

}  // namespace ov_server::routes
