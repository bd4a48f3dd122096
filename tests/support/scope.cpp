/*
 * Keeps the changes a test makes to its process, the environment variables set and the children
 * started, and undoes both when destroyed. desktop_session and start_bus build on set() and
 * start().
 */
#include "tests/support/scope.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/labels.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

namespace ov_testing {

Scope::~Scope() {
    // Children end in reverse order of start, each sent SIGTERM and waited for before the next.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        wait_child(*it);
    }
    // Restored in reverse, so a variable set twice returns to its value before the first set. With
    // X unset, setting "a" then "b" saves unset, then "a"; undoing sets "a" and then unsets.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        it->second ? setenv(it->first.c_str(), it->second->c_str(), 1)
                   : unsetenv(it->first.c_str());
    }
}

void Scope::set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
}

pid_t Scope::start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    // exec keeps the pid the program's own, so the destructor's SIGTERM reaches it; output and
    // errors go to `log`, replaced at each start.
    std::vector<std::string> wrapped = {"sh", "-c", "exec \"$@\" >\"" + log.string() + "\" 2>&1",
                                        "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return children_.emplace_back(spawn(wrapped));
}

void Scope::desktop_session(const std::filesystem::path& dir) {
    // The label check comes first, so a mislabelled test throws before anything is changed; the
    // XDG base directory rules want the runtime folder at mode 0700.
    require_test_label("desktop", "a desktop session");
    ::chmod(dir.c_str(), 0700);
    set("XDG_RUNTIME_DIR", dir.string());
    set("DISPLAY", std::nullopt);
    set("XDG_SESSION_TYPE", std::nullopt);
    set("GDK_BACKEND", "wayland");
    start_bus("DBUS_SESSION_BUS_ADDRESS", dir);
}

void Scope::start_bus(const char* variable, const std::filesystem::path& dir) {
    const auto address = dir / (std::string(variable) + ".address");
    // --print-address=1 writes the address to standard output, which lands in the file. A newline
    // means the line is complete, and its text before the newline becomes `variable`.
    start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, address);
    if (!eventually([&] { return read_file(address).find('\n') != std::string::npos; })) {
        throw std::runtime_error("dbus-daemon did not start");
    }
    const std::string text = read_file(address);
    set(variable, text.substr(0, text.find('\n')));
}

}  // namespace ov_testing
