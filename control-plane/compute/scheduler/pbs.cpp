/*
 * Turns a job bundle and a PBS profile into the two files laid out on the host, and turns what
 * qsub and qstat print back into a job id and a status. The renderers and parsers work on text
 * alone and throw ValueError on input they refuse; PbsDialect calls them and sends its commands
 * through the backend it is handed, keeping no record of jobs itself. The files must be in place
 * before the guard runs qsub. The id read from qsub's answer is then the argument of each later
 * qstat -f and qdel.
 */
#include "compute/scheduler/pbs.hpp"

#include <cmath>
#include <map>

#include "compute/ssh/run_script.hpp"
#include "core/text.hpp"

namespace quvela::compute::scheduler {

namespace checks {
// The value goes unquoted into a #PBS line, so a blank or a newline in it would start another
// option or another line. "workq@server" passes, "workq -V" throws.
void pbs_directive(std::string& value) {
    if (!has_directive_shape(value)) throw ValueError("PBS directive contains unsupported characters");
}
// The shape has no blank in it, so a command with arguments is refused: "/opt/bin/qsub" passes,
// "qsub -V" throws.
void pbs_command(std::string& value) {
    if (!has_command_shape(value)) throw ValueError("PBS command must be a command name or absolute path");
}
}  // namespace checks

namespace {

// Digits, then optionally "[" digits and "-" "]", then optionally "." and a
// server name of letters, digits, ".", "_" and "-".
bool has_pbs_job_id_shape(std::string_view id) {
    // i stands at the first character not yet accepted. For "12[3].server" it is 2 after the
    // digits, 5 after the bracket, and the rest after the dot is the server name.
    std::size_t i = 0;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
    if (i == 0) return false;
    if (i < id.size() && id[i] == '[') {
        // The brackets may be empty, the form PBS gives a whole job array: "12[]" passes because
        // the loop then has nothing to look at. An unclosed bracket is refused.
        const auto close = id.find(']', i);
        if (close == std::string_view::npos) return false;
        for (char c : id.substr(i + 1, close - i - 1))
            if (!((c >= '0' && c <= '9') || c == '-')) return false;
        i = close + 1;
    }
    if (i == id.size()) return true;
    // A dot needs a name after it, so "12." is refused while plain "12" was accepted above.
    if (id[i] != '.' || i + 1 == id.size()) return false;
    for (char c : id.substr(i + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

}  // namespace

// Hours are padded but never cut: 90 minutes give 01:30:00 and 6000 minutes give 100:00:00.
std::string pbs_walltime(std::int64_t minutes) {
    return two_digit_field(minutes / 60) + ":" + two_digit_field(minutes % 60) + ":00";
}

std::string render_pbs_script(const JobBundle& bundle, const PbsProfileConfig& config) {
    const domain::ResourceRequest& resources = bundle.resources;
    // The select line below asks for exactly one chunk, so a larger request is refused here
    // instead of quietly running on one node.
    if (resources.nodes > 1)
        throw ValueError("multi-node PBS launch is not released until an MPI launcher is configured");
    // Rounded up, so that the job never gets less than it asked for: 1.5 GiB becomes mem=2gb.
    const auto memory_gb = static_cast<std::int64_t>(std::ceil(resources.memory_gib));
    std::string script = "#!/bin/bash -l\n";
    script += "#PBS -N " + scheduler_job_name(bundle) + "\n";
    script += "#PBS -l select=1:ncpus=" + std::to_string(resources.cpus) + ":mem=" + std::to_string(memory_gb) + "gb";
    // Still part of the select line, which is why its newline is added afterwards: 8 cores, 32 GiB
    // and 2 GPUs give select=1:ncpus=8:mem=32gb:ngpus=2. Without GPUs the resource is left out.
    if (resources.gpus >= 1) script += ":ngpus=" + std::to_string(resources.gpus);
    script += "\n";
    script += "#PBS -l walltime=" + pbs_walltime(resources.walltime_minutes) + "\n";
    // Joins the error stream to the output, so pbs-output.log holds both.
    script += "#PBS -j oe\n";
    script += "#PBS -o pbs-output.log\n";
    if (config.project) script += "#PBS -A " + *config.project + "\n";
    if (config.queue) script += "#PBS -q " + *config.queue + "\n";
    if (config.place) script += "#PBS -l place=" + *config.place + "\n";
    // qsub stops looking for directives at the first command, so every #PBS line has to stand
    // above the body.
    script += "\n";
    // run.sh after its first line; PBS starts the job in the home
    // directory and names the submission directory in PBS_O_WORKDIR.
    const std::string run = ssh::render_ssh_run_script(bundle);
    std::string body = run.substr(run.find('\n') + 1);
    const std::string strict = "set -eu\n";
    // The cd has to come right after set -eu: a failing cd, or an unset PBS_O_WORKDIR, then ends
    // the job instead of letting the body run in the home directory. A run.sh that begins
    // otherwise is refused, since the insertion point would be wrong.
    if (body.rfind(strict, 0) != 0) throw ValueError("run.sh does not begin with set -eu");
    script += strict + "cd \"$PBS_O_WORKDIR\"\n" + body.substr(strict.size());
    return script;
}

std::string render_pbs_submit_once(const PbsProfileConfig& config) {
    return render_submit_guard(config.qsub_command, "submit.pbs");
}

// Taking the last line lets a notice printed before the id pass unread.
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
        // Split at the first " = ", so a value may contain the same text again. A key with an
        // empty value ends in " =" once stripped, finds no separator and counts as absent.
        const auto separator = line.find(" = ");
        if (separator == std::string::npos) continue;
        values[line.substr(0, separator)] = text::strip(std::string_view(line).substr(separator + 3));
    }
    auto value_of = [&](std::string_view key) -> const std::string* {
        auto found = values.find(key);
        return found == values.end() ? nullptr : &found->second;
    };
    const std::string* job_state = value_of("job_state");
    // A block without job_state reads as UNKNOWN, the word by which the event stream recognizes an
    // unreadable state.
    const std::string provider_state = text::upper(job_state ? *job_state : "UNKNOWN");
    std::optional<std::int64_t> exit_code;
    if (const std::string* status = value_of("Exit_status")) exit_code = parse_decimal_integer(*status);
    // A letter not listed below stays submitted, which is not terminal, so polling goes on.
    JobState state = JobState::submitted;
    // E is a job on its way out whose result is not final, so it still counts as running. For C
    // and F an absent exit code does not equal 0: a finished job without a readable Exit_status is
    // failed, not succeeded.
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

PbsDialect::PbsDialect()
    : SchedulerDialect(Texts{
          .backend =
              {
                  .scheduler_name = "pbs",
                  .state_prefix = "PBS state: ",
                  .nonterminal_cleanup = "Cannot clean up a nonterminal PBS job.",
                  .missing_context = "PBS submission profile is unavailable; restore the submission first",
                  .missing_remote_root = "PBS submission metadata does not contain a remote workspace",
                  .unavailable_status = "PBS status is temporarily unavailable.",
              },
          .display_name = "PBS",
          .profile = {ComputeBackendType::pbs, "pbs.backend_type", "PbsSshBackend requires a pbs compute profile.",
                      "pbs.profile_config"},
          .invalid_profile = "invalid PBS profile",
          .estimate_assumption = "Queue delay and site charging policy are unavailable.",
          .features = {"ssh", "scheduler", "strict_host_keys", "idempotent_submit"},
      }) {}

std::shared_ptr<const SchedulerJobSettings> PbsDialect::read_settings(const Json& config) const {
    return profile_job_settings(domain::read<PbsProfileConfig>(config));
}

// The names are fixed: the backend runs "sh submit-once.sh" in the stage directory, and that
// script names submit.pbs. Rename one only together with its user.
ssh::ExtraFiles PbsDialect::job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const {
    const auto& config = profile_config<PbsProfileConfig>(settings);
    return {
        {"submit.pbs", render_pbs_script(bundle, config)},
        {"submit-once.sh", render_pbs_submit_once(config)},
    };
}

asio::awaitable<std::vector<std::string>> PbsDialect::queues(const SchedulerBackend& on,
                                                             const SchedulerJobSettings& settings) const {
    const auto& config = profile_config<PbsProfileConfig>(settings);
    std::vector<std::string> queues_argv = {config.qstat_command, "-Q"};
    // The exit code is not looked at; a failing qstat that prints nothing gives an empty list.
    ssh::SshCommandResult listed = co_await on.run_unchecked(settings.connection, std::move(queues_argv));
    std::vector<std::string> queues;
    for (const std::string& line : text::split(listed.stdout_text, '\n')) {
        std::string trimmed = text::strip(line);
        std::string word = trimmed.substr(0, trimmed.find_first_of(" \t"));
        // Drops blank lines and the table's heading. The shape check also drops a rule of dashes
        // of another length, as a name must begin with a letter or digit.
        if (word.empty() || word == "-----" || word == "Queue" || !has_directive_shape(word)) continue;
        if (std::find(queues.begin(), queues.end(), word) == queues.end()) queues.push_back(std::move(word));
    }
    co_return queues;
}

namespace {

// The server's answer for a job it holds neither live nor in its history
// ("qstat: Unknown Job Id 12.server"; Torque adds "Error").
bool names_an_unknown_pbs_job(std::string_view diagnostic) {
    return text::lower(diagnostic).find("unknown job id") != std::string::npos;
}

}  // namespace

asio::awaitable<SchedulerReading> PbsDialect::read_status(const SchedulerBackend& on,
                                                          const SchedulerJobSettings& settings, std::string job_id) {
    // config points into settings, so the caller must keep settings alive until this coroutine
    // ends.
    const auto& config = profile_config<PbsProfileConfig>(settings);
    const ssh::SshConnectionConfig connection = settings.connection;
    std::vector<std::string> current_argv = {config.qstat_command, "-f", job_id};
    ssh::SshCommandResult current = co_await on.run_unchecked(connection, std::move(current_argv));
    if (current.returncode == 0) co_return SchedulerReading{parse_pbs_status(current.stdout_text, job_id)};
    // Any failure of the first call leads here, not just an unknown id. With -x qstat also looks
    // at finished jobs. If this call fails too, its error text becomes the message, and the job
    // counts as gone only if that text names an unknown id; a lost server leaves it merely
    // unknown.
    std::vector<std::string> history_argv = {config.qstat_command, "-x", "-f", job_id};
    ssh::SshCommandResult history = co_await on.run_unchecked(connection, std::move(history_argv));
    if (history.returncode == 0) co_return SchedulerReading{parse_pbs_status(history.stdout_text, job_id)};
    // A server that keeps no job history forgets a job as soon as it ends.
    co_return SchedulerReading{on.unknown_status(job_id, text::strip(history.stderr_text)),
                               names_an_unknown_pbs_job(history.stderr_text)};
}

asio::awaitable<bool> PbsDialect::request_cancel(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                                 std::string job_id) {
    const auto& config = profile_config<PbsProfileConfig>(settings);
    std::vector<std::string> result_argv = {config.qdel_command, job_id};
    ssh::SshCommandResult result = co_await on.run_unchecked(settings.connection, std::move(result_argv));
    // Zero means that qdel took the request, not that the job has ended; the caller has to poll
    // for the end.
    co_return result.returncode == 0;
}

}  // namespace quvela::compute::scheduler
