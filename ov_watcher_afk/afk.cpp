#include "ov_watcher_afk/afk.hpp"

#include <algorithm>
#include <chrono>

#include "ov_core/json.hpp"
#include "ov_core/log.hpp"
#include "ov_core/seconds.hpp"
#include "ov_process/interrupt.hpp"
#include "ov_process/process.hpp"

namespace ov_watcher_afk {

namespace {

ov_core::log::Logger& afk_log() {
    static auto& l = ov_core::log::get_logger("ov_watcher_afk.afk");
    return l;
}

// The given value unless it is absent or zero; then the section's, which is read only then,
// so an unusable setting that the command line overrides does no harm.
Number given_or_setting(const std::optional<Number>& value, const Section& section,
                        std::string_view key) {
    if (!value || value->as_double() == 0) return section_number(section, key);
    if (const auto problem = ov_core::seconds_problem(*value)) {
        throw std::invalid_argument(std::string(key) + " " + *problem);
    }
    return *value;
}

}  // namespace

LastInputSource choose_source(std::string_view system_name, const SourceFactories& factories) {
    const std::function<LastInputSource()>* factory = nullptr;
    if (system_name == "Windows") factory = &factories.windows_source;
    if (system_name == "Darwin") factory = &factories.macos_source;
    if (system_name == "Linux") factory = &factories.unix_source;
    if (factory == nullptr || !*factory) {
        throw UnsupportedPlatform("Unsupported platform: " + std::string(system_name));
    }
    return (*factory)();
}

Settings::Settings(const Section& section, std::optional<Number> timeout_arg,
                   std::optional<Number> poll_time_arg)
    : timeout(given_or_setting(timeout_arg, section, "timeout")),
      poll_time(given_or_setting(poll_time_arg, section, "poll_time")) {
    if (timeout.as_double() < poll_time.as_double()) throw ov_core::config::AssertionError("");
}

Environment Environment::system(LastInputSource source) {
    Environment env;
    env.now = [] {
        return std::chrono::time_point_cast<ov_core::Microseconds>(
            std::chrono::system_clock::now());
    };
    env.sleep = ov_process::interruptible_sleep;
    env.parent_gone = ov_process::parent_gone;
    env.seconds_since_last_input = std::move(source);
    return env;
}

AFKWatcher::AFKWatcher(const Options& options, bool testing, Environment environment)
    : settings_(load_config(testing), options.timeout, options.poll_time),
      env_(std::move(environment)),
      client_(std::make_unique<ov_client::OrvalisClient>("ov-watcher-afk", testing, options.host,
                                                         options.port)),
      bucketname_(client_->client_name() + "_" + client_->client_hostname()) {
    if (!env_.send) {
        env_.send = [this](const std::string& bucket, Event event, const Number& pulsetime) {
            client_->heartbeat(bucket, std::move(event), pulsetime, /*queued=*/true);
        };
    }
}

void AFKWatcher::ping(bool afk, TimePoint timestamp, double duration) {
    Event event({}, timestamp, duration, {{"status", afk ? "afk" : "not-afk"}});
    env_.send(bucketname_, std::move(event), settings_.pulsetime());
}

void AFKWatcher::run() {
    afk_log().info("ov-watcher-afk started");
    env_.sleep(1.0);  // an interrupt here is not caught: it ends the program as an error
    client_->create_bucket(bucketname_, "afkstatus", /*queued=*/true);
    const auto connection = client_->connected();
    heartbeat_loop();
}

void AFKWatcher::heartbeat_loop() {
    using std::chrono::duration;
    using std::chrono::round;
    const double timeout = settings_.timeout.as_double();
    bool afk = false;
    // Start of the current away span: the "afk" event that opened it. Every later "afk"
    // heartbeat of the span starts there too, so the merge extends that one event instead of
    // starting an overlapping one at each poll.
    TimePoint away_since{};
    // The latest "not-afk" stamp sent. An away span starts after it: where the idle time comes
    // in whole milliseconds (GNOME's, X11's) the estimated last input moves by a millisecond or
    // two from poll to poll, and an "afk" event starting before a present heartbeat already
    // sent is not the bucket's latest event, so the server would store every later "afk"
    // heartbeat of the span as an event of its own instead of extending it.
    TimePoint latest_present{};
    // How much later than just after the last input the away span starts for that reason; its
    // heartbeats are that much shorter, so they still end at the poll.
    double away_shift = 0;
    // A present heartbeat never goes back before one already sent: it would be stored as a
    // stray event of its own beside the one the server extends.
    const auto present = [&](TimePoint at) {
        latest_present = std::max(latest_present, at);
        ping(false, latest_present);
    };
    // The end of the latest "afk" heartbeat sent: a return never ends the span before it, for
    // the same millisecond jitter.
    TimePoint away_until{};
    const auto away = [&](double seconds) {
        away_until = away_since + round<ov_core::Microseconds>(duration<double>(seconds));
        ping(true, away_since, seconds);
    };
    try {
        while (true) {
            if (env_.parent_gone()) {
                afk_log().info("afkwatcher stopped because parent process died");
                break;
            }
            const TimePoint now = env_.now();
            const double seconds = env_.seconds_since_last_input();
            const TimePoint last_input =
                now - round<ov_core::Microseconds>(duration<double>(seconds));
            if (afk_log().enabled_for(ov_core::log::Level::DEBUG)) {
                afk_log().debug("Seconds since last input: " + ov_core::format_float(seconds));
            }

            if (afk && seconds < timeout) {
                afk_log().info("No longer AFK");
                const TimePoint back = std::max(last_input, away_until);
                ping(true, back);
                present(back + td1ms);
                afk = false;
            } else if (!afk && seconds >= timeout) {
                afk_log().info("Became AFK");
                present(last_input);
                away_since = std::max(last_input, latest_present) + td1ms;
                away_shift = duration<double>(away_since - (last_input + td1ms)).count();
                away(std::max(0.0, seconds - away_shift));
                afk = true;
            } else if (afk) {
                // From just after the last input to this poll.
                const double td1ms_seconds = std::chrono::duration<double>(td1ms).count();
                away(std::max(0.0, seconds - td1ms_seconds - away_shift));
            } else {
                present(last_input);
            }
            env_.sleep(settings_.poll_time.as_double());
        }
    } catch (const ov_process::KeyboardInterrupt&) {
        afk_log().info("ov-watcher-afk stopped by keyboard interrupt");
    }
}

}  // namespace ov_watcher_afk
