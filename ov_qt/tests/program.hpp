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
#include <sstream>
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

// The state letter of a process from /proc ('Z' for a zombie), none when there is no such
// process.
inline std::optional<char> process_state(pid_t pid) {
    const auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

// Whether the process has ended: gone, or a zombie nobody has collected yet.
inline bool has_ended(pid_t pid) {
    const auto state = process_state(pid);
    return !state || *state == 'Z';
}

// Process ids whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

// The file name of a process's program, empty when it has gone.
inline std::string process_name(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec)
        .filename()
        .string();
}

}  // namespace ov_qt_testing
