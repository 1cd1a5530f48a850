/*
 * Drives offload() from coroutines on a one-threaded event loop. One test follows a value, a void
 * call and an exception to the pool and back; the other checks that the loop still serves timers
 * while a pool thread is blocked. Both spawn detached coroutines and then call run(), which
 * returns once no work is left, so the expectations read the captured locals after the coroutines
 * have ended.
 */
#include "async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "errors.hpp"

namespace quvela {
namespace {

TEST(Offload, RunsOnThePoolAndResumesOnTheLoop) {
    asio::io_context loop;
    const auto loop_thread = std::this_thread::get_id();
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
    // Differing ids show that the lambda ran off the loop, and the next check that the coroutine
    // came back to it.
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(resumed, loop_thread);
    EXPECT_TRUE(void_ran);
    EXPECT_EQ(error, "bad digest");
}

TEST(Offload, BlockingWorkDoesNotStallTheLoop) {
    asio::io_context loop;
    std::atomic<bool> release{false};
    int ticks = 0;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto wait_for_release = [&] {
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            // This coroutine stays suspended until the other one sets release; if the wait ran on
            // the loop's thread, the timer could not fire and run() would not return.
            co_await offload(wait_for_release);
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (; ticks < 5; ++ticks) {
                timer.expires_after(std::chrono::milliseconds(2));
                co_await timer.async_wait(asio::use_awaitable);
            }
            // Reached after five timer waits, so the pool thread is freed only by a loop that kept
            // turning.
            release = true;
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(ticks, 5);
}

}  // namespace
}  // namespace quvela
