#pragma once
// The HTTP side of ov-server: routes every request under /api/0/ to the Api, and guards it:
// only loopback Host names (against DNS rebinding), one Host header, no foreign Origin, no CORS
// header, bodies up to 16 MiB in any transfer encoding. Connections are served by one event
// loop and the Api runs on a pool of workers (the loop makes short writes itself, never waiting
// long), so slow, idle or busy connections never hold up the reading of others; a request must
// arrive whole within a few seconds.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov_server/api.hpp"

namespace ov_server {

inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

class HttpServer {
  public:
    // `host` is the address to listen on; it is also accepted as a Host name.
    HttpServer(const Api& api, std::string host);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listening socket. False, with the reason in `error`, when that fails (a port
    // in use); port 0 picks a free port.
    bool bind(int port, std::string& error);
    int port() const;
    // Serves until stop(); call after bind().
    void run();
    bool is_running() const;
    // Stops serving: run() returns once the requests being handled have been answered.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A request as the connection read it, past the checks of its framing (one Host header, a
// target of at most 8 KiB, a transfer coding we undo).
struct HttpRequest {
    std::string method;  // as sent; HEAD is answered as GET without the body
    std::string target;
    std::string host;                  // the Host header; empty when there was none
    std::vector<std::string> origins;  // every Origin header
    std::string if_none_match;
    std::string body;
};

// Where a request goes: an answer at once (refused by the Host or Origin check, a dashboard
// file, a target outside the API or badly encoded), or the request for the Api. The body is
// moved into the ApiRequest.
std::variant<ApiResponse, ApiRequest> route_request(HttpRequest& request,
                                                    const std::string& listen_host, int port);

// The whole answer to one request in-process, as a connection gives it: route_request, then the
// Api, whose unexpected failure becomes a 500. The body of a HEAD answer is left in place.
ApiResponse answer_request(const Api& api, HttpRequest request, const std::string& listen_host,
                           int port);

// Whether a Host header value (name or address, with or without ":port") names this server:
// localhost, 127.0.0.1, [::1] or the listening address, and the listening port when one is
// given.
bool host_allowed(std::string_view host_header, const std::string& listen_host, int port);

}  // namespace ov_server
