// The control plane's asynchronous runtime: coroutines on one event loop, and
// a process-wide worker pool for blocking work (hashing, copies, builds).
// A coroutine hands work to the pool with `co_await offload(fn)` and resumes on
// its own executor with fn's result or exception.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace quvela {

namespace asio = boost::asio;

// Created on first use with at least four threads; lives until exit.
asio::thread_pool& worker_pool();

template <class F>
asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
    using Result = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        worker_pool().get_executor(),
        [fn = std::move(fn)]() mutable -> asio::awaitable<Result> { co_return fn(); },
        asio::use_awaitable);
}

}  // namespace quvela
