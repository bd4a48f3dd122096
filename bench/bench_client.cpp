// Unqueued heartbeats from OrvalisClient to an in-process HTTP server on one kept-alive
// connection, against bare libcurl posting the same bodies to the same server in the same run.
// Run: ./build-bench/bench/ov_bench_client (requests per second: items_per_second).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "ov_client/client.hpp"

namespace {

class Server {
  public:
    Server() {
        // Without it small answers wait for the peer's delayed ACK (some 40 ms each).
        server_.set_tcp_nodelay(true);
        server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

Server& server() {
    static Server s;
    return s;
}

ov_core::Event heartbeat_event() {
    return ov_core::Event({}, "2026-12-16T09:41:27.318Z", 0.0,
                          {{"app", "firefox-esr"}, {"title", "Orvalis - Mozilla Firefox"}});
}

void BM_ClientHeartbeat(benchmark::State& state) {
    // Settings, lock and queue store go to a scratch folder, never the user's.
    static const auto home = [] {
        auto dir = std::filesystem::temp_directory_path() / "ov-bench-client";
        std::filesystem::create_directories(dir);
        for (const char* v :
             {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            setenv(v, (dir / v).c_str(), 1);
        }
        return dir;
    }();
    ov_client::OrvalisClient client("bench-client", false, "127.0.0.1",
                                    std::to_string(server().port()));
    const ov_core::Event event = heartbeat_event();
    for (auto _ : state) client.heartbeat("b", event, 2.0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientHeartbeat)->UseRealTime();

void BM_BareCurlPost(benchmark::State& state) {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) +
                            "/api/0/buckets/b/heartbeat?pulsetime=2.0";
    const std::string body = heartbeat_event().to_json_str();
    curl_slist* headers = curl_slist_append(nullptr, "Content-type: application/json");
    headers = curl_slist_append(headers, "charset: utf-8");
    std::string sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    for (auto _ : state) {
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations());
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_BareCurlPost)->UseRealTime();

}  // namespace
