/*
 * Checks the conversion of seconds to waits, and the polling loop that uses such waits. The
 * polling tests run on a fake clock that moves only when the fake sleep or a fake read advances
 * it, so they take no real time and can state exactly how many reads and sleeps to expect.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/poll.hpp"
#include "core/sleep.hpp"
#include "support/run_loop.hpp"

namespace quvela {
namespace {

using namespace std::chrono_literals;

TEST(RecordSeconds, IsTheSettingRoundedUpToTheMillisecond) {
    struct Case {
        double seconds;
        Duration wait;
    };
    // 3,153,600,000 seconds, the same length as LONGEST_WAIT; the cases one second to either side
    // show where the clamp begins.
    constexpr double century = 100.0 * 365 * 24 * 3600;
    const Case cases[] = {
        {2.0, 2000ms},
        {0.25, 250ms},
        // Neither is exact in binary; read to the microsecond both are whole
        // milliseconds, not a hair below or above one.
        {0.7, 700ms},
        {1.005, 1005ms},
        {0.05, 50ms},
        {300.5, 300500ms},
        // A fraction of a millisecond waits the whole one.
        {0.0011, 2ms},
        {0.0001, 1ms},
        {1e-7, 1ms},
        {std::numeric_limits<double>::denorm_min(), 1ms},
        {0.0, 0ms},
        {-0.0, 0ms},
        {-1.0, 0ms},
        {-std::numeric_limits<double>::infinity(), 0ms},
        {std::numeric_limits<double>::quiet_NaN(), 0ms},
        {std::numeric_limits<double>::infinity(), LONGEST_WAIT},
        {std::numeric_limits<double>::max(), LONGEST_WAIT},
        {1e300, LONGEST_WAIT},
        {century + 1, LONGEST_WAIT},
        {century - 1, LONGEST_WAIT - 1s},
    };
    for (const Case& c : cases) EXPECT_EQ(record_seconds(c.seconds), c.wait) << c.seconds;
}

TEST(RecordSeconds, TheLongestWaitFitsAheadOfTheSteadyClock) {
    const SteadyTime now = std::chrono::steady_clock::now();
    // An overflowing sum would typically wrap to a point before now.
    EXPECT_GT(now + LONGEST_WAIT, now);
}

enum class Phase { running, done };
bool is_terminal(Phase phase) { return phase == Phase::done; }

struct Reading {
    Phase state;
    // The number of the read that produced this value, which lets a test tell which reading was
    // returned.
    int read;
};

// A clock that only moves when the sleep waits, and a status that turns
// terminal at a given read (or never).
struct FakeTime {
    SteadyTime now{};
    std::vector<Duration> slept;
    int reads = 0;
    std::optional<int> terminal_at;
    // Moves the clock by this much on each read, as a slow status command does.
    Duration read_takes{0};

    // Records the wait, advances the clock and finishes without suspending. Like clock() and
    // reader(), it returns a callable that captures this, so the FakeTime must outlive the poll
    // that uses it.
    Sleep sleep() {
        return [this](Duration d) -> boost::asio::awaitable<void> {
            slept.push_back(d);
            now += d;
            co_return;
        };
    }
    SteadyClock clock() {
        return [this] { return now; };
    }
    auto reader() {
        return [this]() -> boost::asio::awaitable<Reading> {
            ++reads;
            // The clock moves before the reading is returned, so the poll sees the time at which
            // the read ended.
            now += read_takes;
            // Terminal from the given read onwards, not at that read alone.
            co_return Reading{terminal_at && reads >= *terminal_at ? Phase::done : Phase::running, reads};
        };
    }
};

TEST(PollUntilTerminal, ReadsAnIntervalApartUntilTerminalOrTheDeadline) {
    struct Case {
        std::string name;
        Duration interval;
        Duration timeout;
        std::optional<int> terminal_at;
        Duration read_takes;
        Phase last_state;
        int reads;
        std::vector<Duration> slept;
    };
    // With a 250 ms timeout the reads fall at 0, 100, 200 and 300 ms: the last sleep is not cut
    // short to 50 ms, and the read after it is still made. With reads of 200 ms and a 500 ms
    // timeout, the first ends at 200, the sleep at 300 and the second read at 500, which is the
    // deadline, so there are two reads and one sleep.
    const Case cases[] = {
        {"terminal at the first read: no wait", 100ms, 1s, 1, 0ms, Phase::done, 1, {}},
        {"terminal at the third read", 100ms, 1s, 3, 0ms, Phase::done, 3, {100ms, 100ms}},
        {"never terminal: reads until the deadline has passed", 100ms, 300ms, std::nullopt, 0ms, Phase::running, 4,
         {100ms, 100ms, 100ms}},
        {"the read that reaches the deadline is the last", 100ms, 250ms, std::nullopt, 0ms, Phase::running, 4,
         {100ms, 100ms, 100ms}},
        {"terminal at the read made at the deadline is seen", 100ms, 300ms, 4, 0ms, Phase::done, 4,
         {100ms, 100ms, 100ms}},
        {"a timeout of zero reads once", 100ms, 0ms, std::nullopt, 0ms, Phase::running, 1, {}},
        // The deadline is taken before the first read: time spent reading
        // counts against it.
        {"slow reads use up the deadline", 100ms, 500ms, std::nullopt, 200ms, Phase::running, 2, {100ms}},
    };
    for (const Case& c : cases) {
        // A fresh clock and fresh counters for each case.
        FakeTime time;
        time.terminal_at = c.terminal_at;
        time.read_takes = c.read_takes;
        const Reading last =
            testing::run(poll_until_terminal(time.reader(), c.interval, c.timeout, time.sleep(), time.clock()));
        EXPECT_EQ(last.state, c.last_state) << c.name;
        EXPECT_EQ(last.read, c.reads) << c.name;
        // Together with the check above, this shows that no further read followed the one
        // returned.
        EXPECT_EQ(time.reads, c.reads) << c.name;
        EXPECT_EQ(time.slept, c.slept) << c.name;
    }
}

TEST(PollUntilTerminal, ACancelledSleepEndsTheWaitWithItsError) {
    FakeTime time;
    Sleep cancelled = [](Duration) -> boost::asio::awaitable<void> {
        throw std::runtime_error("cancelled");
        // Not reached, but it makes the lambda a coroutine, so the exception is thrown when the
        // sleep is awaited and not when it is called.
        co_return;
    };
    EXPECT_THROW(testing::run(poll_until_terminal(time.reader(), 10ms, 1s, cancelled, time.clock())),
                 std::runtime_error);
    // The failed sleep came after the first read, and no other read followed it.
    EXPECT_EQ(time.reads, 1);
}

}  // namespace
}  // namespace quvela
