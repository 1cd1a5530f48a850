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

#include "compute/managed/log_settling.hpp"
#include "compute/managed/managed_core.hpp"
#include "compute/protocol/contract.hpp"
#include "support/run_loop.hpp"
#include "core/time.hpp"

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

// A simulated clock shared by a gateway and the stream that polls it: each
// sleep moves it on, and the provider's changes scheduled for a moment
// happen once the clock reaches it. Seconds are counted from `origin` (wall
// clock seconds).
struct SimulatedClock {
    double origin = 0;
    Duration elapsed{0};
    std::vector<std::pair<double, std::function<void()>>> due;  // by time

    double seconds() const { return std::chrono::duration<double>(elapsed).count(); }
    Time wall() const { return Time::from_utc_micros(static_cast<std::int64_t>((origin + seconds()) * 1e6)); }
    SteadyTime steady() const { return SteadyTime{} + elapsed; }
    void advance(Duration wait) {
        elapsed += wait;
        while (!due.empty() && due.front().first <= seconds()) {
            auto change = std::move(due.front().second);
            due.erase(due.begin());
            change();
        }
    }
    // The gateway's timing: the shipped margins on this clock.
    compute::cloud::GatewayTiming gateway_timing() {
        compute::cloud::GatewayTiming timing;
        timing.sleep = [this](Duration wait) -> boost::asio::awaitable<void> {
            advance(wait);
            co_return;
        };
        timing.steady = [this] { return steady(); };
        timing.now = [this] { return wall(); };
        return timing;
    }
};

struct StreamedLog {
    std::vector<std::string> lines;
    std::vector<Nat> sequences;
    // Seconds on the clock when the terminal event was handed over.
    std::optional<double> terminal_at;
};

// The backend's stream of one job's events at the shipped poll interval,
// as the managed backends run it, until its terminal event.
template <class Gateway, class Profile>
StreamedLog stream_job(Gateway& gateway, const Profile& profile, const std::string& id, SimulatedClock& clock,
                       Nat terminal_sequence) {
    namespace cloud = compute::cloud;
    cloud::StreamCalls calls;
    calls.events = [&](Nat cursor) { return gateway.events(profile, id, std::move(cursor)); };
    calls.status = [&]() -> boost::asio::awaitable<compute::BackendStatus> {
        auto snapshot = co_await gateway.status(profile, id);
        co_return cloud::provider_status(id, snapshot);
    };
    cloud::StreamSettings settings;
    settings.provider_job_id = id;
    settings.authoritative_terminal_events = true;
    settings.terminal_event_sequence = terminal_sequence;
    cloud::ManagedTiming timing;
    timing.sleep = [&clock](Duration wait) -> boost::asio::awaitable<void> {
        clock.advance(wait);
        co_return;
    };
    timing.now = [&clock] { return clock.steady(); };
    StreamedLog out;
    auto sink = [&](compute::BackendEvent event) -> boost::asio::awaitable<void> {
        out.sequences.push_back(event.sequence);
        if (event.kind == compute::BackendEventKind::stdout_text) out.lines.push_back(event.message);
        if (event.sequence == terminal_sequence) out.terminal_at = clock.seconds();
        co_return;
    };
    quvela::testing::run(cloud::stream_provider_events(calls, settings, timing, Nat(0), sink));
    return out;
}

}  // namespace quvela::cloud::testing
