#include "core/stop_event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <list>

namespace quvela {

namespace asio = boost::asio;

struct StopEvent::Waiters {
    std::list<asio::steady_timer*> timers;
};

StopEvent::StopEvent() : waiters_(std::make_unique<Waiters>()) {}
StopEvent::~StopEvent() = default;

void StopEvent::set() {
    if (set_) return;
    set_ = true;
    for (asio::steady_timer* timer : waiters_->timers) timer->cancel();
}

bool StopEvent::is_set() const { return set_; }

void StopEvent::Wait::interrupt() {
    if (timer_) static_cast<asio::steady_timer*>(timer_)->cancel();
}

asio::awaitable<bool> StopEvent::wait_for(Duration limit, Wait* wait) {
    if (set_) co_return true;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto position = waiters_->timers.insert(waiters_->timers.end(), &timer);
    // The timer is known to the event and to the holder of `wait` only while
    // this frame lives, however the wait ends.
    struct Registered {
        std::list<asio::steady_timer*>& timers;
        std::list<asio::steady_timer*>::iterator position;
        Wait* wait;
        ~Registered() {
            timers.erase(position);
            if (wait) wait->timer_ = nullptr;
        }
    } registered{waiters_->timers, position, wait};
    if (wait) wait->timer_ = &timer;
    // A cancelled wait (the event set or interrupted, or the task itself
    // cancelled) and an expired one all end here; the flag and the task's
    // cancellation state tell them apart.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (set_) co_return true;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return false;
}

asio::awaitable<void> StopEvent::wait() {
    for (;;) {
        bool set = co_await wait_for(std::chrono::hours(24));
        if (set) co_return;
    }
}

}  // namespace quvela
