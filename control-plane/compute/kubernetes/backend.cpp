/*
 * Runs each submission as one Kubernetes Job, joining a gateway that speaks to the cluster with a
 * workspace that holds the staged files. The usual order is stage, submit, then reading,
 * streaming, cancelling, fetching or cleaning up; after a restart restore_submission takes the
 * place of the first two. What those steps leave in stages_ and configs_ is what context_of later
 * hands to the calls that carry only a Submission. Status readings pass through read_job, and a
 * 404 there or in the event listing leads to removed_job, which judges the Job by its stage and
 * keeps the verdict in removed_.
 */
#include "compute/kubernetes/backend.hpp"

#include "compute/protocol/identity.hpp"
#include "compute/kubernetes/gateway.hpp"
#include "compute/kubernetes/manifest.hpp"
#include "domain/state_machine.hpp"
#include "core/duration.hpp"
#include "core/text.hpp"

namespace quvela::compute::kubernetes {

namespace {

// The type a profile must name, and also an input of stage_id, so it takes part in the identity of
// a stage.
constexpr ComputeBackendType TYPE = ComputeBackendType::kubernetes;
constexpr std::string_view MISSING_CONTEXT = "Kubernetes submission context is unavailable; restore it first";
// Provider state given to a Job judged by removed_job; the cluster itself did not report it.
constexpr std::string_view REMOVED_STATE = "Deleted";
constexpr std::string_view REMOVED_FINISHED =
    "Kubernetes Job was removed before its end was seen; its stage holds result-manifest.json.";
constexpr std::string_view REMOVED_UNFINISHED =
    "Kubernetes Job was removed before its end was seen, and its stage holds no result-manifest.json.";

// Kubeconfig contexts and cloud identities only; a credential taken from the
// environment is refused like a raw or SSH one.
bool accepted_credential(domain::CredentialProvider provider) {
    using P = domain::CredentialProvider;
    return provider == P::cloud_sdk || provider == P::os_keychain || provider == P::interactive;
}

// An exception_ptr can only be examined by rethrowing it, so the failure is thrown again and
// caught here. It must not be null. Anything not derived from std::exception counts as no 404, and
// the callers pass it on unchanged.
bool not_found(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return _is_not_found(error);
    } catch (...) {
        return false;
    }
}

}  // namespace

KubernetesBackend::KubernetesBackend(std::shared_ptr<KubernetesGateway> gateway,
                                     std::shared_ptr<KubernetesWorkspace> workspace, cloud::ManagedTiming timing)
    : gateway_(std::move(gateway)), workspace_(std::move(workspace)), timing_(std::move(timing)) {}

// Gathers the issues instead of stopping at the first, in a fixed order: type, enabled,
// credentials, then the configuration's own. The result is a report; turning it into an exception
// is left to valid_config.
asio::awaitable<ValidationReport> KubernetesBackend::validate_profile(domain::ComputeProfile profile) {
    ValidationReport report;
    if (profile.backend_type != TYPE)
        report.add_error("kubernetes.backend_type", "KubernetesBackend requires a kubernetes compute profile.",
                         "backend_type");
    if (!profile.enabled) report.add_error("profile.disabled", "The compute profile is disabled.", "enabled");
    for (const domain::CredentialRef& ref : profile.credential_refs) {
        if (accepted_credential(ref.provider)) continue;
        report.add_error("kubernetes.credential_provider",
                         "Use kubeconfig/cloud identity references; raw or SSH credentials are not accepted.",
                         "credential_refs");
        // One issue stands for the whole list, since its text names the field and not the
        // reference: two refused references still give one entry.
        break;
    }
    for (ValidationIssue& issue : kubernetes_config_issues(profile.config)) report.issues.push_back(std::move(issue));
    co_return report;
}

// Gate for the calls that take a profile: the configuration is read only once the report is clear.
// The single issues are lost in the ValueError, so a caller who wants them asks validate_profile.
// The profile is held by reference across the wait and must outlive it.
asio::awaitable<KubernetesProfileConfig> KubernetesBackend::valid_config(const domain::ComputeProfile& profile) {
    const ValidationReport report = co_await validate_profile(profile);
    if (!report.ok()) throw ValueError("invalid Kubernetes profile");
    co_return read_kubernetes_config(profile.config);
}

asio::awaitable<domain::CapabilitySnapshot> KubernetesBackend::discover_capabilities(domain::ComputeProfile profile) {
    const KubernetesProfileConfig config = co_await valid_config(profile);
    const KubernetesDiscovery discovery = co_await gateway_->discover(config);
    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    snapshot.operating_system = "Kubernetes " + discovery.server_version;
    snapshot.scheduler = "kubernetes";
    // The namespace stands in for a queue: a profile on namespace "quvela" reports the one queue
    // "quvela".
    snapshot.queues = {config.namespace_};
    snapshot.accelerators = discovery.accelerators;
    snapshot.warnings = discovery.warnings;
    snapshot.features = {"job_api", "pod_events", "namespace_scope", "persistent_workspace"};
    co_return domain::build(std::move(snapshot));
}

// Both arguments are ignored and the cluster is not asked; the answer is the same for every run.
asio::awaitable<Estimate> KubernetesBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.confidence = EstimateConfidence::unknown;
    estimate.assumptions = {"Cluster node pricing and queue delay are unavailable."};
    co_return estimate;
}

asio::awaitable<StagedJob> KubernetesBackend::stage(JobBundle bundle, domain::ComputeProfile profile) {
    const KubernetesProfileConfig config = co_await valid_config(profile);
    const StageIdentityParts parts = stage_identity_parts(bundle, profile.id);
    // The id is settled before the upload and handed to the workspace, so the stage, the map entry
    // and the returned StagedJob all carry the same one.
    const Uuid id = stage_id(TYPE, parts);
    const KubernetesStage staged = co_await workspace_->stage_bundle(bundle, config, id);
    // Checked before the map is written, so a stage of another bundle or id can never be found by
    // submit.
    if (staged.id != id || staged.bundle_id != bundle.id)
        throw ValueError("Kubernetes workspace returned an unrelated stage");
    stages_[id] = staged;
    co_return logical_staged_job(TYPE, bundle, id, parts);
}

asio::awaitable<Submission> KubernetesBackend::submit(StagedJob staged, domain::ComputeProfile profile) {
    const KubernetesProfileConfig config = co_await valid_config(profile);
    const auto found = stages_.find(staged.id);
    if (found == stages_.end()) throw ValueError("Kubernetes stage context is unavailable");
    // A copy, because the coroutine suspends in create_job and another call may replace the map's
    // entry meanwhile.
    const KubernetesStage stage = found->second;
    // A refusal of the builder fails the submit before the cluster hears of it.
    Json manifest = build_kubernetes_job_manifest(staged, stage, config);
    std::string key = staged.idempotency_key;
    const std::string name = co_await gateway_->create_job(config, std::move(manifest), std::move(key));
    // The name becomes the key of configs_ and the submission's provider_job_id, by which every
    // later call finds the Job.
    if (!is_dns_label(name)) throw ValueError("Kubernetes gateway returned an invalid Job name");
    // Should the gateway answer with a name already known, the configuration validated just now
    // replaces the older one.
    configs_.insert_or_assign(name, config);
    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = name;
    submission.submitted_at = utc_now();
    // The stage travels inside the submission so that restore_submission can rebuild stages_ from
    // it after a restart. The configuration is not stored; it comes again from the profile.
    submission.metadata = Json::object({{"stage", domain::to_json(stage)}, {"namespace", Json(config.namespace_)}});
    co_return domain::build(std::move(submission));
}

asio::awaitable<void> KubernetesBackend::restore_submission(Submission submission, domain::ComputeProfile profile) {
    const KubernetesProfileConfig config = co_await valid_config(profile);
    // Metadata that is no object is treated like metadata without a stage, and both end in the
    // ValueError below.
    const Json* stage_json = submission.metadata.is_object() ? submission.metadata.find("stage") : nullptr;
    if (!stage_json || !stage_json->is_object())
        throw ValueError("Kubernetes submission metadata is missing its stage");
    const KubernetesStage stage = domain::read<KubernetesStage>(*stage_json);
    // context_of searches by staged_job_id, so a stage filed under another id would not be found.
    // The check comes before either map is touched.
    if (stage.id != submission.staged_job_id) throw ValueError("Kubernetes stage does not match submission");
    stages_[stage.id] = stage;
    configs_.insert_or_assign(submission.provider_job_id, config);
    // A refusal (a stage of another claim) leaves the entries above in place.
    if (workspace_->restores_stages()) workspace_->restore_stage(stage, config);
}

KubernetesBackend::Context KubernetesBackend::context_of(const Submission& submission) const {
    const auto config = configs_.find(submission.provider_job_id);
    const auto stage = stages_.find(submission.staged_job_id);
    if (config == configs_.end() || stage == stages_.end()) throw LookupError(std::string(MISSING_CONTEXT));
    // Returned by value: the callers suspend many times, and their copies stay the same whatever
    // happens to the maps.
    return {config->second, stage->second};
}

asio::awaitable<KubernetesJobSnapshot> KubernetesBackend::removed_job(const Context& context, const std::string& name) {
    // A status read beside the monitor's waits for its look.
    while (looking_.contains(name)) co_await timing_.sleep(record_seconds(context.config.poll_interval_seconds));
    // If the look waited for has failed, nothing was kept and this caller looks for itself.
    // Nothing suspends between the loop's last check and the insert below, so of several waiters
    // on the event loop only one goes on.
    if (const auto known = removed_.find(name); known != removed_.end()) co_return known->second;
    looking_.insert(name);
    bool finished = false;
    std::exception_ptr failure;
    try {
        finished = co_await workspace_->holds_file(context.stage, std::string(RESULT_MANIFEST));
    } catch (...) {
        failure = std::current_exception();
    }
    // Erased on failure too, before the rethrow; a name left behind would keep later callers in
    // the waiting loop forever.
    looking_.erase(name);
    if (failure) std::rethrow_exception(failure);
    KubernetesJobSnapshot snapshot;
    snapshot.provider_job_id = name;
    snapshot.state = finished ? JobState::succeeded : JobState::failed;
    snapshot.provider_state = std::string(REMOVED_STATE);
    snapshot.message = std::string(finished ? REMOVED_FINISHED : REMOVED_UNFINISHED);
    // Only a completed look is kept. One that threw leaves no verdict, and the next reading tries
    // again.
    removed_.insert_or_assign(name, snapshot);
    co_return snapshot;
}

asio::awaitable<KubernetesJobSnapshot> KubernetesBackend::read_job(const Context& context, const std::string& name) {
    // C++ forbids co_await inside a catch handler, so the failure is carried out of it before
    // removed_job is awaited.
    std::exception_ptr failure;
    try {
        co_return co_await gateway_->read_job(context.config, name);
    } catch (...) {
        failure = std::current_exception();
    }
    // The gateway answers for a Job deleted after a cancel; a 404 that comes
    // through is a Job gone without one.
    if (!not_found(failure)) std::rethrow_exception(failure);
    co_return co_await removed_job(context, name);
}

asio::awaitable<std::vector<BackendEvent>> KubernetesBackend::events_of(const Context& context, const std::string& name,
                                                                        Nat cursor) {
    std::exception_ptr failure;
    try {
        co_return co_await gateway_->list_events(context.config, name, cursor);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!not_found(failure)) std::rethrow_exception(failure);
    // Awaited even when no event comes of it; the verdict then lies ready in removed_ for the
    // status reading.
    const KubernetesJobSnapshot snapshot = co_await removed_job(context, name);
    std::vector<BackendEvent> out;
    // Its log went with it; its end is told where the gateway would have
    // told it. A gateway that tells no end of its own leaves that to the
    // stream's status reading.
    if (!gateway_->authoritative_terminal_events()) co_return out;
    // Without a fixed sequence the end takes the place right after the cursor: cursor 4 gives 5.
    Nat sequence = gateway_->terminal_event_sequence().value_or(cursor + Nat(1));
    // A cursor at or past the fixed sequence means the end was already delivered, so it is not
    // told twice.
    if (sequence <= cursor) co_return out;
    out.push_back(cloud::provider_state_event(name, std::move(sequence), snapshot.state, snapshot.message));
    co_return out;
}

asio::awaitable<BackendStatus> KubernetesBackend::status_of(const Context& context, const std::string& name) {
    const KubernetesJobSnapshot snapshot = co_await read_job(context, name);
    // A snapshot from removed_job carries the name asked for, so this can only refuse an answer of
    // the gateway.
    if (snapshot.provider_job_id != name) throw ValueError("Kubernetes gateway returned another Job");
    co_return cloud::provider_status(name, snapshot);
}

asio::awaitable<BackendStatus> KubernetesBackend::status(Submission submission) {
    const Context context = context_of(submission);
    co_return co_await status_of(context, submission.provider_job_id);
}

asio::awaitable<void> KubernetesBackend::stream_events(Submission submission, Integer cursor, EventSink sink) {
    const Nat from = require_event_cursor(cursor);
    const Context context = context_of(submission);
    const std::string name = submission.provider_job_id;
    cloud::StreamCalls calls;
    // events_of and status_of take the context and name by reference, so the lambdas own copies
    // that last as long as calls does.
    calls.events = [this, context, name](Nat at) { return events_of(context, name, std::move(at)); };
    calls.status = [this, context, name]() { return status_of(context, name); };
    cloud::StreamSettings settings;
    settings.provider_job_id = name;
    settings.poll_interval = record_seconds(context.config.poll_interval_seconds);
    // The same two gateway answers that events_of uses, so the stream and an event made for a
    // removed Job agree on the final sequence.
    settings.authoritative_terminal_events = gateway_->authoritative_terminal_events();
    settings.terminal_event_sequence = gateway_->terminal_event_sequence();
    settings.other_job_message = "Kubernetes event belongs to another Job";
    settings.state_prefix = "Kubernetes state: ";
    co_await cloud::stream_provider_events(calls, settings, timing_, from, std::move(sink));
}

asio::awaitable<CancelResult> KubernetesBackend::cancel(Submission submission) {
    const Context context = context_of(submission);
    const std::string name = submission.provider_job_id;
    cloud::CancelCalls calls;
    // For a removed Job this reading yields a terminal state instead of a 404.
    calls.status = [this, context, name]() { return status_of(context, name); };
    calls.request_cancel = [this, context, name]() { return gateway_->cancel_job(context.config, name); };
    co_return co_await cloud::cancel_provider_job(calls, record_seconds(context.config.poll_interval_seconds),
                                                  record_seconds(context.config.cancel_timeout_seconds), timing_);
}

asio::awaitable<SyncResult> KubernetesBackend::fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                               std::filesystem::path destination) {
    const Context context = context_of(submission);
    // Needs the stage alone and does not read the Job, so the files can still be fetched after the
    // Job is gone.
    co_return co_await workspace_->fetch_files(context.stage, std::move(selection), std::move(destination));
}

asio::awaitable<CleanupResult> KubernetesBackend::cleanup(Submission submission) {
    const Context context = context_of(submission);
    // Nothing is deleted until the Job has ended. A Job the cluster already removed passes, since
    // its verdict is terminal either way.
    const BackendStatus status = co_await status_of(context, submission.provider_job_id);
    const std::string path = context.stage.mount_subpath;
    if (!domain::is_terminal(status.state))
        co_return CleanupResult{false, path, "Cannot clean up a nonterminal Kubernetes Job."};
    const bool job_removed = co_await gateway_->cleanup_job(context.config, submission.provider_job_id);
    // Tried even when job_removed is false; the two results are joined only afterwards.
    const bool stage_removed = co_await workspace_->cleanup_stage(context.stage);
    const bool removed = job_removed && stage_removed;
    // After an incomplete cleanup a kept verdict stays, so a retry does not judge the Job anew by
    // a stage that may already be gone.
    if (removed) removed_.erase(submission.provider_job_id);
    co_return CleanupResult{
        removed, path, removed ? "Kubernetes Job and staged workspace removed." : "Kubernetes cleanup was incomplete."};
}

}  // namespace quvela::compute::kubernetes
