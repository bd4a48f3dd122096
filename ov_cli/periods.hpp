#pragma once
// The periods a report covers, read from the words people type ("today", "last-week",
// "2026-12-01..2026-12-15") in the local time zone, with days that start at the user's
// start-of-day time.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ov_core/isotime.hpp"

namespace ov_cli {

// The forms resolve_period reads, for messages.
inline constexpr std::string_view kPeriodForms =
    "today, yesterday, week, last-week, month, YYYY-MM-DD or YYYY-MM-DD..YYYY-MM-DD";

class PeriodError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct DayRules {
    std::chrono::minutes start_of_day{0};
    bool week_starts_sunday = false;
};

// "HH:MM" to minutes after midnight; throws PeriodError.
std::chrono::minutes parse_start_of_day(std::string_view text);

struct Period {
    ov_core::DateTime start;  // each with the local offset in force at that moment
    ov_core::DateTime end;
    std::string label;  // "2026-12-16" or "2026-12-14..2026-12-20"
};

// Resolves `word` relative to `now` in the process's local time zone (TZ). Throws PeriodError
// for a word it does not know, a date that does not exist or a range that ends before it starts.
Period resolve_period(std::string_view word, ov_core::TimePoint now, const DayRules& rules);

// The local start of a day (the date at start_of_day), with its offset.
ov_core::DateTime local_day_start(std::chrono::sys_days date, std::chrono::minutes start_of_day);

}  // namespace ov_cli
