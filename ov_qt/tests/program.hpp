#pragma once
// Runs the real ov-qt program (or a script that runs it) for a test: standard input through a pipe,
// standard output and error into files, stopped by pid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ov_qt/tests/standin.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace ov_qt_testing {

class Program {
  public:
    explicit Program(std::vector<std::string> args, const std::string& program = OV_QT_BINARY) {
        args.insert(args.begin(), program);
        const auto dir = ov_testing::fresh_dir("run");
        out_ = dir / "stdout";
        err_ = dir / "stderr";
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        stdin_ = in[1];
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    ~Program() {
        close_stdin();
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void write(const std::string& text) const {
        if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("write to ov-qt failed");
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) const { ::kill(pid_, sig); }

    // The wait status once it ended within `limit`; killed (and no value) otherwise.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            limit);
        return status_;
    }
    // The exit code, or -1 when it did not exit normally in time.
    int exit_code(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto status = wait(limit);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    bool wait_for_err(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return wait_until([&] { return err().find(text) != std::string::npos; }, limit);
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    fs::path out_, err_;
    std::optional<int> status_;
};

}  // namespace ov_qt_testing
