#pragma once
// Small wrappers the core library offers: running a function again whenever it fails, and
// checking that the system runs a recent enough version.
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ov_core {

using Seconds = std::chrono::duration<double>;
// Waits the given time; tests pass one that records instead of sleeping.
using Sleeper = std::function<void(Seconds)>;

inline void sleep_for(Seconds delay) {
    std::this_thread::sleep_for(delay);
}

namespace detail {
// The two ERROR entries on the root logger that announce a restart.
void log_restart(std::string_view name, std::string_view message);
}  // namespace detail

// A callable taking the same arguments as `f` that calls it over and over and never returns:
// a normal return is followed at once by the next call; an error of kind `Error` is logged on
// the root logger ("<name> crashed due to exception, restarting." and then the error's message,
// both at ERROR) and followed by a call after `delay`. Errors of other kinds end the loop and
// reach the caller, as does an error thrown by `sleeper`.
template <class Error = std::exception, class F>
auto restart_on_exception(std::string name, F f, Seconds delay = std::chrono::seconds(1),
                          Sleeper sleeper = sleep_for) {
    return [name = std::move(name), f = std::move(f), delay,
            sleeper = std::move(sleeper)](auto&&... args) mutable {
        for (;;) {
            try {
                // Arguments are passed again on every call, so they are not forwarded.
                f(args...);
                continue;
            } catch (const Error& e) {
                detail::log_restart(name, e.what());
            }
            sleeper(delay);
        }
    };
}

// The running version is lower than the required one.
class VersionException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Major, minor, micro and so on.
using Version = std::vector<long>;

// The release of the running Linux kernel (uname), as three numbers: "6.1.0-18-amd64" gives
// 6, 1, 0; missing parts count as 0. The kernel is the runtime the library depends on.
Version runtime_version();

// Passes when `running` is at least `required`, compared from the left; when one is a proper
// prefix of the other, the shorter is the lower (3.5.0 passes a requirement of 3.5). Otherwise
// throws VersionException naming the running version first and the required one second.
// `required` holds one or more numbers (std::invalid_argument when empty).
void assert_version(const Version& required, const Version& running);
// The same against runtime_version().
void assert_version(const Version& required = {3, 5});

}  // namespace ov_core
