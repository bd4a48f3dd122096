#pragma once
// The HTTP side of ov-server over cpp-httplib: routes every request under /api/0/ to the Api,
// and guards it: only loopback Host names (against DNS rebinding), no foreign Origin, no CORS
// header, bodies up to 16 MiB.
#include <cstddef>
#include <memory>
#include <string>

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
    // Stops serving; a kept-alive idle connection delays this by at most a second.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a Host header value (name or address, with or without ":port") names this server:
// localhost, 127.0.0.1, [::1] or the listening address, and the listening port when one is
// given.
bool host_allowed(std::string_view host_header, const std::string& listen_host, int port);

}  // namespace ov_server
