#include "ov_client/http.hpp"

#include <poll.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <limits>
#include <memory>
#include <optional>

#include "ov_client/errors.hpp"

namespace ov_client::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Why an exchange failed, in the words libcurl used for the same failures, which the suite's
// messages have always carried.
enum class Failure {
    protocol,
    bad_url,
    resolve,
    connect,
    timeout,
    send,
    receive,
    nothing,
    partial,
    weird
};

// Failure::weird, and any value outside the listed cases, fall to "Weird server reply".
const char* failure_text(Failure failure) {
    switch (failure) {
        case Failure::protocol:
            return "Unsupported protocol";
        case Failure::bad_url:
            return "URL using bad/illegal format or missing URL";
        case Failure::resolve:
            return "Couldn't resolve host name";
        case Failure::connect:
            return "Couldn't connect to server";
        case Failure::timeout:
            return "Timeout was reached";
        case Failure::send:
            return "Failed sending data to the peer";
        case Failure::receive:
            return "Failure when receiving data from the peer";
        case Failure::nothing:
            return "Server returned nothing (no headers, no data)";
        case Failure::partial:
            return "Transferred a partial file";
        case Failure::weird:
            break;
    }
    return "Weird server reply";
}

// Thrown inside this file only and caught in exchange, so no Asio or Beast error reaches callers.
struct Failed {
    Failure failure;
};

struct Target {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    std::string authority;  // as the Host header gives it
    std::string path;       // path and query
};

// Only plain "http://host:port/path?query" URLs: the client speaks to its own server.
Target parse_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) throw Failed{Failure::bad_url};
    if (url.substr(0, kScheme.size()) != kScheme) throw Failed{Failure::protocol};
    url.remove_prefix(kScheme.size());
    // The authority ends at the first '/', '?' or '#'; the fragment is then dropped from the rest.
    const auto end = url.find_first_of("/?#");
    Target t;
    std::string_view authority = url.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
    rest = rest.substr(0, rest.find('#'));
    // The path always starts with '/': "" becomes "/" and "?a=1" becomes "/?a=1".
    t.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    std::string_view host = authority, port;
    // "[::1]:5600" gives host "::1" and port "5600"; any character after ']' other than ':' is
    // refused.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw Failed{Failure::bad_url};
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') throw Failed{Failure::bad_url};
            port = authority.substr(close + 2);
        }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        // The last colon splits host and port, so "h:5600" gives "h" and "5600".
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) throw Failed{Failure::bad_url};
    t.host = std::string(host);
    // With no port written, port 80 is used, and the Host header below keeps the authority as
    // written.
    t.port = port.empty() ? "80" : std::string(port);
    // The default port is left out of the Host header, as browsers and libcurl do.
    t.authority = port == "80" ? std::string(authority.substr(0, authority.size() - 3))
                               : std::string(authority);
    return t;
}

// The request as it goes on the wire, headers in this order.
std::string request_text(const std::string& method, const Target& target, const std::string* body,
                         const Headers& headers) {
    std::string out = method + " " + target.path + " HTTP/1.1\r\nHost: " + target.authority +
                      "\r\nAccept: */*\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // Content-Length is sent whenever a body pointer is given, so an empty body sends
    // "Content-Length: 0".
    if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    out += "\r\n";
    if (body) out += *body;
    return out;
}

// One thread's connection, kept between its exchanges with the same host and port.
class Connection {
  public:
    Response exchange(const std::string& method, const Target& target, const std::string* body,
                      const Headers& headers, const Timeouts& timeouts) {
        const auto start = Clock::now();
        // The deadline covers the whole exchange; connecting gets the earlier of it and start plus
        // the connect timeout.
        const auto deadline = start + timeouts.exchange;
        const std::string request = request_text(method, target, body, headers);
        const std::string key = target.host + " " + target.port;
        // A kept socket is dropped when the target differs, or when poll shows the server closed
        // it or sent data unasked.
        if (socket_.is_open() && (key_ != key || !still_open())) close();
        if (socket_.is_open()) {
            // A kept connection the server closed in the meantime: once more on a new one.
            try {
                return send_and_read(request, deadline);
            } catch (const Failed& f) {
                close();
                // The retry happens only when nothing came back on the kept socket and time is
                // left; anything else is raised.
                if (!nothing_received_ || f.failure == Failure::timeout) throw;
            }
        }
        connect(target, std::min(deadline, start + timeouts.connect));
        key_ = key;
        try {
            return send_and_read(request, deadline);
        } catch (const Failed&) {
            // Every failure closes the socket, so the next call connects afresh.
            close();
            throw;
        }
    }

  private:
    // Runs the operation that `start` begins until it completes or the deadline passes; at the
    // deadline `cancel` stops it.
    template <class Start, class Cancel>
    error_code run(Clock::time_point deadline, Start start, Cancel cancel) {
        std::optional<error_code> result;
        // The handler only records the error code; the remaining handler arguments are ignored.
        start([&result](error_code ec, auto&&...) { result = ec; });
        // The context stops once it runs out of work, so it must be restarted before each run.
        io_.restart();
        io_.run_until(deadline);
        if (result) return *result;
        cancel();
        io_.restart();
        // After the cancel the context runs to completion, so the handler, which refers to this
        // frame's locals, has finished before the timeout is thrown.
        io_.run();
        throw Failed{Failure::timeout};
    }

    void connect(const Target& target, Clock::time_point deadline) {
        unsigned long port = 0;
        try {
            // stoul refuses text without leading digits, and ports above 65535, such as "70000",
            // are refused just after.
            port = std::stoul(target.port);
        } catch (const std::exception&) {
            throw Failed{Failure::bad_url};
        }
        if (port > 65535) throw Failed{Failure::bad_url};
        error_code ec;
        const auto address = asio::ip::make_address(target.host, ec);
        std::vector<tcp::endpoint> endpoints;
        if (!ec) {
            // A literal address needs no resolver.
            endpoints.emplace_back(address, static_cast<unsigned short>(port));
        } else {
            // A name: resolved on asio's resolver thread, so the deadline holds for it too.
            tcp::resolver resolver(io_);
            tcp::resolver::results_type found;
            ec = run(
                deadline,
                [&](auto done) {
                    resolver.async_resolve(
                        target.host, target.port,
                        [&found, done](error_code e, tcp::resolver::results_type results) mutable {
                            found = std::move(results);
                            done(e);
                        });
                },
                [&] { resolver.cancel(); });
            if (ec) throw Failed{Failure::resolve};
            // async_connect tries the resolved endpoints in turn until one accepts.
            for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        }
        ec = run(
            deadline, [&](auto done) { asio::async_connect(socket_, endpoints, done); },
            [&] { close(); });
        if (ec) {
            close();
            throw Failed{Failure::connect};
        }
        // Nagle's algorithm is switched off so a small request is not held back; a failure to set
        // it is ignored.
        socket_.set_option(tcp::no_delay(true), ec);
    }

    Response send_and_read(const std::string& request, Clock::time_point deadline) {
        // Reset for each attempt, so exchange sees only this attempt's outcome.
        nothing_received_ = true;
        error_code ec = run(
            deadline, [&](auto done) { asio::async_write(socket_, asio::buffer(request), done); },
            [&] { close(); });
        if (ec) throw Failed{Failure::send};
        buffer_.clear();
        for (;;) {
            beast::http::response_parser<beast::http::string_body> parser;
            // Any length: an export can be large. (Boost 1.74 takes "none" for a limit of 0.)
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            // Headers are capped at 100 KiB.
            parser.header_limit(kHeaderLimit);
            ec = run(
                deadline,
                [&](auto done) { beast::http::async_read(socket_, buffer_, parser, done); },
                [&] { close(); });
            // Any byte received clears the flag, so a half-answered request is never sent twice.
            if (parser.got_some() || buffer_.size() > 0) nothing_received_ = false;
            if (ec) throw Failed{read_failure(ec, parser.got_some(), parser.is_header_done())};
            const unsigned status = parser.get().result_int();
            // An interim answer ("100 Continue") comes before the real one.
            if (status >= 100 && status < 200 && status != 101) continue;
            // The socket is closed when the server will not keep it, when the body ended at EOF,
            // or when stray bytes follow the answer; the next exchange then starts clean.
            if (!parser.get().keep_alive() || parser.need_eof() || buffer_.size() > 0) close();
            return Response{static_cast<long>(status), std::move(parser.get().body())};
        }
    }

    Failure read_failure(const error_code& ec, bool got_some, bool header_done) const {
        if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset) {
            // A closed or reset stream is "nothing" before any byte arrived and "partial" after.
            return got_some ? Failure::partial : Failure::nothing;
        }
        if (ec == beast::http::error::partial_message) return Failure::partial;
        // A Beast HTTP parse error: "weird" once the header was read or the bytes start with
        // "HTTP/", otherwise "protocol".
        if (ec.category() ==
            beast::http::make_error_code(beast::http::error::bad_version).category()) {
            // Not an HTTP answer at all, as libcurl told it apart from a garbled one.
            const auto seen = beast::buffers_to_string(buffer_.data());
            return header_done || seen.starts_with("HTTP/") ? Failure::weird : Failure::protocol;
        }
        return Failure::receive;
    }

    // False when the server has closed the kept connection (or sent what nobody asked for).
    bool still_open() {
        // With a zero timeout, a result of 0 means nothing is readable; an EOF, data or an error
        // all make it non-zero.
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

    void close() {
        // Errors are ignored; closing also cancels pending operations, which is why run() uses it
        // as its cancel step.
        error_code ignored;
        socket_.close(ignored);
    }

    static constexpr std::uint32_t kHeaderLimit = 100 * 1024;

    // The hint of 1 tells Asio that one thread runs this context.
    asio::io_context io_{1};
    tcp::socket socket_{io_};
    beast::flat_buffer buffer_;
    std::string key_;
    bool nothing_received_ = true;
};

// The RFC 3986 unreserved characters, never percent-encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Two uppercase hex digits, high nibble first: '/' gives "%2F".
void append_percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// A space becomes '+', as in HTML form encoding: "a b&c" gives "a+b%26c".
void append_form(std::string& out, std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_percent(out, c);
        }
    }
}

}  // namespace

Response exchange(const std::string& method, const std::string& url, const std::string* body,
                  const Headers& headers, const Timeouts& timeouts) {
    // Each thread gets its own Connection, so sockets are never shared between threads.
    thread_local Connection connection;
    try {
        return connection.exchange(method, parse_url(url), body, headers, timeouts);
    } catch (const Failed& f) {
        throw RequestError(std::string(failure_text(f.failure)) + " (" + method + " " + url + ")");
    }
}

// Pairs are joined with '&' in the given order: {{"limit", "-1"}} gives "limit=-1".
std::string form_encode(const Params& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        if (!out.empty()) out += '&';
        append_form(out, key);
        out += '=';
        append_form(out, value);
    }
    return out;
}

std::string encode_path_segment(std::string_view segment) {
    // These sub-delimiters, ':' and '@' may stand in a path segment as they are; '/' and '?' are
    // encoded, so "a b/c" gives "a%20b%2Fc".
    static constexpr std::string_view kKept = "!$&'()*+,;=:@";
    std::string out;
    out.reserve(segment.size());
    for (const char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || kKept.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            append_percent(out, c);
        }
    }
    return out;
}

std::string reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        // A status not listed gets an empty phrase, and the message simply lacks the words.
        default:
            return "";
    }
}

}  // namespace ov_client::http
