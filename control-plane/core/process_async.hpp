// The asynchronous form of the process toolkit: a child run to its end on the
// event loop, its pipes read and its exit awaited without blocking the loop.
// Kept apart from process.hpp so that only callers on the loop pay for Asio.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/process.hpp"

namespace quvela::process {

// As run(), on the calling coroutine's executor. When the time limit passes,
// or the awaiting coroutine is cancelled, the child's group (the child alone
// when it leads none) is killed and the child reaped; cancellation then
// rethrows as operation_aborted.
boost::asio::awaitable<Completed> run_async(Options options, Limits limits);
// Without limits. Not a default argument: g++ 12 destroys a coroutine's
// default argument twice.
boost::asio::awaitable<Completed> run_async(Options options);

}  // namespace quvela::process
