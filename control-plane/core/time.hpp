// Points in time as the system stores and shows them: microseconds since the
// Unix epoch with an optional UTC offset. The text form is Python's
// datetime.isoformat(): "2026-01-02T03:04:05+00:00", with ".ffffff" only when
// the microseconds are not zero. The clock is injectable so that tests never
// wait for real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quvela {

class Time {
public:
    Time() = default;
    // `offset_minutes` empty: a naive time (no offset).
    Time(std::int64_t micros_since_epoch, std::optional<int> offset_minutes)
        : micros_(micros_since_epoch), offset_minutes_(offset_minutes) {}
    static Time from_utc_micros(std::int64_t micros) { return Time(micros, 0); }

    // Parses the ISO forms the system stores: "YYYY-MM-DDTHH:MM:SS[.f{1,6}]"
    // (also with a space instead of "T") followed by "+HH:MM", "-HH:MM", "Z"
    // or nothing (naive). Throws ValueError otherwise.
    static Time parse(std::string_view text);

    // Microseconds since the epoch of the instant (for a naive time, of the
    // same wall time read as UTC).
    std::int64_t micros() const { return micros_; }
    std::optional<int> offset_minutes() const { return offset_minutes_; }
    bool is_aware() const { return offset_minutes_.has_value(); }

    // Python isoformat() in the time's own offset.
    std::string isoformat() const;
    // The same instant in UTC ("+00:00").
    Time to_utc() const;
    Time plus_micros(std::int64_t delta) const { return Time(micros_ + delta, offset_minutes_); }
    Time plus_seconds(double seconds) const;

    // Instants compare by their UTC value (naive times as if UTC).
    friend bool operator==(const Time& a, const Time& b) { return a.micros_ == b.micros_ && a.offset_minutes_.has_value() == b.offset_minutes_.has_value(); }
    friend bool operator<(const Time& a, const Time& b) { return a.micros_ < b.micros_; }
    friend bool operator<=(const Time& a, const Time& b) { return a.micros_ <= b.micros_; }
    friend bool operator>(const Time& a, const Time& b) { return a.micros_ > b.micros_; }
    friend bool operator>=(const Time& a, const Time& b) { return a.micros_ >= b.micros_; }

private:
    std::int64_t micros_ = 0;
    std::optional<int> offset_minutes_;
};

// The current time in UTC with microsecond precision.
Time utc_now();

// A clock that can be replaced in tests.
using Clock = std::function<Time()>;
inline Clock system_clock() { return [] { return utc_now(); }; }

}  // namespace quvela
