/*
 * Renders the Slurm batch script and its submission guard, and reads the answers of sbatch,
 * squeue, sacct and scancel. job_files supplies both scripts, and parse_submit takes the job id,
 * with a cluster name if there is one, from what the guard prints. read_status tries squeue and
 * then sacct; each parser fills a SlurmObservation, which slurm_status turns into the common
 * status. The command names come from the profile config, and no state is kept here between calls.
 */
#include "compute/scheduler/slurm.hpp"

#include <cmath>

#include "compute/ssh/run_script.hpp"
#include "core/text.hpp"

namespace quvela::compute::scheduler {

namespace checks {
// Leaves the value unchanged and only throws. Directive values are written into the script without
// quotes, so their shape has to be settled beforehand.
void slurm_directive(std::string& value) {
    if (!has_directive_shape(value)) throw ValueError("SLURM directive contains unsupported characters");
}
void slurm_command(std::string& value) {
    if (!has_command_shape(value)) throw ValueError("scheduler command must be a command name or absolute path");
}
}  // namespace checks

namespace {

// Body lines shared with run.sh's rules: module loads, exports, exec.
std::string slurm_body(const JobBundle& bundle, const domain::EnvironmentSpec& environment) {
    // With -e a failed module load or export ends the job before the command starts, and with -u
    // an unset variable does the same.
    std::string body = "set -eu\n";
    for (const std::string& module : environment.modules) {
        // The name goes into the shell line unquoted, unlike the exported values below, so its
        // shape is checked first.
        if (!has_directive_shape(module))
            throw ValueError("module name contains unsupported characters: '" + module + "'");
        body += "module load " + module + "\n";
    }
    // An environment that is not an object adds no exports. Values are shell-quoted, so spaces and
    // quotes in them reach the job unchanged.
    if (bundle.command.environment.is_object())
        for (const auto& [name, value] : bundle.command.environment.as_object())
            body += "export " + name + "=" + ssh::shell_quote(value.as_string()) + "\n";
    // ssh_job_words reads the environment from the bundle, so a copy carries the one passed in and
    // the caller's bundle stays as it was.
    JobBundle wrapped = bundle;
    wrapped.environment = environment;
    // exec replaces the shell with the job's command, so the exit status Slurm records for the
    // script is the command's own.
    body += "exec " + ssh::shell_command_line(ssh::ssh_job_words(wrapped)) + "\n";
    return body;
}

// An attempt has its own identity, so a new attempt at the same bundle gets another idempotency
// key; without an attempt the bundle's id stands in.
Uuid execution_identity(const JobBundle& bundle) { return bundle.attempt_id.value_or(bundle.id); }

}  // namespace

// Slurm takes days in front of a dash. 1530 minutes is 1 day with 90 minutes left, giving
// 1-01:30:00; 90 minutes has no day part and gives 01:30:00.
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
    // Rounded up to whole MiB so the job never gets less than it asked for: 1.5 GiB becomes 1536M.
    // Slurm reads --mem as memory per node, and with one node that is the whole job, so there is
    // no division by cpus.
    const auto memory_mib = static_cast<std::int64_t>(std::ceil(resources.memory_gib * 1024));
    std::string script = "#!/bin/bash -l\n";
    script += "#SBATCH --job-name=" + scheduler_job_name(bundle) + "\n";
    script += "#SBATCH --nodes=1\n";
    script += "#SBATCH --cpus-per-task=" + std::to_string(resources.cpus) + "\n";
    script += "#SBATCH --mem=" + std::to_string(memory_mib) + "M\n";
    script += "#SBATCH --time=" + slurm_walltime(resources.walltime_minutes) + "\n";
    // Slurm replaces %j with the job id, so each submission writes its own pair of logs.
    script += "#SBATCH --output=slurm-%j.out\n";
    script += "#SBATCH --error=slurm-%j.err\n";
    // Holds pointers to the config's optionals, so nothing is copied; an unset one writes no
    // directive and leaves the choice to the cluster.
    const std::pair<const char*, const std::optional<std::string>*> directives[] = {
        {"account", &config.account},         {"partition", &config.partition}, {"qos", &config.qos},
        {"reservation", &config.reservation}, {"constraint", &config.constraint},
    };
    for (const auto& [name, value] : directives)
        if (*value) script += std::string("#SBATCH --") + name + "=" + **value + "\n";
    // With a gpu_resource of gpu and 2 gpus this writes --gres=gpu:2. A job without gpus gets no
    // such line.
    if (resources.gpus >= 1)
        script += "#SBATCH --gres=" + config.gpu_resource + ":" + std::to_string(resources.gpus) + "\n";
    script += "\n";
    script += slurm_body(bundle, environment);
    return script;
}

// The script prints a job id whether it submits or finds one already recorded, so a repeated call
// after a success does not run sbatch again. If sbatch fails, set -e ends the script, the exit
// trap removes the lock and no record is left, so a later call can submit.
std::string render_submit_once_script(const SlurmProfileConfig& config) {
    // mkdir either creates the lock or fails in one step, so of several callers arriving together
    // one goes on to sbatch. The id is written under a temporary name and then renamed, so a
    // reader never sees half a record. Callers that meet the lock look for the record up to 60
    // times, a second apart, and exit with 75 if it does not appear.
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

// Reads the --parsable form, an id with an optional cluster after a semicolon: 4711;alpha gives
// 4711 and alpha, while 4711 alone gives no cluster. Only the last nonblank line counts, so
// notices printed ahead of it do no harm.
std::pair<std::string, std::optional<std::string>> parse_slurm_job_id(std::string_view output) {
    std::vector<std::string> lines = nonblank_lines(output);
    if (lines.empty()) throw ValueError("sbatch returned no job identifier");
    const std::string& last = lines.back();
    const auto separator = last.find(';');
    std::string job_id = last.substr(0, separator);
    // Empty text is not a number here, which is what refuses 4711_ and _3 when the two sides of
    // the underscore are tested.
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
    // A semicolon promises a cluster name, so 4711; with nothing behind it is an error and not an
    // id without a cluster.
    if (cluster.empty() || !has_directive_shape(cluster)) throw ValueError("sbatch returned an invalid cluster name");
    return {job_id, cluster};
}

// Reduces the state to its first word without trailing plus signs before the lookup: "CANCELLED by
// 1000" and "CANCELLED+" both become CANCELLED.
JobState normalize_slurm_state(std::string_view provider_state) {
    const std::string upper = text::upper(text::strip(provider_state));
    std::string word = upper.substr(0, upper.find_first_of(" \t\r\n\v\f"));
    while (!word.empty() && word.back() == '+') word.pop_back();
    // COMPLETING and SUSPENDED count as running because the job has not ended yet. Names are
    // compared whole, so each spelling needs its own row, as with CANCELED and CANCELLED.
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
    // A state outside the table, or an empty one, is treated as not finished, so an unfamiliar
    // word does not end the job's tracking with a wrong result.
    return JobState::submitted;
}

// Expects the %T|%R format that read_status asks for: RUNNING|node01 gives the state RUNNING and
// the message node01. Only the first line is used, and without a bar the whole line is the state.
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
        // sacct also lists a job's steps, such as 4711.batch. The exact match on the id skips
        // them, so a step's state is not taken for the job's.
        if (fields.size() < 3 || fields[0] != job_id) continue;
        SlurmObservation observation;
        observation.slurm_state = fields[1];
        // ExitCode is the exit status and the signal joined by a colon; 2:0 gives 2, and the
        // signal is dropped.
        observation.exit_code = parse_decimal_integer(fields[2].substr(0, fields[2].find(':')));
        return observation;
    }
    return std::nullopt;
}

// Both sources end here, so they share one mapping. A missing or blank observation becomes
// submitted with the state UNKNOWN, which says nothing about how the job ended.
BackendStatus slurm_status(const std::string& job_id, const std::optional<SlurmObservation>& observation) {
    if (!observation || text::strip(observation->slurm_state).empty())
        return make_status(job_id, JobState::submitted, "UNKNOWN", std::nullopt,
                           "Job is not currently visible in squeue or sacct.");
    return make_status(job_id, normalize_slurm_state(observation->slurm_state), text::strip(observation->slurm_state),
                       observation->exit_code, text::strip(observation->message));
}

// Hands the shared base the wording, profile type and feature names it needs for Slurm. Designated
// initializers must follow the order in which the fields are declared, so a new one cannot go just
// anywhere.
SlurmDialect::SlurmDialect()
    : SchedulerDialect(Texts{
          .backend =
              {
                  .scheduler_name = "slurm",
                  .state_prefix = "SLURM state: ",
                  .nonterminal_cleanup = "Cannot clean up a nonterminal SLURM job.",
                  .missing_context = "SLURM submission profile is unavailable; restore the submission first",
                  .missing_remote_root = "submission metadata does not contain a remote workspace",
                  .unavailable_status = "Scheduler status is temporarily unavailable.",
              },
          .display_name = "Slurm",
          .profile = {ComputeBackendType::slurm, "slurm.backend_type",
                      "SlurmSshBackend requires a slurm compute profile.", "slurm.profile_config"},
          .invalid_profile = "invalid SLURM compute profile",
          .estimate_assumption = "Queue delay and site charging policy are not available from this profile.",
          .features = {"ssh", "scheduler", "atomic_artifacts", "strict_host_keys", "idempotent_submit"},
      }) {}

// The config type read here must match the one the other methods name in profile_config.
std::shared_ptr<const SchedulerJobSettings> SlurmDialect::read_settings(const Json& config) const {
    return profile_job_settings(domain::read<SlurmProfileConfig>(config));
}

ssh::ExtraFiles SlurmDialect::job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const {
    const auto& config = profile_config<SlurmProfileConfig>(settings);
    // submit-once.sh calls sbatch on submit.sbatch by its relative name, so the two belong in one
    // directory and a rename has to be made in both places.
    return {
        {"submit.sbatch", render_slurm_script(bundle, config, bundle.environment)},
        {"submit-once.sh", render_submit_once_script(config)},
    };
}

// Ignores both arguments and differs on each call, so a stage id cannot be worked out again from
// the job; idempotency_key is the value that repeats.
Uuid SlurmDialect::stage_id(const Uuid&, const JobBundle&) const { return Uuid::random_v4(); }

// Built from ids alone, so the same profile, run spec and attempt give the same key each time.
std::string SlurmDialect::idempotency_key(const Uuid& profile_id, const JobBundle& bundle) const {
    return "slurm:" + profile_id.str() + ":" + bundle.run_spec_id.str() + ":" + execution_identity(bundle).str();
}

SubmitAnswer SlurmDialect::parse_submit(std::string_view output) const {
    auto [job_id, cluster] = parse_slurm_job_id(output);
    SubmitAnswer answer{std::move(job_id), {}};
    // The cluster is recorded only when sbatch named one, so readers of the metadata must allow
    // for its absence.
    if (cluster) answer.metadata.emplace_back("cluster", Json(*cluster));
    return answer;
}

// Returns the partition names in the order sinfo first prints them, each one once.
asio::awaitable<std::vector<std::string>> SlurmDialect::queues(const SchedulerBackend& on,
                                                               const SchedulerJobSettings& settings) const {
    const auto& config = profile_config<SlurmProfileConfig>(settings);
    std::vector<std::string> partitions_argv = {config.sinfo_command, "--noheader", "--format=%P"};
    ssh::SshCommandResult partitions = co_await on.run_checked(settings.connection, std::move(partitions_argv));
    std::vector<std::string> queues;
    for (std::string line : nonblank_lines(partitions.stdout_text)) {
        while (!line.empty() && line.back() == '*') line.pop_back();
        // sinfo marks the default partition with a star, removed above so that debug* is offered
        // as debug. It can print a partition on several lines, one per group of nodes, hence the
        // search for duplicates, which has to come after the star is gone.
        if (line.empty() || std::find(queues.begin(), queues.end(), line) != queues.end()) continue;
        queues.push_back(std::move(line));
    }
    co_return queues;
}

namespace {

// slurmctld's answer for a job id it does not hold (never had, or purged
// after MinJobAge), from squeue and scancel alike.
bool names_an_unknown_job(std::string_view diagnostic) {
    // Looks for the phrase anywhere in the text, because the tools put their own prefix in front
    // of it.
    return diagnostic.find("Invalid job id specified") != std::string_view::npos;
}

}  // namespace

// squeue's answer is final when it shows the job. Otherwise sacct is asked, and whether the
// controller still holds the job goes along with any reading that could not find a state.
asio::awaitable<SchedulerReading> SlurmDialect::read_status(const SchedulerBackend& on,
                                                            const SchedulerJobSettings& settings, std::string job_id) {
    const auto& config = profile_config<SlurmProfileConfig>(settings);
    const ssh::SshConnectionConfig connection = settings.connection;
    // All states: squeue keeps a finished job for MinJobAge, which on a
    // cluster without accounting is the only place its end can be read.
    std::vector<std::string> queue_argv = {config.squeue_command, "--noheader", "--states=all", "--jobs", job_id,
                                           "--format=%T|%R"};
    ssh::SshCommandResult queue = co_await on.run_unchecked(connection, std::move(queue_argv));
    if (queue.returncode == 0) {
        if (auto seen = parse_squeue_status(queue.stdout_text)) co_return SchedulerReading{slurm_status(job_id, seen)};
    }
    // The controller answered and holds no such job: it is not live (a
    // live job the controller always holds), and accounting is the only
    // other place that may know its end.
    const bool not_held = (queue.returncode == 0 && text::strip(queue.stdout_text).empty()) ||
                          names_an_unknown_job(queue.stderr_text);
    // --parsable2 separates fields with bars and adds none at the end, so a row splits into the
    // three fields in the order parse_sacct_status indexes them. Changing the format means
    // changing that parser too.
    std::vector<std::string> accounting_argv = {config.sacct_command, "--noheader", "--parsable2", "--jobs", job_id,
                                                "--format=JobIDRaw,State,ExitCode"};
    ssh::SshCommandResult accounting = co_await on.run_unchecked(connection, std::move(accounting_argv));
    std::optional<SlurmObservation> recorded;
    // Output of a failed sacct is not parsed, so recorded stays empty and the branches below tell
    // a failure from a missing row.
    if (accounting.returncode == 0) recorded = parse_sacct_status(accounting.stdout_text, job_id);
    if (recorded && !text::strip(recorded->slurm_state).empty())
        co_return SchedulerReading{slurm_status(job_id, recorded)};
    // sacct itself failed, as on a cluster without accounting, so its error text is passed on with
    // the unknown status.
    if (accounting.returncode != 0)
        co_return SchedulerReading{on.unknown_status(job_id, text::strip(accounting.stderr_text)), not_held};
    // sacct answered but had no usable row, so slurm_status reports UNKNOWN.
    co_return SchedulerReading{slurm_status(job_id, recorded), not_held};
}

// True means there is nothing more to request, not that the job has ended; its final state still
// comes from read_status.
asio::awaitable<bool> SlurmDialect::request_cancel(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                                   std::string job_id) {
    const auto& config = profile_config<SlurmProfileConfig>(settings);
    // The -- ends the options, so the job id is taken as an operand whatever it begins with.
    std::vector<std::string> result_argv = {config.scancel_command, "--", job_id};
    ssh::SshCommandResult result = co_await on.run_unchecked(settings.connection, std::move(result_argv));
    // A job the controller does not hold leaves nothing to stop: the
    // request has done its work.
    co_return result.returncode == 0 || names_an_unknown_job(result.stderr_text);
}

}  // namespace quvela::compute::scheduler
