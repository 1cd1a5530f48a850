// Numbering a managed job's log lines when the provider's log service shows
// lines late and not always in time order, while log events are numbered by
// their place in the listing (read from its head at every call). While a job
// runs only lines older than a settling margin are numbered: a newer one
// could still be preceded by one that has not appeared yet.
//
// After the end nothing new is written, and what is still on its way was
// sent by then: the log counts as read once the listing has stayed the same
// across reads a quiet margin apart, the job ended that long ago and its
// newest line arrived that long ago. The settling margin bounds the wait:
// once the job ended that long ago and no line arrived within it, the log
// counts as read whatever the listing did.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "core/sleep.hpp"
#include "core/time.hpp"

namespace quvela::compute::cloud {

// Log ingestion delays are a matter of seconds; a minute covers their slow
// moments and costs a minute of delay on a running batch job's lines.
inline constexpr Duration LOG_SETTLING_MARGIN = std::chrono::seconds(60);
// Longer than a log agent's flush interval after its program has exited plus
// the service's usual ingestion delay, and short enough that a job's
// terminal event follows its end within two poll intervals.
inline constexpr Duration LOG_QUIET_MARGIN = std::chrono::seconds(5);

// The waits and clocks of a batch gateway, injected by tests; the margins
// serve the gateways whose logs settle (a gateway that reads its logs by
// byte offset has no use for them).
struct GatewayTiming {
    Sleep sleep = timer_sleep();
    SteadyClock steady = real_steady_clock();
    // The wall clock that log lines' ages are judged by.
    Clock now = system_clock();
    Duration settling_margin = LOG_SETTLING_MARGIN;
    Duration quiet_margin = LOG_QUIET_MARGIN;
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

// What the reads of ended jobs saw of their listings: a listing that stays
// the same from one read to a later one is quiet. Kept in memory only: after
// a restart the first read starts the wait again.
class EndedLogListings {
public:
    struct Mark {
        std::uint64_t lines = 0;
        std::optional<Time> newest;
        bool operator==(const Mark&) const = default;
    };
    // Records this read's `mark`; true when the same was seen `quiet` or
    // longer before `now`.
    bool quiet_for(const std::string& provider_job_id, const Mark& mark, SteadyTime now, Duration quiet);
    void forget(const std::string& provider_job_id);

private:
    struct Seen {
        Mark mark;
        SteadyTime since;
        SteadyTime last;
    };
    std::mutex mutex_;
    std::map<std::string, Seen> seen_;
};

// The answer to an events call: the state event of a job still running
// (when above the cursor), the log's events, then the terminal state event
// once the log has ended.
std::vector<BackendEvent> job_events(const std::string& provider_job_id, const Nat& cursor, const Nat& state_sequence,
                                     bool terminal, JobState state, const std::string& message, LogRead logs);

// One read of a job's log from its head, fed its lines in listing order.
class SettledLogRead {
public:
    SettledLogRead(const GatewayTiming& timing, LogNumbering numbering, std::string provider_job_id, Nat cursor,
                   std::shared_ptr<EndedLogListings> listings = {});

    // The job has ended (`ended` unknown: long ago): the read ends the log
    // only once the listing is quiet or the settling margin has passed.
    void job_ended(std::optional<Time> ended);
    // A line stamped `stamp` that the provider received at `received`.
    // False when the read stops here: the line is not settled (it and all
    // after it wait for a later call) or the answer is full.
    bool add(std::optional<Time> stamp, std::optional<Time> received, std::string_view message);
    LogRead take();

private:
    bool settled(const std::optional<Time>& at) const { return !at || *at < settled_before_; }
    bool quiet(const std::optional<Time>& at) const { return !at || *at <= quiet_before_; }
    // False once the answer is full.
    bool number(const std::optional<Time>& stamp, std::string_view message);

    struct Held {
        std::optional<Time> stamp;
        std::string message;
    };

    LogNumbering numbering_;
    std::string provider_job_id_;
    Nat cursor_;
    std::shared_ptr<EndedLogListings> listings_;
    Time now_;
    SteadyTime steady_now_;
    Duration quiet_margin_;
    Time settled_before_;
    Time quiet_before_;
    bool ended_ = false;
    std::optional<Time> ended_at_;
    std::uint64_t number_ = 0;
    // Every line the listing held, and the newest arrival among them.
    std::uint64_t listed_ = 0;
    std::optional<Time> newest_;
    // After the end: the unsettled lines, numbered only if the listing
    // proves quiet; `held_new_` of them lie above the cursor.
    std::vector<Held> held_;
    std::size_t held_new_ = 0;
    // The whole listing was read (no answer filled up first).
    bool complete_ = true;
    LogRead out_;
};

}  // namespace quvela::compute::cloud
