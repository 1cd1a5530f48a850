// Numbering a managed job's log lines when the provider's log service shows
// lines late and not always in time order, while log events are numbered by
// their place in the listing (read from its head at every call). While a job
// runs only lines older than a settling margin are numbered: a newer one
// could still be preceded by one that has not appeared yet. After the end
// the log counts as read only once the job ended, and the listing last
// changed, that long ago.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compute/contract.hpp"
#include "sleep.hpp"
#include "time.hpp"

namespace quvela::compute::cloud {

// Log ingestion delays are a matter of seconds; a minute covers their slow
// moments and costs a minute of delay on a batch job's lines.
inline constexpr Duration LOG_SETTLING_MARGIN = std::chrono::seconds(60);

struct GatewayTiming {
    Sleep sleep = timer_sleep();
    SteadyClock steady = real_steady_clock();
    // The wall clock that log lines' ages are judged by.
    Clock now = system_clock();
    Duration settling_margin = LOG_SETTLING_MARGIN;
};

// The numbers log lines take: BASE + 1 for the first, below TERMINAL (the
// terminal event's); at most PER_CALL events in one answer.
struct LogNumbering {
    std::uint64_t base = 0;
    std::uint64_t terminal = 0;
    std::size_t per_call = 0;
    // "AWS", in "AWS log exceeds the cursor namespace"
    std::string provider;
};

struct LogRead {
    std::vector<BackendEvent> events;
    // Every line is read and none can still come: the terminal event may
    // follow.
    bool at_end = true;
};

// The answer to an events call: the state event of a job still running
// (when above the cursor), the log's events, then the terminal state event
// once the log has ended.
std::vector<BackendEvent> job_events(const std::string& provider_job_id, const Nat& cursor, const Nat& state_sequence,
                                     bool terminal, JobState state, const std::string& message, LogRead logs);

// One read of a job's log from its head, fed its lines in listing order.
class SettledLogRead {
public:
    SettledLogRead(const GatewayTiming& timing, LogNumbering numbering, std::string provider_job_id, Nat cursor);

    // The job has ended (`ended` unknown: long ago): the read ends the log
    // only if that is past the margin and no line arrived within it.
    void job_ended(std::optional<Time> ended);
    // A line stamped `stamp` that the provider received at `received`.
    // False when the read stops here: the line is not settled (it and all
    // after it wait for a later call) or the answer is full.
    bool add(std::optional<Time> stamp, std::optional<Time> received, std::string_view message);
    LogRead take() { return std::move(out_); }

private:
    bool settled(const std::optional<Time>& at) const { return !at || *at < settled_before_; }

    LogNumbering numbering_;
    std::string provider_job_id_;
    Nat cursor_;
    Time now_;
    Time settled_before_;
    bool ended_ = false;
    std::uint64_t number_ = 0;
    LogRead out_;
};

}  // namespace quvela::compute::cloud
