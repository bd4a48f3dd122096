/*
 * Serves the dashboard and the API over cpp-httplib, which calls Impl::serve for every path under
 * each registered method. serve refuses a request whose Host, or any Origin it sends, does not
 * name this server. It then hands the request to the Api when api_path accepts the target, answers
 * 404 for other /api/ paths, and serves dashboard files for everything else. The error and
 * exception handlers give httplib's own refusals and any thrown failure a JSON body. bind() must
 * come before run(), because serve checks the Host port against the port that bind stores.
 */
#include "ov_server/http_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "ov_core/log.hpp"
#include "ov_server/static_files.hpp"

namespace ov_server {

namespace {

ov_core::log::Logger& logger() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.server");
    return l;
}

void send_error(httplib::Response& res, int status, std::string_view message) {
    const ApiResponse answer = error_response(status, message);
    res.status = status;
    res.set_content(answer.body, answer.content_type.c_str());
}

// The host part of an Origin ("http://localhost:5600" -> "localhost:5600").
std::string_view origin_host(std::string_view origin) {
    const auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    origin.remove_prefix(scheme + 3);
    return origin.substr(0, origin.find('/'));
}

}  // namespace

bool host_allowed(std::string_view header, const std::string& listen_host, int port) {
    std::string_view name = header;
    std::string_view port_text;
    const auto colon = header.rfind(':');
    // A colon inside [...] belongs to an IPv6 address, not to a port.
    if (colon != std::string_view::npos && header.find(']', colon) == std::string_view::npos) {
        name = header.substr(0, colon);
        port_text = header.substr(colon + 1);
        int given = 0;
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), given);
        // A given port must parse completely and equal ours: "localhost:" (empty), "localhost:80x"
        // or another port all fail.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || given != port) {
            return false;
        }
    }
    // Without a port these loopback names pass; a missing Host header (empty name) falls through
    // to the refusal below.
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
    if (name.empty()) return false;
    const bool v6 = listen_host.find(':') != std::string::npos;
    // An IPv6 listening address such as "::1" matches only in brackets, "[::1]".
    return v6 ? name == "[" + listen_host + "]" : name == listen_host;
}

namespace {

// Everything outside /api/: the dashboard's own files.
void serve_page(const httplib::Request& req, httplib::Response& res) {
    // Built once, on the first request for a page.
    static const StaticFiles files(dashboard_files());
    const StaticAnswer answer =
        files.answer(req.method, req.path, req.get_header_value("If-None-Match"));
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    // A 304 carries headers only.
    if (answer.status != 304) {
        res.set_content(answer.body.data(), answer.body.size(), answer.content_type.c_str());
    }
}

}  // namespace

struct HttpServer::Impl {
    const Api& api;
    std::string host;
    int port = 0;
    httplib::Server server;

    Impl(const Api& a, std::string h) : api(a), host(std::move(h)) {}

    void serve(const httplib::Request& req, httplib::Response& res) {
        if (!host_allowed(req.get_header_value("Host"), host, port)) {
            send_error(res, 403, "Host not allowed: this server answers only to localhost");
            return;
        }
        // A browser names the page that sent a request; a foreign page must not reach us.
        if (req.has_header("Origin")) {
            const auto origin = req.get_header_value("Origin");
            const auto origin_name = origin_host(origin);
            // An Origin without "://" (e.g. "null") gives an empty host and is refused; there is
            // no other way to accept it here.
            if (origin_name.empty() || !host_allowed(origin_name, host, port)) {
                send_error(res, 403, "Origin not allowed: " + origin);
                return;
            }
        }
        // A path from api_path wins; without one, only targets under /api/ get the 404 below.
        const auto path = api_path(req.target);
        if (!path && !req.path.starts_with("/api/")) {
            serve_page(req, res);
            return;
        }
        if (!path) {
            send_error(res, 404, "Not found: " + req.path);
            return;
        }
        // Query parameters come from httplib's parsed params; the body is copied from the request.
        ApiRequest request{req.method, std::move(*path), {}, req.body};
        for (const auto& [k, v] : req.params) request.params.emplace(k, v);
        ApiResponse answer = api.handle(request);
        res.status = answer.status;
        if (answer.status != 304)
            res.set_content(std::move(answer.body), answer.content_type.c_str());
    }
};

HttpServer::HttpServer(const Api& api, std::string host)
    : impl_(std::make_unique<Impl>(api, std::move(host))) {
    auto& s = impl_->server;
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        impl_->serve(req, res);
    };
    // The ".*" pattern sends every path of each of these methods to the same serve.
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    // httplib's default sets SO_REUSEPORT, which lets a second server bind the same port
    // silently; SO_REUSEADDR alone still allows a quick restart.
    s.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.set_payload_max_length(kMaxBody);
    // Small answers go out at once instead of waiting for Nagle's timer.
    s.set_tcp_nodelay(true);
    // stop() waits for idle kept-alive connections for this long.
    s.set_keep_alive_timeout(1);
    // A kept-alive connection may carry this many requests before httplib closes it.
    s.set_keep_alive_max_count(1'000'000);
    // Fills the answers httplib makes itself (413 for a large body, 400 for a bad request).
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // An answer that already has a body, such as serve's own 403 or 404, keeps it; only empty
        // ones get a JSON message here.
        if (!res.body.empty()) return;
        if (res.status == 413) {
            send_error(res, 413, "Request body larger than 16 MiB");
        } else {
            send_error(res, res.status,
                       "Request refused (status " + std::to_string(res.status) + ")");
        }
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            logger().log(ov_core::log::Level::ERROR, "Request failed", error);
            send_error(res, 500, "Internal error");
        });
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        if (logger().enabled_for(ov_core::log::Level::DEBUG)) {
            logger().debug(req.method + " " + req.target + " " + std::to_string(res.status));
        }
    });
}

HttpServer::~HttpServer() = default;

bool HttpServer::bind(int port, std::string& error) {
    // Cleared first, so an errno left by earlier calls is not reported as the bind failure.
    errno = 0;
    if (port == 0) {
        // With port 0 the system picks a free port; the returned number is stored so the Host
        // checks compare against it.
        const int chosen = impl_->server.bind_to_any_port(impl_->host);
        if (chosen > 0) {
            impl_->port = chosen;
            return true;
        }
    } else if (impl_->server.bind_to_port(impl_->host, port)) {
        impl_->port = port;
        return true;
    }
    // httplib may fail without setting errno, hence the generic text.
    error = errno != 0 ? std::strerror(errno) : "cannot bind";
    return false;
}

int HttpServer::port() const {
    return impl_->port;
}

void HttpServer::run() {
    // Blocks until stop() is called.
    impl_->server.listen_after_bind();
}

bool HttpServer::is_running() const {
    return impl_->server.is_running();
}

void HttpServer::stop() {
    impl_->server.stop();
}

}  // namespace ov_server
