#pragma once
// Local days and weeks as the user counts them, in the local time zone (TZ): days that start at
// the user's start-of-day time, weeks on the first day of the week; and the periods a report
// covers, read from the words people type ("today", "last-week", "2026-12-01..2026-12-15").
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ov_core/isotime.hpp"

namespace ov_core {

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

// The user's current day at `now`: the local date, one less while the clock is before
// start_of_day.
std::chrono::sys_days current_day(ov_core::TimePoint now, std::chrono::minutes start_of_day);

// The first day of the week holding `date`.
std::chrono::sys_days week_start(std::chrono::sys_days date, bool week_starts_sunday);

// "YYYY-MM-DD" to a date, and back; parse_date throws PeriodError.
std::chrono::sys_days parse_date(std::string_view text);
std::string date_text(std::chrono::sys_days date);

// Resolves `word` relative to `now` in the process's local time zone (TZ). Throws PeriodError
// for a word it does not know, a date that does not exist or a range that ends before it starts.
Period resolve_period(std::string_view word, ov_core::TimePoint now, const DayRules& rules);

// The local start of a day (the date at start_of_day), with its offset.
ov_core::DateTime local_day_start(std::chrono::sys_days date, std::chrono::minutes start_of_day);

}  // namespace ov_core
