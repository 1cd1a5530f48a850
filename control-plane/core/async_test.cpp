/*
 * Exercises offload, together and offload_together on an io_context. The tests spawn detached
 * coroutines, turn the loop on the test's own thread, and afterwards check what the coroutines and
 * the offloaded work left in captured variables. Locals captured by reference must outlive the
 * loop's run, so they are declared before the spawn and read after run() returns. The test that
 * destroys its loop in mid-work keeps its flags in shared ownership instead, since the coroutine,
 * the work and a helper thread all hold them.
 */
#include "core/async.hpp"
#include "core/async_join.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "core/errors.hpp"
#include "support/eventually.hpp"

namespace quvela {
namespace {

TEST(Offload, RunsOnThePoolAndResumesOnTheLoop) {
    asio::io_context loop;
    const auto loop_thread = std::this_thread::get_id();
    // A default id belongs to no running thread, so the check that worker differs from the loop's
    // thread would also pass if the work never ran; the result of 42 shows that it did.
    std::thread::id worker, resumed;
    int result = 0;
    std::string error;
    bool void_ran = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // Each lambda named first (see async.hpp).
            auto answer = [&] {
                worker = std::this_thread::get_id();
                return 42;
            };
            result = co_await offload(answer);
            resumed = std::this_thread::get_id();
            auto void_work = [&] { void_ran = true; };
            co_await offload(void_work);
            // A capture that owns memory: destroyed exactly once.
            auto failing = [owned = std::string(64, 'x')]() -> int { throw ValueError("bad digest"); };
            try {
                co_await offload(std::move(failing));
            } catch (const ValueError& e) {
                error = e.what();
            }
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(result, 42);
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(resumed, loop_thread);
    EXPECT_TRUE(void_ran);
    EXPECT_EQ(error, "bad digest");
}

TEST(Offload, BlockingWorkDoesNotStallTheLoop) {
    asio::io_context loop;
    // Written on the loop's thread and read on the pool's, hence atomic; ticks is touched by the
    // loop's thread alone and can stay a plain int.
    std::atomic<bool> release{false};
    int ticks = 0;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto wait_for_release = [&] {
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            co_await offload(wait_for_release);
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Release is set only after five timer waits have completed on the loop. If offload
            // held up the loop, the timers could not fire and run() would not return, so that
            // failure shows as a hang and not as a wrong count.
            for (; ticks < 5; ++ticks) {
                timer.expires_after(std::chrono::milliseconds(2));
                co_await timer.async_wait(asio::use_awaitable);
            }
            release = true;
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(ticks, 5);
}

TEST(Offload, DestroyingALoopWaitsForItsWorkAndDropsTheCompletion) {
    struct Flags {
        std::atomic<bool> release{false}, finished{false}, resumed{false};
    };
    auto flags = std::make_shared<Flags>();
    // Held by pointer so that the test chooses the moment of destruction with reset().
    auto loop = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *loop,
        [flags]() -> asio::awaitable<void> {
            auto slow = [flags] {
                while (!flags->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                flags->finished = true;
                return std::string(64, 'x');  // a result that owns memory
            };
            std::string result = co_await offload(slow);
            flags->resumed = true;
        },
        asio::detached);
    // The coroutine runs up to its offload, then the loop is left as a
    // stopped server leaves it.
    while (offloaded_work(loop->get_executor()).outstanding() == 0) loop->poll();
    // After stop() the loop runs no further handlers, so a completion queued from now on cannot
    // resume the coroutine.
    loop->stop();
    // The release needs its own thread because this one is about to block in loop.reset(). The
    // delay gives the destruction time to begin while the work is still waiting.
    std::thread releaser([flags] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flags->release = true;
    });
    loop.reset();
    // Read straight after reset(), before the releaser is joined: finished can be relied on here
    // only if the destruction waited for the work.
    EXPECT_TRUE(flags->finished);
    EXPECT_FALSE(flags->resumed);
    releaser.join();
}

TEST(Offload, TheWorksCapturesAreReleasedBeforeTheCoroutineResumes) {
    // A capture whose release takes a while, as closing a store's last
    // connection does: the coroutine must not go on (and remove the store's
    // files, say) while the pool still holds it.
    struct SlowRelease {
        std::shared_ptr<std::atomic<bool>> released;
        explicit SlowRelease(std::shared_ptr<std::atomic<bool>> flag) : released(std::move(flag)) {}
        // Moving a shared_ptr leaves the source null, so of all the objects a capture passes
        // through just the last one sleeps and sets the flag. Declaring the move constructor also
        // rules out copies, which would set it more than once.
        SlowRelease(SlowRelease&&) noexcept = default;
        SlowRelease& operator=(SlowRelease&&) = delete;
        ~SlowRelease() {
            if (!released) return;  // moved from
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            *released = true;
        }
    };
    asio::io_context loop;
    auto released = std::make_shared<std::atomic<bool>>(false);
    bool released_on_resume = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto work = [hold = SlowRelease(released)] { return hold.released != nullptr; };
            // Moved, because the capture cannot be copied. The local `work` is left with a null
            // pointer, and its own destruction at the end of the coroutine releases nothing.
            const bool held = co_await offload(std::move(work));
            // The 50 ms sleep in the destructor widens the window: a coroutine resumed before the
            // capture is gone would read false here. `held` shows that the work ran with its
            // capture intact.
            released_on_resume = held && *released;
        },
        asio::detached);
    loop.run();
    EXPECT_TRUE(released_on_resume);
}

TEST(Offload, ALoopThatRunsOnReceivesEveryCompletion) {
    asio::io_context loop;
    int done = 0;
    for (int i = 0; i < 50; ++i)
        asio::co_spawn(
            loop,
            [&done, i]() -> asio::awaitable<void> {
                auto work = [i] { return i; };
                // The comparison binds tighter than +=, so each completion adds 1, whatever i is.
                // The right side is evaluated first, so done is read after the coroutine resumes
                // and additions by the other coroutines are not lost.
                done += co_await offload(work) >= 0;
            },
            asio::detached);
    loop.run();
    EXPECT_EQ(done, 50);
    // A task hands back its ticket just after queueing its completion, so
    // the last one may still hold it for a moment after run() returns.
    quvela::testing::eventually([&] { return offloaded_work(loop.get_executor()).outstanding() == 0; },
                                std::chrono::seconds(10), std::chrono::milliseconds(1));
    EXPECT_EQ(offloaded_work(loop.get_executor()).outstanding(), 0u);
}

// Several operations awaited at once report one failure of their own kind:
// that of the first operation, in the order given, that failed other than by
// being cancelled (asio's && threw multiple_exceptions, naming neither), and
// a cancellation from outside stays a cancellation.
TEST(Together, ReportsTheFirstRealFailureInTheOrderGiven) {
    asio::io_context loop;
    struct Case {
        const char* name;
        std::function<asio::awaitable<std::string>(asio::io_context&)> run;
        std::string outcome;
    };
    auto failing = [](std::string kind) {
        // The return type is spelled out because a body that only throws would deduce void, and
        // outcome_of needs two values it can add.
        return [kind] () -> int {
            if (kind == "value") throw ValueError("queues refused");
            throw RuntimeError("definitions refused");
        };
    };
    // Captures nothing and takes its arguments by value, so the coroutine frame holds everything
    // it needs after the call returns.
    auto waits = [](std::chrono::milliseconds how_long, bool fails) -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
        co_await timer.async_wait(asio::use_awaitable);
        if (fails) throw FileError("the command failed");
        co_return 1;
    };
    // Turns either ending into one comparable string. The operation is taken by value so that this
    // frame owns it until it is awaited.
    auto outcome_of = [](auto operation) -> asio::awaitable<std::string> {
        try {
            auto values = co_await std::move(operation);
            co_return "values " + std::to_string(std::get<0>(values) + std::get<1>(values));
        } catch (const std::exception& e) {
            co_return std::string(exception_kind_name(e)) + ": " + e.what();
        }
    };
    const std::vector<Case> cases = {
        {"both offloaded calls fail",
         [&](asio::io_context&) { return outcome_of(offload_together(failing("value"), failing("runtime"))); },
         "ValueError: queues refused"},
        {"only the second fails", [&](asio::io_context&) {
             auto fine = [] { return 2; };
             return outcome_of(offload_together(std::move(fine), failing("runtime")));
         },
         "RuntimeError: definitions refused"},
        {"a failure cancels the other, which is not what is reported",
         [&](asio::io_context&) { return outcome_of(together(waits(std::chrono::seconds(30), false),
                                                             waits(std::chrono::milliseconds(1), true))); },
         "FileError: the command failed"},
        {"both succeed", [&](asio::io_context&) {
             // Each wait returns 1, hence the sum of 2.
             return outcome_of(together(waits(std::chrono::milliseconds(1), false),
                                        waits(std::chrono::milliseconds(2), false)));
         },
         "values 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        asio::co_spawn(loop, [&]() -> asio::awaitable<void> { outcome = co_await c.run(loop); }, asio::detached);
        // run() leaves the loop stopped once it is out of work, and a later run() would return at
        // once. The coroutine spawned above stays queued across the restart.
        loop.restart();
        loop.run();
        EXPECT_EQ(outcome, c.outcome);
    }

    // Cancelled from outside: every operation ends by the cancellation, and
    // that is what the caller sees.
    asio::cancellation_signal stop;
    std::string outcome;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            try {
                co_await together(waits(std::chrono::seconds(30), false), waits(std::chrono::seconds(30), false));
                // Marks a normal return, which must not happen when both waits are cancelled.
                outcome = "ended";
            } catch (const boost::system::system_error& e) {
                outcome = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
            } catch (const std::exception& e) {
                outcome = std::string(exception_kind_name(e)) + ": " + e.what();
            }
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    // Posted so that the signal is emitted inside run(), queued behind the start of the coroutine.
    // Terminal is the cancellation type that a coroutine started by co_spawn accepts by default.
    asio::post(loop, [&] { stop.emit(asio::cancellation_type::terminal); });
    loop.restart();
    loop.run();
    EXPECT_EQ(outcome, "cancelled");
}

}  // namespace
}  // namespace quvela
