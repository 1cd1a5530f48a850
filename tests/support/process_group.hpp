// Whether a process group a test started has ended: no process is left in
// it, allowing a moment for the last ones to be reaped.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/eventually.hpp"

namespace quvela::testing {

inline bool group_gone(pid_t leader) {
    return quvela::testing::eventually([&] { return ::kill(-leader, 0) != 0 && errno == ESRCH; },
                                       std::chrono::seconds(3), std::chrono::milliseconds(10));
}

}  // namespace quvela::testing
