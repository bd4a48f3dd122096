#include "ov_watcher_window/main.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ov_client/client.hpp"
#include "ov_core/executable.hpp"
#include "ov_core/log.hpp"
#include "ov_process/process.hpp"
#include "ov_watcher_window/exclusion_rules.hpp"
#include "ov_watcher_window/lib.hpp"
#include "ov_watcher_window/macos_permissions.hpp"
#include "ov_watcher_window/signals.hpp"
#include "ov_watcher_window/wayland.hpp"

namespace ov_watcher_window {

namespace {

ov_core::log::Logger& main_log() {
    static auto& l = ov_core::log::get_logger("ov_watcher_window.main");
    return l;
}

}  // namespace

void apply_log_level_env() {
    const char* value = std::getenv("LOG_LEVEL");
    if (value == nullptr || *value == '\0') return;
    std::string upper(value);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Loggers here have no level of their own: they log at the root's level, which
    // setup_logging takes from this same variable. What is left to do at load is to refuse a
    // name that is no level, before anything else happens.
    if (!ov_core::log::level_from_name(upper)) {
        throw std::invalid_argument("Unknown level: '" + upper + "' (from LOG_LEVEL)");
    }
}

LoopHooks default_hooks() {
    return LoopHooks{
        .get_current_window =
            [](const std::string& strategy) {
                auto result = lib::get_current_window(strategy);
                // An interrupt during the lookup ends the loop, as it would during the sleep.
                signals::check_interrupt();
                return result;
            },
        .now = [] { return std::chrono::system_clock::now(); },
        .sleep = [](double seconds) { signals::sleep(seconds); },
        .parent_gone = [] { return ov_process::parent_gone(); },
    };
}

void heartbeat_loop(const HeartbeatSink& send, const std::string& bucket_id,
                    const Number& poll_time, const std::string& strategy, bool exclude_title,
                    const LoopHooks& hooks) {
    // Always floating, whatever kind the poll time has: the server reads "2.0", not "2".
    const Number pulsetime(poll_time.as_double() + 1.0);
    while (true) {
        if (hooks.parent_gone()) {
            main_log().info("window-watcher stopped because parent process died");
            break;
        }
        std::optional<Json> current_window;
        try {
            current_window = hooks.get_current_window(strategy);
            // Hidden before anything else sees the window: the debug line goes to the log file.
            if (current_window) {
                if (const auto rules = hooks.exclusions ? hooks.exclusions() : nullptr) {
                    current_window = rules->apply(*current_window);
                }
                if (exclude_title && current_window->is_object()) {
                    (*current_window)["title"] = "excluded";
                }
            }
            // Written out only when it is shown: at every poll it would cost more than the lookup.
            if (main_log().enabled_for(ov_core::log::Level::DEBUG)) {
                main_log().debug(current_window ? ov_core::to_json_text(*current_window) : "None");
            }
        } catch (const signals::KeyboardInterrupt&) {
            throw;
        } catch (const lib::SourceLost&) {
            throw;  // reported as the program's error
        } catch (...) {
            main_log().exception("Exception thrown while trying to get active window");
        }
        const auto now = hooks.now();
        if (!current_window) {
            main_log().debug("Unable to fetch window, trying again on next poll");
        } else {
            send(bucket_id,
                 ov_core::Event({}, now, ov_core::Duration{0}, std::move(*current_window)),
                 pulsetime);
        }
        hooks.sleep(poll_time.as_double());
    }
}

void heartbeat_loop(ov_client::OrvalisClient& client, const std::string& bucket_id,
                    const Number& poll_time, const std::string& strategy, bool exclude_title,
                    const ExclusionRules* rules) {
    const HeartbeatSink send = [&client](const std::string& bucket, ov_core::Event event,
                                         const Number& pulse) {
        client.heartbeat(bucket, std::move(event), pulse, true);
    };
    auto hooks = default_hooks();
    if (rules != nullptr) hooks.exclusions = [rules] { return rules->current(); };
    heartbeat_loop(send, bucket_id, poll_time, strategy, exclude_title, hooks);
}

void kill_process(pid_t pid) {
    main_log().info("Killing process " + std::to_string(pid));
    if (!ov_process::terminate(pid)) {
        main_log().info("Process " + std::to_string(pid) + " already dead");
    }
}

std::filesystem::path resource_dir() {
    return ov_core::executable_path().parent_path();
}

std::filesystem::path helper_path() {
    return resource_dir() / "ov-watcher-window-macos";
}

std::vector<std::string> helper_argv(const std::filesystem::path& helper,
                                     const ov_client::OrvalisClient& client,
                                     const std::string& bucket_id) {
    return {helper.string(), client.server_address(), bucket_id, client.client_hostname(),
            client.client_name()};
}

void supervise_helper(const std::vector<std::string>& argv) {
    main_log().info("Using swift strategy, calling out to swift binary");
    // Handlers first, so a signal that arrives while the helper starts is not lost.
    signals::Watch term(SIGTERM);
    signals::Watch interrupt(SIGINT);
    auto helper = ov_process::ChildProcess::spawn(argv);
    const auto pid = static_cast<pid_t>(helper.id());
    while (helper.running()) {
        // Bounded wait: the helper's exit raises no watched signal.
        signals::wait(std::chrono::milliseconds(50));
        if (signals::take(SIGTERM)) kill_process(pid);
        if (signals::take(SIGINT)) {
            std::fputs("KeyboardInterrupt\n", stdout);
            std::fflush(stdout);
            kill_process(pid);
            return;
        }
    }
}

void run_watcher(ov_client::OrvalisClient& client, const std::string& bucket_id,
                 const Options& options, std::string_view platform,
                 const std::filesystem::path& helper) {
    const auto connection = client.connected();
    if (platform == "darwin" && options.strategy == "swift") {
        supervise_helper(helper_argv(helper, client, bucket_id));
    } else {
        ExclusionRules rules(options.exclude,
                             [&client] { return client.get_setting(kServerRulesKey); });
        rules.refresh();
        rules.refresh_every(options.exclude_refresh_time);
        heartbeat_loop(client, bucket_id, options.poll_time, options.strategy,
                       options.exclude_title, &rules);
    }
}

int run_program(int argc, const char* const* argv) {
    apply_log_level_env();
    const std::string_view platform = lib::platform_identifier();
    // The accessibility check that a watcher on macOS starts in a process of its own.
    if (platform == "darwin" && argc == 2 && argv[1] == macos_permissions::kCheckArgument) {
        return macos_permissions::run_check_process();
    }
    Options options;
    try {
        options = parse_args(argc, argv);
    } catch (const ov_privacy::ExclusionError& e) {
        // A rule that does not work must not turn into "exclude nothing": stop before the
        // client exists, so no bucket is made and no heartbeat queued.
        std::fprintf(stderr, "%s: error: %s\n", std::string(kAppName).c_str(), e.what());
        return 2;
    }
    // A Wayland session needs no DISPLAY: X11 is only its fallback, chosen below.
    const bool wayland_session = platform.starts_with("linux") && wayland::session();
    if (platform.starts_with("linux") && !wayland_session) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            throw std::runtime_error("DISPLAY environment variable not set");
        }
    }
    ov_core::log::setup_logging(kAppName, options.testing, options.verbose, true, true);
    if (wayland_session) wayland::choose_lookup();
    if (platform == "darwin") {
        macos_permissions::background_ensure_permissions(ov_core::executable_path());
    }
    // An interrupt ends the program through the normal error path, so a connected client is
    // disconnected on the way out.
    signals::Watch interrupt(SIGINT);
    ov_client::OrvalisClient client(std::string(kAppName), options.testing, options.host,
                                    options.port);
    const std::string bucket_id = client.client_name() + "_" + client.client_hostname();
    client.create_bucket(bucket_id, "currentwindow", true);
    main_log().info("ov-watcher-window started");
    signals::sleep(1.0);
    run_watcher(client, bucket_id, options, platform, helper_path());
    return 0;
}

}  // namespace ov_watcher_window
