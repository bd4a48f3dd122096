/*
 * One background thread polls a wake pipe, the listening socket and every open connection. It cuts
 * each connection's bytes into whole requests by the blank line and Content-Length, records each
 * one and writes the reply the current script returns. The test thread changes shared state only
 * under the mutex, then wakes the loop with a one-byte order through the pipe: 's' ends the loop,
 * and any other byte closes every open connection.
 */
#include "raw_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ov_testing {

namespace {

// One accepted connection: number is its accept order from 0, buffer holds bytes that do not yet
// make a whole request.
struct Open {
    int fd;
    int number;
    std::string buffer;
};

// The length of the first whole request in `buffer`, or 0 while it is incomplete.
std::size_t whole_request(const std::string& buffer) {
    // Headers are matched on a lowercased copy. "\r\ncontent-length:" is 17 characters, so the
    // value starts at at + 17, and stoul skips the spaces before it. A head ending at 40 with
    // length 5 gives 40 + 4 + 5 = 49 bytes; with no Content-Length the body is taken as empty.
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = buffer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
    }
    const std::size_t total = end + 4 + length;
    return buffer.size() >= total ? total : 0;
}

void write_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process;
        // an error or a zero-byte send just stops writing.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

// sin_port is left 0, so bind takes a free port chosen by the system, which getsockname then reads
// back.
RawServer::RawServer() : script_([](const RawReceived&) { return answer(200, "{}"); }) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot start the raw server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
    {
        std::lock_guard lock(mutex_);
        // Clearing the script before the stop order means a request that arrives meanwhile gets an
        // empty RawReply, so nothing is written back.
        script_ = nullptr;
    }
    [[maybe_unused]] const auto n = ::write(wake_[1], "s", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
}

void RawServer::reply(std::function<RawReply(const RawReceived&)> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void RawServer::close_idle() {
    {
        std::lock_guard lock(mutex_);
        close_idle_ = true;
    }
    [[maybe_unused]] const auto n = ::write(wake_[1], "c", 1);
    // Done when the server thread has taken the order.
    for (;;) {
        std::lock_guard lock(mutex_);
        if (!close_idle_) return;
    }
}

std::vector<RawReceived> RawServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

RawReply RawServer::answer(int status, const std::string& body, const std::string& extra) {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body,
            false, false};
}

void RawServer::run() {
    std::vector<Open> open;
    int accepted = 0;
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // The order is handled alone and the loop restarts, since `fds` still lists the
        // connections just closed.
        if (fds[0].revents) {
            char order = 0;
            [[maybe_unused]] const auto n = ::read(wake_[0], &order, 1);
            if (order == 's') break;
            for (const auto& c : open) ::close(c.fd);
            open.clear();
            std::lock_guard lock(mutex_);
            close_idle_ = false;
            continue;
        }
        if (fds[1].revents) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) open.push_back({fd, accepted++, {}});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto it = std::find_if(open.begin(), open.end(),
                                   [&](const Open& c) { return c.fd == fds[i].fd; });
            char buf[65536];
            const ssize_t n = ::recv(it->fd, buf, sizeof buf, 0);
            bool closed = n <= 0;
            if (!closed) it->buffer.append(buf, static_cast<std::size_t>(n));
            // One read may carry several pipelined requests; each is answered in turn, and a
            // silent reply skips writing but keeps the connection open.
            while (!closed) {
                const std::size_t length = whole_request(it->buffer);
                if (length == 0) break;
                RawReceived request{it->number, it->buffer.substr(0, length)};
                it->buffer.erase(0, length);
                RawReply reply;
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(request);
                    // The script runs under the mutex, so reply() cannot replace it during a call.
                    reply = script_ ? script_(request) : RawReply{};
                }
                if (reply.silent) continue;
                write_all(it->fd, reply.bytes);
                closed = reply.close;
            }
            if (closed) {
                ::close(it->fd);
                open.erase(it);
            }
        }
    }
    // Connections still open when the stop order comes are closed here.
    for (const auto& c : open) ::close(c.fd);
}

}  // namespace ov_testing
