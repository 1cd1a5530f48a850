#include "compute/scheduler/queue_scheduler.hpp"

#include <algorithm>

#include "compute/ssh/host_discovery.hpp"
#include "compute/ssh/run_script.hpp"
#include "text.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void scheduler_value(std::string& value) {
    if (!has_directive_shape(value)) throw ValueError("scheduler value contains unsupported characters");
}
}  // namespace checks

ssh::SshConnectionConfig QueueSchedulerProfileConfig::connection_config() const {
    return ssh::profile_connection(*this, *this);
}

std::string queue_job_name(const JobBundle& bundle) { return "quvela-" + bundle.run_spec_id.str().substr(0, 8); }

std::string queue_job_body(const JobBundle& bundle) {
    const std::string run = ssh::render_ssh_run_script(bundle);
    std::string body = run.substr(run.find('\n') + 1);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

std::string type_name(ComputeBackendType type) { return std::string(domain::to_text(type)); }

struct QueueJobSettings final : SchedulerJobSettings {
    QueueSchedulerProfileConfig config;
};

std::shared_ptr<const QueueJobSettings> settings_of(const QueueSchedulerProfileConfig& config) {
    auto settings = std::make_shared<QueueJobSettings>();
    settings->config = config;
    settings->connection = config.connection_config();
    settings->poll_interval_seconds = config.poll_interval_seconds;
    settings->cancel_timeout_seconds = config.cancel_timeout_seconds;
    return settings;
}

SchedulerTexts queue_texts(ComputeBackendType type) {
    const std::string name = type_name(type);
    return SchedulerTexts{
        .scheduler_name = name,
        .state_prefix = name + " state: ",
        .nonterminal_cleanup = "Cannot clean up a nonterminal scheduler job.",
        .missing_context = "scheduler submission profile is unavailable; restore it first",
        .missing_remote_root = "submission metadata does not contain a remote workspace",
        .unavailable_status = "Scheduler status is temporarily unavailable.",
    };
}

}  // namespace

QueueSchedulerBackend::QueueSchedulerBackend(ComputeBackendType type, std::shared_ptr<const ssh::SshRunner> runner,
                                             std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing)
    : SchedulerSshBackend(std::move(runner), std::move(workspace), queue_texts(type), std::move(timing)),
      type_(type),
      name_(type_name(type)) {}

ValidationReport QueueSchedulerBackend::report(const domain::ComputeProfile& profile) const {
    const ProfileCheckTexts texts{type_, name_ + ".backend_type", "Backend requires a " + name_ + " compute profile.",
                                  name_ + ".profile_config"};
    return validate_scheduler_profile(profile, texts, [](const Json& config) {
        return domain::read<QueueSchedulerProfileConfig>(config).connection_config();
    });
}

QueueSchedulerProfileConfig QueueSchedulerBackend::require_valid(const domain::ComputeProfile& profile) const {
    if (!report(profile).ok()) throw ValueError("invalid " + name_ + " profile");
    return domain::read<QueueSchedulerProfileConfig>(profile.config);
}

asio::awaitable<ValidationReport> QueueSchedulerBackend::validate_profile(domain::ComputeProfile profile) {
    co_return report(profile);
}

asio::awaitable<domain::CapabilitySnapshot> QueueSchedulerBackend::discover_capabilities(
    domain::ComputeProfile profile) {
    QueueSchedulerProfileConfig config = require_valid(profile);
    ssh::SshConnectionConfig connection = config.connection_config();
    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    snapshot.operating_system = co_await ssh::host_operating_system(runner(), connection);
    ssh::SshCommandResult queues = co_await run_unchecked(connection, queues_argv());
    if (queues.returncode == 0)
        for (std::string& line : nonblank_lines(queues.stdout_text))
            if (std::find(snapshot.queues.begin(), snapshot.queues.end(), line) == snapshot.queues.end())
                snapshot.queues.push_back(std::move(line));
    snapshot.engines = co_await ssh::host_engines(runner(), connection);
    snapshot.scheduler = name_;
    snapshot.features = {"ssh", "scheduler", "strict_host_keys", "idempotent_submit"};
    co_return domain::build(std::move(snapshot));
}

asio::awaitable<Estimate> QueueSchedulerBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.assumptions = {"Site queue delay is unavailable."};
    co_return estimate;
}

asio::awaitable<StagedJob> QueueSchedulerBackend::stage(JobBundle bundle, domain::ComputeProfile profile) {
    QueueSchedulerProfileConfig config = require_valid(profile);
    const Uuid execution = bundle.attempt_id.value_or(bundle.id);
    const Uuid stage_id = Uuid::v5_url("quvela-" + name_ + "-stage:" + profile.id.str() + ":" + execution.str() + ":" +
                                       bundle.manifest_sha256);
    ssh::ExtraFiles files = job_files(bundle, config);
    std::string root = co_await workspace().stage_bundle(bundle, config.connection_config(), std::move(files));
    StagedJob staged;
    staged.id = stage_id;
    staged.bundle_id = bundle.id;
    staged.run_spec_id = bundle.run_spec_id;
    staged.idempotency_key = name_ + ":" + profile.id.str() + ":" + execution.str();
    staged.staged_root = std::move(root);
    staged.command = bundle.command;
    staged.resources = bundle.resources;
    staged.environment = bundle.environment;
    co_return domain::build(std::move(staged));
}

asio::awaitable<Submission> QueueSchedulerBackend::submit(StagedJob staged, domain::ComputeProfile profile) {
    QueueSchedulerProfileConfig config = require_valid(profile);
    std::shared_ptr<const QueueJobSettings> settings = settings_of(config);
    const std::string output = co_await run_submit_guard(settings->connection, staged.staged_root);
    const std::string job_id = parse_job_id(output);
    remember(job_id, settings);
    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = job_id;
    submission.metadata = Json::object({{"remote_root", Json(staged.staged_root)}});
    co_return domain::build(std::move(submission));
}

asio::awaitable<void> QueueSchedulerBackend::restore_submission(Submission submission,
                                                                domain::ComputeProfile profile) {
    QueueSchedulerProfileConfig config = require_valid(profile);
    remember(submission.provider_job_id, settings_of(config));
    co_return;
}

asio::awaitable<bool> QueueSchedulerBackend::request_cancel(const JobContext& context, std::string job_id) {
    ssh::SshCommandResult result = co_await run_unchecked(context.settings->connection, cancel_argv(job_id));
    co_return result.returncode == 0;
}

BackendStatus QueueSchedulerBackend::confirmed_cancel(BackendStatus last) const {
    if (last.state != JobState::failed) return last;
    return make_status(last.provider_job_id, JobState::canceled, "CANCELED/" + last.provider_state, last.exit_code,
                       last.message.empty() ? "Scheduler confirmed termination after cancel request." : last.message);
}

}  // namespace quvela::compute::scheduler
