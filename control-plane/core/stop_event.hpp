// A one-shot event on the event loop: long-running tasks (the lease worker,
// event streams) wait on it with a time limit, and setting it ends every
// wait at once. Set and awaited on the loop's thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "core/duration.hpp"

namespace quvela {

class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    // One wait on the event, held by whoever may need to cut it short: the
    // event is shared by every long-running task, so a wake for one of them
    // must end that task's wait alone.
    class Wait {
    public:
        // Ends the wait now running, if any, as if its limit had passed;
        // the event stays unset.
        void interrupt();

    private:
        friend class StopEvent;
        void* timer_ = nullptr;
    };

    void set();
    bool is_set() const;
    // Returns true when the event was set before `limit` passed; `wait`, when
    // given, can end this wait early (see Wait).
    boost::asio::awaitable<bool> wait_for(Duration limit, Wait* wait = nullptr);
    boost::asio::awaitable<void> wait();

private:
    struct Waiters;
    bool set_ = false;
    std::unique_ptr<Waiters> waiters_;
};

}  // namespace quvela
