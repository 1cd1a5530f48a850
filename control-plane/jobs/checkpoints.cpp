// The orchestrator's calls into checkpoint lineages: a launch binds a retry
// to the verified checkpoints of the attempt before it, every staging of a
// bound attempt verifies them again, and a recorded provider failure
// captures them.
#include "jobs/orchestrator_state.hpp"

namespace quvela::jobs {

asio::awaitable<std::optional<CheckpointRecovery>> Orchestrator::State::launch_recovery(domain::Job job,
                                                                                        domain::RunSpec,
                                                                                        domain::JobAttempt latest) {
    std::optional<CheckpointRecovery> recovery = checkpoints->verified_recovery(job.id, latest.id);
    if (!recovery && !checkpoints->collection_recorded(job.id, latest.id)) {
        co_await checkpoints->recover_from_persisted_attempt(job.id, latest);
        recovery = checkpoints->verified_recovery(job.id, latest.id);
    }
    co_return recovery;
}

std::optional<CheckpointRecovery> Orchestrator::State::checkpoint_recovery_for_attempt(
    const domain::JobAttempt& attempt) {
    return checkpoints->recovery_for_attempt(attempt);
}

compute::JobBundle Orchestrator::State::prepare_attempt_bundle(const compute::JobBundle& bundle,
                                                               const domain::JobAttempt& attempt,
                                                               const std::optional<CheckpointRecovery>& recovery) {
    return checkpoints->prepare_attempt_bundle(bundle, attempt, recovery);
}

asio::awaitable<void> Orchestrator::State::capture_checkpoint_after_failure(
    Uuid job_id, Uuid attempt_id, std::shared_ptr<compute::ComputeBackend> backend, compute::Submission submission) {
    co_await checkpoints->capture_after_failure(job_id, attempt_id, *backend, std::move(submission));
}

}  // namespace quvela::jobs
