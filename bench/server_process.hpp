#pragma once
// The real ov-server as a child process for the query benchmarks: its own HOME and XDG folders
// under a given folder, a free loopback port, and a bare libcurl POST to it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef OV_SERVER_EXE
#error "OV_SERVER_EXE must name the ov-server binary"
#endif

namespace ov_bench {

inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

inline long post(const std::string& url, const std::string& body, std::string& answer) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    answer.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (!body.empty() || url.find("/query") != std::string::npos) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return status;
}

// The real ov-server on `db`, with everything per-user under `home`.
class Server {
  public:
    Server(const std::filesystem::path& db, const std::filesystem::path& home)
        : port_(free_port()) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const char* var :
                 {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
                ::setenv(var, (home / var).c_str(), 1);
            }
            const std::string port = std::to_string(port_);
            // Another build of the server may be measured the same way, side by side.
            const char* exe = std::getenv("OV_BENCH_SERVER");
            if (exe == nullptr || *exe == '\0') exe = OV_SERVER_EXE;
            ::execl(exe, "ov-server", "--port", port.c_str(), "--db", db.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string answer;
        for (int i = 0; i < 500; ++i) {
            CURL* h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, url("info").c_str());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
            const bool up = curl_easy_perform(h) == CURLE_OK;
            curl_easy_cleanup(h);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("ov-server did not start");
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/api/0/" + path;
    }
    // The server's peak resident memory so far, in MiB.
    double peak_rss_mib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
        }
        return -1;
    }

  private:
    int port_;
    pid_t pid_;
};

// The body of a query benchmark's main: `run` in a fresh temporary folder, removed afterwards;
// an exception is reported under `name` and ends with status 1.
inline int run_in_temporary_folder(const char* name,
                                   const std::function<void(const std::filesystem::path&)>& run) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string("ov-") + name + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::filesystem::path dir(tmpl);
    int status = 0;
    try {
        run(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    curl_global_cleanup();
    return status;
}

}  // namespace ov_bench
