#pragma once
// An HTTP server on loopback for tests: it records every request (method, raw target, headers,
// body) and answers with whatever the test set, so a test can check the exact request a client
// made and make the server fail on demand.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov_testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string path;    // decoded path
    httplib::Headers headers;
    std::string body;

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
};

class RecordingServer {
  public:
    RecordingServer() {
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            Answer answer;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({req.method, req.target, req.path, req.headers, req.body});
                answer = responder_ ? responder_(requests_.back()) : Answer{};
            }
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type.c_str());
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.Put(".*", handler);
        server_.Delete(".*", handler);
        // One request per connection: a kept-alive connection would hold stop() for the
        // server's keep-alive time-out.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~RecordingServer() {
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    void respond(std::function<Answer(const RecordedRequest&)> responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    void respond(Answer answer) {
        respond([answer](const RecordedRequest&) { return answer; });
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    RecordedRequest last() const {
        std::lock_guard lock(mutex_);
        return requests_.empty() ? RecordedRequest{} : requests_.back();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::function<Answer(const RecordedRequest&)> responder_;
};

}  // namespace ov_testing
