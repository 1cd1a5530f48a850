#include "compute/scheduler/slurm.hpp"

#include <cmath>

#include "compute/ssh/host_discovery.hpp"
#include "compute/ssh/run_script.hpp"
#include "text.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void slurm_directive(std::string& value) {
    if (!has_directive_shape(value)) throw ValueError("SLURM directive contains unsupported characters");
}
void slurm_command(std::string& value) {
    if (!has_command_shape(value)) throw ValueError("scheduler command must be a command name or absolute path");
}
}  // namespace checks

ssh::SshConnectionConfig SlurmProfileConfig::connection_config() const { return ssh::profile_connection(*this, *this); }

namespace {

// Body lines shared with run.sh's rules: module loads, exports, exec.
std::string slurm_body(const JobBundle& bundle, const domain::EnvironmentSpec& environment) {
    std::string body = "set -eu\n";
    for (const std::string& module : environment.modules) {
        if (!has_directive_shape(module))
            throw ValueError("module name contains unsupported characters: '" + module + "'");
        body += "module load " + module + "\n";
    }
    if (bundle.command.environment.is_object())
        for (const auto& [name, value] : bundle.command.environment.as_object())
            body += "export " + name + "=" + ssh::shell_quote(value.as_string()) + "\n";
    JobBundle wrapped = bundle;
    wrapped.environment = environment;
    body += "exec " + ssh::shell_command_line(ssh::ssh_job_words(wrapped)) + "\n";
    return body;
}

SlurmProfileConfig read_config(const Json& config) { return domain::read<SlurmProfileConfig>(config); }

const ProfileCheckTexts& slurm_profile_texts() {
    static const ProfileCheckTexts texts{ComputeBackendType::slurm, "slurm.backend_type",
                                         "SlurmSshBackend requires a slurm compute profile.", "slurm.profile_config"};
    return texts;
}

ValidationReport slurm_report(const domain::ComputeProfile& profile) {
    return validate_scheduler_profile(profile, slurm_profile_texts(),
                                      [](const Json& config) { return read_config(config).connection_config(); });
}

struct SlurmJobSettings final : SchedulerJobSettings {
    SlurmProfileConfig config;
};

std::shared_ptr<const SlurmJobSettings> settings_of(const SlurmProfileConfig& config) {
    auto settings = std::make_shared<SlurmJobSettings>();
    settings->config = config;
    settings->connection = config.connection_config();
    settings->poll_interval_seconds = config.poll_interval_seconds;
    settings->cancel_timeout_seconds = config.cancel_timeout_seconds;
    return settings;
}

Uuid execution_identity(const JobBundle& bundle) { return bundle.attempt_id.value_or(bundle.id); }

}  // namespace

std::string slurm_walltime(std::int64_t minutes) {
    const std::int64_t days = minutes / 1440;
    const std::int64_t hours = (minutes % 1440) / 60;
    const std::int64_t rest = minutes % 60;
    std::string text = days > 0 ? std::to_string(days) + "-" : "";
    return text + two_digit_field(hours) + ":" + two_digit_field(rest) + ":00";
}

std::string render_slurm_script(const JobBundle& bundle, const SlurmProfileConfig& config,
                                const domain::EnvironmentSpec& environment) {
    const domain::ResourceRequest& resources = bundle.resources;
    if (resources.nodes > 1)
        throw ValueError("multi-node SLURM launch is not released until an MPI launcher is configured");
    const auto memory_mib = static_cast<std::int64_t>(std::ceil(resources.memory_gib * 1024));
    std::string script = "#!/bin/bash -l\n";
    script += "#SBATCH --job-name=quvela-" + bundle.run_spec_id.str().substr(0, 8) + "\n";
    script += "#SBATCH --nodes=1\n";
    script += "#SBATCH --cpus-per-task=" + std::to_string(resources.cpus) + "\n";
    script += "#SBATCH --mem=" + std::to_string(memory_mib) + "M\n";
    script += "#SBATCH --time=" + slurm_walltime(resources.walltime_minutes) + "\n";
    script += "#SBATCH --output=slurm-%j.out\n";
    script += "#SBATCH --error=slurm-%j.err\n";
    const std::pair<const char*, const std::optional<std::string>*> directives[] = {
        {"account", &config.account},         {"partition", &config.partition}, {"qos", &config.qos},
        {"reservation", &config.reservation}, {"constraint", &config.constraint},
    };
    for (const auto& [name, value] : directives)
        if (*value) script += std::string("#SBATCH --") + name + "=" + **value + "\n";
    if (resources.gpus >= 1)
        script += "#SBATCH --gres=" + config.gpu_resource + ":" + std::to_string(resources.gpus) + "\n";
    script += "\n";
    script += slurm_body(bundle, environment);
    return script;
}

std::string render_submit_once_script(const SlurmProfileConfig& config) {
    return "#!/bin/sh\n"
           "set -eu\n"
           "record=.quvela-provider-job-id\n"
           "lock=.quvela-submit-lock\n"
           "if test -s \"$record\"; then\n"
           "  cat \"$record\"\n"
           "  exit 0\n"
           "fi\n"
           "if mkdir \"$lock\" 2>/dev/null; then\n"
           "  trap 'rmdir \"$lock\" 2>/dev/null || true' EXIT HUP INT TERM\n"
           "  job_id=\"$(" + ssh::shell_quote(config.sbatch_command) + " --parsable submit.sbatch)\"\n"
           "  temporary=\"$record.tmp.$$\"\n"
           "  printf '%s\\n' \"$job_id\" > \"$temporary\"\n"
           "  mv \"$temporary\" \"$record\"\n"
           "  cat \"$record\"\n"
           "  exit 0\n"
           "fi\n"
           "count=0\n"
           "while test \"$count\" -lt 60; do\n"
           "  if test -s \"$record\"; then\n"
           "    cat \"$record\"\n"
           "    exit 0\n"
           "  fi\n"
           "  count=$((count + 1))\n"
           "  sleep 1\n"
           "done\n"
           "echo 'submission lock did not resolve' >&2\n"
           "exit 75\n";
}

std::pair<std::string, std::optional<std::string>> parse_slurm_job_id(std::string_view output) {
    std::vector<std::string> lines = nonblank_lines(output);
    if (lines.empty()) throw ValueError("sbatch returned no job identifier");
    const std::string& last = lines.back();
    const auto separator = last.find(';');
    std::string job_id = last.substr(0, separator);
    auto all_digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto underscore = job_id.find('_');
    const bool valid_id = underscore == std::string::npos
                              ? all_digits(job_id)
                              : all_digits(std::string_view(job_id).substr(0, underscore)) &&
                                    all_digits(std::string_view(job_id).substr(underscore + 1));
    if (!valid_id) throw ValueError("sbatch returned an invalid job identifier");
    if (separator == std::string::npos) return {job_id, std::nullopt};
    std::string cluster = last.substr(separator + 1);
    if (cluster.empty() || !has_directive_shape(cluster)) throw ValueError("sbatch returned an invalid cluster name");
    return {job_id, cluster};
}

JobState normalize_slurm_state(std::string_view provider_state) {
    const std::string upper = text::upper(text::strip(provider_state));
    std::string word = upper.substr(0, upper.find_first_of(" \t\r\n\v\f"));
    while (!word.empty() && word.back() == '+') word.pop_back();
    static constexpr std::pair<std::string_view, JobState> TABLE[] = {
        {"PENDING", JobState::queued},       {"REQUEUED", JobState::queued},
        {"CONFIGURING", JobState::queued},   {"REQUEUE_FED", JobState::queued},
        {"REQUEUE_HOLD", JobState::queued},  {"RESV_DEL_HOLD", JobState::queued},
        {"RUNNING", JobState::running},      {"RESIZING", JobState::running},
        {"SIGNALING", JobState::running},    {"STAGE_OUT", JobState::running},
        {"SUSPENDED", JobState::running},    {"COMPLETING", JobState::running},
        {"COMPLETED", JobState::succeeded},  {"CANCELED", JobState::canceled},
        {"CANCELLED", JobState::canceled},   {"OOM", JobState::failed},
        {"FAILED", JobState::failed},        {"REVOKED", JobState::failed},
        {"TIMEOUT", JobState::failed},       {"DEADLINE", JobState::failed},
        {"BOOT_FAIL", JobState::failed},     {"NODE_FAIL", JobState::failed},
        {"PREEMPTED", JobState::failed},     {"SPECIAL_EXIT", JobState::failed},
        {"OUT_OF_MEMORY", JobState::failed},
    };
    for (const auto& [name, state] : TABLE)
        if (name == word) return state;
    return JobState::submitted;
}

std::optional<SlurmObservation> parse_squeue_status(std::string_view output) {
    const std::string trimmed = text::strip(output);
    if (trimmed.empty()) return std::nullopt;
    const std::string first = trimmed.substr(0, trimmed.find('\n'));
    const auto bar = first.find('|');
    SlurmObservation observation;
    observation.slurm_state = first.substr(0, bar);
    if (bar != std::string::npos) observation.message = first.substr(bar + 1);
    return observation;
}

std::optional<SlurmObservation> parse_sacct_status(std::string_view output, std::string_view job_id) {
    for (const std::string& line : text::split(output, '\n')) {
        std::vector<std::string> fields = text::split(text::strip(line), '|');
        if (fields.size() < 3 || fields[0] != job_id) continue;
        SlurmObservation observation;
        observation.slurm_state = fields[1];
        observation.exit_code = parse_decimal_integer(fields[2].substr(0, fields[2].find(':')));
        return observation;
    }
    return std::nullopt;
}

BackendStatus slurm_status(const std::string& job_id, const std::optional<SlurmObservation>& observation) {
    if (!observation || text::strip(observation->slurm_state).empty())
        return make_status(job_id, JobState::submitted, "UNKNOWN", std::nullopt,
                           "Job is not currently visible in squeue or sacct.");
    return make_status(job_id, normalize_slurm_state(observation->slurm_state), text::strip(observation->slurm_state),
                       observation->exit_code, text::strip(observation->message));
}

SlurmSshBackend::SlurmSshBackend(std::shared_ptr<const ssh::SshRunner> runner,
                                 std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing)
    : SchedulerSshBackend(std::move(runner), std::move(workspace),
                          SchedulerTexts{
                              .scheduler_name = "slurm",
                              .state_prefix = "SLURM state: ",
                              .nonterminal_cleanup = "Cannot clean up a nonterminal SLURM job.",
                              .missing_context = "SLURM submission profile is unavailable; restore the submission first",
                              .missing_remote_root = "submission metadata does not contain a remote workspace",
                              .unavailable_status = "Scheduler status is temporarily unavailable.",
                          },
                          std::move(timing)) {}

SlurmProfileConfig SlurmSshBackend::require_valid(const domain::ComputeProfile& profile) {
    if (!slurm_report(profile).ok()) throw ValueError("invalid SLURM compute profile");
    return read_config(profile.config);
}

asio::awaitable<ValidationReport> SlurmSshBackend::validate_profile(domain::ComputeProfile profile) {
    co_return slurm_report(profile);
}

asio::awaitable<domain::CapabilitySnapshot> SlurmSshBackend::discover_capabilities(domain::ComputeProfile profile) {
    SlurmProfileConfig config = require_valid(profile);
    ssh::SshConnectionConfig connection = config.connection_config();
    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    snapshot.operating_system = co_await ssh::host_operating_system(runner(), connection);
    std::vector<std::string> partitions_argv = {config.sinfo_command, "--noheader", "--format=%P"};
    ssh::SshCommandResult partitions = co_await run_checked(connection, std::move(partitions_argv));
    for (std::string line : nonblank_lines(partitions.stdout_text)) {
        while (!line.empty() && line.back() == '*') line.pop_back();
        if (line.empty() || std::find(snapshot.queues.begin(), snapshot.queues.end(), line) != snapshot.queues.end())
            continue;
        snapshot.queues.push_back(std::move(line));
    }
    snapshot.accelerators =
        co_await ssh::host_accelerators(runner(), connection, ssh::AcceleratorLines::trimmed);
    snapshot.engines = co_await ssh::host_engines(runner(), connection);
    snapshot.scheduler = "slurm";
    snapshot.features = {"ssh", "scheduler", "atomic_artifacts", "strict_host_keys", "idempotent_submit"};
    co_return domain::build(std::move(snapshot));
}

asio::awaitable<Estimate> SlurmSshBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.assumptions = {"Queue delay and site charging policy are not available from this profile."};
    co_return estimate;
}

asio::awaitable<StagedJob> SlurmSshBackend::stage(JobBundle bundle, domain::ComputeProfile profile) {
    SlurmProfileConfig config = require_valid(profile);
    ssh::ExtraFiles files = {
        {"submit.sbatch", render_slurm_script(bundle, config, bundle.environment)},
        {"submit-once.sh", render_submit_once_script(config)},
    };
    std::string root = co_await workspace().stage_bundle(bundle, config.connection_config(), std::move(files));
    StagedJob staged;
    staged.id = Uuid::random_v4();
    staged.bundle_id = bundle.id;
    staged.run_spec_id = bundle.run_spec_id;
    staged.idempotency_key =
        "slurm:" + profile.id.str() + ":" + bundle.run_spec_id.str() + ":" + execution_identity(bundle).str();
    staged.staged_root = std::move(root);
    staged.command = bundle.command;
    staged.resources = bundle.resources;
    staged.environment = bundle.environment;
    co_return domain::build(std::move(staged));
}

asio::awaitable<Submission> SlurmSshBackend::submit(StagedJob staged, domain::ComputeProfile profile) {
    SlurmProfileConfig config = require_valid(profile);
    std::shared_ptr<const SlurmJobSettings> settings = settings_of(config);
    std::string output = co_await run_submit_guard(settings->connection, staged.staged_root);
    auto [job_id, cluster] = parse_slurm_job_id(output);
    Json metadata = Json::object({{"remote_root", Json(staged.staged_root)}});
    if (cluster) metadata = metadata.with("cluster", Json(*cluster));
    remember(job_id, settings);
    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = job_id;
    submission.metadata = std::move(metadata);
    co_return domain::build(std::move(submission));
}

asio::awaitable<void> SlurmSshBackend::restore_submission(Submission submission, domain::ComputeProfile profile) {
    SlurmProfileConfig config = require_valid(profile);
    remember(submission.provider_job_id, settings_of(config));
    co_return;
}

namespace {

// slurmctld's answer for a job id it does not hold (never had, or purged
// after MinJobAge), from squeue and scancel alike.
bool names_an_unknown_job(std::string_view diagnostic) {
    return diagnostic.find("Invalid job id specified") != std::string_view::npos;
}

}  // namespace

asio::awaitable<BackendStatus> SlurmSshBackend::read_status(const JobContext& context, std::string job_id) {
    const auto& config = static_cast<const SlurmJobSettings&>(*context.settings).config;
    const ssh::SshConnectionConfig connection = context.settings->connection;
    // All states: squeue keeps a finished job for MinJobAge, which on a
    // cluster without accounting is the only place its end can be read.
    std::vector<std::string> queue_argv = {config.squeue_command, "--noheader", "--states=all", "--jobs", job_id,
                                           "--format=%T|%R"};
    ssh::SshCommandResult queue = co_await run_unchecked(connection, std::move(queue_argv));
    if (queue.returncode == 0) {
        if (auto seen = parse_squeue_status(queue.stdout_text)) co_return slurm_status(job_id, seen);
    }
    // The controller answered and holds no such job: it is not live.
    const bool not_held = (queue.returncode == 0 && text::strip(queue.stdout_text).empty()) ||
                          names_an_unknown_job(queue.stderr_text);
    std::vector<std::string> accounting_argv = {config.sacct_command, "--noheader", "--parsable2", "--jobs", job_id,
                                                "--format=JobIDRaw,State,ExitCode"};
    ssh::SshCommandResult accounting = co_await run_unchecked(connection, std::move(accounting_argv));
    std::optional<SlurmObservation> recorded;
    if (accounting.returncode == 0) recorded = parse_sacct_status(accounting.stdout_text, job_id);
    if (recorded && !text::strip(recorded->slurm_state).empty()) co_return slurm_status(job_id, recorded);
    // A job this process asked to stop that the controller no longer holds
    // (a live job it always holds) and no accounting reports has ended: it
    // ends canceled, which is what was asked for, rather than unknown for
    // ever.
    if (not_held && cancel_sent_.count(job_id))
        co_return make_status(job_id, JobState::canceled, "UNKNOWN", std::nullopt,
                              "Slurm no longer holds the job it was asked to cancel, and no accounting reports its end.");
    if (accounting.returncode != 0) co_return unknown_status(job_id, text::strip(accounting.stderr_text));
    co_return slurm_status(job_id, recorded);
}

asio::awaitable<bool> SlurmSshBackend::request_cancel(const JobContext& context, std::string job_id) {
    const auto& config = static_cast<const SlurmJobSettings&>(*context.settings).config;
    std::vector<std::string> result_argv = {config.scancel_command, "--", job_id};
    cancel_sent_.insert(job_id);
    ssh::SshCommandResult result = co_await run_unchecked(context.settings->connection, std::move(result_argv));
    // A job the controller does not hold leaves nothing to stop: the
    // request has done its work.
    co_return result.returncode == 0 || names_an_unknown_job(result.stderr_text);
}

}  // namespace quvela::compute::scheduler
