#pragma once
// Start-up, poll loop and helper supervision of ov-watcher-window.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_core/models.hpp"
#include "ov_core/number.hpp"
#include "ov_privacy/exclusions.hpp"
#include "ov_watcher_window/config.hpp"

namespace ov_client {
class OrvalisClient;
}

namespace ov_watcher_window {

class ExclusionRules;

using ov_core::Json;
using ov_core::Number;

// Sets the level of the "ov_watcher_window.main" logger from LOG_LEVEL when it is set and not
// empty. Throws std::invalid_argument for a name that is no level. Runs before anything else.
void apply_log_level_env();

// What the poll loop waits on and asks, so tests can drive it without a display or real time.
struct LoopHooks {
    std::function<std::optional<Json>(const std::string& strategy)> get_current_window;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(double seconds)> sleep;
    std::function<bool()> parent_gone;
    // The exclusion rules in force at this poll; none (or no function): no rules.
    std::function<std::shared_ptr<const ov_privacy::Exclusions>()> exclusions = {};
};
// The platform lookup, the system clock, an interruptible sleep and the parent-gone check.
LoopHooks default_hooks();

// Where a window event goes: the client's queued heartbeat, in the program.
using HeartbeatSink =
    std::function<void(const std::string& bucket_id, ov_core::Event event, const Number& pulse)>;

// Polls until the parent process is gone. A failed lookup is logged and costs only its poll;
// an error from `send` ends the loop. A window the exclusion rules (or `exclude_title`) hide is
// sent as "excluded" before it reaches `send`, so the client's queue never holds its text.
void heartbeat_loop(const HeartbeatSink& send, const std::string& bucket_id,
                    const Number& poll_time, const std::string& strategy, bool exclude_title,
                    const LoopHooks& hooks);
void heartbeat_loop(ov_client::OrvalisClient& client, const std::string& bucket_id,
                    const Number& poll_time, const std::string& strategy,
                    bool exclude_title = false, const ExclusionRules* rules = nullptr);

// Sends SIGTERM to `pid`; a process that no longer exists is only logged.
void kill_process(pid_t pid);

// The directory of the watcher's own installed files (its executable's, symbolic links
// resolved); the macOS helper and the jxa script lie there.
std::filesystem::path resource_dir();
std::filesystem::path helper_path();

// The helper's argument vector: its path, the server address, the bucket id, the host name and
// the client name.
std::vector<std::string> helper_argv(const std::filesystem::path& helper,
                                     const ov_client::OrvalisClient& client,
                                     const std::string& bucket_id);

// Starts the helper and waits for it to exit, forwarding SIGTERM to it. SIGINT prints
// "KeyboardInterrupt", terminates the helper and returns without waiting for it. Throws when
// the helper cannot be started.
void supervise_helper(const std::vector<std::string>& argv);

// Connects the client, then supervises the helper (macOS with the "swift" strategy) or polls
// with the settings file's exclusion rules and the server's (fetched before the first poll and
// then every exclude_refresh_time); disconnects when that ends, by whatever path.
void run_watcher(ov_client::OrvalisClient& client, const std::string& bucket_id,
                 const Options& options, std::string_view platform,
                 const std::filesystem::path& helper);

// The program: start-up in order, then run_watcher. Returns the exit status: 2, with one
// error line and before anything is sent, for an exclusion rule that cannot be used.
int run_program(int argc, const char* const* argv);

}  // namespace ov_watcher_window
