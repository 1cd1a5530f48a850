// Every waiting quantity (a time limit, a poll interval, a grace) is a
// `Duration`; the seconds a record holds become one through
// `record_seconds` and nowhere else.
#pragma once

#include <chrono>

namespace quvela {

using Duration = std::chrono::milliseconds;

// The longest wait: far beyond any setting a record admits, and short
// enough that a steady-clock deadline this far ahead cannot overflow.
inline constexpr Duration LONGEST_WAIT = std::chrono::hours(24 * 365 * 100);

// Record seconds as a wait: read to the microsecond (the precision of the
// stored times, so that 0.7 is 700 ms and not 699.999...), then rounded up
// to the millisecond: a positive setting is a wait of at least a
// millisecond, never none. Negative, zero and NaN are no wait; anything
// above LONGEST_WAIT is LONGEST_WAIT.
Duration record_seconds(double seconds);

// A deadline: a point on the steady clock, never on the wall clock, so that
// a step of the wall clock moves none.
using SteadyTime = std::chrono::steady_clock::time_point;

// The steady clock itself: what code that takes no injected clock reads its
// deadlines on, and what `real_steady_clock()` hands to code that does.
inline SteadyTime steady_clock_now() { return std::chrono::steady_clock::now(); }

}  // namespace quvela
