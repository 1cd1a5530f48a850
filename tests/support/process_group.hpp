// Whether a process group a test started has ended: no process is left in
// it, allowing a moment for the last ones to be reaped.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quvela::testing {

inline bool group_gone(pid_t leader) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (::kill(-leader, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quvela::testing
