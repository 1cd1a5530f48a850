// Waiting a while on the event loop, passed in wherever the system waits so
// that tests decide when time has passed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace quvela {

// Waits for a duration; ends early with an error when the awaiting task is
// cancelled.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// A steady-timer sleep on the awaiting coroutine's executor.
Sleep timer_sleep();

}  // namespace quvela
