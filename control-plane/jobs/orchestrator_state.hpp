// What the Orchestrator keeps between calls, shared by its launch and
// monitoring code, result finalisation and checkpoint handling. Touched only
// from the event loop, so nothing here needs a lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/checkpoint_lineage.hpp"
#include "jobs/orchestrator.hpp"
#include "persistence/repository.hpp"

namespace quvela::jobs {

// One monitor task: its cancellation signal, and a timer that never expires
// by itself and is cancelled when the task ends, to wake its waiters. The
// timer belongs to the loop's context, so the task's frame owns it and the
// state only refers to it: a loop destroyed with the frame still waiting (a
// stop that ran out of time) takes the timer along, before the state goes.
struct MonitorTask {
    explicit MonitorTask(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    asio::cancellation_signal signal;
    asio::steady_timer done;
    bool finished = false;
    bool cancel_requested = false;  // ended by shutdown
    std::exception_ptr error;
};

struct ActiveSubmission {
    std::shared_ptr<compute::ComputeBackend> backend;
    compute::Submission submission;
};

struct Orchestrator::State {
    persistence::SQLiteRepository& repository;
    BundleBuild bundle_builder;
    BackendMap backends;
    std::filesystem::path artifact_root;
    OrchestratorOptions options;
    bool stopping = false;
    std::map<Uuid, std::weak_ptr<MonitorTask>> tasks;
    std::map<Uuid, ActiveSubmission> active;
    // Per job, the number of the latest cancel call: a resend loop that a
    // later call superseded ends.
    std::map<Uuid, std::uint64_t> cancel_calls;
    // Wakes the resend loops' waits at shutdown.
    std::vector<std::shared_ptr<asio::cancellation_signal>> cancel_loops;
    std::unique_ptr<Checkpoints> checkpoints;

    // The job's monitor while its frame lives, else null.
    std::shared_ptr<MonitorTask> task_of(const Uuid& job_id) const;
    std::shared_ptr<compute::ComputeBackend> backend_for(domain::ComputeBackendType type) const;
    std::filesystem::path attempt_directory(const Uuid& job_id, const Uuid& attempt_id) const;

    // Moves the job to failed when it is neither draft nor terminal and the
    // state table allows it; a concurrent change of state is not an error.
    void fail_if_possible(const Uuid& job_id, const std::optional<Uuid>& attempt_id, const std::string& message);

    // False when the failure came from a stop (the task was cancelled, or
    // the stop began within the grace period): such failures are not stored.
    asio::awaitable<bool> should_record_failure(std::exception_ptr error, std::shared_ptr<MonitorTask> task);

    // ---- Finalisation
    // Runs after the provider's success was recorded; its verification
    // failures fail the job and end here, only an error of its first moves
    // (to running, to finalizing) is raised.
    asio::awaitable<void> finalize(Uuid job_id, Uuid attempt_id, std::shared_ptr<compute::ComputeBackend> backend,
                                   compute::Submission submission, std::shared_ptr<MonitorTask> task);
    asio::awaitable<std::vector<domain::Artifact>> fetch_and_verify_declared_artifacts(
        Uuid job_id, Uuid attempt_id, std::shared_ptr<compute::ComputeBackend> backend,
        compute::Submission submission, std::filesystem::path destination, Json manifest);

    // ---- Checkpoints
    // The recovery a launch binds its new attempt to, from the job's latest
    // attempt; none when the run keeps no periodic checkpoints.
    asio::awaitable<std::optional<CheckpointRecovery>> launch_recovery(domain::Job job, domain::RunSpec run_spec,
                                                                       domain::JobAttempt latest);
    // The recovery an existing attempt is bound to, verified again; raises
    // when its lineage no longer verifies.
    std::optional<CheckpointRecovery> checkpoint_recovery_for_attempt(const domain::JobAttempt& attempt);
    // The bundle handed to the backend for this attempt. Blocking.
    compute::JobBundle prepare_attempt_bundle(const compute::JobBundle& bundle, const domain::JobAttempt& attempt,
                                              const std::optional<CheckpointRecovery>& recovery);
    // After a recorded provider failure.
    asio::awaitable<void> capture_checkpoint_after_failure(Uuid job_id, Uuid attempt_id,
                                                           std::shared_ptr<compute::ComputeBackend> backend,
                                                           compute::Submission submission);
};

// The submission a stored attempt describes; its id is new.
compute::Submission submission_of(const domain::JobAttempt& attempt);
bool is_cancellation(const std::exception_ptr& error);

}  // namespace quvela::jobs
