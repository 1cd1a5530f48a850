// What several route families share: lookups that answer 404, jobs and
// artifacts as views of their run specification, the conversion of a job
// request into a validated run specification, and the validation of a
// compute profile against its backend. Failures are HttpErrors with the
// status and detail the routes answer.
#pragma once

#include <vector>

#include "api/app.hpp"
#include "api/requests.hpp"
#include "api/views.hpp"
#include "compute/protocol/contract.hpp"
#include "compute/ssh/connection.hpp"
#include "domain/records.hpp"
#include "core/uuid.hpp"
#include "workflows/preflight.hpp"

namespace quvela::api {

domain::Project project_or_404(const AppState& state, const Uuid& project_id);
domain::MoleculeDocument molecule_or_404(const AppState& state, const Uuid& molecule_id);
domain::ComputeProfile profile_or_404(const AppState& state, const Uuid& profile_id);
domain::Job job_or_404(const AppState& state, const Uuid& job_id);

// A job was just made claimable (submitted, retried, approved): the lease
// worker looks for it now rather than after its idle wait.
void wake_lease_worker(const AppState& state);

// 500 when the job's run specification is missing.
JobView job_view(const AppState& state, const domain::Job& job);
// In the store's order (logical name ascending).
std::vector<ArtifactView> artifact_views(const AppState& state, const domain::Job& job);

// The run the request describes, checked by the record and the compiler but
// not stored. 404 unknown project or workflow, 409 planned workflow, 422 for
// a mode, checkpoint policy, field or input the workflow does not accept.
domain::RunSpec run_spec_from_request(const AppState& state, const JobCreate& request);

// Whether the profile's target has what the workflow needs. 404 unknown
// workflow, 409 planned, 501 no backend for the profile's type, 502 when the
// target's capabilities cannot be discovered (answer_discovery_failure).
asio::awaitable<workflows::WorkflowEnvironmentPreflight> workflow_environment_preflight(
    const AppState& state, std::string workflow_id, domain::ComputeProfile profile,
    std::optional<Json> parameters, std::int64_t gpus = 0);

// The 409 that refuses a real run whose preflight does not allow launching:
// a GPU request the target cannot meet is named by its own sentence.
[[noreturn]] void refuse_unready_launch(const workflows::WorkflowEnvironmentPreflight& preflight);

// Keeps the outcome of a live capability discovery of the profile as its
// last live check: passed without `failure`; otherwise what the user is told
// of the failure (a route's refusal, a refused host key, else the kind).
// Without a store nothing is kept.
void remember_live_check(const AppState& state, const Uuid& profile_id, const std::exception_ptr& failure);
// The same for a discovery that answered: passed, unless it found what
// stops every run on the target, whose sentences are then the failure.
void remember_live_check(const AppState& state, const Uuid& profile_id, const domain::CapabilitySnapshot& found);

// 422 naming the first file input of the run that cannot be read where the
// bundle builder will read it: a file moved or deleted since the run was
// drafted is named before staging instead of failing the launch.
void require_readable_inputs(const domain::RunSpec& run_spec);

// The backend's own report on the profile; a profile whose backend type has
// no backend in this build gets the single error "adapter.not_implemented".
asio::awaitable<compute::ValidationReport> validate_profile_contract(const AppState& state,
                                                                     domain::ComputeProfile profile);
// 422 {"message": "Compute profile is invalid.", "issues": [...]} unless ok.
void require_valid_profile(const compute::ValidationReport& report);
// 409 with the host-key audit record of a refused SSH host key.
HttpError host_key_refusal(const compute::ssh::SshHostKeyError& error);
// A discovery that failed at the target (its credentials, region,
// permissions or answers): a refused SSH host key answers 409 with its audit
// record, any other failure 502 with `prefix` and what is safe to say of it
// (failure_sentence). Only a lack of memory passes on as it is.
[[noreturn]] void answer_discovery_failure(std::string_view prefix, const std::exception_ptr& failure);

}  // namespace quvela::api
