// What the managed backends (the three batch services here, Kubernetes
// beside them) share once a job is submitted: the stream of a provider's
// numbered events that ends after a terminal one, the cancel that waits for
// a terminal status up to a deadline, and the waits between provider calls,
// all through an injected sleep and steady clock. The backend hands in its
// provider calls and its texts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "core/sleep.hpp"

namespace quvela::compute::cloud {

struct ManagedTiming {
    Sleep sleep = timer_sleep();
    SteadyClock now = real_steady_clock();
};

// The most events handed to the sink at once; the loop gets a turn between
// slices.
inline constexpr std::size_t EVENT_SLICE = 500;

// A provider's log line as an event message: past LOG_MESSAGE_LIMIT code
// points, the first LOG_MESSAGE_KEPT and " [truncated]".
inline constexpr std::size_t LOG_MESSAGE_LIMIT = 10000;
inline constexpr std::size_t LOG_MESSAGE_KEPT = 9988;
std::string cut_log_message(std::string_view message);

// A provider's state as an event of kind "state".
BackendEvent provider_state_event(const std::string& provider_job_id, Nat sequence, JobState state,
                                  std::string message);

// A provider's reading of one job (a record with its state, provider state,
// exit code and message) as the contract's status of `provider_job_id`.
template <class Snapshot>
BackendStatus provider_status(const std::string& provider_job_id, const Snapshot& snapshot) {
    BackendStatus status;
    status.provider_job_id = provider_job_id;
    status.state = snapshot.state;
    status.provider_state = snapshot.provider_state;
    status.observed_at = utc_now();
    status.exit_code = snapshot.exit_code;
    status.message = snapshot.message;
    return domain::build(std::move(status));
}

struct StreamCalls {
    // The provider's events above the cursor, ascending.
    std::function<asio::awaitable<std::vector<BackendEvent>>(Nat cursor)> events;
    std::function<asio::awaitable<BackendStatus>()> status;
};

struct StreamSettings {
    std::string provider_job_id;
    Duration poll_interval{5000};
    // The provider's own events end with its terminal one, after every log
    // event: a terminal status alone never ends the stream.
    bool authoritative_terminal_events = false;
    // The sequence of that terminal event, when it is fixed.
    std::optional<Nat> terminal_event_sequence;
    // "cloud event belongs to another provider job"
    std::string other_job_message;
    // "Cloud state: ", before the provider state in a made-up final event
    std::string state_prefix;
};

// Events above `cursor` to the sink in order, until a terminal one. After a
// terminal status, events are asked for again at once while new ones come, with
// a turn for the loop between calls, so that a log backlog drains without
// waiting a poll interval per batch.
asio::awaitable<void> stream_provider_events(const StreamCalls& calls, const StreamSettings& settings,
                                             const ManagedTiming& timing, Nat cursor, EventSink sink);

struct CancelCalls {
    std::function<asio::awaitable<BackendStatus>()> status;
    // True when the provider took the request.
    std::function<asio::awaitable<bool>()> request_cancel;
};

// A terminal job is left alone; otherwise the request, then status reads a
// poll interval apart until a terminal one or the deadline.
asio::awaitable<CancelResult> cancel_provider_job(const CancelCalls& calls, Duration poll_interval, Duration timeout,
                                                  const ManagedTiming& timing);

}  // namespace quvela::compute::cloud
