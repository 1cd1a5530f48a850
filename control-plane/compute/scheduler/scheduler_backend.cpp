/*
 * Carries a job on a batch scheduler over SSH from profile check to final state, with the
 * scheduler's own part left to the dialect object. Discovery, staging, submitting and restoring
 * first check the profile again and read its settings from it; submit and restore then register
 * those settings with the polling base under the job id. A status read asks the dialect, and a job
 * it reports gone is judged by whether its stage holds the result manifest. The wait before that,
 * the judgement and any cancel request are kept in memory under job id and remote root.
 */
#include "compute/scheduler/scheduler_backend.hpp"

namespace quvela::compute::scheduler {

namespace {

constexpr std::string_view RESULT_MANIFEST_NAME = "result-manifest.json";
constexpr std::string_view GONE_STATE = "GONE";

// With an attempt id, a second attempt of the same bundle gets its own stage id and idempotency
// key; repeating the same attempt under one profile gives the same ones again.
Uuid execution_identity(const JobBundle& bundle) { return bundle.attempt_id.value_or(bundle.id); }

// The remote root is part of the key because two clusters can both hand out job 12; the newline
// keeps the two parts apart, as in 12, newline, /scratch/a.
std::string job_key(const std::string& provider_job_id, const std::string& remote_root) {
    return provider_job_id + '\n' + remote_root;
}

}  // namespace

std::string scheduler_job_name(const JobBundle& bundle) { return "quvela-" + bundle.run_spec_id.str().substr(0, 8); }

// A version-5 UUID is a hash of its name, so staging the same execution again yields the same id.
// A changed manifest yields another, while the default idempotency key, which leaves the digest
// out, stays as it was.
Uuid scheduler_stage_id(std::string_view scheduler, const Uuid& profile_id, const JobBundle& bundle) {
    return Uuid::v5_url("quvela-" + std::string(scheduler) + "-stage:" + profile_id.str() + ":" +
                        execution_identity(bundle).str() + ":" + bundle.manifest_sha256);
}

Uuid SchedulerDialect::stage_id(const Uuid& profile_id, const JobBundle& bundle) const {
    return scheduler_stage_id(texts_.backend.scheduler_name, profile_id, bundle);
}

std::string SchedulerDialect::idempotency_key(const Uuid& profile_id, const JobBundle& bundle) const {
    return texts_.backend.scheduler_name + ":" + profile_id.str() + ":" + execution_identity(bundle).str();
}

// The base is built before dialect_, so the texts are read from the parameter while it still owns
// the dialect. The dialect must not be null.
SchedulerBackend::SchedulerBackend(std::unique_ptr<SchedulerDialect> dialect,
                                   std::shared_ptr<const ssh::SshRunner> runner,
                                   std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing)
    : SchedulerSshBackend(std::move(runner), std::move(workspace), dialect->texts().backend, std::move(timing)),
      dialect_(std::move(dialect)) {}

ValidationReport SchedulerBackend::report(const domain::ComputeProfile& profile) const {
    return validate_scheduler_profile(profile, dialect_->texts().profile,
                                      [this](const Json& config) { return dialect_->read_settings(config)->connection; });
}

// Reads the configuration twice, once inside the report and once for the result. Callers hold the
// shared pointer across their remote calls, and the polling base gets it through remember().
std::shared_ptr<const SchedulerJobSettings> SchedulerBackend::require_valid(
    const domain::ComputeProfile& profile) const {
    if (!report(profile).ok()) throw ValueError(dialect_->texts().invalid_profile);
    return dialect_->read_settings(profile.config);
}

asio::awaitable<ValidationReport> SchedulerBackend::validate_profile(domain::ComputeProfile profile) {
    co_return report(profile);
}

asio::awaitable<domain::CapabilitySnapshot> SchedulerBackend::discover_capabilities(domain::ComputeProfile profile) {
    std::shared_ptr<const SchedulerJobSettings> settings = require_valid(profile);
    const ssh::SshConnectionConfig& connection = settings->connection;
    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    snapshot.operating_system = co_await ssh::host_operating_system(runner(), connection);
    snapshot.queues = co_await dialect_->queues(*this, *settings);
    if (const std::optional<ssh::AcceleratorLines> lines = dialect_->accelerator_lines())
        snapshot.accelerators = co_await ssh::host_accelerators(runner(), connection, *lines);
    snapshot.engines = co_await ssh::host_engines(runner(), connection);
    snapshot.scheduler = dialect_->texts().backend.scheduler_name;
    snapshot.features = dialect_->texts().features;
    co_return domain::build(std::move(snapshot));
}

asio::awaitable<Estimate> SchedulerBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.assumptions = {dialect_->texts().estimate_assumption};
    co_return estimate;
}

asio::awaitable<StagedJob> SchedulerBackend::stage(JobBundle bundle, domain::ComputeProfile profile) {
    std::shared_ptr<const SchedulerJobSettings> settings = require_valid(profile);
    // The id and the job files are made before the first remote call, so a bundle the dialect
    // refuses by throwing leaves the host untouched.
    const Uuid stage_id = dialect_->stage_id(profile.id, bundle);
    ssh::ExtraFiles files = dialect_->job_files(bundle, *settings);
    std::string root = co_await workspace().stage_bundle(bundle, settings->connection, std::move(files));
    StagedJob staged;
    staged.id = stage_id;
    staged.bundle_id = bundle.id;
    staged.run_spec_id = bundle.run_spec_id;
    staged.idempotency_key = dialect_->idempotency_key(profile.id, bundle);
    staged.staged_root = std::move(root);
    staged.command = bundle.command;
    staged.resources = bundle.resources;
    staged.environment = bundle.environment;
    co_return domain::build(std::move(staged));
}

asio::awaitable<Submission> SchedulerBackend::submit(StagedJob staged, domain::ComputeProfile profile) {
    std::shared_ptr<const SchedulerJobSettings> settings = require_valid(profile);
    const std::string output = co_await run_submit_guard(settings->connection, staged.staged_root);
    SubmitAnswer answer = dialect_->parse_submit(output);
    Json metadata = Json::object({{"remote_root", Json(staged.staged_root)}});
    for (auto& [key, value] : answer.metadata) metadata = metadata.with(key, std::move(value));
    // Must come before the job id is moved into the submission below; after that move the answer's
    // string can no longer be relied on.
    remember(answer.provider_job_id, settings);
    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = std::move(answer.provider_job_id);
    submission.metadata = std::move(metadata);
    co_return domain::build(std::move(submission));
}

asio::awaitable<void> SchedulerBackend::restore_submission(Submission submission, domain::ComputeProfile profile) {
    remember(submission.provider_job_id, require_valid(profile));
    co_return;
}

asio::awaitable<std::optional<bool>> SchedulerBackend::stage_holds_result_manifest(const JobContext& context) const {
    std::vector<std::string> argv = {"test", "-f", context.remote_root + "/" + std::string(RESULT_MANIFEST_NAME)};
    // test exits with 0 for a file that is there and 1 for one that is not. Another code, such as
    // the 255 ssh gives when it cannot connect, says nothing about the file.
    const ssh::SshCommandResult result = co_await run_unchecked(context.settings->connection, std::move(argv));
    if (result.returncode == 0) co_return true;
    if (result.returncode == 1) co_return false;
    co_return std::nullopt;
}

// The manifest is weighed before the cancel request, so a job that finished before its cancel took
// hold counts as succeeded. No exit code was seen, hence the nullopt in all three ends.
BackendStatus SchedulerBackend::judged_from_stage(const std::string& provider_job_id, bool finished,
                                                  bool cancel_asked) const {
    const std::string lost = dialect_->texts().display_name + " no longer lists job " + provider_job_id;
    if (finished)
        return make_status(provider_job_id, JobState::succeeded, std::string(GONE_STATE), std::nullopt,
                           lost + ", whose end was not seen; its stage holds result-manifest.json.");
    // Stopped, as it was asked to be; or ended, nobody knows how, without
    // the results it writes last.
    if (cancel_asked)
        return make_status(provider_job_id, JobState::canceled, std::string(GONE_STATE), std::nullopt,
                           lost + ", which it was asked to cancel, and its stage holds no result-manifest.json.");
    return make_status(provider_job_id, JobState::failed, std::string(GONE_STATE), std::nullopt,
                       lost + ", whose end was not seen, and its stage holds no result-manifest.json.");
}

asio::awaitable<BackendStatus> SchedulerBackend::read_status(const JobContext& context, std::string provider_job_id) {
    const std::string key = job_key(provider_job_id, context.remote_root);
    if (const auto judged = judged_.find(key); judged != judged_.end()) co_return judged->second;
    SchedulerReading reading = co_await dialect_->read_status(*this, *context.settings, provider_job_id);
    if (!reading.gone) {
        // A reading that is not gone restarts the wait. With a gone_wait of 60 seconds, a job
        // missing at 0, listed at 40 and missing at 50 is judged no sooner than 110, unless its
        // cancel was asked for.
        gone_since_.erase(key);
        co_return std::move(reading.status);
    }
    // Its end was not seen (a control plane away longer than the scheduler
    // keeps finished jobs, a site without history): the stage holds what
    // the job wrote, and the result manifest is written last. A job asked
    // to stop is judged at once; nothing is left to wait for.
    const SteadyTime now = steady_now();
    const SteadyTime since = gone_since_.try_emplace(key, now).first->second;
    const bool cancel_asked = cancel_asked_.contains(key);
    if (!cancel_asked && now - since < timing().gone_wait) co_return std::move(reading.status);
    const std::optional<bool> finished = co_await stage_holds_result_manifest(context);
    // The host gave no answer; gone_since_ is kept, so the next gone reading tries the stage again
    // without a new wait.
    if (!finished) co_return std::move(reading.status);
    BackendStatus judged = judged_from_stage(provider_job_id, *finished, cancel_asked);
    judged_.insert_or_assign(key, judged);
    gone_since_.erase(key);
    co_return judged;
}

asio::awaitable<bool> SchedulerBackend::request_cancel(const JobContext& context, std::string provider_job_id) {
    const std::string key = job_key(provider_job_id, context.remote_root);
    // Noted before the command is awaited, so a status read that runs meanwhile already knows of
    // the request. The note stays even when the command is not accepted.
    cancel_asked_.insert(key);
    const bool accepted = co_await dialect_->request_cancel(*this, *context.settings, provider_job_id);
    // A job the scheduler lists nowhere leaves nothing to stop: the request
    // has done its work, and the job's end is judged from its stage.
    co_return accepted || gone_since_.contains(key);
}

BackendStatus SchedulerBackend::confirmed_cancel(BackendStatus last) const {
    return dialect_->confirmed_cancel(std::move(last));
}

}  // namespace quvela::compute::scheduler
