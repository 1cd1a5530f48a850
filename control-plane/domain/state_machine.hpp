// The job state machine: the one table of legal moves between job states,
// the terminal states, and the pure operation that moves a Job record. The
// store's conditional transitions consult the same table; a retry reopens a
// failed or canceled job outside it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "domain/enums.hpp"
#include "domain/records.hpp"
#include "core/errors.hpp"
#include "core/time.hpp"

namespace quvela::domain {

inline constexpr std::array<JobState, 3> TERMINAL_STATES = {JobState::succeeded, JobState::failed,
                                                           JobState::canceled};

constexpr std::uint32_t state_bit(JobState s) { return 1u << static_cast<unsigned>(s); }

namespace detail {
template <class... S>
constexpr std::uint32_t states(S... s) {
    return (0u | ... | state_bit(s));
}
}  // namespace detail

// For every state (by its index), the set of states it may move to.
inline constexpr std::array<std::uint32_t, enum_count<JobState>()> ALLOWED_TRANSITIONS = [] {
    using enum JobState;
    using detail::states;
    std::array<std::uint32_t, enum_count<JobState>()> t{};
    t[static_cast<int>(draft)] = states(validating, canceled);
    t[static_cast<int>(validating)] = states(staging, failed, canceling);
    t[static_cast<int>(staging)] = states(submitted, failed, canceling);
    t[static_cast<int>(submitted)] = states(queued, running, failed, canceling);
    t[static_cast<int>(queued)] = states(running, failed, canceling);
    t[static_cast<int>(running)] = states(finalizing, failed, canceling);
    t[static_cast<int>(finalizing)] = states(succeeded, failed, canceling);
    t[static_cast<int>(canceling)] = states(canceled, running, finalizing, succeeded, failed);
    return t;
}();

constexpr bool is_terminal(JobState state) {
    for (JobState t : TERMINAL_STATES)
        if (t == state) return true;
    return false;
}

constexpr bool can_transition(JobState current, JobState target) {
    return (ALLOWED_TRANSITIONS[static_cast<std::size_t>(current)] & state_bit(target)) != 0;
}

// The allowed targets of a state, in declaration order.
std::vector<JobState> allowed_targets(JobState current);

// "illegal job transition: draft -> running"
class InvalidJobTransition : public ValueError {
public:
    InvalidJobTransition(JobState current, JobState target);
    JobState current() const noexcept { return current_; }
    JobState target() const noexcept { return target_; }
    std::string_view kind_name() const noexcept override { return "InvalidJobTransition"; }

private:
    JobState current_;
    JobState target_;
};

// A copy of the job in the target state with updated_at set to now; every
// other field unchanged. Throws InvalidJobTransition for a refused move.
Job transition_job(const Job& job, JobState target, const Clock& clock = system_clock());

}  // namespace quvela::domain
