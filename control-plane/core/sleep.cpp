/*
 * Builds a `Sleep` whose calls each make their own timer, kept in the coroutine frame until the
 * wait ends or throws.
 */
#include "core/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quvela {

namespace asio = boost::asio;

Sleep timer_sleep() {
    return [](Duration duration) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(duration);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

}  // namespace quvela
