/*
 * Starts the ov-server program as a child process and manages its life for a test. The constructor
 * merges the environment, builds the arguments, spawns the program with standard error sent to a
 * file in a fresh folder, then by default polls GET /api/0/info until it answers. stop() and
 * wait_exit() reap the child and set pid_ to -1, and the destructor sends SIGKILL only while pid_
 * is still positive, so each path reaps at most once. free_port and fresh_db_args supply the usual
 * constructor arguments.
 */
#include "tests/support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/labels.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace ov_testing {

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads the chosen port back
// with getsockname, then closes the socket and returns the port in host byte order.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(std::vector<std::string> args, int port, bool wait,
                             const std::vector<std::string>& env)
    : port_(port), stderr_path_(fresh_dir("server") / "stderr.txt") {
    require_test_label("server", "ov-server");
    // Overrides come first; an inherited entry is appended only when no override has the same
    // name.
    std::vector<std::string> env_text(env);
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // The name keeps its '=' (e.g. "PATH="), so starts_with matches only that variable and not
        // "PATHX=". An entry with no '=' gives npos + 1 = 0, an empty name that every override
        // matches, so such an entry is dropped whenever env is non-empty.
        const auto name = entry.substr(0, entry.find('=') + 1);
        const bool overridden = std::any_of(
            env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); });
        if (!overridden) env_text.emplace_back(entry);
    }
    // envp and argv point into env_text and argv_text, which must outlive the posix_spawn call
    // below.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{OV_SERVER_EXE, "--port", std::to_string(port)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard error is redirected; standard input and output are inherited from the test
    // process.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn takes OV_SERVER_EXE as a path, with no PATH search.
    const int rc = posix_spawn(&pid_, OV_SERVER_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " OV_SERVER_EXE);
    if (wait) wait_ready();
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ServerProcess::wait_ready() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Ready means status 200 from the info endpoint; a refused or timed-out connection gives a
        // null result and the loop keeps polling.
        if (auto res = client.Get("/api/0/info"); res && res->status == 200) return;
        int status = 0;
        // Without this check, a child that already ended would be polled for the full 30 s.
        // Reaping it here and setting pid_ to -1 also keeps the destructor from signalling a
        // reaped pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ov-server ended at start-up: " + stderr_text());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("ov-server did not answer within 30 s: " + stderr_text());
}

int ServerProcess::stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait_exit();
}

int ServerProcess::wait_exit() {
    if (pid_ <= 0) throw std::logic_error("ov-server is not running");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // waitpid returns 0 while the child is still running.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("ov-server did not end within 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // A process ended by a signal maps to 128 + the signal number, so SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServerProcess::stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fresh_db_args(bool testing) {
    // Each call gets its own folder, so two servers never share a database file.
    std::vector<std::string> args{"--db", (fresh_dir("db") / "ov.sqlite").string()};
    if (testing) args.push_back("--testing");
    return args;
}

}  // namespace ov_testing
