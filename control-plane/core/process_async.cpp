/*
 * Runs a child process without blocking the event loop. run_async spawns the child, moves the
 * parent's pipe ends into stream descriptors and awaits two readers, a writer and an exit watcher
 * together. They share the Completed record and the Child in its frame by reference, so that frame
 * must outlive them. The exit status is read last, once the child has ended or been killed at the
 * time limit.
 */
#include "core/process_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>

#include "core/async_join.hpp"

namespace quvela::process {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

namespace {

// Keeps at most cap bytes but goes on reading and discarding the rest, so the child never blocks
// on a full pipe. With a cap of 1000, 900 bytes held and 300 read, 100 are kept and truncated is
// set.
asio::awaitable<void> read_into(stream_descriptor& stream, std::string& into, bool& truncated, std::size_t cap) {
    if (!stream.is_open()) co_return;
    std::vector<char> buffer(65536);
    while (true) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        std::size_t room = cap > into.size() ? cap - into.size() : 0;
        std::size_t keep = std::min(room, n);
        // Bytes are stored before the error is looked at, so data delivered along with an error is
        // not lost.
        into.append(buffer.data(), keep);
        if (keep < n) truncated = true;
        // Cancellation has to surface as an exception; returning here would pass for a normal end
        // of output.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return;  // end of output, or a broken pipe
    }
}

asio::awaitable<void> write_input(stream_descriptor& stream, const std::string& input) {
    if (!stream.is_open()) co_return;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // Closing also gives the child its end of input, without which a program such as cat would
    // never finish.
    stream.close();  // a child that stopped reading early is not an error
}

// A pidfd becomes readable when the process ends.
asio::awaitable<void> wait_exit(stream_descriptor& pidfd, Child& child) {
    if (pidfd.is_open()) {
        auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // Without a pidfd this loop is the whole wait, polling between short pauses that leave the
    // loop free.
    while (!child.try_wait()) {
        pause.expires_after(Duration(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<Completed> run_async(Options options, Limits limits) {
    auto executor = co_await asio::this_coro::executor;
    // A group of its own lets the kill at the time limit reach the child's descendants without
    // touching the caller's group.
    if (limits.time_limit && options.grouping == Grouping::inherit) options.grouping = Grouping::process_group;
    if (!limits.input.empty() && options.standard_input.kind != StreamKind::pipe)
        throw ValueError("input needs a piped standard input");
    Child child = Child::spawn(options);
    Completed done;

    stream_descriptor out(executor), err(executor), in(executor), pid(executor);
    // release() gives up ownership, so the descriptor is closed once, by the stream.
    if (child.standard_output()) out.assign(child.standard_output().release());
    if (child.standard_error()) err.assign(child.standard_error().release());
    if (child.standard_input()) {
        // With nothing to write, the pipe is closed at once and the child reads end of input;
        // write_input then finds its stream closed and returns.
        if (limits.input.empty()) child.standard_input() = files::Fd();
        else in.assign(child.standard_input().release());
    }
    int pidfd = open_pidfd(child.pid());
    if (pidfd >= 0) pid.assign(pidfd);

    auto work = [&]() -> asio::awaitable<void> {
        co_await together(completion_of(read_into(out, done.output, done.output_truncated, limits.max_output_bytes)),
                          completion_of(read_into(err, done.error, done.error_truncated, limits.max_output_bytes)),
                          completion_of(write_input(in, limits.input)), completion_of(wait_exit(pid, child)));
    };

    // Any way out other than the child's own end kills its group; the
    // Child's destructor does the same should this coroutine be destroyed.
    if (limits.time_limit) {
        asio::steady_timer timer(executor, *limits.time_limit);
        // The first side to finish cancels the other and waits for it to unwind, so no reader
        // still touches done afterwards. Index 1 means the timer won.
        auto outcome = co_await (work() || timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) {
            done.timed_out = true;
            child.kill_and_reap();
        }
    } else {
        co_await work();
    }
    done.exit_status = child.wait();
    co_return done;
}

asio::awaitable<Completed> run_async(Options options) { return run_async(std::move(options), Limits{}); }

}  // namespace quvela::process
