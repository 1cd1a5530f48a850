/*
 * Converts between ISO date-time text and a count of microseconds since 1970, with an optional UTC
 * offset kept beside it. Parsing walks a cursor over the text, checks its shape and then its
 * ranges, turns the date into a day number and subtracts the offset. Formatting adds the offset
 * back, splits the count by floor division and writes fixed-width digits. The count therefore
 * stands for the UTC instant, and the offset serves display and tells naive times apart.
 */
#include "core/time.hpp"

#include <time.h>

#include <cmath>

#include "core/errors.hpp"

namespace quvela {

namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t MICROS_PER_MINUTE = 60 * MICROS_PER_SECOND;
constexpr std::int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// civil-date algorithms; exact for every year the system can show).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, so the leap day is the last day
    // of its year: 2024-02-29 is worked out in year 2023.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day number counts from 1 March: that date gives 0 and 1 January gives (153 * 10 + 2) / 5
    // = 306, the days from March to December.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 gives year 399; without the last term it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Rounds toward minus infinity where C++ division truncates toward zero. One microsecond before
// 1970 is then day -1 with 86'399'999'999 left over, so isoformat() shows 23:59:59.999999 and not
// a negative time.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A cursor over text it does not own, so the text must outlive it. A failed take() or digits()
// leaves the position where it was, which lets parse() try one separator after another.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ == text_.size(); }
    char peek() const { return done() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` ASCII digits.
    bool digits(std::size_t count, unsigned& out) {
        if (text_.size() - pos_ < count) return false;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += count;
        out = value;
        return true;
    }
    std::size_t digit_run() const {
        std::size_t n = 0;
        while (pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') ++n;
        return n;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// `width` decimal digits of `value`, zero-padded; the value fits them.
void put_digits(char* at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

[[noreturn]] void invalid(std::string_view text) {
    throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

}  // namespace

// Shape errors are reported before date and time range errors, but offset ranges are checked as
// soon as the offset is read, ahead of the check for trailing text.
Time Time::parse(std::string_view text) {
    Reader in(text);
    unsigned year, month, day, hour, minute, second;
    if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') ||
        !in.digits(2, day))
        invalid(text);
    if (!in.take('T') && !in.take(' ')) invalid(text);
    if (!in.digits(2, hour) || !in.take(':') || !in.digits(2, minute) || !in.take(':') ||
        !in.digits(2, second))
        invalid(text);
    unsigned fraction = 0;
    if (in.take('.')) {
        const std::size_t n = in.digit_run();
        if (n < 1 || n > 6) invalid(text);
        in.digits(n, fraction);
        // A fraction shorter than six digits is scaled up to microseconds: ".5" reads as 5 and
        // becomes 500000.
        for (std::size_t i = n; i < 6; ++i) fraction *= 10;
    }
    std::optional<int> offset;
    if (in.take('Z')) {
        offset = 0;
    } else if (in.peek() == '+' || in.peek() == '-') {
        const int sign = in.peek() == '-' ? -1 : 1;
        in.take(in.peek());
        unsigned oh, om;
        if (!in.digits(2, oh) || !in.take(':') || !in.digits(2, om)) invalid(text);
        if (om > 59) throw ValueError("minute must be in 0..59");
        if (oh > 23)
            throw ValueError(
                "offset must be a timedelta strictly between -timedelta(hours=24) and "
                "timedelta(hours=24)");
        offset = sign * static_cast<int>(oh * 60 + om);
    }
    if (!in.done()) invalid(text);

    if (year < 1) throw ValueError("year 0 is out of range");
    if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
    // The month must already be checked, because days_in_month() uses it as an array index.
    if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
    if (hour > 23) throw ValueError("hour must be in 0..23");
    if (minute > 59) throw ValueError("minute must be in 0..59");
    if (second > 59) throw ValueError("second must be in 0..59");

    std::int64_t wall = days_from_civil(year, month, day) * MICROS_PER_DAY +
                        static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) * MICROS_PER_SECOND +
                        fraction;
    // Local time is UTC plus the offset, so 14:45 at +05:30 is stored as 09:15.
    if (offset) wall -= static_cast<std::int64_t>(*offset) * MICROS_PER_MINUTE;
    return Time(wall, offset);
}

std::string Time::isoformat() const {
    const std::int64_t wall =
        micros_ + static_cast<std::int64_t>(offset_minutes_.value_or(0)) * MICROS_PER_MINUTE;
    const std::int64_t days = floor_div(wall, MICROS_PER_DAY);
    const std::int64_t in_day = wall - days * MICROS_PER_DAY;
    const Civil date = civil_from_days(days);
    // Years outside 1..9999 have no four-digit form, and a longer one would
    // break the text order that stored times rely on.
    if (date.year < 1 || date.year > 9999) throw ArgumentError("date value out of range");
    const std::int64_t secs = in_day / MICROS_PER_SECOND;
    const auto frac = static_cast<long>(in_day % MICROS_PER_SECOND);
    // Every field has a fixed width and a value known to fit it: the digits
    // are written in place, which a page of listed jobs (two times each)
    // notices beside a formatted print.
    char buffer[32];
    put_digits(buffer, static_cast<unsigned>(date.year), 4);
    buffer[4] = '-';
    put_digits(buffer + 5, date.month, 2);
    buffer[7] = '-';
    put_digits(buffer + 8, date.day, 2);
    buffer[10] = 'T';
    put_digits(buffer + 11, static_cast<unsigned>(secs / 3600), 2);
    buffer[13] = ':';
    put_digits(buffer + 14, static_cast<unsigned>(secs / 60 % 60), 2);
    buffer[16] = ':';
    put_digits(buffer + 17, static_cast<unsigned>(secs % 60), 2);
    // Nineteen characters are written so far; a fraction adds 7 and an offset 6, which fills the
    // 32-byte buffer exactly. No terminator is written, so the string is built from the length.
    std::size_t n = 19;
    if (frac != 0) {
        buffer[n] = '.';
        put_digits(buffer + n + 1, static_cast<unsigned>(frac), 6);
        n += 7;
    }
    if (offset_minutes_) {
        const int off = *offset_minutes_;
        const int magnitude = off < 0 ? -off : off;
        if (magnitude >= 24 * 60) throw ArgumentError("UTC offset must be less than 24 hours");
        buffer[n] = off < 0 ? '-' : '+';
        put_digits(buffer + n + 1, static_cast<unsigned>(magnitude / 60), 2);
        buffer[n + 3] = ':';
        put_digits(buffer + n + 4, static_cast<unsigned>(magnitude % 60), 2);
        n += 6;
    }
    std::string out(buffer, n);
    return out;
}

// Only the offset changes, as the count is already UTC; a naive time becomes aware with its wall
// time read as UTC.
Time Time::to_utc() const { return Time(micros_, 0); }

Time Time::plus_seconds(double seconds) const {
    // Rounds to a whole microsecond by the current rounding mode. The range must be checked before
    // the cast, since converting a double that does not fit an int64 is undefined behaviour.
    const double delta = std::nearbyint(seconds * 1e6);
    // 2^63 is exactly representable; anything at or beyond it cannot be held.
    if (!std::isfinite(delta) || std::fabs(delta) >= 9.2e18)
        throw ArgumentError("time delta out of range");
    return plus_micros(static_cast<std::int64_t>(delta));
}

Time utc_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Time::from_utc_micros(static_cast<std::int64_t>(now.tv_sec) * MICROS_PER_SECOND +
                                 now.tv_nsec / 1000);
}

}  // namespace quvela
