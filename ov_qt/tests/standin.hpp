#pragma once
// Stand-in modules for tests: small shell scripts named "ov-..." in a temporary folder that
// record how they were started, write a log file by the suite's naming rule, and wait until
// they are terminated.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ov_qt_testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A script that does nothing but exit; enough for discovery.
inline fs::path write_executable(const fs::path& path) {
    write_file(path, "#!/bin/sh\nexit 0\n", kExecutable);
    return path;
}

// The stand-in module `name` in `dir`. Each run writes, beside the script:
//   NAME.args   its arguments, one per line
//   NAME.fds    the descriptors it holds open
//   NAME.child  the pid of the helper it waits for
//   NAME.pid    its pid (last, so the others are complete once this exists)
// and its log "<name>[_testing]_<time>.log" in the suite's log folder; on SIGTERM it writes
// NAME.stopped and exits 0.
class StandIn {
  public:
    StandIn(const fs::path& dir, std::string name) : dir_(dir), name_(std::move(name)) {
        write_file(
            path(),
            "#!/bin/sh\n"
            "PATH=/usr/bin:/bin\n"  // tests may narrow PATH to their own folders
            "d=$(dirname \"$0\"); n=" +
                name_ +
                "\n"
                "rm -f \"$d/$n.stopped\"\n"
                "printf '%s\\n' \"$@\" > \"$d/$n.args\"\n"
                "ls /proc/$$/fd > \"$d/$n.fds\"\n"
                "logs=\"$XDG_STATE_HOME/orvalis/log/$n\"; mkdir -p \"$logs\"\n"
                "mode=; kind=normal; [ \"$1\" = --testing ] && mode=testing_ && kind=testing\n"
                "echo \"log of $n pid $$ $kind\" > "
                "\"$logs/${n}_${mode}$(date +%Y-%m-%dT%H-%M-%S).log\"\n"
                "trap 'kill $s 2>/dev/null; echo stopped > \"$d/$n.stopped\"; exit 0' TERM\n"
                "sleep 600 </dev/null >/dev/null 2>&1 & s=$!\n"
                "echo $s > \"$d/$n.child\"\n"
                "echo $$ > \"$d/$n.pid.tmp\" && mv \"$d/$n.pid.tmp\" \"$d/$n.pid\"\n"
                "wait $s\n",
            kExecutable);
    }

    fs::path path() const { return dir_ / name_; }
    const std::string& name() const { return name_; }

    // Forget the previous run's pid, before starting it again.
    void reset() const { fs::remove(dir_ / (name_ + ".pid")); }
    // The pid of the current run, once it is ready.
    std::optional<pid_t> wait_ready(
        std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto file = dir_ / (name_ + ".pid");
        if (!wait_until([&] { return fs::exists(file); }, limit)) return std::nullopt;
        return static_cast<pid_t>(std::stoi(read_file(file)));
    }
    std::string args() const { return read_file(dir_ / (name_ + ".args")); }
    std::vector<int> open_fds() const {
        std::vector<int> fds;
        std::istringstream in(read_file(dir_ / (name_ + ".fds")));
        for (int fd; in >> fd;) fds.push_back(fd);
        return fds;
    }
    // Kills the run with SIGKILL, as something outside ov-qt might, and its helper with it.
    void kill_hard(pid_t pid) const {
        ::kill(pid, SIGKILL);
        ::kill(static_cast<pid_t>(std::stoi(read_file(dir_ / (name_ + ".child")))), SIGKILL);
    }
    bool was_terminated() const { return fs::exists(dir_ / (name_ + ".stopped")); }

  private:
    fs::path dir_;
    std::string name_;
};

// Whether a process of that id exists (zombies included).
inline bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Puts an environment variable back when the test ends.
class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& value) const { ::setenv(name_, value.c_str(), 1); }
    void unset() const { ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace ov_qt_testing
