// Awaiting several operations at once. asio's `&&` throws
// multiple_exceptions when two operations fail, and they do whenever one
// fails and the others end by the cancellation it brings, or when a
// cancellation from outside ends them all: that error is no kind of ours and
// names no cause, so a wrong credential failing every call alike read as an
// internal error, and a cancelled wait no longer read as a cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/async.hpp"

namespace quvela {

namespace detail {

inline bool is_cancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

template <class Results, std::size_t... I>
auto values_or_first_failure(Results& results, std::index_sequence<I...>) {
    // The group's completion: the order of arrival, then for each
    // operation its failure and its value.
    const std::exception_ptr failures[] = {std::get<1 + 2 * I>(results)...};
    for (const std::exception_ptr& failure : failures)
        if (failure && !is_cancellation(failure)) std::rethrow_exception(failure);
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return std::make_tuple(std::move(std::get<2 + 2 * I>(results))...);
}

}  // namespace detail

// Runs every operation at once; their values in the order given. The first
// failure cancels the others (work on the worker pool runs to its end all
// the same), and the failure reported is that of the first operation in the
// order given that failed other than by cancellation, else the first
// cancellation: a cancellation from outside stays one.
template <class... T>
asio::awaitable<std::tuple<T...>> together(asio::awaitable<T>... operations) {
    static_assert(sizeof...(T) >= 2);
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(operations), asio::deferred)...);
    auto results = co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    co_return detail::values_or_first_failure(results, std::index_sequence_for<T...>());
}

// An operation without a value as one with a value, for `together`.
inline asio::awaitable<bool> completion_of(asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
}

// `together` of the functions run on the worker pool (offload).
template <class... F>
asio::awaitable<std::tuple<std::invoke_result_t<F&>...>> offload_together(F... functions) {
    co_return co_await together(offload(std::move(functions))...);
}

// Runs every operation at once and lets each run to its end, whatever the
// others do: the values in the order given, an operation that failed holding
// its failure. For work whose every success must be kept (an upload's
// acknowledged parts) even when another part fails.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
};

namespace detail {
template <class T>
asio::awaitable<Outcome<T>> outcome_of(asio::awaitable<T> operation) {
    Outcome<T> out;
    try {
        out.value.emplace(co_await std::move(operation));
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}
}  // namespace detail

template <class T>
asio::awaitable<std::vector<Outcome<T>>> each_to_its_end(std::vector<asio::awaitable<T>> operations) {
    auto executor = co_await asio::this_coro::executor;
    using Spawned = decltype(asio::co_spawn(executor, detail::outcome_of(std::declval<asio::awaitable<T>>()),
                                            asio::deferred));
    std::vector<Spawned> spawned;
    spawned.reserve(operations.size());
    for (auto& operation : operations)
        spawned.push_back(asio::co_spawn(executor, detail::outcome_of(std::move(operation)), asio::deferred));
    if (spawned.empty()) co_return std::vector<Outcome<T>>{};
    auto group = asio::experimental::make_parallel_group(std::move(spawned));
    auto results = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::vector<Outcome<T>> out = std::move(std::get<2>(results));
    // outcome_of catches everything: a failure here is the spawn's own.
    for (const std::exception_ptr& failure : std::get<1>(results))
        if (failure) std::rethrow_exception(failure);
    co_return out;
}

}  // namespace quvela
