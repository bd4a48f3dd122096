#pragma once
// HTTP spoken by hand over a loopback socket, for requests no client library would send
// (duplicate headers, odd framing, hostile bodies) and for answers read exactly as sent.
#include <chrono>
#include <string>
#include <string_view>

namespace ov_testing {

struct RawAnswer {
    int status = 0;    // 0: the connection ended without an answer
    std::string head;  // status line and headers
    std::string body;  // everything after the blank line, as received
};

// Sends `request` unchanged on a new connection to 127.0.0.1:`port` and reads until the
// server closes the connection or `timeout` passes without data.
RawAnswer raw_exchange(int port, std::string_view request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A well-formed request: Host 127.0.0.1:<port>, Connection: close and, with a body, its
// Content-Length and a JSON content type.
std::string raw_request(std::string_view method, std::string_view target, int port,
                        std::string_view body = {});

}  // namespace ov_testing
