#pragma once
// Where the HTTP layer's requests go: paths under /api/ (but the API's page and description) to
// the Api, on a worker, or on the event loop for a heartbeat or a small batch of events; every
// other path to the dashboard's files, answered at once from memory.
#include <memory>
#include <variant>

#include "ov_server/api/api.hpp"
#include "ov_server/http/server.hpp"

namespace ov_server {

class Router : public http::Handler {
  public:
    explicit Router(const Api& api) : api_(api) {}
    std::variant<http::Response, std::unique_ptr<http::Work>> route(
        http::Request& request) const override;
    void recycle(std::string&& body) const override { api_.recycle(std::move(body)); }
    // The suite's browser watcher, on the routes it needs (extension_origin.hpp).
    bool accepts_origin(std::string_view origin, const http::Request& request) const override;

  private:
    const Api& api_;
};

}  // namespace ov_server
