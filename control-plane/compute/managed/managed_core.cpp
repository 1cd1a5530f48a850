/*
 * Carries a submitted provider job through to its end, either by streaming its numbered events or
 * by cancelling it. The stream loops over one events call, delivery to the sink in slices, and a
 * status call until that status is terminal; the cursor, raised with each accepted event, ties the
 * rounds together and keeps repeats out. Cancelling asks for the status first, then requests the
 * cancel, then polls. Provider calls, sleep and clock are all handed in by the caller.
 */
#include "compute/managed/managed_core.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/state_machine.hpp"
#include "core/poll.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud {

namespace {

// An event without a state, such as a log line, counts as not terminal and so cannot end the
// stream.
bool terminal(const std::optional<JobState>& state) { return state && domain::is_terminal(*state); }

// Posting to the coroutine's own executor puts its resumption behind handlers already queued
// there, so they run first.
asio::awaitable<void> give_the_loop_a_turn() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// 1200 events go out as 500, 500 and 200, with a turn for the loop before the second and third. An
// empty batch never reaches the sink.
asio::awaitable<void> deliver(const EventSink& sink, std::vector<BackendEvent> events) {
    for (std::size_t start = 0; start < events.size(); start += EVENT_SLICE) {
        if (start > 0) co_await give_the_loop_a_turn();
        const std::size_t end = std::min(events.size(), start + EVENT_SLICE);
        std::vector<BackendEvent> slice(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(start)),
                                        std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(end)));
        co_await sink(std::move(slice));
    }
}

}  // namespace

std::string cut_log_message(std::string_view message) {
    if (text::length(message) <= LOG_MESSAGE_LIMIT) return std::string(message);
    // The suffix is 12 characters long, so a cut message comes to 9988 + 12 = 10000, exactly the
    // limit.
    return std::string(text::cut(message, LOG_MESSAGE_KEPT)) + " [truncated]";
}

BackendEvent provider_state_event(const std::string& provider_job_id, Nat sequence, JobState state,
                                  std::string message) {
    BackendEvent event;
    event.sequence = std::move(sequence);
    event.provider_job_id = provider_job_id;
    event.kind = BackendEventKind::state;
    event.state = state;
    event.message = std::move(message);
    return event;
}

asio::awaitable<void> stream_provider_events(const StreamCalls& calls, const StreamSettings& settings,
                                             const ManagedTiming& timing, Nat cursor, EventSink sink) {
    bool terminal_status_seen = false;
    for (;;) {
        std::vector<BackendEvent> returned = co_await calls.events(cursor);
        bool last_returned_terminal = false;
        std::vector<BackendEvent> fresh;
        for (BackendEvent& event : returned) {
            if (event.provider_job_id != settings.provider_job_id) {
                // What came before it in the batch is still delivered.
                co_await deliver(sink, std::move(fresh));
                throw ValueError(settings.other_job_message);
            }
            // Set before the cursor check, so a terminal event returned again at or below the
            // cursor still counts and no second one is made up further down.
            last_returned_terminal = terminal(event.state);
            // With the cursor at 7, a batch of 6, 8, 8, 9 delivers 8 and 9 once each.
            if (event.sequence <= cursor) continue;
            cursor = event.sequence;
            const bool ends = terminal(event.state);
            fresh.push_back(std::move(event));
            // Anything returned after a terminal event is dropped.
            if (ends) {
                co_await deliver(sink, std::move(fresh));
                co_return;
            }
        }
        // Only what moved the cursor counts as progress: a gateway that
        // answers its last events again would otherwise be asked at once
        // for ever.
        const bool any_delivered = !fresh.empty();
        co_await deliver(sink, std::move(fresh));

        if (!terminal_status_seen) {
            const BackendStatus status = co_await calls.status();
            if (!domain::is_terminal(status.state)) {
                co_await timing.sleep(settings.poll_interval);
                continue;
            }
            if (!settings.authoritative_terminal_events) {
                if (!last_returned_terminal) {
                    BackendEvent made;
                    // One above the last sequence seen, so the made-up event sorts after
                    // everything delivered and a stream resumed from it skips it.
                    made.sequence = cursor + Nat(1);
                    made.provider_job_id = settings.provider_job_id;
                    made.kind = BackendEventKind::state;
                    made.state = status.state;
                    made.message = status.message.empty() ? settings.state_prefix + status.provider_state
                                                          : status.message;
                    std::vector<BackendEvent> one;
                    one.push_back(domain::build(std::move(made)));
                    co_await sink(std::move(one));
                }
                co_return;
            }
            // From here on the status is not asked for again; only a terminal event or the fixed
            // sequence below ends the loop, apart from an exception.
            terminal_status_seen = true;
        }
        // The job has ended; its own terminal event comes after the rest of
        // its log. A cursor already at or past that event (a stream resumed
        // after it was recorded) receives nothing more.
        if (settings.terminal_event_sequence && cursor >= *settings.terminal_event_sequence) co_return;
        if (any_delivered)
            co_await give_the_loop_a_turn();
        else
            co_await timing.sleep(settings.poll_interval);
    }
}

asio::awaitable<CancelResult> cancel_provider_job(const CancelCalls& calls, Duration poll_interval, Duration timeout,
                                                  const ManagedTiming& timing) {
    BackendStatus status = co_await calls.status();
    // The job ended before any request was sent, so the end is confirmed but not credited to this
    // cancel.
    if (domain::is_terminal(status.state)) co_return CancelResult{false, true, std::move(status)};
    if (!co_await calls.request_cancel()) {
        BackendStatus fresh = co_await calls.status();
        co_return CancelResult{false, false, std::move(fresh)};
    }
    status = co_await poll_until_terminal(calls.status, poll_interval, timeout, timing.sleep, timing.now);
    // Polling may also stop at the deadline, so the last status decides whether the end is
    // confirmed.
    const bool confirmed = domain::is_terminal(status.state);
    co_return CancelResult{true, confirmed, std::move(status)};
}

}  // namespace quvela::compute::cloud
