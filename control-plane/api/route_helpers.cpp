/*
 * Shared steps of the route handlers: they look records up, turn a job request into a validated
 * run specification, check compute targets, and turn failures into HTTP errors. A handler calls a
 * helper and uses its result, because a refusal leaves as an HttpError with its status and wording
 * already chosen. Text that comes from elsewhere is redacted, or replaced by a fixed sentence,
 * before it enters a reply. Discovery outcomes are also remembered per profile, but that record is
 * an aside and a failure to store it does not change the answer.
 */
#include "api/route_helpers.hpp"

#include <algorithm>
#include <new>

#include "api/profile_live_checks.hpp"
#include "core/async.hpp"
#include "compute/protocol/discovery_findings.hpp"
#include "compute/globus/client.hpp"
#include "compute/ssh/connection.hpp"
#include "domain/record.hpp"
#include "jobs/worker.hpp"
#include "persistence/repository.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "workflows/compiler.hpp"
#include "workflows/input_files.hpp"
#include "workflows/registry.hpp"

namespace quvela::api {

using domain::ExecutionMode;

namespace {

// The repository pointer may be null, so the helpers reach it through here. A missing store is a
// fault in how the application was assembled, hence a RuntimeError and not an answer of 404.
const persistence::SQLiteRepository& store(const AppState& state) {
    if (!state.repository) throw RuntimeError("the application has no job store");
    return *state.repository;
}

// A 500 and not a 404: the job was found, so the client asked correctly and it is the stored data
// that does not fit together.
[[noreturn]] void missing_run_spec() { throw HttpError(500, "Job references a missing immutable RunSpec."); }

domain::RunSpec run_spec_of(const AppState& state, const domain::Job& job) {
    std::optional<domain::RunSpec> run_spec = store(state).get_run_spec(job.run_spec_id);
    if (!run_spec) missing_run_spec();
    return *run_spec;
}

// The `engine` parameter as the checkpoint message names it.
std::string engine_text(const Json& parameters) {
    // A missing, null or empty engine reads as "unspecified". A value that is not a string is
    // shown as JSON, so {"engine": 3} gives "3".
    const Json* engine = parameters.is_object() ? parameters.find("engine") : nullptr;
    if (!engine || engine->is_null()) return "unspecified";
    if (engine->is_string()) return engine->as_string().empty() ? "unspecified" : engine->as_string();
    return write_json(*engine, JsonFormat::compact_utf8());
}

// Turns the registry's two refusals into answers: 404 for an unknown workflow, 409 for one that is
// known but cannot run. The definition is passed on by reference, not copied.
const domain::WorkflowDefinition& runnable_or_answer(const AppState& state, std::string_view workflow_id) {
    try {
        return state.registry->require_runnable(workflow_id);
    } catch (const workflows::WorkflowNotFoundError&) {
        throw HttpError(404, "Workflow not found.");
    } catch (const workflows::WorkflowNotRunnableError& error) {
        throw HttpError(409, redact_sensitive_text(error.what()));
    }
}

}  // namespace

// This and the three lookups below work alike: an empty result from the store becomes a 404 that
// names the kind of record, and a found one is returned as a copy.
domain::Project project_or_404(const AppState& state, const Uuid& project_id) {
    std::optional<domain::Project> project = store(state).get_project(project_id);
    if (!project) throw HttpError(404, "Project not found.");
    return *project;
}

domain::MoleculeDocument molecule_or_404(const AppState& state, const Uuid& molecule_id) {
    std::optional<domain::MoleculeDocument> molecule = store(state).get_molecule(molecule_id);
    if (!molecule) throw HttpError(404, "Molecule not found.");
    return *molecule;
}

domain::ComputeProfile profile_or_404(const AppState& state, const Uuid& profile_id) {
    std::optional<domain::ComputeProfile> profile = store(state).get_compute_profile(profile_id);
    if (!profile) throw HttpError(404, "Compute profile not found.");
    return *profile;
}

domain::Job job_or_404(const AppState& state, const Uuid& job_id) {
    std::optional<domain::Job> job = store(state).get_job(job_id);
    if (!job) throw HttpError(404, "Job not found.");
    return *job;
}

// Does nothing in an application without a worker, so handlers can call it unconditionally.
void wake_lease_worker(const AppState& state) {
    if (state.worker) state.worker->wake();
}

JobView job_view(const AppState& state, const domain::Job& job) { return JobView::of(job, run_spec_of(state, job)); }

std::vector<ArtifactView> artifact_views(const AppState& state, const domain::Job& job) {
    // The mode belongs to the run specification, not to the artifact, so it is read once and given
    // to each view. A job without artifacts gives an empty list, but a missing run specification
    // is still a 500.
    const ExecutionMode mode = run_spec_of(state, job).mode;
    std::vector<ArtifactView> views;
    for (const domain::Artifact& artifact : store(state).list_artifacts(job.id))
        views.push_back(ArtifactView::of(artifact, mode));
    return views;
}

// The checks run from the cheap and general to the particular: project, workflow, mode,
// checkpoints, the record's own fields, and last the workflow's rules. The first stage that
// refuses decides the answer, so a client sees the problems of one stage at a time. Nothing is
// saved here.
domain::RunSpec run_spec_from_request(const AppState& state, const JobCreate& request) {
    // Called only for its 404; the project itself is not needed.
    project_or_404(state, request.project_id);
    const domain::WorkflowDefinition* workflow = &runnable_or_answer(state, request.workflow_id);
    if (!workflow->supported_modes.contains(request.mode))
        throw HttpError(422, "Workflow does not support execution mode '" +
                                 std::string(domain::to_text(request.mode)) + "'.");
    if (request.checkpoint_policy.mode == domain::CheckpointMode::periodic) {
        if (request.mode != ExecutionMode::real)
            throw HttpError(422, "Periodic checkpoints are available only for real executions.");
        const Json* engine = request.parameters.find("engine");
        // An engine that is missing or not a string counts as unsupported, because a periodic
        // checkpoint depends on knowing the engine. With supported engines "a" and "b", a request
        // for "x" is refused with the list "a, b".
        bool supported = engine && engine->is_string() && workflow->checkpoint_engines.contains(engine->as_string());
        if (!supported) {
            // A std::set is already in order.
            std::vector<std::string> engines(workflow->checkpoint_engines.begin(), workflow->checkpoint_engines.end());
            throw HttpError(422, "Workflow engine '" + engine_text(request.parameters) +
                                     "' does not support periodic checkpoints. Supported engines: " +
                                     (engines.empty() ? std::string("none") : text::join(engines, ", ")) + ".");
        }
    }

    domain::RunSpec run_spec;
    run_spec.project_id = request.project_id;
    run_spec.workflow_id = workflow->id;
    // The version comes from the registry's definition and is fixed in the specification from now
    // on.
    run_spec.workflow_version = workflow->version;
    run_spec.mode = request.mode;
    run_spec.inputs = request.inputs;
    run_spec.parameters = request.parameters;
    run_spec.resources = request.resources;
    run_spec.environment = request.environment;
    run_spec.checkpoint_policy = request.checkpoint_policy;
    run_spec.random_seed = request.random_seed;
    try {
        run_spec = domain::build(std::move(run_spec));
    } catch (const ValidationError& error) {
        JsonArray issues;
        // Every field error is reported, each with its location as an array of path parts, so a
        // client can mark the fields. An empty message or type gets a general one, so neither key
        // is ever blank.
        for (const FieldError& refusal : error.errors()) {
            JsonArray location;
            for (const std::string& part : refusal.loc) location.emplace_back(part);
            std::string message = redact_sensitive_text(refusal.msg);
            issues.push_back(Json::object({
                {"location", Json(std::move(location))},
                {"message", Json(message.empty() ? std::string("Invalid value.") : std::move(message))},
                {"type", Json(refusal.type.empty() ? std::string("value_error") : refusal.type)},
            }));
        }
        throw HttpError(422, Json::object({{"message", "Run specification contains unsafe or invalid fields."},
                                           {"issues", Json(std::move(issues))}}));
    }
    // Runs only on a record that has been built. The issues here are plain strings, whereas the
    // field errors above are objects; a client has to expect both under "issues".
    try {
        state.compiler->validate(run_spec);
    } catch (const workflows::WorkflowValidationError& error) {
        JsonArray issues;
        for (const std::string& issue : error.issues()) issues.emplace_back(redact_sensitive_text(issue));
        throw HttpError(422, Json::object({{"message", "Workflow inputs or parameters are invalid."},
                                           {"issues", Json(std::move(issues))}}));
    }
    return run_spec;
}

// The values are taken by copy because a coroutine may still be running after its caller's
// temporaries are gone. The state is only referred to, so it must outlive the wait.
asio::awaitable<workflows::WorkflowEnvironmentPreflight> workflow_environment_preflight(
    const AppState& state, std::string workflow_id, domain::ComputeProfile profile,
    std::optional<Json> parameters, std::int64_t gpus) {
    runnable_or_answer(state, workflow_id);
    auto backend = state.backends.find(profile.backend_type);
    if (backend == state.backends.end() || !backend->second)
        throw HttpError(501, "Compute adapter is not implemented in this build.");
    const compute::ValidationReport report = co_await backend->second->validate_profile(profile);
    // An invalid profile is refused before discovery and leaves the remembered outcome as it was,
    // since the target was not asked.
    require_valid_profile(report);
    std::optional<domain::CapabilitySnapshot> capabilities;
    std::exception_ptr failure;
    try {
        capabilities = co_await backend->second->discover_capabilities(profile);
    } catch (...) {
        // Kept so that it can be both remembered and answered below. From here on either failure
        // or capabilities is set, never both.
        failure = std::current_exception();
    }
    if (failure) {
        // Remembered first, because the next call always throws. That is also why the capabilities
        // can be read without a test further down.
        remember_live_check(state, profile.id, failure);
        answer_discovery_failure("Workflow environment preflight failed", failure);
    }
    remember_live_check(state, profile.id, *capabilities);
    // Software that is missing for this workflow shows in the returned preflight and does not mark
    // the target itself as failed.
    co_return workflows::evaluate_environment(workflow_id, parameters.value_or(Json()), profile, *capabilities, gpus);
}

// Always throws, so the caller must already have decided that the preflight is not ready. The
// whole preflight goes with the message, and a client can show the details.
void refuse_unready_launch(const workflows::WorkflowEnvironmentPreflight& preflight) {
    // What blocks the run whatever is installed speaks first: a pipeline
    // this build lacks, then a target that runs nothing as configured, then
    // a GPU request the target cannot meet.
    const workflows::RuntimeRequirementCheck* blocking = workflows::pipeline_check(preflight);
    if (!blocking) blocking = workflows::target_check(preflight);
    if (!blocking) blocking = workflows::gpu_request_check(preflight);
    // A blocking check without guidance, or none at all, leaves the general sentence about missing
    // software.
    std::string message = blocking && !blocking->guidance.empty()
                              ? text::join(blocking->guidance, " ")
                              : std::string("Required scientific software is missing on this compute target.");
    throw HttpError(409, Json::object({{"message", std::move(message)},
                                       {"environment_preflight", domain::to_json(preflight)}}));
}

// Needs a failure that is set, and always throws. A host key problem becomes a 409 that the user
// can act on, and other failures of the target become a 502.
void answer_discovery_failure(std::string_view prefix, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const compute::ssh::SshHostKeyError& e) {
        throw host_key_refusal(e);
    } catch (const std::bad_alloc&) {
        // Running out of memory is this process's own trouble and must not be blamed on the
        // target.
        throw;
    } catch (...) {
    }
    // Every other failure is the target's, named by what is safe to say:
    // the error's own text may hold paths, hosts or output of the target.
    throw HttpError(502, failure_sentence(prefix, failure));
}

namespace {

// Finds the sentence to remember for a failure. An HttpError carries its detail either as a string
// or as an object with a "message", so a detail of {"message": "X"} gives "X"; any other shape
// gives a sentence with the status.
std::string live_check_failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError& error) {
        const Json& detail = error.detail();
        if (detail.is_string()) return detail.as_string();
        const Json* message = detail.is_object() ? detail.find("message") : nullptr;
        if (message && message->is_string()) return message->as_string();
        return "Compute capability discovery failed (HTTP " + std::to_string(error.status()) + ").";
    } catch (const compute::ssh::SshHostKeyError& error) {
        return error.what();
    } catch (...) {
        return failure_sentence("Compute capability discovery failed", failure);
    }
}

}  // namespace

namespace {

// An empty failure text means that the check passed; the outcome has no other sign of success.
// Without a store for live checks nothing is kept.
void keep_live_check(const AppState& state, const Uuid& profile_id, std::string failure) {
    if (!state.live_checks) return;
    ProfileLiveCheck check;
    check.profile_id = profile_id.str();
    check.checked_at = utc_now().isoformat();
    // Decided from the text as it came in, before redaction.
    check.ok = failure.empty();
    check.message = redact_sensitive_text(failure);
    try {
        state.live_checks->record(check);
    } catch (const Error&) {
        // The memo of a check is no reason to withhold the check's answer.
    }
}

}  // namespace

// A null pointer stands for a check that did not fail.
void remember_live_check(const AppState& state, const Uuid& profile_id, const std::exception_ptr& failure) {
    keep_live_check(state, profile_id, failure ? live_check_failure_text(failure) : std::string());
}

// A discovery that answered can still count as failed, when a warning says that no run can work on
// the target. Of three warnings with one such, only that one is kept as the message; with none,
// the joined text is empty and the check has passed.
void remember_live_check(const AppState& state, const Uuid& profile_id, const domain::CapabilitySnapshot& found) {
    std::vector<std::string> stopping;
    for (const std::string& warning : found.warnings)
        if (compute::stops_every_run(warning)) stopping.push_back(warning);
    keep_live_check(state, profile_id, text::join(stopping, " "));
}

// Stops at the first input with a problem, so a client with two bad files learns of the second
// after mending the first.
void require_readable_inputs(const domain::RunSpec& run_spec) {
    for (const domain::InputRef& input : run_spec.inputs)
        if (std::optional<std::string> problem = workflows::input_file_problem(input.logical_name, input.uri))
            throw HttpError(422, Json(redact_sensitive_text(*problem)));
}

HttpError host_key_refusal(const compute::ssh::SshHostKeyError& error) {
    // The message is fixed by the key's state; OpenSSH's own output is not
    // shown.
    return HttpError(409, Json::object({{"message", Json(std::string(error.what()))},
                                        {"host_key_audit", error.audit_event()}}));
}

// Unlike the preflight, a missing adapter is reported here as an issue in a normal report and not
// thrown as a 501, so the caller can show it beside other findings.
asio::awaitable<compute::ValidationReport> validate_profile_contract(const AppState& state,
                                                                     domain::ComputeProfile profile) {
    auto backend = state.backends.find(profile.backend_type);
    // A backend type that is registered with an empty adapter counts as missing too.
    if (backend == state.backends.end() || !backend->second) {
        compute::ValidationReport report;
        report.issues.push_back(compute::ValidationIssue{
            compute::IssueSeverity::error, "adapter.not_implemented",
            "The " + std::string(domain::to_text(profile.backend_type)) +
                " adapter is planned but not implemented in this build.",
            std::nullopt});
        co_return report;
    }
    const Json* fetch_mode = profile.config.find("artifact_fetch_mode");
    // Worked out before the profile is moved away on the next line, because fetch_mode points into
    // its configuration. A profile without the setting does not use Globus.
    const bool globus = fetch_mode && *fetch_mode == Json("globus");
    compute::ValidationReport report = co_await backend->second->validate_profile(std::move(profile));
    if (globus && state.globus_client) {
        // Up to two CLI commands of up to 30 s: on a worker thread.
        auto check = [client = state.globus_client] { return client->readiness(); };
        // The closure holds its own copy of the client pointer, so the worker thread does not
        // reach into the state.
        const compute::globus::GlobusCliReadiness readiness = co_await offload(std::move(check));
        // Added after the adapter's own issues and only as a warning: the session is a matter of
        // signing in, not of how the profile is written.
        if (!readiness.authenticated)
            report.issues.push_back(compute::ValidationIssue{compute::IssueSeverity::warning,
                                                             "globus.session_not_ready",
                                                             redact_sensitive_text(readiness.message),
                                                             std::string("config.artifact_fetch_mode")});
    }
    co_return report;
}

void require_valid_profile(const compute::ValidationReport& report) {
    if (report.ok()) return;
    JsonArray issues;
    // When the report is refused, all its issues are sent, warnings included. Each is copied so
    // that its message can be redacted without changing the caller's report.
    for (const compute::ValidationIssue& issue : report.issues) {
        compute::ValidationIssue shown = issue;
        shown.message = redact_sensitive_text(issue.message);
        issues.push_back(domain::to_json(shown));
    }
    throw HttpError(422, Json::object({{"message", "Compute profile is invalid."}, {"issues", Json(std::move(issues))}}));
}

}  // namespace quvela::api
