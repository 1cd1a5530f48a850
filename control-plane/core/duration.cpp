/*
 * Converts seconds to a millisecond wait by way of whole microseconds, clamping at both ends.
 */
#include "core/duration.hpp"

#include <cmath>
#include <cstdint>

namespace quvela {

Duration record_seconds(double seconds) {
    // Negated so that NaN, which fails every ordering comparison, also lands here.
    if (!(seconds > 0)) return Duration::zero();
    constexpr double longest_micros = static_cast<double>(std::chrono::microseconds(LONGEST_WAIT).count());
    const double micros = std::nearbyint(seconds * 1e6);
    // Compared as doubles, before a cast that would be undefined for infinity or 1e300.
    if (micros >= longest_micros) return LONGEST_WAIT;
    const Duration wait = std::chrono::ceil<Duration>(std::chrono::microseconds(static_cast<std::int64_t>(micros)));
    // 1e-7 s is already 0 at the microsecond, so rounding up cannot lift it to 1 ms.
    return wait > Duration::zero() ? wait : Duration(1);
}

}  // namespace quvela
