/*
 * Keeps the rules in force as a shared pointer that is swapped under a mutex. The constructor
 * starts with the file's rules alone. refresh() fetches the server's rules, parses them, appends
 * them to the file's and swaps the pointer only when the JSON differs from the last good fetch.
 * report() logs each distinct failure once, and refresh_every() repeats refresh() on a jthread
 * that its stop token ends.
 */
#include "ov_watcher_window/exclusion_rules.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "ov_core/log.hpp"

namespace ov_watcher_window {

namespace {

ov_core::log::Logger& exclusion_rules_log() {
    static auto& l = ov_core::log::get_logger("ov_watcher_window.exclusions");
    return l;
}

}  // namespace

ExclusionRules::ExclusionRules(ov_privacy::Exclusions file_rules, Fetch fetch)
    : file_rules_(std::move(file_rules)),
      fetch_(std::move(fetch)),
      current_(std::make_shared<const ov_privacy::Exclusions>(file_rules_)) {}

void ExclusionRules::report(const std::string& problem) {
    std::lock_guard lock(mutex_);
    // Repeats of the same message are dropped, so a server that stays unreachable logs one
    // warning; a different problem logs again.
    if (problem == last_problem_) return;
    last_problem_ = problem;
    exclusion_rules_log().warning(
        problem +
        "; the rules from the settings file and the last ones fetched stay "
        "in force");
}

void ExclusionRules::refresh() {
    ov_core::Json value;
    try {
        value = fetch_();
    } catch (const std::exception& e) {
        report(std::string("Cannot fetch the server's exclusion rules (") + e.what() + ")");
        return;
    }
    std::shared_ptr<const ov_privacy::Exclusions> rules;
    // Parsing and combining run outside the lock, so current() is never held up by a slow parse; a
    // failure here returns before the old rules are touched.
    try {
        rules = std::make_shared<const ov_privacy::Exclusions>(
            file_rules_.with(ov_privacy::Exclusions::from_json(
                value, "the server's setting " + std::string(kServerRulesKey))));
    } catch (const ov_privacy::ExclusionError& e) {
        report(e.what());
        return;
    }
    std::lock_guard lock(mutex_);
    // Cleared even when nothing changed, so a later failure of an already reported kind is logged
    // again.
    last_problem_.clear();
    // Before the first success fetched_ holds no value, so this never matches; after that,
    // unchanged server rules skip both the log line and the swap.
    if (fetched_ == value) return;
    exclusion_rules_log().info("Exclusion rules: " + std::to_string(file_rules_.rules().size()) +
                               " from the settings file, " + std::to_string(value.size()) +
                               " from the server");
    fetched_ = std::move(value);
    current_ = std::move(rules);
}

void ExclusionRules::refresh_every(const ov_core::Number& interval) {
    const auto period = std::chrono::duration<double>(interval.as_double());
    thread_ = std::jthread([this, period](std::stop_token stop) {
        std::mutex wait_mutex;
        std::unique_lock lock(wait_mutex);
        // The wait ends early when the watcher stops (the stop token wakes it).
        while (!stop.stop_requested()) {
            // The predicate is always false, so only the period or a stop request ends the wait;
            // the mutex is local because the wait guards no shared state.
            wake_.wait_for(lock, stop, period, [] { return false; });
            if (!stop.stop_requested()) refresh();
        }
    });
}

std::shared_ptr<const ov_privacy::Exclusions> ExclusionRules::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace ov_watcher_window
