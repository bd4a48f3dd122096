#pragma once
// Processes of the suite's programs: children they start (modules, helpers, desktop tools),
// whether their own parent is still there, and the system they run on. One implementation per
// platform family: posix.cpp (Linux, macOS), windows.cpp.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ov_process {

using Environment = std::map<std::string, std::string>;

// The program's environment as a map.
Environment current_environment();

// A started child. Move-only: exactly one owner polls and waits for a process.
class ChildProcess {
  public:
    // Starts `argv[0]` (a path, no search) with `argv`; the child inherits our environment with
    // `additions` set on top, our working directory and standard streams, and nothing else of
    // ours (no other descriptor, no blocked or ignored signal). Throws std::system_error when
    // the program cannot be started.
    static ChildProcess spawn(const std::vector<std::string>& argv,
                              const Environment& additions = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Leaves the process running; on POSIX it stays our child until someone collects it.
    ~ChildProcess();

    // The process id (on Windows: the process handle).
    std::int64_t id() const { return id_; }
    // Whether it still runs; collects the exit status without blocking when it has ended.
    bool running();
    // Asks it to end (SIGTERM; terminates at once where there is no such request). False when
    // it had already ended.
    bool terminate();
    // Blocks until it has ended, however long that takes.
    void wait();
    // Gives the process up: it runs on, and its exit status is collected whenever it ends, by a
    // background thread that takes no signals, so it leaves no zombie. Nothing is owned after.
    void detach();

  private:
    explicit ChildProcess(std::int64_t id) : id_(id) {}
    std::int64_t id_ = -1;
    bool exited_ = false;
};

// Sends the request to end (SIGTERM) to any process by id. False when no such process exists;
// other refusals throw std::system_error.
bool terminate(std::int64_t id);

// Starts a desktop tool found on the search path, with `env` as its whole environment, and does
// not wait for it. Throws std::system_error when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv, const Environment& env);
// Collects the exit status of detached tools that have ended, so none lingers as a zombie.
void reap_detached();

// Whether the process that started us has ended (its children then belong to process 1).
// Always false on Windows, where a program outlives its parent.
bool parent_gone();

// Makes this process the leader of a new process group, where the platform has them; a refusal
// for lack of permission is not an error.
void become_process_group_leader();

// Writes to a closed pipe or socket (a display server that has just ended, a reader gone) then
// fail with an error the caller handles, instead of killing the process before its clean-up.
void ignore_broken_pipes();

// The operating system's name for itself: "Linux", "Darwin", "Windows", ...
std::string system_name();

}  // namespace ov_process
