#pragma once
// The AFK watcher: once per poll it reads the seconds since the last keyboard or mouse input,
// decides away or present against the timeout, and sends "afk"/"not-afk" heartbeats.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ov_client/client.hpp"
#include "ov_core/config.hpp"
#include "ov_core/isotime.hpp"
#include "ov_core/models.hpp"
#include "ov_core/number.hpp"
#include "ov_watcher_afk/config.hpp"

namespace ov_watcher_afk {

using ov_core::Event;
using ov_core::TimePoint;

// Offset of the second heartbeat of a status change.
inline constexpr std::chrono::milliseconds td1ms{1};

// Seconds since the user's last keyboard or mouse input.
using LastInputSource = std::function<double()>;

// Makers of the last-input sources by system name; only the chosen one is ever called. A
// platform's build provides the makers it can (platform_sources).
struct SourceFactories {
    std::function<LastInputSource()> windows_source;
    std::function<LastInputSource()> macos_source;
    std::function<LastInputSource()> unix_source;
};

class UnsupportedPlatform : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The source for "Windows", "Darwin" or "Linux"; UnsupportedPlatform("Unsupported platform: "
// + name) for any other name or one this build has no source for.
LastInputSource choose_source(std::string_view system_name, const SourceFactories& factories);

// The sources this build has (defined by the platform's binding file).
SourceFactories platform_sources();

// timeout and poll_time in seconds, each in the kind of number it came in.
class Settings {
  public:
    // A given value that is not zero wins; an absent or zero one falls back to the section's
    // (ConfigError when that is unusable). A given value that is negative, NaN or infinite
    // fails with std::invalid_argument. Fails with an empty-message AssertionError when
    // timeout < poll_time.
    Settings(const Section& section, std::optional<Number> timeout = {},
             std::optional<Number> poll_time = {});

    Number timeout;
    Number poll_time;

    // timeout + poll_time: whole when both are whole.
    Number pulsetime() const { return timeout + poll_time; }
};

// What the poll loop needs from the world; tests replace any of it.
struct Environment {
    std::function<TimePoint()> now;             // current UTC time
    std::function<void(double seconds)> sleep;  // may throw KeyboardInterrupt
    std::function<bool()> parent_gone;          // the parent process has ended
    LastInputSource seconds_since_last_input;
    // Receives each heartbeat (bucket, event, pulse time); empty: the client's queued heartbeat.
    std::function<void(const std::string&, Event, const Number&)> send;

    // The real clock, the interruptible sleep and the parent check of this system.
    static Environment system(LastInputSource source);
};

class AFKWatcher {
  public:
    // Builds Settings from the section of `testing` and the parsed timeout and poll time,
    // then creates the client "ov-watcher-afk" (which takes the single-instance lock).
    AFKWatcher(const Options& options, bool testing, Environment environment);

    void ping(bool afk, TimePoint timestamp, double duration = 0);
    // Logs the start, pauses 1 s, registers the bucket, then polls while connected.
    void run();
    // Polls until the parent is gone or an interrupt arrives; any other error passes through.
    void heartbeat_loop();

    const Settings& settings() const { return settings_; }
    const std::string& bucketname() const { return bucketname_; }
    ov_client::OrvalisClient& client() { return *client_; }

  private:
    Settings settings_;
    Environment env_;
    std::unique_ptr<ov_client::OrvalisClient> client_;
    std::string bucketname_;
};

}  // namespace ov_watcher_afk
