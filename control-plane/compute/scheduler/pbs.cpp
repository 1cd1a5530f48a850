#include "compute/scheduler/pbs.hpp"

#include <cmath>
#include <map>

#include "compute/ssh/host_discovery.hpp"
#include "compute/ssh/run_script.hpp"
#include "text.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void pbs_directive(std::string& value) {
    if (!has_directive_shape(value)) throw ValueError("PBS directive contains unsupported characters");
}
void pbs_command(std::string& value) {
    if (!has_command_shape(value)) throw ValueError("PBS command must be a command name or absolute path");
}
}  // namespace checks

ssh::SshConnectionConfig PbsProfileConfig::connection_config() const { return ssh::profile_connection(*this, *this); }

namespace {

PbsProfileConfig read_pbs_config(const Json& config) { return domain::read<PbsProfileConfig>(config); }

ValidationReport pbs_report(const domain::ComputeProfile& profile) {
    static const ProfileCheckTexts texts{ComputeBackendType::pbs, "pbs.backend_type",
                                         "PbsSshBackend requires a pbs compute profile.", "pbs.profile_config"};
    return validate_scheduler_profile(profile, texts,
                                      [](const Json& config) { return read_pbs_config(config).connection_config(); });
}

struct PbsJobSettings final : SchedulerJobSettings {
    PbsProfileConfig config;
};

std::shared_ptr<const PbsJobSettings> pbs_settings_of(const PbsProfileConfig& config) {
    auto settings = std::make_shared<PbsJobSettings>();
    settings->config = config;
    settings->connection = config.connection_config();
    settings->poll_interval_seconds = config.poll_interval_seconds;
    settings->cancel_timeout_seconds = config.cancel_timeout_seconds;
    return settings;
}

// Digits, then optionally "[" digits and "-" "]", then optionally "." and a
// server name of letters, digits, ".", "_" and "-".
bool has_pbs_job_id_shape(std::string_view id) {
    std::size_t i = 0;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
    if (i == 0) return false;
    if (i < id.size() && id[i] == '[') {
        const auto close = id.find(']', i);
        if (close == std::string_view::npos) return false;
        for (char c : id.substr(i + 1, close - i - 1))
            if (!((c >= '0' && c <= '9') || c == '-')) return false;
        i = close + 1;
    }
    if (i == id.size()) return true;
    if (id[i] != '.' || i + 1 == id.size()) return false;
    for (char c : id.substr(i + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

}  // namespace

std::string pbs_walltime(std::int64_t minutes) {
    return two_digit_field(minutes / 60) + ":" + two_digit_field(minutes % 60) + ":00";
}

Uuid pbs_stage_id(const Uuid& profile_id, const JobBundle& bundle) {
    return Uuid::v5_url("quvela-pbs-stage:" + profile_id.str() + ":" + bundle.attempt_id.value_or(bundle.id).str() +
                        ":" + bundle.manifest_sha256);
}

std::string render_pbs_script(const JobBundle& bundle, const PbsProfileConfig& config) {
    const domain::ResourceRequest& resources = bundle.resources;
    if (resources.nodes > 1)
        throw ValueError("multi-node PBS launch is not released until an MPI launcher is configured");
    const auto memory_gb = static_cast<std::int64_t>(std::ceil(resources.memory_gib));
    std::string script = "#!/bin/bash -l\n";
    script += "#PBS -N quvela-" + bundle.run_spec_id.str().substr(0, 8) + "\n";
    script += "#PBS -l select=1:ncpus=" + std::to_string(resources.cpus) + ":mem=" + std::to_string(memory_gb) + "gb";
    if (resources.gpus >= 1) script += ":ngpus=" + std::to_string(resources.gpus);
    script += "\n";
    script += "#PBS -l walltime=" + pbs_walltime(resources.walltime_minutes) + "\n";
    script += "#PBS -j oe\n";
    script += "#PBS -o pbs-output.log\n";
    if (config.project) script += "#PBS -A " + *config.project + "\n";
    if (config.queue) script += "#PBS -q " + *config.queue + "\n";
    if (config.place) script += "#PBS -l place=" + *config.place + "\n";
    script += "\n";
    // run.sh after its first line; PBS starts the job in the home
    // directory and names the submission directory in PBS_O_WORKDIR.
    const std::string run = ssh::render_ssh_run_script(bundle);
    std::string body = run.substr(run.find('\n') + 1);
    const std::string strict = "set -eu\n";
    if (body.rfind(strict, 0) != 0) throw ValueError("run.sh does not begin with set -eu");
    script += strict + "cd \"$PBS_O_WORKDIR\"\n" + body.substr(strict.size());
    return script;
}

std::string render_pbs_submit_once(const PbsProfileConfig& config) {
    return render_submit_guard(config.qsub_command, "submit.pbs");
}

std::string parse_pbs_job_id(std::string_view output) {
    std::vector<std::string> lines = nonblank_lines(output);
    if (lines.empty() || !has_pbs_job_id_shape(lines.back()))
        throw ValueError("qsub returned an invalid job identifier");
    return lines.back();
}

BackendStatus parse_pbs_status(std::string_view output, const std::string& provider_job_id) {
    std::map<std::string, std::string, std::less<>> values;
    for (const std::string& raw : text::split(output, '\n')) {
        const std::string line = text::strip(raw);
        const auto separator = line.find(" = ");
        if (separator == std::string::npos) continue;
        values[line.substr(0, separator)] = text::strip(std::string_view(line).substr(separator + 3));
    }
    auto value_of = [&](std::string_view key) -> const std::string* {
        auto found = values.find(key);
        return found == values.end() ? nullptr : &found->second;
    };
    const std::string* job_state = value_of("job_state");
    const std::string provider_state = text::upper(job_state ? *job_state : "UNKNOWN");
    std::optional<std::int64_t> exit_code;
    if (const std::string* status = value_of("Exit_status")) exit_code = parse_decimal_integer(*status);
    JobState state = JobState::submitted;
    if (provider_state == "H" || provider_state == "Q" || provider_state == "S" || provider_state == "T" ||
        provider_state == "W")
        state = JobState::queued;
    else if (provider_state == "B" || provider_state == "E" || provider_state == "R")
        state = JobState::running;
    else if (provider_state == "C" || provider_state == "F")
        state = exit_code == 0 ? JobState::succeeded : JobState::failed;
    else if (provider_state == "X")
        state = JobState::canceled;
    const std::string* comment = value_of("comment");
    // A long comment is cut to the status message's bound, never refused.
    return make_status(provider_job_id, state, provider_state, exit_code, comment ? *comment : "");
}

PbsSshBackend::PbsSshBackend(std::shared_ptr<const ssh::SshRunner> runner,
                             std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing)
    : SchedulerSshBackend(std::move(runner), std::move(workspace),
                          SchedulerTexts{
                              .scheduler_name = "pbs",
                              .state_prefix = "PBS state: ",
                              .nonterminal_cleanup = "Cannot clean up a nonterminal PBS job.",
                              .missing_context = "PBS submission profile is unavailable; restore the submission first",
                              .missing_remote_root = "PBS submission metadata does not contain a remote workspace",
                              .unavailable_status = "PBS status is temporarily unavailable.",
                          },
                          std::move(timing)) {}

PbsProfileConfig PbsSshBackend::require_valid(const domain::ComputeProfile& profile) {
    if (!pbs_report(profile).ok()) throw ValueError("invalid PBS profile");
    return read_pbs_config(profile.config);
}

asio::awaitable<ValidationReport> PbsSshBackend::validate_profile(domain::ComputeProfile profile) {
    co_return pbs_report(profile);
}

asio::awaitable<domain::CapabilitySnapshot> PbsSshBackend::discover_capabilities(domain::ComputeProfile profile) {
    PbsProfileConfig config = require_valid(profile);
    ssh::SshConnectionConfig connection = config.connection_config();
    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    snapshot.operating_system = co_await ssh::host_operating_system(runner(), connection);
    std::vector<std::string> queues_argv = {config.qstat_command, "-Q"};
    ssh::SshCommandResult queues = co_await run_unchecked(connection, std::move(queues_argv));
    for (const std::string& line : text::split(queues.stdout_text, '\n')) {
        std::string trimmed = text::strip(line);
        std::string word = trimmed.substr(0, trimmed.find_first_of(" \t"));
        if (word.empty() || word == "-----" || word == "Queue" || !has_directive_shape(word)) continue;
        if (std::find(snapshot.queues.begin(), snapshot.queues.end(), word) == snapshot.queues.end())
            snapshot.queues.push_back(std::move(word));
    }
    snapshot.accelerators =
        co_await ssh::host_accelerators(runner(), connection, ssh::AcceleratorLines::as_printed);
    snapshot.engines = co_await ssh::host_engines(runner(), connection);
    snapshot.scheduler = "pbs";
    snapshot.features = {"ssh", "scheduler", "strict_host_keys", "idempotent_submit"};
    co_return domain::build(std::move(snapshot));
}

asio::awaitable<Estimate> PbsSshBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.assumptions = {"Queue delay and site charging policy are unavailable."};
    co_return estimate;
}

asio::awaitable<StagedJob> PbsSshBackend::stage(JobBundle bundle, domain::ComputeProfile profile) {
    PbsProfileConfig config = require_valid(profile);
    const Uuid stage_id = pbs_stage_id(profile.id, bundle);
    ssh::ExtraFiles files = {
        {"submit.pbs", render_pbs_script(bundle, config)},
        {"submit-once.sh", render_pbs_submit_once(config)},
    };
    std::string root = co_await workspace().stage_bundle(bundle, config.connection_config(), std::move(files));
    StagedJob staged;
    staged.id = stage_id;
    staged.bundle_id = bundle.id;
    staged.run_spec_id = bundle.run_spec_id;
    staged.idempotency_key = "pbs:" + profile.id.str() + ":" + bundle.attempt_id.value_or(bundle.id).str();
    staged.staged_root = std::move(root);
    staged.command = bundle.command;
    staged.resources = bundle.resources;
    staged.environment = bundle.environment;
    co_return domain::build(std::move(staged));
}

asio::awaitable<Submission> PbsSshBackend::submit(StagedJob staged, domain::ComputeProfile profile) {
    PbsProfileConfig config = require_valid(profile);
    std::shared_ptr<const PbsJobSettings> settings = pbs_settings_of(config);
    std::string output = co_await run_submit_guard(settings->connection, staged.staged_root);
    std::string job_id = parse_pbs_job_id(output);
    remember(job_id, settings);
    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = job_id;
    submission.metadata = Json::object({{"remote_root", Json(staged.staged_root)}});
    co_return domain::build(std::move(submission));
}

asio::awaitable<void> PbsSshBackend::restore_submission(Submission submission, domain::ComputeProfile profile) {
    PbsProfileConfig config = require_valid(profile);
    remember(submission.provider_job_id, pbs_settings_of(config));
    co_return;
}

asio::awaitable<BackendStatus> PbsSshBackend::read_status(const JobContext& context, std::string job_id) {
    const auto& config = static_cast<const PbsJobSettings&>(*context.settings).config;
    const ssh::SshConnectionConfig connection = context.settings->connection;
    std::vector<std::string> current_argv = {config.qstat_command, "-f", job_id};
    ssh::SshCommandResult current = co_await run_unchecked(connection, std::move(current_argv));
    if (current.returncode == 0) co_return parse_pbs_status(current.stdout_text, job_id);
    std::vector<std::string> history_argv = {config.qstat_command, "-x", "-f", job_id};
    ssh::SshCommandResult history = co_await run_unchecked(connection, std::move(history_argv));
    if (history.returncode == 0) co_return parse_pbs_status(history.stdout_text, job_id);
    co_return unknown_status(job_id, text::strip(history.stderr_text));
}

asio::awaitable<bool> PbsSshBackend::request_cancel(const JobContext& context, std::string job_id) {
    const auto& config = static_cast<const PbsJobSettings&>(*context.settings).config;
    std::vector<std::string> result_argv = {config.qdel_command, job_id};
    ssh::SshCommandResult result = co_await run_unchecked(context.settings->connection, std::move(result_argv));
    co_return result.returncode == 0;
}

}  // namespace quvela::compute::scheduler
