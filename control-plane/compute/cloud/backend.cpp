/*
 * Drives one provider job from profile check to cleanup by delegating to a batch gateway for jobs
 * and to an object workspace for files. Calls have an order: stage records a CloudStage, submit
 * reads it and records the configuration under the provider's job id, and status, streaming,
 * cancelling, fetching and cleanup then find both through context_of. After a restart,
 * restore_submission refills the two maps from the stage that submit wrote into the submission
 * metadata. Methods that take a profile and act on it validate it again first, so an earlier
 * validation is not relied upon.
 */
#include "compute/cloud/backend.hpp"

#include "compute/protocol/identity.hpp"
#include "domain/state_machine.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud {

namespace {

constexpr std::string_view MISSING_CONTEXT = "managed batch submission context is unavailable; restore it first";

// An allow-list: a provider other than these four is refused, including any enumerator added
// later, until it is named here.
bool accepted_credential(domain::CredentialProvider provider) {
    using P = domain::CredentialProvider;
    return provider == P::cloud_sdk || provider == P::environment || provider == P::os_keychain ||
           provider == P::interactive;
}

}  // namespace

ManagedBatchBackend::ManagedBatchBackend(ComputeBackendType backend_type, std::shared_ptr<ManagedBatchGateway> gateway,
                                         std::shared_ptr<CloudObjectWorkspace> workspace, ManagedTiming timing)
    : backend_type_(backend_type),
      gateway_(std::move(gateway)),
      workspace_(std::move(workspace)),
      timing_(std::move(timing)) {
    // Runs after the members are initialised, so a throw here also releases the gateway and
    // workspace pointers already taken over.
    if (!is_managed_batch_type(backend_type_)) throw ValueError("unsupported managed batch backend type");
}

std::string ManagedBatchBackend::type_text() const { return std::string(domain::to_text(backend_type_)); }

ManagedProfileConfig ManagedBatchBackend::read_config(const Json& config) const {
    return read_managed_config(backend_type_, config);
}

// Collects problems in one report instead of stopping at the first, so a disabled profile with a
// bad config shows both. Nothing here calls the gateway or the workspace.
asio::awaitable<ValidationReport> ManagedBatchBackend::validate_profile(domain::ComputeProfile profile) {
    const std::string type = type_text();
    ValidationReport report;
    if (profile.backend_type != backend_type_)
        report.add_error(type + ".backend_type", "Backend requires a " + type + " compute profile.", "backend_type");
    if (!profile.enabled) report.add_error("profile.disabled", "The compute profile is disabled.", "enabled");
    for (const domain::CredentialRef& ref : profile.credential_refs) {
        if (accepted_credential(ref.provider)) continue;
        report.add_error(type + ".credential_provider",
                         "Use a cloud SDK identity-chain reference; SSH credentials are not accepted.",
                         "credential_refs");
        // One entry covers the whole credential list; three refused references still give a single
        // error.
        break;
    }
    // The parsed value is dropped, as only the exceptions matter here. Catching them lets the cost
    // checks below still run and add to the same report.
    try {
        read_config(profile.config);
    } catch (const ValidationError& error) {
        for (const FieldError& e : error.errors()) {
            std::string field = "config";
            // Joins the location parts with dots: parts "a" and "b" give "config.a.b", and an
            // empty location leaves plain "config".
            for (const std::string& part : e.loc) field += "." + part;
            report.add_error(type + ".profile_config", e.msg, field);
        }
    } catch (const ValueError& error) {
        report.add_error(type + ".profile_config", error.what(), "config");
    }
    const domain::CostGuardrail& cost = profile.cost_guardrail;
    // At most one cost error is reported. When a hard limit is set the threshold is not looked at,
    // so it may surface only once the limit is removed. A threshold of 0 passes.
    if (cost.hard_limit)
        report.add_error(type + ".cost_enforcement_unavailable",
                         "This build cannot enforce a managed-cloud hard cost limit; configure pricing enforcement "
                         "before enabling this profile.",
                         "cost_guardrail.hard_limit");
    else if (cost.confirmation_threshold > 0)
        report.add_error(type + ".cost_confirmation_unavailable",
                         "This build cannot yet enforce managed-cloud cost confirmation thresholds.",
                         "cost_guardrail.confirmation_threshold");
    co_return report;
}

asio::awaitable<domain::CapabilitySnapshot> ManagedBatchBackend::discover_capabilities(domain::ComputeProfile profile) {
    const ValidationReport report = co_await validate_profile(profile);
    // The exception does not carry the report's entries; a caller that wants the failing fields
    // calls validate_profile itself.
    if (!report.ok()) throw ValueError("invalid " + type_text() + " profile");
    const ManagedProfileConfig config = read_config(profile.config);
    const ManagedBatchDiscovery discovery = co_await gateway_->discover(config);
    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    snapshot.operating_system = discovery.provider;
    snapshot.scheduler = type_text();
    snapshot.queues = discovery.queues;
    snapshot.accelerators = discovery.accelerators;
    snapshot.warnings = discovery.warnings;
    // A fixed list, the same for all three backend types; unlike queues and accelerators it does
    // not depend on what discovery returned.
    snapshot.features = {"managed_batch", "object_storage", "restart_recovery"};
    co_return domain::build(std::move(snapshot));
}

// Ignores both arguments and asks no provider, so every call gives the same answer with unknown
// confidence.
asio::awaitable<Estimate> ManagedBatchBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.confidence = EstimateConfidence::unknown;
    estimate.assumptions = {"Provider price catalog integration is not configured."};
    co_return estimate;
}

// The id is worked out from the backend type and identity parts before the upload, so the
// workspace is told which id to use and its answer can be checked against it.
asio::awaitable<StagedJob> ManagedBatchBackend::stage(JobBundle bundle, domain::ComputeProfile profile) {
    const ValidationReport report = co_await validate_profile(profile);
    if (!report.ok()) throw ValueError("invalid " + type_text() + " profile");
    const StageIdentityParts parts = stage_identity_parts(bundle, profile.id);
    const Uuid id = stage_id(backend_type_, parts);
    const ManagedProfileConfig config = read_config(profile.config);
    const CloudStage staged = co_await workspace_->stage_bundle(bundle, config, id);
    // Checked before the map is written, so a mismatched record never becomes the context of a
    // later submit.
    if (staged.id != id || staged.bundle_id != bundle.id) throw ValueError("cloud workspace returned an unrelated stage");
    stages_[id] = staged;
    co_return logical_staged_job(backend_type_, bundle, id, parts);
}

asio::awaitable<Submission> ManagedBatchBackend::submit(StagedJob staged, domain::ComputeProfile profile) {
    const ValidationReport report = co_await validate_profile(profile);
    if (!report.ok()) throw ValueError("invalid " + type_text() + " profile");
    const auto found = stages_.find(staged.id);
    if (found == stages_.end()) throw ValueError("managed batch stage context is unavailable");
    // A copy, so the record used here and in the metadata stays the same if another stage call
    // replaces the map entry while this coroutine is suspended.
    const CloudStage stage = found->second;
    const ManagedProfileConfig config = read_config(profile.config);
    // A refusal of the builder fails the submit before the provider hears of it.
    Json request = gateway_->build_request(staged, stage, config);
    // The key comes from the staged job, so submitting the same StagedJob again sends the same
    // key.
    std::string key = staged.idempotency_key;
    const std::string provider_job_id = co_await gateway_->submit(config, std::move(request), std::move(key));
    if (!is_identifier(provider_job_id)) throw ValueError("cloud gateway returned an invalid provider job identifier");
    // Stored only after the provider has answered with a valid id. Until then context_of finds no
    // configuration for the job.
    configs_.insert_or_assign(provider_job_id, config);
    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = provider_job_id;
    submission.submitted_at = utc_now();
    // restore_submission reads this "stage" entry back, so its name and JSON form must stay in
    // step with that method.
    submission.metadata = Json::object({{"stage", domain::to_json(stage)}});
    co_return domain::build(std::move(submission));
}

asio::awaitable<void> ManagedBatchBackend::restore_submission(Submission submission, domain::ComputeProfile profile) {
    const ValidationReport report = co_await validate_profile(profile);
    if (!report.ok()) throw ValueError("invalid " + type_text() + " profile");
    // find is reached only when the metadata is an object; other metadata gives a null pointer and
    // ends in the same error as a missing entry.
    const Json* stage_json = submission.metadata.is_object() ? submission.metadata.find("stage") : nullptr;
    if (!stage_json || !stage_json->is_object())
        throw ValueError("managed batch submission metadata is missing its stage");
    const CloudStage stage = domain::read<CloudStage>(*stage_json);
    // context_of looks the stage up by staged_job_id, so a stage stored under a different id would
    // never be found for this submission.
    if (stage.id != submission.staged_job_id) throw ValueError("cloud stage does not match submission");
    stages_[stage.id] = stage;
    const ManagedProfileConfig config = read_config(profile.config);
    configs_.insert_or_assign(submission.provider_job_id, config);
    // A refusal leaves the entries above in place.
    if (workspace_->restores_stages()) workspace_->restore_stage(stage, config);
}

// Returns copies, so callers can suspend without holding iterators into maps that other calls may
// change. A job that was staged but not submitted has a stage and no configuration, and so fails
// here too.
ManagedBatchBackend::Context ManagedBatchBackend::context_of(const Submission& submission) const {
    const auto config = configs_.find(submission.provider_job_id);
    const auto stage = stages_.find(submission.staged_job_id);
    if (config == configs_.end() || stage == stages_.end()) throw LookupError(std::string(MISSING_CONTEXT));
    return {config->second, stage->second};
}

// config is held by reference across the await, so the caller's object must outlive it: status
// keeps it in a local, and the lambdas below keep their own copy. The job id is taken by value.
asio::awaitable<BackendStatus> ManagedBatchBackend::status_of(const ManagedProfileConfig& config,
                                                              std::string provider_job_id) {
    const ManagedBatchSnapshot snapshot = co_await gateway_->status(config, provider_job_id);
    if (snapshot.provider_job_id != provider_job_id) throw ValueError("cloud gateway returned another provider job");
    co_return provider_status(provider_job_id, snapshot);
}

asio::awaitable<BackendStatus> ManagedBatchBackend::status(Submission submission) {
    const Context context = context_of(submission);
    co_return co_await status_of(context.config, submission.provider_job_id);
}

asio::awaitable<void> ManagedBatchBackend::stream_events(Submission submission, Integer cursor, EventSink sink) {
    const Nat from = require_event_cursor(cursor);
    const Context context = context_of(submission);
    const std::string provider_job_id = submission.provider_job_id;
    StreamCalls calls;
    // The lambdas own copies of the configuration and id but hold a bare this, so the backend must
    // stay alive until the stream ends.
    calls.events = [this, config = context.config, provider_job_id](Nat at) {
        return gateway_->events(config, provider_job_id, std::move(at));
    };
    calls.status = [this, config = context.config, provider_job_id]() { return status_of(config, provider_job_id); };
    StreamSettings settings;
    settings.provider_job_id = provider_job_id;
    settings.poll_interval = record_seconds(poll_interval_of(context.config));
    // The gateway, not this class, decides how terminal events are treated; both answers are
    // handed to the shared streaming loop.
    settings.authoritative_terminal_events = gateway_->authoritative_terminal_events();
    settings.terminal_event_sequence = gateway_->terminal_event_sequence();
    settings.other_job_message = "cloud event belongs to another provider job";
    settings.state_prefix = "Cloud state: ";
    co_await stream_provider_events(calls, settings, timing_, from, std::move(sink));
}

asio::awaitable<CancelResult> ManagedBatchBackend::cancel(Submission submission) {
    const Context context = context_of(submission);
    const std::string provider_job_id = submission.provider_job_id;
    CancelCalls calls;
    calls.status = [this, config = context.config, provider_job_id]() { return status_of(config, provider_job_id); };
    calls.request_cancel = [this, config = context.config, provider_job_id]() {
        return gateway_->cancel(config, provider_job_id);
    };
    // Poll interval and timeout both come from the configuration recorded for this job, not from a
    // profile passed now.
    co_return co_await cancel_provider_job(calls, record_seconds(poll_interval_of(context.config)),
                                           record_seconds(cancel_timeout_of(context.config)), timing_);
}

asio::awaitable<SyncResult> ManagedBatchBackend::fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                                 std::filesystem::path destination) {
    // Only the stage is used, yet context_of also demands the configuration, so a submission that
    // was not restored fails here as well.
    const Context context = context_of(submission);
    co_return co_await workspace_->fetch_files(context.stage, std::move(selection), std::move(destination));
}

asio::awaitable<CleanupResult> ManagedBatchBackend::cleanup(Submission submission) {
    const Context context = context_of(submission);
    // Asks the provider for the current state, because the decision to delete must not rest on an
    // old one.
    const BackendStatus status = co_await status_of(context.config, submission.provider_job_id);
    const std::string path = context.stage.id.str();
    // A job that has not ended gives an ordinary result with false, not an exception, and nothing
    // is deleted.
    if (!domain::is_terminal(status.state))
        co_return CleanupResult{false, path, "Cannot clean up a nonterminal managed batch job."};
    const bool job_removed = co_await gateway_->cleanup(context.config, submission.provider_job_id);
    // Runs even when job_removed is false, since both results are stored before they are combined;
    // an exception from the gateway does skip it. Job true and stage false give removed false and
    // the "incomplete" message.
    const bool stage_removed = co_await workspace_->cleanup_stage(context.stage);
    const bool removed = job_removed && stage_removed;
    co_return CleanupResult{removed, path,
                            removed ? "Managed job and staged objects removed." : "Managed batch cleanup was incomplete."};
}

}  // namespace quvela::compute::cloud
