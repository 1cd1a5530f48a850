// The control plane's asynchronous runtime: coroutines on one event loop, and
// a process-wide worker pool for blocking work (hashing, copies, builds).
// A coroutine hands work to the pool with `co_await offload(fn)` and resumes on
// its own executor with fn's result or exception.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quvela {

namespace asio = boost::asio;

// Created on first use with at least four threads; lives until exit.
asio::thread_pool& worker_pool();

// g++ 12 destroys a lambda or any other brace-initialised temporary twice
// when it sits in a full-expression that holds a co_await. Name it first:
//
//   auto work = [path = std::move(path)] { return sha256_file(path); };
//   std::string digest = co_await offload(std::move(work));
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
    using Result = std::invoke_result_t<F&>;
    // The value travels in an optional so that a failure needs no Result.
    using Value = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
    auto initiate = [](auto handler, F work) {
        asio::post(worker_pool(), [handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            Value value{};
            try {
                if constexpr (std::is_void_v<Result>) work();
                else value.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            auto home = asio::get_associated_executor(handler);
            asio::dispatch(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                handler(error, std::move(value));
            });
        });
    };
    Value value = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Value)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace quvela
