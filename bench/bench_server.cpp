// ov-server throughput, each figure against the bare store in the same run:
//  1. heartbeats over HTTP on one kept-alive connection vs the same merges applied to the
//     store in process (ratio: HTTP rate / direct rate);
//  2. GET events for one day of one-second events (86,400) with start and end vs a bare
//     SQLite select of the same rows (ratio: HTTP time / select time);
//  3. 50 clients, each on its kept-alive connection, posting heartbeats to buckets of their own
//     while 8 slow-loris connections dribble a byte a second (reopened when the server drops
//     them): throughput, and the latency of every request (p50, p99, worst).
// The server runs in this process on a loopback port; the client is libcurl, as in the suite.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.hpp"
#include "ov_core/log.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/api/router.hpp"
#include "ov_server/http/server.hpp"
#include "ov_server/store/storage.hpp"

namespace {

using ov_bench::Clock;
using ov_bench::median;
using ov_bench::seconds_since;
using ov_core::Event;
using ov_core::Json;

// Each ingest round sends all 20,000 heartbeats; many_clients takes only the first kEach of them.
constexpr int kHeartbeats = 20'000;
constexpr int kDay = 86'400;
constexpr int kRounds = 5;
const ov_core::TimePoint kT0 = ov_core::parse_iso8601("2026-03-04T00:00:00Z").instant;

// libcurl write callback: it appends each chunk to the std::string given as WRITEDATA. Returning
// fewer bytes than size * count would make libcurl abort the transfer with an error.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A libcurl handle that keeps its one connection for every request.
class Curl {
  public:
    // NOSIGNAL keeps libcurl from using signals, which matters because many_clients runs one
    // handle per thread. The empty "Expect:" header stops libcurl from adding Expect: 100-continue
    // to larger POSTs and waiting for the server's interim reply.
    Curl() : h_(curl_easy_init()) {
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    }
    ~Curl() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(h_);
    }
    // POSTFIELDS points into `body` without copying it, so `body` must stay alive until perform
    // returns. Setting it also switches the handle to POST; get() switches it back with HTTPGET.
    const std::string& post(const std::string& url, const std::string& body) {
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        return perform(url);
    }
    const std::string& get(const std::string& url) {
        curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
        return perform(url);
    }
    // Connections opened over every request so far.
    long connections() const { return connections_; }

  private:
    // The returned reference is the handle's own buffer, so it holds only until the next request.
    // NUM_CONNECTS is the number of new connections this transfer had to open, so the running sum
    // is 1 when keep-alive holds for every request.
    const std::string& perform(const std::string& url) {
        body_.clear();
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        // A transport failure throws before the connection count is updated. A non-200 status
        // still counts its connection, then throws with the body.
        if (curl_easy_perform(h_) != CURLE_OK) throw std::runtime_error("request failed: " + url);
        long status = 0, opened = 0;
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &opened);
        connections_ += opened;
        if (status != 200)
            throw std::runtime_error("status " + std::to_string(status) + ": " + body_);
        return body_;
    }
    CURL* h_;
    curl_slist* headers_ = nullptr;
    std::string body_;
    long connections_ = 0;
};

// The store behind a running HTTP server on a free loopback port.
struct RunningServer {
    // The members are built in declaration order and each one refers to the one before it, so
    // storage, api, router and server must stay in that order. Binding port 0 lets the system
    // choose a free port, which server.port() then reports. The constructor waits for is_running
    // so that no request races the server's start.
    explicit RunningServer(const std::filesystem::path& db)
        : storage(db),
          api(storage, {"bench", "0", "00000000-0000-4000-8000-000000000000", true}),
          router(api),
          server(router, "127.0.0.1") {
        std::string error;
        if (!server.bind(0, error)) throw std::runtime_error(error);
        thread = std::thread([this] { server.run(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    // Stops and joins the server thread while storage and router are still alive, since members
    // are destroyed only after this body.
    ~RunningServer() {
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/api/0/" + path;
    }
    ov_server::Storage storage;
    ov_server::Api api;
    ov_server::Router router;
    ov_server::http::Server server;
    std::thread thread;
};

void new_bucket(ov_server::Storage& s, const std::string& id = "b") {
    s.create_bucket({id, "currentwindow", "bench", "bench", 0, 0});
}

// The bodies are serialized before any timing, so the HTTP loop measures only transport and
// merging. Every round uses fresh database files, so both sides start from an empty bucket. A rate
// is heartbeats over seconds: for example, 20,000 in 0.5 s gives 40,000/s. The ratio compares the
// medians of five rounds.
void heartbeat_ingest(const std::filesystem::path& dir) {
    const auto events = ov_bench::heartbeats(kHeartbeats, kT0);
    std::vector<std::string> bodies;
    for (const auto& e : events) bodies.push_back(e.to_json_str());

    std::vector<double> direct_rates, http_rates;
    long connections = 0;
    std::int64_t stored = 0;
    for (int round = 0; round < kRounds; ++round) {
        {
            // Each block closes its store or server before the other side runs, so the two never
            // share a process-wide load.
            ov_server::Storage store(dir / ("direct" + std::to_string(round) + ".sqlite"));
            new_bucket(store);
            const auto start = Clock::now();
            for (const auto& e : events) store.heartbeat("b", e, 2.0);
            direct_rates.push_back(kHeartbeats / seconds_since(start));
        }
        {
            RunningServer running(dir / ("http" + std::to_string(round) + ".sqlite"));
            new_bucket(running.storage);
            Curl curl;
            const std::string url = running.url("buckets/b/heartbeat?pulsetime=2.0");
            const auto start = Clock::now();
            for (const auto& body : bodies) curl.post(url, body);
            http_rates.push_back(kHeartbeats / seconds_since(start));
            // These come from the last round only and are there as a sanity check: one opened
            // connection, and the merged event count.
            connections = curl.connections();
            stored = running.storage.event_count("b");
        }
    }
    const double direct = median(direct_rates), http = median(http_rates);
    std::printf("Heartbeat ingest (%d heartbeats, %lld stored events, median of %d rounds)\n",
                kHeartbeats, static_cast<long long>(stored), kRounds);
    std::printf("  in-process store : %9.0f heartbeats/s\n", direct);
    std::printf("  over HTTP        : %9.0f heartbeats/s (%ld connection opened)\n", http,
                connections);
    std::printf("  ratio HTTP/direct: %9.2f (target >= 0.6)\n\n", http / direct);
}

// Fills the day before, the day itself and the day after, so the range query has neighbours it
// must leave out.
void day_read(const std::filesystem::path& dir) {
    RunningServer running(dir / "day.sqlite");
    new_bucket(running.storage);
    // The day asked for, and the days before and after it.
    for (int day = -1; day <= 1; ++day) {
        std::vector<Event> events;
        events.reserve(kDay);
        for (int i = 0; i < kDay; ++i) {
            events.emplace_back(
                ov_core::EventId{},
                ov_core::DateTime::utc(kT0 + std::chrono::seconds(day * kDay + i)), 1,
                Json{{"app", "editor"}, {"title", "file " + std::to_string(i % 50)}});
        }
        running.storage.insert_events("b", events);
    }
    // [00:00:00.5, 23:59:59.5] meets exactly the 86,400 events of the day.
    const std::string start = "2026-03-04T00:00:00.500000%2B00:00";
    // "%2B" is the URL-encoded "+"; a bare "+" in a query string decodes to a space. Event i spans
    // [i, i+1) s. The previous day's last event ends at 0 s, before 0.5 s; the next day's first
    // starts at 86,400 s, after 86,399.5 s.
    const std::string end = "2026-03-04T23:59:59.500000%2B00:00";
    const std::string url = running.url("buckets/b/events?limit=-1&start=" + start + "&end=" + end);
    // The same bounds as the URL, as integers in the store's units: upper is 86,399 seconds after
    // lower.
    const ov_server::Micros lower = (kT0.time_since_epoch().count()) + 500'000;
    const ov_server::Micros upper = lower + (kDay - 1) * 1'000'000LL;

    sqlite3* db = nullptr;
    sqlite3_open_v2((dir / "day.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    // The starttime floor one second below ?1 together with endtime >= ?1 selects exactly the
    // overlapping rows only because every event here lasts one second. The rows come newest first,
    // ties broken by id.
    sqlite3_prepare_v2(db,
                       "SELECT id, starttime, endtime, data FROM events WHERE bucket = "
                       "(SELECT key FROM buckets WHERE id = 'b') AND starttime >= ?1 - 1000000 "
                       "AND starttime <= ?2 AND endtime >= ?1 ORDER BY starttime DESC, id DESC",
                       -1, &select, nullptr);

    Curl curl;
    std::vector<double> http_times, sql_times;
    std::size_t events = 0, rows = 0, body_size = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto t = Clock::now();
        const std::string& body = curl.get(url);
        http_times.push_back(seconds_since(t));
        body_size = body.size();
        events = 0;
        // Counts the events by matching the literal text `{"id": `. If the server's spacing in its
        // JSON changed, the count would drop to zero while the timing stayed valid.
        for (auto at = body.find("{\"id\": "); at != std::string::npos;
             at = body.find("{\"id\": ", at + 1)) {
            ++events;
        }

        t = Clock::now();
        sqlite3_bind_int64(select, 1, lower);
        sqlite3_bind_int64(select, 2, upper);
        std::size_t touched = 0;
        rows = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            // Sums the read columns and forces the text conversion of data, so the select does
            // real per-row work comparable to the server's. The result is used only by the check
            // below.
            touched += static_cast<std::size_t>(sqlite3_column_int64(select, 0) +
                                                sqlite3_column_int64(select, 1) +
                                                sqlite3_column_int64(select, 2)) +
                       static_cast<std::size_t>(sqlite3_column_bytes(select, 3)) +
                       (sqlite3_column_text(select, 3) != nullptr);
            ++rows;
        }
        // Reset lets the same prepared statement run again next round; the bindings are set again
        // anyway.
        sqlite3_reset(select);
        sql_times.push_back(seconds_since(t));
        if (touched == 0) std::printf("(nothing read)\n");
    }
    sqlite3_finalize(select);
    sqlite3_close(db);

    const double http = median(http_times), sql = median(sql_times);
    std::printf("GET events for one day (%zu events, %zu bytes; select: %zu rows; median of %d)\n",
                events, body_size, rows, kRounds);
    std::printf("  bare SQLite select: %8.1f ms\n", sql * 1e3);
    std::printf("  GET over HTTP     : %8.1f ms\n", http * 1e3);
    std::printf("  ratio HTTP/select : %8.2f (target <= 1.5)\n\n", http / sql);
}

// Connections that send a request one byte a second and never finish it; one the server
// drops is opened again at once.
class SlowLoris {
  public:
    // Each request declares 100,000 body bytes and sends one a second, so it never completes
    // during a run. Sockets start at -1, so the first pass opens them all without counting them as
    // reopened. A failed send or a drop closes the socket and starts a fresh request at offset 0.
    SlowLoris(int port, int count) : port_(port), fds_(count, -1) {
        thread_ = std::thread([this] {
            const std::string request =
                "POST /api/0/buckets/b0/heartbeat?pulsetime=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Length: 100000\r\n\r\n" +
                std::string(100000, ' ');
            std::vector<std::size_t> at(fds_.size(), 0);
            while (!done_) {
                for (std::size_t i = 0; i < fds_.size(); ++i) {
                    // MSG_NOSIGNAL makes a send on a closed socket fail with an error instead of
                    // raising SIGPIPE. dropped() is checked only after a successful send.
                    if (fds_[i] < 0 || ::send(fds_[i], &request[at[i]], 1, MSG_NOSIGNAL) != 1 ||
                        dropped(fds_[i])) {
                        if (fds_[i] >= 0) {
                            ::close(fds_[i]);
                            ++reopened_;
                        }
                        fds_[i] = open();
                        at[i] = 0;
                    } else {
                        ++at[i];
                    }
                }
                // About one second between bytes, slept in 100 ms ticks so the destructor's done_
                // is noticed quickly.
                for (int tick = 0; tick < 10 && !done_; ++tick)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~SlowLoris() {
        done_ = true;
        thread_.join();
        // The sockets are closed only after the join, once the thread can no longer touch them.
        for (int fd : fds_) ::close(fd);
    }
    int reopened() const { return reopened_; }

  private:
    int open() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("slow-loris cannot connect");
        return fd;
    }
    // Whether the server has closed (or reset) the connection.
    static bool dropped(int fd) {
        char c;
        // A non-blocking peek: 0 means an orderly close; an error other than would-block means a
        // reset. A byte of reply counts as still open.
        const auto n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    int port_;
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

// "b<n>" (built by appending: g++ 12 at -O3 warns falsely on "b" + std::to_string(n)).
std::string client_bucket(int n) {
    std::string id = "b";
    id += std::to_string(n);
    return id;
}

// Fifty threads each own a Curl handle and a bucket, so they contend only inside the server. The
// 400 bodies are shared read-only. Latencies and connection counts go into per-thread slots
// indexed by c and are merged after the joins, so no locking is needed.
void many_clients(const std::filesystem::path& dir) {
    constexpr int kClients = 50;
    constexpr int kEach = 400;
    constexpr int kSlow = 8;
    RunningServer running(dir / "many.sqlite");
    for (int c = 0; c < kClients; ++c) new_bucket(running.storage, client_bucket(c));
    const auto events = ov_bench::heartbeats(kHeartbeats, kT0);
    std::vector<std::string> bodies;
    for (int i = 0; i < kEach; ++i)
        bodies.push_back(events[static_cast<std::size_t>(i)].to_json_str());

    SlowLoris loris(running.server.port(), kSlow);
    // Gives the slow-loris connections time to open before the clients start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<int> failures{0};
    long connections = 0;
    std::vector<long> opened(kClients, 0);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Curl curl;
            const std::string url =
                running.url("buckets/" + client_bucket(c) + "/heartbeat?pulsetime=2.0");
            latencies[c].reserve(kEach);
            for (const auto& body : bodies) {
                const auto t = Clock::now();
                try {
                    curl.post(url, body);
                } catch (const std::exception&) {
                    ++failures;
                }
                // Failed requests are timed too, so every request appears in the latency figures.
                latencies[c].push_back(seconds_since(t));
            }
            opened[c] = curl.connections();
        });
    }
    for (auto& t : clients) t.join();
    // The elapsed time also includes starting the threads and their handles.
    const double elapsed = seconds_since(start);
    std::vector<double> all;
    for (int c = 0; c < kClients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        connections += opened[c];
    }
    std::sort(all.begin(), all.end());
    // Nearest rank by index floor(q·(n−1)): with 20,000 samples, p99 reads index floor(0.99 ×
    // 19,999) = 19,799 of the sorted list.
    const auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    // upper_bound on the sorted list counts only latencies strictly above one second.
    const auto over_second = all.end() - std::upper_bound(all.begin(), all.end(), 1.0);
    std::printf("%d clients on kept-alive connections, %d heartbeats each, %d slow-loris open\n",
                kClients, kEach, kSlow);
    std::printf(
        "  throughput       : %9.0f heartbeats/s (%zu in %.2f s, %ld connections, %d failed)\n",
        all.size() / elapsed, all.size(), elapsed, connections, failures.load());
    std::printf("  latency p50      : %9.2f ms\n", at(0.5) * 1e3);
    std::printf("  latency p99      : %9.2f ms (target <= 50)\n", at(0.99) * 1e3);
    std::printf("  latency worst    : %9.2f ms (target: none over 1 s; %td over)\n",
                all.back() * 1e3, over_second);
    std::printf("  slow-loris connections dropped by the server and reopened: %d\n",
                loris.reopened());
}

}  // namespace

// With arguments, only the sections named: ingest, day, clients.
int main(int argc, char** argv) {
    // With no arguments every section runs. The sections always run in the order ingest, day,
    // clients, whatever order the arguments give.
    const std::vector<std::string> only(argv + 1, argv + argc);
    const auto wanted = [&](const std::string& name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
    // Called before any thread exists, because curl_global_init must not run concurrently with
    // other libcurl use.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ov_core::log::set_root_level(ov_core::log::Level::WARNING);
    // mkdtemp replaces the XXXXXX in place with a unique name. The folder is removed after any
    // section throws too, because the catch comes before remove_all.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-bench-server-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::filesystem::path dir(tmpl);
    int status = 0;
    try {
        if (wanted("ingest")) heartbeat_ingest(dir);
        if (wanted("day")) day_read(dir);
        if (wanted("clients")) many_clients(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_server: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    curl_global_cleanup();
    return status;
}
