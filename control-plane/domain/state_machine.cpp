/*
 * Applies the table behind can_transition at run time, to list a state's targets and to move a
 * job, so a listed target is one that transition_job accepts.
 */
#include "domain/state_machine.hpp"

namespace quvela::domain {

std::vector<JobState> allowed_targets(JobState current) {
    std::vector<JobState> out;
    for (JobState target : enum_values<JobState>())
        if (can_transition(current, target)) out.push_back(target);
    return out;
}

InvalidJobTransition::InvalidJobTransition(JobState current, JobState target)
    : ValueError("illegal job transition: " + std::string(to_text(current)) + " -> " +
                 std::string(to_text(target))),
      current_(current),
      target_(target) {}

Job transition_job(const Job& job, JobState target, const Clock& clock) {
    if (!can_transition(job.state, target)) throw InvalidJobTransition(job.state, target);
    // The check comes first, so a refused move neither copies the job nor reads the clock.
    Job moved = job;
    moved.state = target;
    moved.updated_at = clock();
    return moved;
}

}  // namespace quvela::domain
