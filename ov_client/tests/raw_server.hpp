#pragma once
// A loopback HTTP server that keeps each request exactly as its bytes arrived, with the number
// of the connection that carried it, and answers with whatever bytes the test scripts: so a test
// can hold the client's wire form to the byte and see when it opens a new connection.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov_testing {

struct RawReceived {
    int connection = 0;  // 0 for the first connection accepted, 1 for the next...
    std::string bytes;   // the head and the body, as sent
};

struct RawReply {
    std::string bytes;    // written back as they are; empty: nothing is written
    bool close = false;   // close the connection once written
    bool silent = false;  // neither answer nor close: a server that hangs
};

class RawServer {
  public:
    // Answers each request with `reply` (by default 200 with "{}", kept alive).
    RawServer();
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void reply(std::function<RawReply(const RawReceived&)> script);
    void reply(RawReply fixed) {
        reply([fixed](const RawReceived&) { return fixed; });
    }
    // Closes every open connection, as a server whose keep-alive time ran out.
    void close_idle();
    std::vector<RawReceived> received() const;

    static RawReply answer(int status, const std::string& body, const std::string& extra = {});

  private:
    void run();

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::function<RawReply(const RawReceived&)> script_;
    std::vector<RawReceived> received_;
    bool close_idle_ = false;
};

}  // namespace ov_testing
