#include "ov_server/http/server.hpp"

// Boost.Beast over Asio: one event loop reads and writes every connection, so a slow or idle
// connection costs a socket, never a thread; its stream timer gives each request one deadline
// whatever its pace, and its parser counts the body limit as the bytes arrive, chunked or not.
// (cpp-httplib 0.11 gives each connection a pool thread for its whole life, times out only a
// single silent read, and buffers a chunked body before it checks the size.)
//
// The handler's work runs on a pool of workers, so a slow one never holds up the loop, except
// for short writes (the watchers' heartbeats): handing those to a worker and the answer back
// costs more than their own work, so the loop makes them itself, and the work gives up rather
// than wait long (WouldWait). One that would wait goes to a worker after all, and the loop
// sends the next ones there for a while.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <variant>

#include "ov_core/json.hpp"
#include "ov_core/log.hpp"

namespace ov_server::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A kept-alive connection may wait this long for its next request.
constexpr auto kIdleTimeout = std::chrono::seconds(15);
// From the first byte of a request to its last, whatever the pace.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// An answer's reader must take some of it this often.
constexpr auto kWriteStall = std::chrono::seconds(10);
// After refusing a request whose body is still coming, how long its bytes are read and dropped,
// so the client sees the answer instead of a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxTarget = 8192;
// Beyond this many connections an idle one is closed for a new one (or, with none idle, the
// new one is refused); far below the usual limit of 1024 open files.
constexpr std::size_t kMaxConnections = 512;
// Threads for the handler's work: a slow handler (a long query) holds one, never the event loop.
constexpr std::size_t kWorkers = 16;
constexpr std::size_t kReadChunk = 16 * 1024;
// After a short write on the loop would have had to wait, every one goes to a worker for this
// long.
constexpr auto kQuickPause = std::chrono::seconds(1);

ov_core::log::Logger& server_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.server");
    return l;
}

// The host part of an Origin ("http://localhost:5600" -> "localhost:5600").
std::string_view origin_host(std::string_view origin) {
    const auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    origin.remove_prefix(scheme + 3);
    return origin.substr(0, origin.find('/'));
}

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

// The work's answer; an unexpected failure is a 500.
Response run_work(Work& work, bool on_loop) {
    try {
        return work.run(on_loop);
    } catch (const WouldWait&) {
        throw;
    } catch (...) {
        server_log().exception("Request failed");
        return error_response(500, "Internal error");
    }
}

class Session;

// Everything but the connections: the listening socket, the event loop and the workers.
// The event loop runs on the thread that calls run(); the members marked so are used only there.
struct Engine {
    Engine(const Handler& h, std::string listen) : handler(h), host(std::move(listen)) {}

    const Handler& handler;
    const std::string host;
    int port = 0;
    // Event loop only. Declared before the loop: sessions still queued in it unregister here
    // when it is destroyed.
    std::unordered_set<Session*> sessions;
    bool stopping = false;
    // Until then writes go to the workers (see kQuickPause).
    std::chrono::steady_clock::time_point quick_paused_until{};

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    asio::thread_pool workers{kWorkers};
    std::atomic<bool> running{false};

    void accept();
    void shutdown();
    bool close_an_idle_session();
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Engine& engine, tcp::socket socket) : engine_(engine), stream_(std::move(socket)) {
        engine_.sessions.insert(this);
    }
    ~Session() { engine_.sessions.erase(this); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start() { wait_for_request(); }
    bool idle() const { return state_ == State::idle; }

    // The server stops: a connection between requests closes now, one being answered after
    // its answer.
    void stop() {
        if (state_ != State::handling && state_ != State::writing) close_now();
    }

  private:
    enum class State { idle, reading, handling, writing, closing };

    void wait_for_request() {
        state_ = State::idle;
        if (engine_.stopping) return close_now();
        // A pipelined request may have come with the last one.
        if (buffer_.size() > 0) return read_header();
        stream_.expires_after(kIdleTimeout);
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close_now();
                                    self->buffer_.commit(n);
                                    self->read_header();
                                });
    }

    void read_header() {
        state_ = State::reading;
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kMaxBody);
        // Its first byte is here: the whole request must follow within the deadline.
        stream_.expires_after(kRequestDeadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        if (ec) return read_failed(ec);
        const auto& req = parser_->get();
        if (req.count(http::field::host) > 1) return refuse(400, "More than one Host header");
        if (req.target().size() > kMaxTarget) {
            return refuse(414,
                          "Request target longer than " + std::to_string(kMaxTarget) + " bytes");
        }
        // A transfer coding we would not undo leaves the body's end unknown.
        if (req.count(http::field::transfer_encoding) > 0 &&
            (req.count(http::field::transfer_encoding) > 1 || !parser_->chunked() ||
             !beast::iequals(req[http::field::transfer_encoding], "chunked"))) {
            return refuse(501, "Only the chunked transfer encoding is supported");
        }
        if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                            req.version());
            http::async_write(stream_, *go_on,
                              [self = shared_from_this(), go_on](beast::error_code e, std::size_t) {
                                  if (e) return self->close_now();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->read_failed(ec);
                             self->dispatch();
                         });
    }

    void read_failed(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuse(413, "Request body larger than 16 MiB");
        if (ec == http::error::header_limit) {
            return refuse(
                431, "Request header larger than " + std::to_string(kHeaderLimit / 1024) + " KiB");
        }
        // Gone, too slow, or stopped: nobody to answer.
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::eof || ec == asio::error::connection_reset) {
            return close_now();
        }
        refuse(400, "Bad request: " + ec.message());
    }

    void dispatch() {
        state_ = State::handling;
        stream_.expires_never();
        auto& req = parser_->get();
        keep_alive_ = req.keep_alive();
        version_ = req.version();
        head_ = req.method() == http::verb::head;
        Request request{std::string(view(req.method_string())),
                        std::string(view(req.target())),
                        std::string(view(req[http::field::host])),
                        {},
                        std::string(view(req[http::field::if_none_match])),
                        std::move(req.body())};
        for (auto it = req.find(http::field::origin);
             it != req.end() && it->name() == http::field::origin; ++it) {
            request.origins.emplace_back(view(it->value()));
        }
        parser_.reset();
        if (server_log().enabled_for(ov_core::log::Level::DEBUG))
            summary_ = request.method + " " + request.target;
        if (auto refusal = guard(request, engine_.handler, engine_.host, engine_.port))
            return answer(std::move(*refusal));
        auto routed = engine_.handler.route(request);
        if (auto* now = std::get_if<Response>(&routed)) return answer(std::move(*now));
        auto work = std::get<std::unique_ptr<Work>>(std::move(routed));
        if (auto answered = answer_here(*work)) return answer(std::move(*answered));
        asio::post(engine_.workers, [self = shared_from_this(), work = std::move(work),
                                     busy = asio::make_work_guard(engine_.io)]() mutable {
            Response answer = run_work(*work, false);
            auto& io = self->engine_.io;
            asio::post(io, [self = std::move(self), answer = std::move(answer)]() mutable {
                self->answer(std::move(answer));
            });
        });
    }

    // The answer to a short write made on the loop, or none: not one, or it would have to wait.
    std::optional<Response> answer_here(Work& work) {
        const auto now = std::chrono::steady_clock::now();
        if (!work.short_write() || now < engine_.quick_paused_until) return std::nullopt;
        try {
            return run_work(work, true);
        } catch (const WouldWait&) {
            engine_.quick_paused_until = now + kQuickPause;
            return std::nullopt;
        }
    }

    // Answers before the rest of the request was read: the connection closes after it.
    void refuse(int status, const std::string& message) {
        keep_alive_ = false;
        unread_ = true;
        version_ = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        head_ = false;
        summary_ = "(refused)";
        answer(error_response(status, message));
    }

    void answer(Response answer) {
        if (server_log().enabled_for(ov_core::log::Level::DEBUG))
            server_log().debug(summary_ + " " + std::to_string(answer.status));
        state_ = State::writing;
        response_ = {};
        response_.version(version_);
        response_.result(static_cast<unsigned>(answer.status));
        for (const auto& [name, value] : answer.headers) response_.set(name, value);
        if (answer.status != 304) {
            response_.set(http::field::content_type, answer.content_type);
            response_.body() = std::move(answer.body);
        }
        response_.keep_alive(keep_alive_ && !engine_.stopping);
        response_.prepare_payload();
        // Content-Length stays that of the GET.
        if (head_) response_.body().clear();
        serializer_.emplace(response_);
        write_some();
    }

    void write_some() {
        stream_.expires_after(kWriteStall);
        http::async_write_some(stream_, *serializer_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   if (ec) return self->close_now();
                                   if (!self->serializer_->is_done()) return self->write_some();
                                   self->serializer_.reset();
                                   self->answered();
                               });
    }

    void answered() {
        engine_.handler.recycle(std::move(response_.body()));
        if (response_.keep_alive() && !engine_.stopping) return wait_for_request();
        if (!unread_) return close_now();
        // Read and drop what the client still sends for a while: closing with unread bytes
        // would reset the connection and could lose the answer on the client's side.
        state_ = State::closing;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLinger);
        drain();
    }

    void drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close_now();
                                    self->drain();
                                });
    }

    void close_now() {
        state_ = State::closing;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    Engine& engine_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    State state_ = State::idle;
    bool keep_alive_ = false;
    bool head_ = false;
    bool unread_ = false;
    unsigned version_ = 11;
    std::string summary_;
};

void Engine::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of file descriptors, most likely: try again shortly rather than spin.
            server_log().warning("Cannot accept a connection: " + ec.message());
            accept_retry.expires_after(std::chrono::milliseconds(100));
            accept_retry.async_wait([this](beast::error_code e) {
                if (!e && !stopping) accept();
            });
            return;
        }
        if (sessions.size() < kMaxConnections || close_an_idle_session()) {
            beast::error_code ignored;
            // Small answers go out at once instead of waiting for Nagle's timer.
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(*this, std::move(socket))->start();
        }
        accept();
    });
}

bool Engine::close_an_idle_session() {
    for (Session* s : sessions) {
        if (s->idle()) {
            s->stop();
            return true;
        }
    }
    return false;
}

void Engine::shutdown() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    // stop() may end a session and so change the set.
    const std::vector<Session*> open(sessions.begin(), sessions.end());
    for (Session* s : open) {
        if (sessions.contains(s)) s->stop();
    }
}

}  // namespace

Response error_response(int status, std::string_view message) {
    ov_core::Json body = ov_core::Json::object();
    body["message"] = std::string(message);
    return {status, ov_core::to_json_text(body), "application/json"};
}

std::optional<Response> guard(Request& req, const Handler& handler, const std::string& listen_host,
                              int port) {
    // A target in absolute form ("http://host/path", as sent to a proxy) names its host
    // itself: it is judged as a Host header is, then served by its path.
    if (!req.target.starts_with('/')) {
        const auto scheme = req.target.find("://");
        const std::string_view rest = scheme == std::string::npos
                                          ? std::string_view{}
                                          : std::string_view(req.target).substr(scheme + 3);
        const auto authority = rest.substr(0, rest.find_first_of("/?"));
        if (scheme == std::string::npos || authority.empty() ||
            !host_allowed(authority, listen_host, port)) {
            return error_response(400, "Request target must be a path on this server");
        }
        const auto path = rest.substr(authority.size());
        req.target = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    }
    if (!host_allowed(req.host, listen_host, port))
        return error_response(403, "Host not allowed: this server answers only to localhost");
    // A browser names the page that sent a request; a foreign page must not reach us.
    for (const auto& origin : req.origins) {
        const auto origin_name = origin_host(origin);
        if (!origin_name.empty() && host_allowed(origin_name, listen_host, port)) continue;
        if (!handler.accepts_origin(origin, req))
            return error_response(403, "Origin not allowed: " + origin);
    }
    return std::nullopt;
}

Response answer(const Handler& handler, Request request, const std::string& listen_host, int port) {
    if (auto refusal = guard(request, handler, listen_host, port)) return std::move(*refusal);
    auto routed = handler.route(request);
    if (auto* now = std::get_if<Response>(&routed)) return std::move(*now);
    return run_work(*std::get<std::unique_ptr<Work>>(routed), false);
}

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
        if (ec != std::errc() || end != port_text.data() + port_text.size() || given != port) {
            return false;
        }
    }
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
    if (name.empty()) return false;
    const bool v6 = listen_host.find(':') != std::string::npos;
    return v6 ? name == "[" + listen_host + "]" : name == listen_host;
}

struct Server::Impl {
    Engine engine;
    Impl(const Handler& h, std::string listen) : engine(h, std::move(listen)) {}
};

Server::Server(const Handler& handler, std::string host)
    : impl_(std::make_unique<Impl>(handler, std::move(host))) {}

Server::~Server() = default;

bool Server::bind(int port, std::string& error) {
    Engine& e = impl_->engine;
    beast::error_code ec;
    tcp::resolver resolver(e.io);
    const auto endpoints = resolver.resolve(
        e.host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    for (const auto& entry : endpoints) {
        beast::error_code ignored;
        e.acceptor.close(ignored);
        ec.clear();
        e.acceptor.open(entry.endpoint().protocol(), ec);
        // SO_REUSEADDR alone allows a quick restart; SO_REUSEPORT would let a second server
        // bind the same port silently.
        if (!ec) e.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) e.acceptor.bind(entry.endpoint(), ec);
        if (!ec) e.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            e.port = e.acceptor.local_endpoint().port();
            return true;
        }
    }
    beast::error_code ignored;
    e.acceptor.close(ignored);
    error = ec ? ec.message() : "cannot bind";
    return false;
}

int Server::port() const {
    return impl_->engine.port;
}

void Server::run() {
    Engine& e = impl_->engine;
    e.accept();
    e.running = true;
    e.io.run();
    e.running = false;
    // Requests still in a worker finish before the handler may go away.
    e.workers.join();
}

bool Server::is_running() const {
    return impl_->engine.running;
}

void Server::stop() {
    Engine& e = impl_->engine;
    asio::post(e.io, [&e] { e.shutdown(); });
}

}  // namespace ov_server::http
