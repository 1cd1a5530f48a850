#include "compute/scheduler/scheduler_backend.hpp"

namespace quvela::compute::scheduler {

namespace {
Uuid execution_identity(const JobBundle& bundle) { return bundle.attempt_id.value_or(bundle.id); }
}  // namespace

std::string scheduler_job_name(const JobBundle& bundle) { return "quvela-" + bundle.run_spec_id.str().substr(0, 8); }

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

SchedulerBackend::SchedulerBackend(std::unique_ptr<SchedulerDialect> dialect,
                                   std::shared_ptr<const ssh::SshRunner> runner,
                                   std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing)
    : SchedulerSshBackend(std::move(runner), std::move(workspace), dialect->texts().backend, std::move(timing)),
      dialect_(std::move(dialect)) {}

ValidationReport SchedulerBackend::report(const domain::ComputeProfile& profile) const {
    return validate_scheduler_profile(profile, dialect_->texts().profile,
                                      [this](const Json& config) { return dialect_->read_settings(config)->connection; });
}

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

asio::awaitable<BackendStatus> SchedulerBackend::read_status(const JobContext& context, std::string provider_job_id) {
    co_return co_await dialect_->read_status(*this, *context.settings, std::move(provider_job_id));
}

asio::awaitable<bool> SchedulerBackend::request_cancel(const JobContext& context, std::string provider_job_id) {
    co_return co_await dialect_->request_cancel(*this, *context.settings, std::move(provider_job_id));
}

BackendStatus SchedulerBackend::confirmed_cancel(BackendStatus last) const {
    return dialect_->confirmed_cancel(std::move(last));
}

}  // namespace quvela::compute::scheduler
