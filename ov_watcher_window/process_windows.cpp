// Windows: the watcher keeps running after its parent has gone, and starts no child process
// (the helper and the permission check belong to macOS). Built only on Windows.
#include <stdexcept>
#include <string>

#include "ov_watcher_window/process.hpp"

namespace ov_watcher_window::process {

namespace {
[[noreturn]] void absent(const std::string& what) {
    throw std::runtime_error(what + " is not part of this build (macOS only)");
}
}  // namespace

bool parent_gone() {
    return false;
}

pid_t spawn(const std::vector<std::string>& argv) {
    absent("starting " + argv.at(0));
}

bool exited(pid_t) {
    absent("waiting for a child process");
}

bool terminate(pid_t) {
    absent("terminating a process");
}

void reap_in_background(pid_t) {
    absent("reaping a child process");
}

}  // namespace ov_watcher_window::process
