/*
 * Opens a loopback TCP connection, sends the bytes it is given, reads to the end, and splits what
 * came back into status, head and body. raw_request builds a plain request to feed it.
 */
#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace ov_testing {

RawAnswer raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("no socket");
    timeval tv{};
    // Splits the timeout for the socket options: 1500 ms gives 1 s and 500000 µs. These bound each
    // send and each recv, not the whole exchange.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    // A server may answer and close before the whole request is sent; what it said is still
    // read below.
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; any error
        // or a zero count stops sending.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    char buf[65536];
    ssize_t n;
    // Ends when the server closes (0) or on an error, which includes the receive timeout.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        received.append(buf, static_cast<std::size_t>(n));
    ::close(fd);

    RawAnswer answer;
    const auto blank = received.find("\r\n\r\n");
    // Without a blank line the head is everything received and the body stays empty.
    answer.head = received.substr(0, blank);
    if (blank != std::string::npos) answer.body = received.substr(blank + 4);
    if (received.starts_with("HTTP/1.") && received.size() >= 12) {
        // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11; the size check makes sure those
        // three characters exist.
        answer.status = std::stoi(received.substr(9, 3));
    }
    return answer;
}

std::string raw_request(std::string_view method, std::string_view target, int port,
                        std::string_view body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    // A POST always gets the length, so an empty one says Content-Length: 0.
    if (!body.empty() || method == "POST") {
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    }
    out += "\r\n";
    out.append(body);
    return out;
}

}  // namespace ov_testing
