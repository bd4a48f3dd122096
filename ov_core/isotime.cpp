/*
 * Reads ISO 8601 date-time text into a DateTime and writes it back. The parser walks the text once
 * with a forward-only cursor that throws IsoParseError quoting the whole input. The writers build
 * the digits by hand in a stack buffer and append them in one step. format_iso8601 wraps
 * append_iso8601, and format_clock_reading reuses the same clock writer with a blank separator and
 * no offset.
 */
#include "ov_core/isotime.hpp"

#include <cstdio>

#include "ov_core/event_text.hpp"

namespace ov_core {

namespace {

using namespace std::chrono;

// peek() yields '\0' at the end, so callers can test the next byte without checking done() first.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(const char* what) const {
        throw IsoParseError("Unable to parse date string '" + std::string(text_) + "': " + what);
    }
    bool done() const { return pos_ == text_.size(); }
    char peek() const { return done() ? '\0' : text_[pos_]; }
    // Leaves the position unchanged on a mismatch, letting callers try alternatives in turn.
    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    // Exactly n digits.
    int digits(int n, const char* what) {
        int value = 0;
        for (int k = 0; k < n; ++k) {
            if (!is_digit(peek())) fail(what);
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }
    // A fraction of any length, cut to microseconds.
    int fraction_micros() {
        if (!is_digit(peek())) fail("empty fraction of a second");
        int micros = 0, count = 0;
        while (is_digit(peek())) {
            // Digits past the sixth are consumed but dropped, truncating rather than rounding:
            // ".1234567" gives 123456, while ".5" is padded to 500000.
            if (count < 6) micros = micros * 10 + (text_[pos_] - '0');
            ++count;
            ++pos_;
        }
        for (; count < 6; ++count) micros *= 10;
        return micros;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The last `n` decimal digits of v >= 0, zero-padded.
char* put_digits(char* p, long v, int n) {
    // Fills from the right: put_digits(p, 7, 2) writes "07", and any extra leading digits are
    // lost.
    for (int k = n - 1; k >= 0; --k) {
        p[k] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + n;
}

// Room for the longest reading (a six-digit year with its sign) and an offset.
constexpr std::size_t kTextRoom = 48;

// Writes "YYYY-MM-DD?HH:MM:SS[.ffffff]" of a clock reading, with the given date/time
// separator, at p; returns the end. Written by hand: event timestamps are formatted for every
// event a server answers.
char* put_clock(char* p, TimePoint reading, char separator) {
    // floor, not truncation, keeps a reading before 1970 on its own day with a non-negative time
    // of day.
    const auto day = floor<days>(reading);
    const year_month_day ymd{day};
    const hh_mm_ss<Microseconds> tod{reading - day};
    const int y = static_cast<int>(ymd.year());
    if (y >= 0 && y <= 9999) {
        p = put_digits(p, y, 4);
    } else {
        // Printed as "%04d" would: a sign, and more digits where needed.
        p += std::snprintf(p, 8, "%04d", y);
    }
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
    *p++ = separator;
    p = put_digits(p, tod.hours().count(), 2);
    *p++ = ':';
    p = put_digits(p, tod.minutes().count(), 2);
    *p++ = ':';
    p = put_digits(p, tod.seconds().count(), 2);
    // The fraction is written only when non-zero, and then always with six digits: ".500000", not
    // ".5".
    if (const auto micros = tod.subseconds().count(); micros != 0) {
        *p++ = '.';
        p = put_digits(p, micros, 6);
    }
    return p;
}

}  // namespace

DateTime parse_iso8601(std::string_view text) {
    Reader r(text);
    const int y = r.digits(4, "year");
    if (!r.accept('-')) r.fail("expected '-' after the year");
    const int mo = r.digits(2, "month");
    if (!r.accept('-')) r.fail("expected '-' after the month");
    const int d = r.digits(2, "day");
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    // ok() checks the day against the month, leap years included, so February 29 passes only in
    // leap years.
    if (!ymd.ok()) r.fail("no such date");

    int h = 0, mi = 0, s = 0, micros = 0;
    if (r.accept('T') || r.accept('t') || r.accept(' ')) {
        h = r.digits(2, "hour");
        if (!r.accept(':')) r.fail("expected ':' after the hour");
        mi = r.digits(2, "minute");
        // A fraction is read only after seconds: in "12:30.5" the ".5" is left over and fails as
        // trailing text.
        if (r.accept(':')) {
            s = r.digits(2, "second");
            if (r.accept('.') || r.accept(',')) micros = r.fraction_micros();
        }
        if (h > 23 || mi > 59 || s > 59) r.fail("time of day out of range");
    }

    // Stays empty without a zone designator, keeping the time zone-less rather than UTC.
    std::optional<minutes> offset;
    if (r.accept('Z') || r.accept('z')) {
        offset = minutes{0};
    } else if (r.peek() == '+' || r.peek() == '-') {
        const int sign = r.peek() == '-' ? -1 : 1;
        r.accept(r.peek());
        const int oh = r.digits(2, "offset hours");
        int om = 0;
        // Colon form, two bare digits, or none: "+0530" and "+05:30" both give 330 minutes, and
        // "+05" gives 300.
        if (r.accept(':')) {
            om = r.digits(2, "offset minutes");
        } else if (Reader::is_digit(r.peek())) {
            om = r.digits(2, "offset minutes");
        }
        if (oh > 23 || om > 59) r.fail("offset out of range");
        offset = minutes{sign * (oh * 60 + om)};
    }
    if (!r.done()) r.fail("unexpected text after the time");

    const TimePoint reading =
        sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + Microseconds{micros};
    // Subtracting the offset turns wall time into UTC: 10:00 at +02:00 becomes an instant of
    // 08:00.
    const TimePoint instant = offset ? reading - *offset : reading;
    // Times are written in UTC with four-digit years: an offset must not carry one beyond them,
    // or what was read could not be written back.
    if (instant < sys_days{year{0} / 1 / 1} || instant >= sys_days{year{10000} / 1 / 1})
        r.fail("the time in UTC lies outside the years 0000 to 9999");
    return DateTime{instant, offset};
}

// Declared in event_text.hpp.
void append_iso8601(std::string& out, const DateTime& time) {
    char buf[kTextRoom];
    char* p = buf;
    if (!time.offset) {
        p = put_clock(p, time.instant, 'T');
    } else {
        const minutes offset = *time.offset;
        // Adds the offset back to get the wall-clock reading; a zero offset prints "+00:00", never
        // "Z".
        p = put_clock(p, time.instant + offset, 'T');
        const long total = offset.count();
        *p++ = total < 0 ? '-' : '+';
        // The sign is written apart from the magnitude: -330 minutes becomes "-05:30".
        const long magnitude = total < 0 ? -total : total;
        p = put_digits(p, magnitude / 60, 2);
        *p++ = ':';
        p = put_digits(p, magnitude % 60, 2);
    }
    out.append(buf, p);
}

std::string format_iso8601(const DateTime& time) {
    std::string out;
    append_iso8601(out, time);
    return out;
}

// Same digits as the ISO writer, but with a blank between date and time and never an offset.
std::string format_clock_reading(TimePoint reading) {
    char buf[kTextRoom];
    return {buf, put_clock(buf, reading, ' ')};
}

}  // namespace ov_core
