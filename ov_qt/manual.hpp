#pragma once
// Time the watchers never saw, through the server's manual entries and timer (the same routes
// ov-cli and the dashboard use), and the away spans the AFK watcher recorded.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"
#include "ov_qt/server_check.hpp"

namespace ov_qt {

// A label used lately, with the category it had last (a path, or null).
struct RecentLabel {
    std::string label;
    ov_core::Json category;
};

// One of the user's categories: its path and the text shown for it ("Work › Meetings").
struct CategoryChoice {
    ov_core::Json path;
    std::string text;
};

struct TimerState {
    bool running = false;
    std::string label;
    std::string elapsed_text;  // in the user's duration format
};

struct AwaySpan {
    ov_core::TimePoint start;
    ov_core::TimePoint end;
    friend bool operator==(const AwaySpan&, const AwaySpan&) = default;
};

// What the server said when it did not take a request; none when it did.
using Refusal = std::optional<std::string>;

// Each read answers none (or an empty list) when the server does not answer as expected.
std::vector<RecentLabel> read_recent_labels(const ServerAddress& server);
// The user's categories in the server's order; broken ones (with a "problem") left out.
std::vector<CategoryChoice> read_categories(const ServerAddress& server);
std::optional<TimerState> read_timer(const ServerAddress& server);
// The name of the computer the server runs on, which names the watchers' buckets.
std::optional<std::string> read_hostname(const ServerAddress& server);
// The "away_prompt_minutes" setting.
std::optional<int> read_away_prompt_minutes(const ServerAddress& server);
// The away span just ended: the AFK watcher's newest event says present and the one before it
// says away. None while the user is away, or before the watcher has recorded anything.
std::optional<AwaySpan> read_finished_away_span(const ServerAddress& server,
                                                const std::string& hostname);
// `seconds` in the user's duration format ("45m"), as the server writes durations.
std::optional<std::string> read_duration_text(const ServerAddress& server, std::int64_t seconds);

// `category`: a path, or null for none.
Refusal add_manual_entry(const ServerAddress& server, const std::string& label,
                         const ov_core::Json& category, const AwaySpan& span);
Refusal start_timer(const ServerAddress& server, const std::string& label,
                    const ov_core::Json& category);
Refusal stop_timer(const ServerAddress& server);

// The menu entry that stops a running timer: "Stop timer (Label, 23m)".
std::string stop_timer_text(const TimerState& state);

}  // namespace ov_qt
