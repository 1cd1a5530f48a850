// Runs a coroutine to its end for a test, on the test's loop or on one of
// its own, and hands back its result or rethrows what it threw. Whatever
// else waits on the loop runs too, until the loop has no work left.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace quvela::testing {

template <class T>
T run(boost::asio::io_context& loop, boost::asio::awaitable<T> operation) {
    auto future = boost::asio::co_spawn(loop, std::move(operation), boost::asio::use_future);
    loop.restart();
    loop.run();
    return future.get();
}

template <class T>
T run(boost::asio::awaitable<T> operation) {
    boost::asio::io_context loop;
    return run(loop, std::move(operation));
}

}  // namespace quvela::testing
