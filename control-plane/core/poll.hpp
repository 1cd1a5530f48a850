// The wait after a request to stop: the status read again a poll interval
// apart until it is terminal or the deadline passes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "core/sleep.hpp"

namespace quvela {

// Reads the status, then again after each `interval` while it is not
// terminal and the steady clock is before the deadline, `timeout` after
// the call; the last status read. The status type names its terminal
// states by `is_terminal(status.state)`, found beside its state type. The
// deadline is checked after a read, so a status that turns terminal in the
// last interval is still seen, and a timeout of zero reads once.
template <class Read>
auto poll_until_terminal(Read read, Duration interval, Duration timeout, Sleep sleep, SteadyClock now)
    -> boost::asio::awaitable<typename std::invoke_result_t<Read&>::value_type> {
    const SteadyTime deadline = now() + timeout;
    auto current = co_await read();
    while (!is_terminal(current.state) && now() < deadline) {
        co_await sleep(interval);
        current = co_await read();
    }
    co_return current;
}

}  // namespace quvela
