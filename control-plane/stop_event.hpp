// A one-shot event on the event loop: long-running tasks (the lease worker,
// event streams) wait on it with a time limit, and setting it ends every
// wait at once. Set and awaited on the loop's thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "duration.hpp"

namespace quvela {

class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void set();
    bool is_set() const;
    // Ends every wait now running as if its limit had passed; the event
    // stays unset.
    void interrupt();
    // Returns true when the event was set before `limit` passed.
    boost::asio::awaitable<bool> wait_for(Duration limit);
    boost::asio::awaitable<void> wait();

private:
    struct Waiters;
    bool set_ = false;
    std::unique_ptr<Waiters> waiters_;
};

}  // namespace quvela
