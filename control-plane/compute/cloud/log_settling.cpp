/*
 * Numbers a managed job's log lines and turns those above the cursor into stdout events. Lines go
 * through add in listing order until it returns false, take moves the result out, and job_events
 * merges it with the job's state event. Counting starts afresh with each SettledLogRead, so a line
 * keeps its number only while the lines before it stay the same. If the job has ended, job_ended
 * must come before the first add, because it overwrites the at_end that add may have cleared.
 */
#include "compute/cloud/log_settling.hpp"

#include "compute/cloud/managed_core.hpp"
#include "errors.hpp"

namespace quvela::compute::cloud {

// The clock is read once, so one cutoff holds for the whole read; now_ must stay declared before
// settled_before_, which is computed from it.
SettledLogRead::SettledLogRead(const GatewayTiming& timing, LogNumbering numbering, std::string provider_job_id,
                               Nat cursor)
    : numbering_(std::move(numbering)),
      provider_job_id_(std::move(provider_job_id)),
      cursor_(std::move(cursor)),
      now_(timing.now()),
      settled_before_(now_.plus_micros(
          -std::chrono::duration_cast<std::chrono::microseconds>(timing.settling_margin).count())) {}

void SettledLogRead::job_ended(std::optional<Time> ended) {
    ended_ = true;
    // A job that ended within the margin may still have lines on their way.
    out_.at_end = settled(ended);
}

std::vector<BackendEvent> job_events(const std::string& provider_job_id, const Nat& cursor, const Nat& state_sequence,
                                     bool terminal, JobState state, const std::string& message, LogRead logs) {
    std::vector<BackendEvent> out;
    const bool fresh = state_sequence > cursor;
    if (!terminal && fresh) out.push_back(provider_state_event(provider_job_id, state_sequence, state, message));
    for (auto& event : logs.events) out.push_back(std::move(event));
    if (terminal && fresh && logs.at_end) out.push_back(provider_state_event(provider_job_id, state_sequence, state, message));
    return out;
}

bool SettledLogRead::add(std::optional<Time> stamp, std::optional<Time> received, std::string_view message) {
    // An unsettled line may still be preceded by one that has not appeared.
    if (!settled(stamp ? stamp : received)) {
        out_.at_end = false;
        return false;
    }
    // The listing changed within the margin: more may follow.
    if (ended_ && !settled(received)) out_.at_end = false;
    ++number_;
    if (numbering_.base + number_ >= numbering_.terminal)
        throw RuntimeError(numbering_.provider + " log exceeds the cursor namespace");
    const Nat sequence(numbering_.base + number_);
    // Lines at or below the cursor still use up a number: with base 100 and cursor 102, two lines
    // pass without an event and the third becomes 103.
    if (sequence <= cursor_) return true;
    BackendEvent item;
    item.sequence = sequence;
    item.provider_job_id = provider_job_id_;
    item.kind = BackendEventKind::stdout_text;
    item.message = cut_log_message(message);
    item.created_at = stamp ? stamp->to_utc() : now_;
    out_.events.push_back(std::move(item));
    if (out_.events.size() < numbering_.per_call) return true;
    out_.at_end = false;
    return false;
}

}  // namespace quvela::compute::cloud
