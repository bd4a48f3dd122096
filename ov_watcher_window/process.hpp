#pragma once
// Process services of the watcher: whether its parent is still there, and the child processes
// of the macOS paths (the helper, the permission check). Windows has only the first.
#include <sys/types.h>

#include <string>
#include <vector>

namespace ov_watcher_window::process {

// Whether the process that started the watcher has ended (its children then belong to
// process 1). Always false on Windows, where the watcher outlives its parent.
bool parent_gone();

// Starts `argv` (argv[0] is the executable's path) with this process's environment and
// returns its id at once. Throws std::system_error when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv);

// Whether the child `pid` has exited; collects its exit status when it has.
bool exited(pid_t pid);

// Sends SIGTERM to `pid`. False when no such process exists.
bool terminate(pid_t pid);

// Collects the child's exit status whenever it ends, from a detached thread that takes no
// signals, so a child nobody waits for leaves no zombie.
void reap_in_background(pid_t pid);

}  // namespace ov_watcher_window::process
