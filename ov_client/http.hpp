#pragma once
// The HTTP/1.1 exchanges of the client with its server: plain HTTP, over Boost.Beast, without
// the TLS, proxy and other protocol support a general client library brings into every watcher.
//
// Each thread keeps its own connection, reused between exchanges of one thread with the same
// host and port, so two threads (the poll thread and the request-queue thread) never share
// one. A kept connection the server has closed meanwhile is replaced by a new one, and the
// request sent again when the old one had answered nothing.
//
// Time-outs: the connection must be made within kConnectTimeout, and a whole exchange must end
// within kExchangeTimeout, so a server that accepts and then hangs cannot hold a thread forever.
//
// The request goes out as "METHOD target HTTP/1.1", then Host, "Accept: */*", the given
// headers in their order and, with a body, its Content-Length.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov_client::http {

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kExchangeTimeout{60000};

using Params = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    long status = 0;
    std::string body;
};

struct Timeouts {
    std::chrono::milliseconds connect = kConnectTimeout;
    std::chrono::milliseconds exchange = kExchangeTimeout;
};

// Sends one request to an "http://" URL; a transport failure throws RequestError, its message
// naming the kind of failure and the request ("Couldn't connect to server (GET <url>)"). The
// status is not checked here.
Response exchange(const std::string& method, const std::string& url, const std::string* body,
                  const Headers& headers, const Timeouts& timeouts = {});

// "k=v&k2=v2" with each key and value form-encoded: unreserved characters stay, a blank becomes
// "+", everything else "%XX" (so "+" travels as %2B and ":" as %3A).
std::string form_encode(const Params& params);

// One path segment: unreserved characters, sub-delimiters, ":" and "@" stay; everything else,
// "/", "?", "#" and "%" among them, is percent-encoded, so an id can never change which path or
// query is asked for.
std::string encode_path_segment(std::string_view segment);

// The reason phrase of a status ("Not Found"), or an empty text for one we do not know.
std::string reason_phrase(long status);

}  // namespace ov_client::http
