#include "ov_server/program.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"
#include "ov_server/api.hpp"
#include "ov_server/device.hpp"
#include "ov_server/http_server.hpp"
#include "ov_server/query_route.hpp"
#include "ov_server/settings.hpp"
#include "ov_server/settings_store.hpp"
#include "ov_server/storage.hpp"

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

ov_core::log::Logger& logger() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.main");
    return l;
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that hangs up mid-answer must not end the server.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string device_id =
        load_device_id(ov_core::dirs::get_data_dir("ov-server") / "device_id");
    Storage storage(options.db);
    QueryService queries(storage, options.query);
    SettingsStore user_settings(options.db);
    const Api api(storage, {machine_hostname(), OV_SERVER_VERSION, device_id, options.testing},
                  &queries, &user_settings);
    HttpServer server(api, options.host);
    std::string error;
    if (!server.bind(options.port, error)) {
        logger().error("Cannot listen on " + options.host + ":" + std::to_string(options.port) +
                       ": " + error);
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
    logger().info("ov-server listening on http://" + options.host + ":" +
                  std::to_string(server.port()) + (options.testing ? " (testing)" : ""));

    int received = 0;
    const timespec tick{0, 200'000'000};
    while (serving && received <= 0) received = sigtimedwait(&signals, nullptr, &tick);
    if (received > 0)
        logger().info(std::string("Received ") + strsignal(received) + ", shutting down");
    server.stop();
    thread.join();
    if (received <= 0) {
        logger().error("The server stopped unexpectedly");
        return 1;
    }
    return 0;
}

}  // namespace ov_server
