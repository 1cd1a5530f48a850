// The steps of a test of a gateway's late log lines: before each, what the
// provider's log service shows and the wall clock the gateway reads; after
// it, the lines one events call numbered and whether it ended with the
// terminal event.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "compute/contract.hpp"
#include "time.hpp"

namespace quvela::cloud::testing {

struct LogStep {
    std::string name;
    std::function<void()> before;
    double clock;  // seconds after the test's origin
    std::vector<std::string> lines;
    bool terminal;
};

// Each step from `cursor` on, `events(cursor)` an events call at the wall
// clock `wall` set to `origin` + the step's clock; the cursor after them.
template <class Events>
Nat check_log_steps(std::span<const LogStep> steps, double origin, Time& wall, Nat cursor, const Nat& terminal,
                    Events&& events) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        wall = Time::from_utc_micros(static_cast<std::int64_t>((origin + step.clock) * 1e6));
        std::vector<std::string> lines;
        bool ended = false;
        for (const auto& event : events(cursor)) {
            EXPECT_GT(event.sequence, cursor);
            cursor = event.sequence;
            if (event.kind == compute::BackendEventKind::stdout_text) lines.push_back(event.message);
            ended = ended || event.sequence == terminal;
        }
        EXPECT_EQ(lines, step.lines);
        EXPECT_EQ(ended, step.terminal);
    }
    return cursor;
}

}  // namespace quvela::cloud::testing
