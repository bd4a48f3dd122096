#pragma once
// Runs the real ov-server program for a test: spawned on a free loopback port with the test's
// HOME and XDG folders, its standard error kept in a file, stopped with SIGTERM.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ov_testing {

// A loopback port that nothing listens on right now.
int free_port();

// Server arguments with a database file in a fresh folder ("--db <file>"), in testing mode
// unless told otherwise.
std::vector<std::string> fresh_db_args(bool testing = true);

class ServerProcess {
  public:
    // Starts `ov-server --port <port> <args...>` and, when `wait` is set, waits until it
    // answers GET /api/0/info. `env` ("NAME=value") adds to or overrides the environment.
    explicit ServerProcess(std::vector<std::string> args, int port = free_port(), bool wait = true,
                           const std::vector<std::string>& env = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string port_text() const { return std::to_string(port_); }
    // Sends SIGTERM and waits; the exit status, or 128 + signal when a signal ended it.
    int stop();
    // Waits for the process to end by itself (at most 30 s, then kills it and fails).
    int wait_exit();
    std::string stderr_text() const;

  private:
    void wait_ready();
    int port_;
    pid_t pid_ = -1;
    std::filesystem::path stderr_path_;
};

}  // namespace ov_testing
