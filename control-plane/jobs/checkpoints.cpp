// The orchestrator's side of checkpoint lineages. Until checkpoint capture
// exists, a run carries no recovery: every attempt's bundle is the compiled
// one bound to the attempt, and a failed run captures nothing.
#include "jobs/orchestrator_state.hpp"

namespace quvela::jobs {

asio::awaitable<std::optional<CheckpointRecovery>> Orchestrator::State::launch_recovery(domain::Job,
                                                                                        domain::RunSpec,
                                                                                        domain::JobAttempt) {
    co_return std::nullopt;
}

std::optional<CheckpointRecovery> Orchestrator::State::checkpoint_recovery_for_attempt(const domain::JobAttempt&) {
    return std::nullopt;
}

compute::JobBundle Orchestrator::State::prepare_attempt_bundle(const compute::JobBundle& bundle,
                                                               const domain::JobAttempt& attempt,
                                                               const std::optional<CheckpointRecovery>&) {
    compute::JobBundle prepared = bundle;
    prepared.attempt_id = attempt.id;
    return prepared;
}

asio::awaitable<void> Orchestrator::State::capture_checkpoint_after_failure(Uuid, Uuid,
                                                                            std::shared_ptr<compute::ComputeBackend>,
                                                                            compute::Submission) {
    co_return;
}

}  // namespace quvela::jobs
