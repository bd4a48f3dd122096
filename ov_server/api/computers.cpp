// GET /api/0/computers: the computers whose data this server holds, and which of them is
// "this computer" for the queries that name none.

#include "definitions.hpp"
#include "routes.hpp"

namespace ov_server::routes {

void add_computers(Table& t) {
    t.add("GET", "/api/0/computers", [](const Api& api, const ApiRequest&, const PathArgs&) {
        const auto all = definitions::computers(api.storage().buckets());
        Json list = Json::array();
        for (const auto& c : all) {
            const auto or_null = [](const std::optional<std::string>& id) {
                return id ? Json(*id) : Json(nullptr);
            };
            list.push_back({{"name", c.name},
                            {"hostname", c.hostname},
                            {"device_id", c.device_id.empty() ? api.info().device_id : c.device_id},
                            {"window", or_null(c.window)},
                            {"afk", or_null(c.afk)},
                            {"web", c.web},
                            {"manual", or_null(c.manual)}});
        }
        return json_response(
            {{"computers", list},
             {"default", definitions::default_computer(all, api.info().hostname)}});
    });
}

}  // namespace ov_server::routes
