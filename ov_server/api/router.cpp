#include "ov_server/api/router.hpp"

#include <chrono>

#include "ov_server/api/extension_origin.hpp"
#include "ov_server/web/pages.hpp"

namespace ov_server {

namespace {

// A write on the loop waits at most this long for the writer before it goes to a worker.
constexpr auto kQuickWait = std::chrono::milliseconds(20);
constexpr std::size_t kQuickBody = 64 * 1024;

class ApiWork : public http::Work {
  public:
    ApiWork(const Api& api, ApiRequest request) : api_(api), request_(std::move(request)) {}

    // A heartbeat or a small batch of events: one short write.
    bool short_write() const override {
        const ApiRequest& r = request_;
        return r.method == "POST" && r.path.size() == 3 && r.path[0] == "buckets" &&
               (r.path[2] == "heartbeat" || r.path[2] == "events") && r.body.size() <= kQuickBody;
    }

    http::Response run(bool on_loop) override {
        if (!on_loop) return api_.handle(request_);
        try {
            Storage::QuickWrites quick(kQuickWait);
            return api_.handle(request_);
        } catch (const StorageWouldWait& e) {
            throw http::WouldWait(e.what());
        }
    }

  private:
    const Api& api_;
    ApiRequest request_;
};

}  // namespace

std::variant<http::Response, std::unique_ptr<http::Work>> Router::route(http::Request& req) const {
    const std::string_view target = req.target;
    auto path = api_path(target);
    const auto plain_path = target.substr(0, target.find('?'));
    // Under /api/ all else is the Api's, and an unknown path there a JSON 404.
    const bool page =
        !plain_path.starts_with("/api/") || plain_path == "/api/" || plain_path == kOpenApiPath;
    if (!path && page) {
        StaticAnswer answer = page_answer(req.method, plain_path, req.if_none_match);
        return http::Response{answer.status, std::string(answer.body),
                              std::move(answer.content_type), std::move(answer.headers)};
    }
    if (!path) return error_response(404, "Not found: " + std::string(plain_path));
    auto params = api_params(target);
    if (!params) return error_response(400, "Invalid percent-encoding in the query");
    // HEAD is GET without the body.
    return std::make_unique<ApiWork>(
        api_, ApiRequest{req.method == "HEAD" ? "GET" : req.method, std::move(*path),
                         std::move(*params), std::move(req.body)});
}

bool Router::accepts_origin(std::string_view origin, const http::Request& request) const {
    const auto path = api_path(request.target);
    return path && extension_origin_allowed(origin, request.method, *path);
}

}  // namespace ov_server
