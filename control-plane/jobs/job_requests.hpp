// The state moves that users ask for through the service (submit, cancel,
// retry), made here beside the orchestrator's and the worker's own, so that
// the HTTP layer only looks jobs up and answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "domain/records.hpp"
#include "core/uuid.hpp"

namespace quvela::persistence {
class SQLiteRepository;
}

namespace quvela::jobs {

class Orchestrator;

// A draft accepted for validation on the profile: draft to validating.
// Nothing when another request moved the job meanwhile.
std::optional<domain::Job> accept_submission(persistence::SQLiteRepository& store, const domain::Job& job,
                                             const Uuid& profile_id);

// A cancellation of a job that is not terminal. A job whose monitor runs in
// this process (an orchestrator is given) is cancelled at its provider and
// the answer waits for its end; otherwise the store records it: validating
// through canceling to canceled, a draft to canceled, any other state to
// canceling, which the worker cancels at the provider when it next
// reconnects the job. Nothing when another request moved the job meanwhile.
boost::asio::awaitable<std::optional<domain::Job>> cancel_job(persistence::SQLiteRepository& store,
                                                              Orchestrator* orchestrator, domain::Job job);

// A new attempt of a failed or canceled job, on `profile_id` when given.
// Throws persistence::StateConflictError when the job cannot be retried.
domain::Job retry_job(persistence::SQLiteRepository& store, const Uuid& job_id, std::optional<Uuid> profile_id);

}  // namespace quvela::jobs
