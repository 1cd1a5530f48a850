// Waiting for a real peer in a test: a deadline on the steady clock, and a
// condition asked again and again until it holds or the deadline passes.
// Tests of the system's own waits use its injected sleep and clock instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/duration.hpp"

namespace quvela::testing {

class Deadline {
public:
    explicit Deadline(Duration limit) : at_(steady_clock_now() + limit) {}

    bool passed() const { return steady_clock_now() >= at_; }
    // What is left of it, rounded up to the millisecond; zero once passed.
    Duration left() const {
        return std::max(Duration::zero(), std::chrono::ceil<Duration>(at_ - steady_clock_now()));
    }
    SteadyTime at() const { return at_; }

private:
    SteadyTime at_;
};

inline constexpr Duration EVENTUALLY_LIMIT = std::chrono::seconds(30);
inline constexpr Duration EVENTUALLY_PAUSE = std::chrono::milliseconds(20);

// True once `ready()` holds, asked every `pause` until `limit` has passed
// and once more at the end, so that a condition that came true during the
// last pause still counts.
template <class Ready>
bool eventually(Ready&& ready, Duration limit = EVENTUALLY_LIMIT, Duration pause = EVENTUALLY_PAUSE) {
    const Deadline deadline(limit);
    while (!deadline.passed()) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::min(pause, deadline.left()));
    }
    return ready();
}

}  // namespace quvela::testing
