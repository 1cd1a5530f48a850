// Waiting through the injected `Sleep`, with deadlines read on the injected
// `SteadyClock`, so that tests decide when time has passed and a step of the
// wall clock moves no deadline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "core/duration.hpp"

namespace quvela {

// Waits for a duration; ends early with an error when the awaiting task is
// cancelled.
using Sleep = std::function<boost::asio::awaitable<void>(Duration)>;

// A steady-timer sleep on the awaiting coroutine's executor.
Sleep timer_sleep();

// The clock deadlines are read on.
using SteadyClock = std::function<SteadyTime()>;
inline SteadyClock real_steady_clock() { return steady_clock_now; }

}  // namespace quvela
