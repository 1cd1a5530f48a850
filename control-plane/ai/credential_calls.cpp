/*
 * Lets coroutines use a credential store whose calls may block, without stalling their event loop.
 * Each store operation is wrapped in a callable that holds its own share of the store; off_loop
 * runs it on a new detached thread and polls for the outcome. A call that outlasts the time limit
 * is reported as a CredentialStoreError but not stopped, so a write or removal may still take
 * effect later.
 */
#include "ai/credential_calls.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quvela::ai {

namespace asio = boost::asio;

namespace {

// Owned jointly by the thread and the waiting coroutine, so it outlives whichever ends first. Once
// done is true, exactly one of value and error is set.
template <class T>
struct CallState {
    std::mutex mutex;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

// Runs `op` on a detached thread and waits for it on the loop, looking at its
// state between timer waits that grow from 5 to 50 ms.
template <class T>
asio::awaitable<T> off_loop(std::function<T()> op, Duration time_limit) {
    auto state = std::make_shared<CallState<T>>();
    std::thread([state, op = std::move(op)]() mutable {
        std::optional<T> value;
        std::exception_ptr error;
        {
            // What the call holds is let go before the caller hears of its end.
            std::function<T()> call = std::move(op);
            // An exception leaving the thread's function would end the process, so it is carried
            // over and rethrown in the waiter.
            try {
                value.emplace(call());
            } catch (...) {
                error = std::current_exception();
            }
        }
        std::lock_guard lock(state->mutex);
        state->value = std::move(value);
        state->error = error;
        state->done = true;
    }).detach();

    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = steady_clock_now() + time_limit;
    Duration pause(5);
    for (;;) {
        {
            // The lock ends with this block and is not held across the co_await below. The state
            // is read before the clock, so a result ready at the deadline is still returned.
            std::lock_guard lock(state->mutex);
            if (state->done) {
                if (state->error) std::rethrow_exception(state->error);
                co_return std::move(*state->value);
            }
        }
        const auto now = steady_clock_now();
        if (now >= deadline) throw CredentialStoreError(std::string(KEYCHAIN_UNAVAILABLE));
        // The last wait is cut to the time left: a 60 ms limit gives waits of about 5, 10, 20 and
        // 25 ms.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, Duration(50));
    }
}

}  // namespace

AsyncCredentials::AsyncCredentials(std::shared_ptr<CredentialStore> store, Duration time_limit)
    : store_(std::move(store)), time_limit_(time_limit) {}

asio::awaitable<bool> AsyncCredentials::configured(Uuid provider_id) const {
    std::function<bool()> op = [store = store_, provider_id] { return store->configured(provider_id); };
    // A store that fails or times out counts as not configured, whereas get passes the error on.
    try {
        co_return co_await off_loop(std::move(op), time_limit_);
    } catch (const CredentialStoreError&) {
        co_return false;
    }
}

asio::awaitable<std::optional<std::string>> AsyncCredentials::get(Uuid provider_id) const {
    std::function<std::optional<std::string>()> op = [store = store_, provider_id] { return store->get(provider_id); };
    co_return co_await off_loop(std::move(op), time_limit_);
}

asio::awaitable<void> AsyncCredentials::set(Uuid provider_id, std::string key) const {
    // The key's check needs no thread, and a refused key never reaches one.
    check_provider_credential(key);
    // off_loop keeps the result in an optional, which cannot hold void, so the callable returns a
    // bool that is then ignored.
    std::function<bool()> op = [store = store_, provider_id, key = std::move(key)] {
        store->set(provider_id, key);
        return true;
    };
    co_await off_loop(std::move(op), time_limit_);
}

asio::awaitable<void> AsyncCredentials::remove(Uuid provider_id) const {
    std::function<bool()> op = [store = store_, provider_id] {
        store->remove(provider_id);
        return true;
    };
    co_await off_loop(std::move(op), time_limit_);
}

}  // namespace quvela::ai
