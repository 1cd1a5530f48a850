/*
 * Submits bundles to HTCondor and reads back their state. job_files renders the submit
 * description, run script and guard; the answer to the submission goes through
 * parse_condor_cluster_id, and the cluster id it returns is what the status and removal commands
 * take. read_status asks condor_q first and falls back to condor_history, and both answers pass
 * through parse_condor_status. Hold times live in the dialect between polls, so a job reaches the
 * held limit only through repeated reads on one object.
 */
#include "compute/scheduler/htcondor.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "compute/ssh/run_script.hpp"
#include "core/text.hpp"

namespace quvela::compute::scheduler {

namespace fs = std::filesystem;

namespace {
// HTCondor prints "undefined" for an attribute the job does not have.
bool is_undefined(std::string_view value) { return value == "undefined"; }
}  // namespace

// Memory and disk are asked for in whole megabytes, rounded up: 10.5 GiB gives 10752MB for both,
// while 0.5 GiB gives 512MB of memory but 1024MB of disk, the floor. Optional lines are added only
// when set, and "queue 1" must stay last because HTCondor applies the settings above it to the job
// it queues.
std::string render_condor_submit(const JobBundle& bundle, const QueueSchedulerProfileConfig& config) {
    const domain::ResourceRequest& r = bundle.resources;
    if (r.nodes != 1) throw ValueError("HTCondor adapter currently supports one execution slot per job");
    const auto memory_mib = static_cast<std::int64_t>(std::ceil(r.memory_gib * 1024));
    const fs::path root = bundle.root;
    // With an error code passed in, is_directory answers false instead of throwing, so a directory
    // that is absent or can't be read is just not listed. Naming a missing input would make the
    // transfer fail.
    std::error_code ignored;
    std::vector<std::string> inputs = {"run.sh", "manifest.json", "run-spec.json", "workflow", "scripts"};
    if (fs::is_directory(root / "execution", ignored)) inputs.push_back("execution");
    inputs.push_back("inputs");
    inputs.push_back("environment");
    if (fs::is_directory(root / "quvela", ignored)) inputs.push_back("quvela");
    std::string submit;
    submit += "universe = vanilla\n";
    submit += "executable = /bin/bash\n";
    submit += "arguments = run.sh\n";
    submit += "initialdir = .\n";
    submit += "request_cpus = " + std::to_string(r.cpus) + "\n";
    submit += "request_memory = " + std::to_string(memory_mib) + "MB\n";
    submit += "request_disk = " + std::to_string(std::max<std::int64_t>(1024, memory_mib)) + "MB\n";
    // The leading + adds a custom attribute to the job ad. The value is in seconds, so 6000
    // minutes becomes 360000.
    submit += "+MaxRuntime = " + std::to_string(r.walltime_minutes * 60) + "\n";
    submit += "should_transfer_files = YES\n";
    submit += "when_to_transfer_output = ON_EXIT\n";
    submit += "transfer_input_files = " + text::join(inputs, ",") + "\n";
    // HTCondor copies back only new files at the top of the scratch
    // directory; the outputs folder is copied only when it is named.
    submit += "transfer_output_files = result-manifest.json,outputs\n";
    submit += "output = condor-$(Cluster).$(Process).out\n";
    submit += "error = condor-$(Cluster).$(Process).err\n";
    submit += "log = condor-$(Cluster).log\n";
    if (r.gpus >= 1) submit += "request_gpus = " + std::to_string(r.gpus) + "\n";
    if (config.accounting_group) submit += "accounting_group = " + *config.accounting_group + "\n";
    submit += "queue 1\n";
    return submit;
}

// Accepts "42.0" or "42.0 - 42.0" and returns "42", dropping the process number. Anything else,
// including trailing text or a range over two clusters, throws, so a garbled answer never becomes
// a job id.
std::string parse_condor_cluster_id(std::string_view output) {
    const std::string trimmed = text::strip(output);
    auto fail = [] { return ValueError("condor_submit -terse returned an invalid cluster identifier"); };
    // "C.P" with an optional " - C.P" of the same cluster.
    auto read_id = [&](std::string_view text, std::size_t& at) -> std::string {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start || at >= text.size() || text[at] != '.') throw fail();
        const std::string cluster(text.substr(start, at - start));
        ++at;
        const std::size_t process = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == process) throw fail();
        return cluster;
    };
    std::string_view text = trimmed;
    std::size_t at = 0;
    const std::string cluster = read_id(text, at);
    if (at == text.size()) return cluster;
    auto skip_space = [&] {
        const std::size_t start = at;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        return at > start;
    };
    if (!skip_space() || at >= text.size() || text[at] != '-') throw fail();
    ++at;
    if (!skip_space()) throw fail();
    if (read_id(text, at) != cluster || at != text.size()) throw fail();
    return cluster;
}

// Reads only the first nonblank line, as job status, exit code and hold reason. For example, "4 0
// undefined" gives succeeded with exit code 0 and no message. Empty or unreadable output yields
// code 0, reported as submitted with provider state "UNKNOWN", which read_status tests for.
BackendStatus parse_condor_status(std::string_view output, const std::string& provider_job_id,
                                  bool removed_is_terminal) {
    std::vector<std::string> lines = nonblank_lines(output);
    std::vector<std::string> fields;
    if (!lines.empty()) {
        std::string_view rest = lines.front();
        for (int i = 0; i < 3 && !rest.empty(); ++i) {
            // The hold reason is free text with spaces, so the third field takes the whole rest of
            // the line rather than one word.
            if (i == 2) {
                fields.emplace_back(text::strip(rest));
                break;
            }
            const auto end = rest.find_first_of(" \t");
            fields.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
            const auto next = rest.find_first_not_of(" \t");
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
        }
    }
    const std::int64_t code =
        !fields.empty() && all_digits(fields[0]) ? parse_decimal_integer(fields[0]).value_or(0) : 0;
    const std::optional<std::int64_t> exit_code =
        fields.size() > 1 ? parse_decimal_integer(fields[1]) : std::nullopt;
    const std::string message = fields.size() > 2 && !is_undefined(fields[2]) ? fields[2] : "";
    JobState state = JobState::submitted;
    // These are HTCondor's JobStatus numbers: 1 idle, 2 running, 3 removed, 4 completed, 5 held, 6
    // transferring output, 7 suspended. Any other code stays submitted.
    switch (code) {
        case 1: case 5: case 7: state = JobState::queued; break;
        case 2: case 6: state = JobState::running; break;
        // A removed job still listed by condor_q is on its way out, so it counts as canceling;
        // once it is found in the history, the cancel is complete.
        case 3: state = removed_is_terminal ? JobState::canceled : JobState::canceling; break;
        // An absent exit code does not compare equal to 0, so a completed job without one counts
        // as failed.
        case 4: state = exit_code == 0 ? JobState::succeeded : JobState::failed; break;
        default: break;
    }
    return make_status(provider_job_id, state, code == 0 ? "UNKNOWN" : std::to_string(code), exit_code, message);
}

ssh::ExtraFiles HtcondorDialect::job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const {
    return {{"submit.condor", render_condor_submit(bundle, profile_config<QueueSchedulerProfileConfig>(settings))},
            {"run.sh", ssh::render_ssh_run_script(bundle)},
            {"submit-once.sh", render_submit_guard("condor_submit", "-terse submit.condor")}};
}

// Each call is one poll and runs up to three remote commands: the queue, the history if needed,
// and the removal of a job held too long.
asio::awaitable<SchedulerReading> HtcondorDialect::read_status(const SchedulerBackend& on,
                                                               const SchedulerJobSettings& settings,
                                                               std::string job_id) {
    const ssh::SshConnectionConfig connection = settings.connection;
    std::vector<std::string> queue_argv = {"condor_q", job_id, "-autoformat", "JobStatus", "ExitCode", "HoldReason"};
    ssh::SshCommandResult result = co_await on.run_unchecked(connection, std::move(queue_argv));
    bool history = false;
    // The schedd answered without the job: it has left the queue, and the
    // history (which a pool may not keep, or may have rotated) is all that
    // may still know its end.
    const bool left_queue = result.returncode == 0 && text::strip(result.stdout_text).empty();
    if (result.returncode != 0 || text::strip(result.stdout_text).empty()) {
        std::vector<std::string> history_argv = {"condor_history", job_id,     "-limit",   "1",
                                                 "-autoformat",   "JobStatus", "ExitCode", "HoldReason"};
        result = co_await on.run_unchecked(connection, std::move(history_argv));
        history = true;
    }
    BackendStatus status = parse_condor_status(result.stdout_text, job_id, history);
    // Any reading other than held drops the recorded time, so a job that is released and held
    // again gets the full limit anew.
    if (status.provider_state != "5") {
        held_since_.erase(job_id);
        const bool gone = left_queue && status.provider_state == "UNKNOWN";
        co_return SchedulerReading{std::move(status), gone};
    }
    // Held: queued as far as the job's state goes, with the hold reason in
    // the event, and a limit after which the job is removed and failed.
    const auto now = on.steady_now();
    // try_emplace keeps an existing entry, so `since` stays the time of the first held reading,
    // not of this one. On that first reading the difference is 0, and a limit of zero removes the
    // job at once.
    const auto since = held_since_.try_emplace(job_id, now).first->second;
    const std::string reason = status.message.empty() ? "no reason given" : status.message;
    if (now - since < held_limit_)
        co_return SchedulerReading{make_status(job_id, JobState::queued, status.provider_state, status.exit_code,
                              "HTCondor job is held: " + reason)};
    std::vector<std::string> remove_argv = {"condor_rm", job_id};
    ssh::SshCommandResult removed = co_await on.run_unchecked(connection, std::move(remove_argv));
    // The recorded time is kept when removal fails, so the next poll that still finds the job held
    // tries again; meanwhile it stays queued rather than failed.
    if (removed.returncode != 0)
        co_return SchedulerReading{make_status(job_id, JobState::queued, status.provider_state, status.exit_code,
                              "HTCondor job is held and could not be removed: " + reason)};
    held_since_.erase(job_id);
    co_return SchedulerReading{make_status(job_id, JobState::failed, "HELD", status.exit_code,
                          "HTCondor job stayed held for longer than " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(held_limit_).count()) +
                              " s and was removed: " + reason)};
}

}  // namespace quvela::compute::scheduler
