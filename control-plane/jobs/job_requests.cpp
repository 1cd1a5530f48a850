/*
 * Carries out what users ask of a job as state changes in the repository. Submit and cancel name
 * the state they expect the job to be in, so a job that was moved meanwhile raises a conflict,
 * which they turn into an empty result. Cancel tries the orchestrator first and falls back to the
 * store when that gives no job.
 */
#include "jobs/job_requests.hpp"

#include "core/errors.hpp"
#include "jobs/orchestrator.hpp"
#include "persistence/repository.hpp"

namespace quvela::jobs {

using domain::Job;
using domain::JobState;
using persistence::StateConflictError;

namespace {

// The expected state is what guards against acting on an old copy of the job. This function takes
// the name move, so the library's must be written std::move.
persistence::TransitionOptions move(JobState from, std::string message) {
    persistence::TransitionOptions options;
    options.expected_state = from;
    options.event_kind = "state";
    options.event_message = std::move(message);
    return options;
}

boost::asio::awaitable<std::optional<Job>> cancel_at_provider(Orchestrator* orchestrator, const Job& job) {
    // An empty result tells cancel_job to record the request in the store. Jobs still in draft or
    // validating go that way at once.
    if (!orchestrator || job.state == JobState::draft || job.state == JobState::validating) co_return std::nullopt;
    try {
        // A request is answered within its time limit, with the job as it
        // then stands, whatever its provider and monitor are doing.
        Job after = co_await orchestrator->cancel(job.id, CancelWait::within_answer_limit);
        co_return after;
    } catch (const LookupError&) {
    } catch (const RuntimeError&) {
        // No live submission here, or the cancel did not go through: the
        // store's own moves still record the request.
    }
    co_return std::nullopt;
}

}  // namespace

std::optional<Job> accept_submission(persistence::SQLiteRepository& store, const Job& job, const Uuid& profile_id) {
    persistence::TransitionOptions options = move(JobState::draft, "Submission accepted for validation.");
    // The profile travels with the state change in one call.
    options.target_profile_id = profile_id;
    try {
        return store.transition_job(job.id, JobState::validating, options);
    } catch (const StateConflictError&) {
        return std::nullopt;
    }
}

boost::asio::awaitable<std::optional<Job>> cancel_job(persistence::SQLiteRepository& store, Orchestrator* orchestrator,
                                                      Job job) {
    // The job is a copy held by the coroutine; the store and orchestrator must outlive the wait.
    std::optional<Job> canceled = co_await cancel_at_provider(orchestrator, job);
    if (canceled) co_return canceled;
    try {
        // Takes two moves, the second expecting the state left by the first. A conflict at either
        // gives an empty result.
        if (job.state == JobState::validating) {
            store.transition_job(job.id, JobState::canceling,
                                 move(JobState::validating, "Cancellation requested before provider submission."));
            job = store.transition_job(job.id, JobState::canceled,
                                       move(JobState::canceling, "Canceled before provider submission."));
        } else if (job.state == JobState::draft) {
            job = store.transition_job(job.id, JobState::canceled, move(JobState::draft, "Canceled before submission."));
        } else {
            job = store.transition_job(job.id, JobState::canceling,
                                       move(job.state, "Cancellation requested; awaiting backend confirmation."));
        }
        co_return job;
    } catch (const StateConflictError&) {
    }
    co_return std::nullopt;
}

Job retry_job(persistence::SQLiteRepository& store, const Uuid& job_id, std::optional<Uuid> profile_id) {
    persistence::RetryOptions options;
    options.profile_id = profile_id;
    // A conflict is not caught here; the caller gets the exception.
    return store.retry_job(job_id, options);
}

}  // namespace quvela::jobs
