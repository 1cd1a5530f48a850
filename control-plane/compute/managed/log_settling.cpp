#include "compute/managed/log_settling.hpp"

#include "compute/managed/managed_core.hpp"
#include "core/errors.hpp"

namespace quvela::compute::cloud {

namespace {

std::int64_t micros_of(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Jobs whose end was read and whose terminal event never followed (a stream
// given up, a job deleted meanwhile) are forgotten after this long unread.
constexpr auto LISTING_KEPT = std::chrono::hours(1);

}  // namespace

bool EndedLogListings::quiet_for(const std::string& provider_job_id, const Mark& mark, SteadyTime now,
                                 Duration quiet) {
    std::lock_guard lock(mutex_);
    for (auto it = seen_.begin(); it != seen_.end();)
        it = now - it->second.last > LISTING_KEPT ? seen_.erase(it) : std::next(it);
    auto [it, made] = seen_.try_emplace(provider_job_id, Seen{mark, now, now});
    Seen& seen = it->second;
    seen.last = now;
    if (!made && !(seen.mark == mark)) {
        seen.mark = mark;
        seen.since = now;
    }
    return now - seen.since >= quiet;
}

void EndedLogListings::forget(const std::string& provider_job_id) {
    std::lock_guard lock(mutex_);
    seen_.erase(provider_job_id);
}

SettledLogRead::SettledLogRead(const GatewayTiming& timing, LogNumbering numbering, std::string provider_job_id,
                               Nat cursor, std::shared_ptr<EndedLogListings> listings)
    : numbering_(std::move(numbering)),
      provider_job_id_(std::move(provider_job_id)),
      cursor_(std::move(cursor)),
      listings_(std::move(listings)),
      now_(timing.now()),
      steady_now_(timing.steady()),
      quiet_margin_(timing.quiet_margin),
      settled_before_(now_.plus_micros(-micros_of(timing.settling_margin))),
      quiet_before_(now_.plus_micros(-micros_of(timing.quiet_margin))) {}

void SettledLogRead::job_ended(std::optional<Time> ended) {
    ended_ = true;
    ended_at_ = ended;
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

bool SettledLogRead::number(const std::optional<Time>& stamp, std::string_view message) {
    ++number_;
    if (numbering_.base + number_ >= numbering_.terminal)
        throw RuntimeError(numbering_.provider + " log exceeds the cursor namespace");
    const Nat sequence(numbering_.base + number_);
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
    complete_ = false;
    return false;
}

bool SettledLogRead::add(std::optional<Time> stamp, std::optional<Time> received, std::string_view message) {
    ++listed_;
    const std::optional<Time> arrived = received ? received : stamp;
    if (arrived && (!newest_ || *newest_ < *arrived)) newest_ = arrived;
    // An unsettled line may still be preceded by one that has not appeared.
    if (!held_.empty() || !settled(stamp ? stamp : received)) {
        out_.at_end = false;
        if (!ended_ || !listings_) return false;
        // After the end the rest of the listing is still read, to see whether
        // it has stopped changing; its lines wait unnumbered until it has.
        // Only those a quiet listing would answer with keep their text.
        const bool wanted = Nat(numbering_.base + number_ + held_.size() + 1) > cursor_ &&
                            held_new_ < numbering_.per_call;
        held_.push_back({stamp, wanted ? std::string(message) : std::string()});
        if (wanted) ++held_new_;
        return true;
    }
    // The listing changed within the margin: more may follow.
    if (ended_ && !settled(received)) out_.at_end = false;
    return number(stamp, message);
}

LogRead SettledLogRead::take() {
    if (ended_ && listings_ && complete_ && !out_.at_end) {
        const bool listing_quiet =
            listings_->quiet_for(provider_job_id_, {listed_, newest_}, steady_now_, quiet_margin_);
        if (listing_quiet && quiet(ended_at_) && quiet(newest_)) {
            out_.at_end = true;
            for (const Held& line : held_)
                if (!number(line.stamp, line.message)) break;
            // A full answer leaves the rest for the next call.
            if (!complete_) out_.at_end = false;
        }
    }
    if (ended_ && listings_ && out_.at_end) listings_->forget(provider_job_id_);
    return std::move(out_);
}

}  // namespace quvela::compute::cloud
