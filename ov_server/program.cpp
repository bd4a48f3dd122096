#include "ov_server/program.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"
#include "ov_core/parent.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/api/pause.hpp"
#include "ov_server/api/query.hpp"
#include "ov_server/api/router.hpp"
#include "ov_server/http/server.hpp"
#include "ov_server/options.hpp"
#include "ov_server/store/pause_store.hpp"
#include "ov_server/store/replica.hpp"
#include "ov_server/store/settings_store.hpp"
#include "ov_server/store/storage.hpp"
#include "ov_server/sync/device.hpp"
#include "ov_server/sync/sync.hpp"

#ifndef OV_SERVER_VERSION
#error "OV_SERVER_VERSION must be defined by the build"
#endif

namespace ov_server {

namespace {

std::string machine_hostname() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    return buf;
}

ov_core::log::Logger& program_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.main");
    return l;
}

// The process id of the ov-qt that started this server, when it named itself in our
// environment; a server started alone or by a service manager has none and runs on its own.
std::optional<pid_t> manager_pid() {
    const char* text = std::getenv(ov_core::kManagerPidVariable);
    if (!text) return std::nullopt;
    const std::string_view view(text);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), pid);
    if (ec != std::errc() || end != view.data() + view.size() || pid <= 1) return std::nullopt;
    return pid;
}

// A server started by ov-qt must not outlive it (a server left behind at logout holds the port
// and the data for the next session). On Linux the kernel sends SIGTERM when the parent dies,
// which the signal wait below takes as an ordinary shutdown; the caller also checks the parent
// on every tick, which covers the other systems. Returns whether the parent is to be watched;
// `gone` is set when it has already ended. SIGTERM must be blocked before this runs.
bool watch_manager(std::optional<pid_t> manager, bool& gone) {
    gone = false;
    if (!manager) return false;
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    if (::getppid() == *manager) return true;
    // Not (or no longer) our parent: gone, unless it still runs and started us through another
    // program, whose end we cannot tie to its own.
    gone = ::kill(*manager, 0) != 0 && errno == ESRCH;
#if defined(__linux__)
    if (!gone) ::prctl(PR_SET_PDEATHSIG, 0);
#endif
    return false;
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    const ParsedOptions parsed = parse_options(args);
    if (!parsed.options) return parsed.exit_status;
    const ServerOptions& options = *parsed.options;
    ov_core::log::setup_logging("ov-server", options.testing, options.verbose, true, true);

    // The worker threads inherit this mask, so the signals reach only the wait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);  // the terminal or the session going away: a clean end too
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that hangs up mid-answer must not end the server.
    ::signal(SIGPIPE, SIG_IGN);
    const auto manager = manager_pid();
    bool manager_gone = false;
    const bool watching = watch_manager(manager, manager_gone);
    if (manager_gone) {
        program_log().info("ov-qt, which started this server, is gone; not starting");
        return 0;
    }

    const std::string device_id =
        load_device_id(ov_core::dirs::get_data_dir("ov-server") / "device_id");
    std::unique_ptr<Storage> storage;
    try {
        storage = std::make_unique<Storage>(options.db);
    } catch (const StorageError& e) {
        // A refused or unreadable database: the reason is all the user needs.
        program_log().error(e.what());
        return 1;
    }
    SettingsStore user_settings(options.db);
    QueryService queries(*storage, options.query, machine_hostname(), &user_settings);
    std::unique_ptr<SyncService> sync;
    if (!options.sync_dir.empty()) {
        SyncOptions sync_options{options.sync_dir, device_id, machine_hostname()};
        sync_options.scan_interval = options.sync_scan_interval;
        // Copies from other computers change what queries answer.
        sync = std::make_unique<SyncService>(*storage, std::move(sync_options),
                                             [&queries] { queries.note_buckets_changed(); });
    } else {
        try {
            Replica(*storage).stop_journal();
        } catch (const StorageError& e) {
            program_log().warning(std::string("Cannot turn the sync journal off: ") + e.what());
        }
    }
    PauseStore pause_store(options.db);
    PauseService pause(*storage, pause_store, machine_hostname(), &queries);
    pause.start_ticking();
    const Api api(*storage, {machine_hostname(), OV_SERVER_VERSION, device_id, options.testing},
                  &queries, &user_settings, sync.get(), &pause);
    const Router router(api);
    http::Server server(router, options.host);
    std::string error;
    if (!server.bind(options.port, error)) {
        program_log().error("Cannot listen on " + options.host + ":" +
                            std::to_string(options.port) + ": " + error);
        return 1;
    }

    std::atomic<bool> serving{true};
    std::thread thread([&] {
        server.run();
        serving = false;
    });
    // stop() does nothing before the server has started listening.
    while (serving && !server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    program_log().info("ov-server listening on http://" + options.host + ":" +
                       std::to_string(server.port()) + (options.testing ? " (testing)" : ""));

    int received = 0;
    const timespec tick{0, 200'000'000};
    while (serving && received <= 0 && !manager_gone) {
        received = sigtimedwait(&signals, nullptr, &tick);
        manager_gone = watching && ::getppid() != *manager;
    }
    if (received > 0)
        program_log().info(std::string("Received ") + strsignal(received) + ", shutting down");
    else if (manager_gone)
        program_log().info("ov-qt, which started this server, is gone; shutting down");
    server.stop();
    thread.join();
    if (received <= 0 && !manager_gone) {
        program_log().error("The server stopped unexpectedly");
        return 1;
    }
    return 0;
}

}  // namespace ov_server
