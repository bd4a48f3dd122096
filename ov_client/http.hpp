#pragma once
// The HTTP exchanges of the client, over libcurl.
//
// Each thread keeps its own curl handle, so connections are reused between exchanges of one
// thread and two threads (the poll thread and the request-queue thread) never share one.
//
// Time-outs: the connection must be made within kConnectTimeout, and a whole exchange must end
// within kExchangeTimeout, so a server that accepts and then hangs cannot hold a thread forever.
#include <chrono>
#include <string>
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

// Sends one request; a transport failure throws RequestError. The status is not checked here.
Response exchange(const std::string& method, const std::string& url, const std::string* body,
                  const Headers& headers);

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
