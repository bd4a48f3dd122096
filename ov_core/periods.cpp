/*
 * Turns the words a user types into local report periods. resolve_period first finds the user's
 * current day with current_day, then works out the first day and the exclusive last day by date
 * arithmetic. span turns those two dates into local start instants through local_day_start and
 * adds a label. Day boundaries come from the C library's local time (localtime_r, mktime), so the
 * process's TZ decides both which date "now" falls on and the offset of each boundary. Every
 * failure to parse surfaces as PeriodError.
 */
#include "ov_core/periods.hpp"

#include <charconv>
#include <ctime>

namespace ov_core {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Succeeds only when the whole piece is read as a number that fits an int. The message quotes
// `whole`, the full word as typed rather than the failing piece, so the user sees what they wrote
// next to the accepted forms.
int parse_int(std::string_view text, std::string_view whole) {
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) {
        throw PeriodError("Not a period: '" + std::string(whole) + "' (use " +
                          std::string(kPeriodForms) + ")");
    }
    return value;
}

sys_days read_date(std::string_view text, std::string_view whole) {
    // A text of the wrong shape is reported by calling parse_int with an empty text, which always
    // throws, so shape errors carry the same "Not a period" wording as bad digits.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') parse_int("", whole);
    const std::chrono::year_month_day ymd{std::chrono::year{parse_int(text.substr(0, 4), whole)},
                                          std::chrono::month(parse_int(text.substr(5, 2), whole)),
                                          std::chrono::day(parse_int(text.substr(8, 2), whole))};
    // Parts that are numbers but no real date, such as month 13 or 2026-02-30, pass parse_int and
    // are caught here.
    if (!ymd.ok()) throw PeriodError("No such date: " + std::string(text));
    return sys_days(ymd);
}

Period span(sys_days first, sys_days last_exclusive, const DayRules& rules) {
    std::string label = date_text(first);
    // A single day is labelled with its date alone. A longer span shows its last day inclusive:
    // first 2026-12-14 with last_exclusive 2026-12-21 gives "2026-12-14..2026-12-20".
    if (last_exclusive - first > days{1}) label += ".." + date_text(last_exclusive - days{1});
    // Both ends are local starts at start_of_day, so a span crossing a summer-time change is an
    // hour shorter or longer than its count of whole days.
    return {local_day_start(first, rules.start_of_day),
            local_day_start(last_exclusive, rules.start_of_day), std::move(label)};
}

}  // namespace

sys_days current_day(ov_core::TimePoint now, std::chrono::minutes start_of_day) {
    // localtime_r takes whole seconds, so `now` is first cast to system_clock's duration and then
    // to time_t.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm local{};
    localtime_r(&t, &local);
    const sys_days date = sys_days(std::chrono::year_month_day{
        std::chrono::year{local.tm_year + 1900}, std::chrono::month(local.tm_mon + 1),
        std::chrono::day(local.tm_mday)});
    const std::chrono::minutes clock{local.tm_hour * 60 + local.tm_min};
    // Example: start_of_day 04:00 and a local clock of 02:30 on 2026-12-16 give 150 < 240 minutes,
    // so the user's day is still 2026-12-15.
    return clock < start_of_day ? date - days{1} : date;
}

std::string date_text(sys_days d) {
    const std::chrono::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

sys_days week_start(sys_days date, bool week_starts_sunday) {
    const std::chrono::weekday first =
        week_starts_sunday ? std::chrono::Sunday : std::chrono::Monday;
    // Weekday subtraction counts forward from `first` and yields 0 to 6 days. With weeks starting
    // Monday, a Wednesday steps back 2 days and a Sunday steps back 6.
    return date - (std::chrono::weekday{date} - first);
}

sys_days parse_date(std::string_view text) {
    return read_date(text, text);
}

std::chrono::minutes parse_start_of_day(std::string_view text) {
    const auto fail = [&] {
        return PeriodError("start_of_day must be HH:MM, not '" + std::string(text) + "'");
    };
    if (text.size() != 5 || text[2] != ':') throw fail();
    int h = 0, m = 0;
    try {
        h = parse_int(text.substr(0, 2), text);
        m = parse_int(text.substr(3, 2), text);
    } catch (const PeriodError&) {
        throw fail();
    }
    if (h > 23 || m > 59) throw fail();
    return std::chrono::minutes{h * 60 + m};
}

ov_core::DateTime local_day_start(sys_days date, std::chrono::minutes start_of_day) {
    const std::chrono::year_month_day ymd{date};
    std::tm local{};
    local.tm_year = static_cast<int>(ymd.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    local.tm_hour = static_cast<int>(start_of_day.count() / 60);
    local.tm_min = static_cast<int>(start_of_day.count() % 60);
    local.tm_isdst = -1;  // let the zone say whether summer time is in force that day
    // mktime reads the tm fields as local wall-clock time in TZ, normalises them and sets
    // tm_gmtoff to the offset (seconds east of UTC) that it chose.
    const std::time_t t = std::mktime(&local);
    const auto instant = std::chrono::time_point_cast<ov_core::Microseconds>(
        std::chrono::system_clock::from_time_t(t));
    return ov_core::DateTime::at_offset(instant, std::chrono::duration_cast<std::chrono::minutes>(
                                                     std::chrono::seconds{local.tm_gmtoff}));
}

Period resolve_period(std::string_view word, ov_core::TimePoint now, const DayRules& rules) {
    const sys_days today = current_day(now, rules.start_of_day);
    // Fixed words are tried first, then a ".." range, then a single date. Any other text ends in
    // read_date's PeriodError.
    if (word == "today") return span(today, today + days{1}, rules);
    if (word == "yesterday") return span(today - days{1}, today, rules);
    if (word == "week" || word == "last-week") {
        // Weeks are measured from the user's today, so on Monday before start_of_day "week" still
        // means the week just ending.
        const sys_days first = week_start(today, rules.week_starts_sunday);
        if (word == "week") return span(first, first + days{7}, rules);
        return span(first - days{7}, first, rules);
    }
    if (word == "month") {
        const std::chrono::year_month_day ymd{today};
        const auto ym = ymd.year() / ymd.month();
        // Adding one month to a year/month carries December into January of the next year, which
        // gives the exclusive end.
        const auto next = ym + std::chrono::months{1};
        return span(sys_days(ym / 1), sys_days(next / 1), rules);
    }
    if (const auto dots = word.find(".."); dots != std::string_view::npos) {
        const sys_days first = read_date(word.substr(0, dots), word);
        const sys_days last = read_date(word.substr(dots + 2), word);
        // A range whose first and last days are the same is allowed; span labels it as a single
        // date.
        if (last < first)
            throw PeriodError("The range " + std::string(word) + " ends before it starts");
        // The typed last day is inclusive, hence one day is added to get the exclusive end.
        return span(first, last + days{1}, rules);
    }
    const sys_days d = read_date(word, word);
    return span(d, d + days{1}, rules);
}

}  // namespace ov_core
