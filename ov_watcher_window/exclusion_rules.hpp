#pragma once
// The exclusion rules in force: the settings file's, then the server's "exclude_rules" setting,
// fetched at start and again every so often, so rules saved in the dashboard reach a running
// watcher. While the server cannot be asked, or answers rules that cannot be used, the last
// fetched ones stay in force.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "ov_core/json.hpp"
#include "ov_core/number.hpp"
#include "ov_privacy/exclusions.hpp"

namespace ov_watcher_window {

// The server setting that holds the rules saved through the dashboard.
inline constexpr std::string_view kServerRulesKey = "exclude_rules";

class ExclusionRules {
  public:
    // Returns the server's rules as JSON; throws when the server cannot be asked.
    using Fetch = std::function<ov_core::Json()>;

    ExclusionRules(ov_privacy::Exclusions file_rules, Fetch fetch);
    ExclusionRules(const ExclusionRules&) = delete;
    ExclusionRules& operator=(const ExclusionRules&) = delete;

    // Asks the server now. A failure is logged once per kind of failure and changes nothing.
    void refresh();
    // Asks the server every `interval` seconds on a thread of its own, until destroyed.
    void refresh_every(const ov_core::Number& interval);

    // The rules in force: the file's followed by the last good ones from the server.
    std::shared_ptr<const ov_privacy::Exclusions> current() const;

  private:
    void report(const std::string& problem);

    const ov_privacy::Exclusions file_rules_;
    const Fetch fetch_;
    mutable std::mutex mutex_;
    std::shared_ptr<const ov_privacy::Exclusions> current_;
    std::optional<ov_core::Json> fetched_;  // the server's last good rules, as JSON
    std::string last_problem_;              // what the last failure reported; empty after success
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace ov_watcher_window
