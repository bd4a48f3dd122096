#pragma once
// The HTTP side of ov-server, knowing nothing of what it serves: it reads requests, guards them
// (only loopback Host names, against DNS rebinding; one Host header; no foreign Origin unless the
// handler names it for that request; no CORS header; bodies up to 16 MiB in any transfer encoding)
// and hands each to a Handler. Connections are served by one event loop and the handler's work runs
// on a pool of workers (the loop makes short writes itself, never waiting long), so slow, idle or
// busy connections never hold up the reading of others; a request must arrive whole within a few
// seconds.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ov_server::http {

inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// A request as the connection read it, past the checks of its framing (one Host header, a
// target of at most 8 KiB, a transfer coding we undo).
struct Request {
    std::string method;  // as sent; HEAD is answered as GET without the body
    std::string target;
    std::string host;                  // the Host header; empty when there was none
    std::vector<std::string> origins;  // every Origin header
    std::string if_none_match;
    std::string body;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};  // beyond the content type
};

// The JSON error answer {"message": ...} of every refusal.
Response error_response(int status, std::string_view message);

// Thrown by Work::run on the event loop when the work would have to wait, having changed
// nothing: it is then run again on a worker.
class WouldWait : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a handler makes of a request that is not answered at once.
class Work {
  public:
    virtual ~Work() = default;
    // A short write, worth making on the event loop rather than handing it to a worker and
    // the answer back.
    virtual bool short_write() const { return false; }
    // The answer. With `on_loop`, throws WouldWait rather than wait for long. An unexpected
    // failure becomes a 500.
    virtual Response run(bool on_loop) = 0;
};

class Handler {
  public:
    virtual ~Handler() = default;
    // On the event loop, for a request that passed the guard: an answer at once (a file from
    // memory, a malformed target), or the work that makes it. The body may be moved out.
    virtual std::variant<Response, std::unique_ptr<Work>> route(Request& request) const = 0;
    // Whether a request from a foreign Origin (not a page of this server) may pass all the same:
    // the hook through which a handler lets a known browser extension reach the few paths it
    // needs. Asked with the request's target already a path; none passes by default.
    virtual bool accepts_origin(std::string_view origin, const Request& request) const {
        (void)origin;
        (void)request;
        return false;
    }
    // The body of a sent answer, handed back for reuse; by default simply freed.
    virtual void recycle(std::string&& body) const { (void)body; }
};

class Server {
  public:
    // `host` is the address to listen on; it is also accepted as a Host name.
    Server(const Handler& handler, std::string host);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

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

// The checks of the target, Host and Origin: the 400 or 403 answer, or none. A target in
// absolute form naming this server is made its path. An Origin naming another host passes only
// when the handler accepts it for this request.
std::optional<Response> guard(Request& request, const Handler& handler,
                              const std::string& listen_host, int port);

// The whole answer to one request in-process, as a connection gives it: the guard, the
// handler's route and its work (on a worker), whose unexpected failure becomes a 500. The body
// of a HEAD answer is left in place.
Response answer(const Handler& handler, Request request, const std::string& listen_host, int port);

// Whether a Host header value (name or address, with or without ":port") names this server:
// localhost, 127.0.0.1, [::1] or the listening address, and the listening port when one is
// given.
bool host_allowed(std::string_view host_header, const std::string& listen_host, int port);

}  // namespace ov_server::http
