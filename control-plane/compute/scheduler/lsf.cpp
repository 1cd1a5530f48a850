/*
 * Submits bundles to LSF as a single script and reads back their state. job_files puts the
 * resource directives and the job body into submit.lsf beside its guard, and parse_lsf_job_id
 * takes the job number from the submission's answer. read_status asks bjobs first and bhist when
 * that gives nothing usable; both are asked for the same "stat|exit_code" format, so
 * parse_lsf_status reads either.
 */
#include "compute/scheduler/lsf.hpp"

#include <cmath>

#include "core/text.hpp"

namespace quvela::compute::scheduler {

// LSF takes the run limit as hours:minutes, so 90 gives "1:30". Hours are not wrapped into days:
// 6000 minutes is 100 hours.
std::string lsf_walltime(std::int64_t minutes) {
    return std::to_string(minutes / 60) + ":" + two_digit_field(minutes % 60);
}

std::string render_lsf_script(const JobBundle& bundle, const QueueSchedulerProfileConfig& config) {
    const domain::ResourceRequest& r = bundle.resources;
    if (r.nodes != 1) throw ValueError("multi-node LSF launch is not released until an MPI launcher is configured");
    // Rounded up to whole gigabytes so the job never gets less than it asked for: 10.5 becomes 11.
    const std::string memory = std::to_string(static_cast<std::int64_t>(std::ceil(r.memory_gib)));
    std::string script = "#!/bin/bash -l\n";
    script += "#BSUB -J " + scheduler_job_name(bundle) + "\n";
    script += "#BSUB -n " + std::to_string(r.cpus) + "\n";
    script += "#BSUB -M " + memory + "GB\n";
    // -M sets the memory limit, while rusage reserves that amount on the host during scheduling;
    // both carry the same figure.
    script += "#BSUB -R \"rusage[mem=" + memory + "GB]\"\n";
    script += "#BSUB -W " + lsf_walltime(r.walltime_minutes) + "\n";
    script += "#BSUB -oo lsf-%J.out\n";
    script += "#BSUB -eo lsf-%J.err\n";
    if (config.queue) script += "#BSUB -q " + *config.queue + "\n";
    if (config.project) script += "#BSUB -P " + *config.project + "\n";
    if (r.gpus >= 1) script += "#BSUB -gpu \"num=" + std::to_string(r.gpus) + "\"\n";
    script += "\n" + queue_job_body(bundle) + "\n";
    return script;
}

// From "Job <123> is submitted" this returns "123". The digits must be followed directly by ">",
// so an empty or non-numeric id throws.
std::string parse_lsf_job_id(std::string_view output) {
    for (std::size_t at = output.find("Job <"); at != std::string_view::npos; at = output.find("Job <", at + 1)) {
        std::size_t end = at + 5;
        while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
        if (end > at + 5 && end < output.size() && output[end] == '>')
            return std::string(output.substr(at + 5, end - at - 5));
        // Only the first occurrence counts.
        break;
    }
    throw ValueError("bsub returned an invalid job identifier");
}

// Uses the first nonblank line: "EXIT|1" gives failed with exit code 1. Without output the
// provider state is "UNKNOWN", and like any unlisted state it maps to submitted, not to a failure.
BackendStatus parse_lsf_status(std::string_view output, const std::string& provider_job_id) {
    std::vector<std::string> lines = nonblank_lines(output);
    std::string provider_state = "UNKNOWN";
    std::optional<std::int64_t> exit_code;
    if (!lines.empty()) {
        const std::vector<std::string> fields = text::split(lines.front(), '|');
        const std::string first = text::strip(fields.front());
        if (!first.empty()) provider_state = text::upper(first);
        if (fields.size() > 1) exit_code = parse_decimal_integer(text::strip(fields[1]));
    }
    JobState state = JobState::submitted;
    const std::string& s = provider_state;
    if (s == "PEND" || s == "WAIT" || s == "PSUSP" || s == "SSUSP" || s == "USUSP") {
        state = JobState::queued;
    } else if (s == "RUN" || s == "PROV") {
        state = JobState::running;
    } else if (s == "DONE") {
        state = JobState::succeeded;
        // A finished job whose exit code field is missing or unreadable is given 0, since DONE
        // already means success.
        if (!exit_code) exit_code = 0;
    } else if (s == "EXIT" || s == "ZOMBI") {
        state = JobState::failed;
    }
    return make_status(provider_job_id, state, provider_state, exit_code, "");
}

ssh::ExtraFiles LsfDialect::job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const {
    // bsub reads the #BSUB directives from its standard input, hence the redirection.
    return {{"submit.lsf", render_lsf_script(bundle, profile_config<QueueSchedulerProfileConfig>(settings))},
            {"submit-once.sh", render_submit_guard("bsub", "< submit.lsf")}};
}

asio::awaitable<SchedulerReading> LsfDialect::read_status(const SchedulerBackend& on,
                                                          const SchedulerJobSettings& settings, std::string job_id) {
    const ssh::SshConnectionConfig connection = settings.connection;
    const std::string format = "stat exit_code delimiter='|'";
    std::vector<std::string> current_argv = {"bjobs", "-noheader", "-o", format, job_id};
    ssh::SshCommandResult result = co_await on.run_unchecked(connection, std::move(current_argv));
    if (result.returncode == 0 && !text::strip(result.stdout_text).empty())
        co_return SchedulerReading{parse_lsf_status(result.stdout_text, job_id)};
    // mbatchd answers so for a job it has never had or has cleaned away
    // (CLEAN_PERIOD after its end); bhist then reads the event log, which
    // may not reach back to it.
    const bool not_held = (result.stderr_text + result.stdout_text).find("is not found") != std::string::npos;
    std::vector<std::string> history_argv = {"bhist", "-n", "1", "-noheader", "-o", format, job_id};
    result = co_await on.run_unchecked(connection, std::move(history_argv));
    BackendStatus status = parse_lsf_status(result.stdout_text, job_id);
    // Both conditions are needed: bjobs has to say it doesn't know the job, and bhist has to yield
    // no state. A bjobs failure of another kind leaves the job submitted, not gone.
    const bool gone = not_held && status.provider_state == "UNKNOWN";
    co_return SchedulerReading{std::move(status), gone};
}

}  // namespace quvela::compute::scheduler
