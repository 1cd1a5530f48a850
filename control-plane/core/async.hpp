// The control plane's asynchronous runtime: coroutines on one event loop, and
// a process-wide worker pool for blocking work (hashing, copies, builds).
// A coroutine hands work to the pool with `co_await offload(fn)` and resumes on
// its own executor with fn's result or exception.
//
// The pool outlives every loop, so work handed to it can end after the loop
// that is waiting for it has stopped. Each loop therefore counts the work it
// is owed: destroying the loop waits until every such task has handed its
// completion back, and completions that arrive after the loop stopped are
// destroyed with it, never run. A stopped loop's coroutines are abandoned,
// but nothing touches the loop after it is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quvela {

namespace asio = boost::asio;

// Created on first use with at least four threads; lives until exit.
asio::thread_pool& worker_pool();

// The number of offloaded tasks whose completion one execution context (a
// loop) is still owed. Its shutdown, the first step of the context's
// destruction, waits for them, so that no task hands its completion to a
// context that no longer exists.
class OffloadedWork : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit OffloadedWork(asio::execution_context& context);

    // Offloaded tasks that have not yet handed back their completion.
    std::size_t outstanding() const;

    // Held by one offloaded task from its start until its completion has
    // been handed back, or until the task is dropped unrun.
    class Ticket {
    public:
        // No owner: nothing is counted (work handed on from the pool itself,
        // whose threads are joined before it is destroyed).
        explicit Ticket(OffloadedWork* owner);
        Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket() { done(); }
        void done() noexcept;

    private:
        OffloadedWork* owner_;
    };

private:
    void shutdown() override;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t outstanding_ = 0;
};

// The offloaded tasks `executor`'s context is owed.
template <class Executor>
OffloadedWork& offloaded_work(const Executor& executor) {
    return asio::use_service<OffloadedWork>(asio::query(executor, asio::execution::context_as<asio::execution_context&>));
}

// A ticket for one task whose completion goes to `executor`.
template <class Executor>
OffloadedWork::Ticket offload_ticket(const Executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    if (&context == static_cast<asio::execution_context*>(&worker_pool())) return OffloadedWork::Ticket(nullptr);
    return OffloadedWork::Ticket(&asio::use_service<OffloadedWork>(context));
}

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
        auto home = asio::get_associated_executor(handler);
        OffloadedWork::Ticket ticket = offload_ticket(home);
        asio::post(worker_pool(), [handler = std::move(handler), work = std::move(work), home,
                                   ticket = std::move(ticket)]() mutable {
            std::exception_ptr error;
            Value value{};
            {
                // What the work holds (a store, its files) is let go before
                // the waiting coroutine resumes, which may remove it or
                // expect to hold its last reference.
                F task = std::move(work);
                try {
                    if constexpr (std::is_void_v<Result>) task();
                    else value.emplace(task());
                } catch (...) {
                    error = std::current_exception();
                }
            }
            asio::dispatch(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                handler(error, std::move(value));
            });
            // Only now may the loop be destroyed: the completion is in its
            // queue, to be run or, once the loop has stopped, destroyed.
            ticket.done();
        });
    };
    Value value = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Value)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace quvela
