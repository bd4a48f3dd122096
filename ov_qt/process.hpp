#pragma once
// Child processes of ov-qt: modules (kept, polled, terminated and waited for) and desktop
// openers (started and left alone). One implementation per platform family.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ov_qt {

// A started child. Move-only: exactly one owner polls and waits for a process.
class ChildProcess {
  public:
    // Starts `argv[0]` (a path, no search) with `argv`; the child inherits our environment,
    // working directory and standard streams, and nothing else of ours. On Linux and macOS its
    // environment also names our process id (ov_core/parent.hpp), so that it can tell it was
    // started by ov-qt. Throws
    // std::system_error when the program cannot be started.
    static ChildProcess spawn(const std::vector<std::string>& argv);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    std::int64_t id() const { return id_; }
    // Whether it still runs; collects the exit status without blocking when it has ended.
    bool running();
    // Asks it to end (SIGTERM; terminates at once where there is no such request).
    void terminate();
    // Blocks until it has ended, however long that takes.
    void wait();

  private:
    explicit ChildProcess(std::int64_t id) : id_(id) {}
    std::int64_t id_ = -1;
    bool exited_ = false;
};

using Environment = std::map<std::string, std::string>;

// The program's environment as a map.
Environment current_environment();

// Starts a desktop tool found on the search path, with `env` as its whole environment, and does
// not wait for it. Throws std::system_error when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv, const Environment& env);
// Collects the exit status of detached tools that have ended, so none lingers as a zombie.
void reap_detached();

}  // namespace ov_qt
