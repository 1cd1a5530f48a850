/*
 * Turns a job bundle and a compute profile into a batch job on LSF, Grid Engine or HTCondor over
 * SSH, and maps the scheduler's text answers back to common job states. stage() renders the job
 * file and a submit guard for the remote workspace; submit() runs the guard, parses the job id and
 * remembers the profile's settings under it; restore_submission() rebuilds that entry without
 * submitting. Status reads and cancel requests take their connection from the job context.
 * Renderers and parsers are free functions that share no state; the backend itself keeps the times
 * at which HTCondor jobs were first seen held.
 */
#include "compute/scheduler/additional.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "compute/ssh/run_script.hpp"
#include "domain/state_machine.hpp"
#include "text.hpp"

namespace quvela::compute::scheduler {

namespace fs = std::filesystem;

namespace checks {
// Runs from the profile schema on queue, project, accounting group, parallel environment and GPU
// resource. The renderers paste these values unquoted into directive lines, so a new text field
// that ends up in a job file needs this check too. It takes a mutable reference but leaves the
// value unchanged.
void scheduler_value(std::string& value) {
    if (!has_directive_shape(value)) throw ValueError("scheduler value contains unsupported characters");
}
}  // namespace checks

// The config derives from both the transfer and the login field groups, so the same object is
// passed once for each.
ssh::SshConnectionConfig AdditionalSchedulerProfileConfig::connection_config() const {
    return ssh::profile_connection(*this, *this);
}

namespace {

// Empty text is refused, so callers need no separate check before they treat the text as a number.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first eight characters of the run spec id, so an id starting 1b4e28ba-2fa1 gives
// quvela-1b4e28ba. Two attempts of one run spec share the name; jobs are tracked by the
// scheduler's own id instead. The prefix also keeps the name from starting with a digit, which
// Grid Engine does not accept.
std::string job_name(const JobBundle& bundle) { return "quvela-" + bundle.run_spec_id.str().substr(0, 8); }

// run.sh without its interpreter line and its final line break.
std::string job_body(const JobBundle& bundle) {
    const std::string run = ssh::render_ssh_run_script(bundle);
    // If the script had no line break, find() would return npos, and npos + 1 wraps to 0, so the
    // whole text would be kept. The interpreter line is dropped because the LSF and SGE scripts
    // write their own, followed by directives that must come before the first command.
    std::string body = run.substr(run.find('\n') + 1);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
}

// Rounds up so that a job never gets less than it asked for: 7.2 GiB becomes 8.
std::int64_t whole_gib(double gib) { return static_cast<std::int64_t>(std::ceil(gib)); }

std::string type_name(ComputeBackendType type) { return std::string(domain::to_text(type)); }

struct AdditionalJobSettings final : SchedulerJobSettings {
    AdditionalSchedulerProfileConfig config;
};

// Copies the profile values into an immutable object, so a job keeps the settings it was submitted
// or restored with even if the profile is edited later. Throws if the connection cannot be built,
// before anything is remembered.
std::shared_ptr<const AdditionalJobSettings> additional_settings_of(const AdditionalSchedulerProfileConfig& config) {
    auto settings = std::make_shared<AdditionalJobSettings>();
    settings->config = config;
    settings->connection = config.connection_config();
    settings->poll_interval_seconds = config.poll_interval_seconds;
    settings->cancel_timeout_seconds = config.cancel_timeout_seconds;
    return settings;
}

SchedulerTexts additional_texts(ComputeBackendType type) {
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

// HTCondor prints "undefined" for an attribute the job does not have.
bool is_undefined(std::string_view value) { return value == "undefined"; }

}  // namespace

// 65 minutes gives 1:05 and 1500 minutes gives 25:00; hours run past 24 and are not turned into
// days.
std::string lsf_walltime(std::int64_t minutes) {
    return std::to_string(minutes / 60) + ":" + two_digit_field(minutes % 60);
}

// 90 minutes gives 01:30:00. The seconds are fixed at zero because requests are made in whole
// minutes.
std::string sge_walltime(std::int64_t minutes) {
    return two_digit_field(minutes / 60) + ":" + two_digit_field(minutes % 60) + ":00";
}

// Builds submit.lsf: directives first, then a blank line and the body of run.sh. The directives
// have to stay above the body, since LSF reads them from the script that bsub gets on standard
// input. Requests for more than one node are refused here, before anything is sent to the host.
std::string render_lsf_script(const JobBundle& bundle, const AdditionalSchedulerProfileConfig& config) {
    const domain::ResourceRequest& r = bundle.resources;
    if (r.nodes != 1) throw ValueError("multi-node LSF launch is not released until an MPI launcher is configured");
    const std::string memory = std::to_string(whole_gib(r.memory_gib));
    std::string script = "#!/bin/bash -l\n";
    script += "#BSUB -J " + job_name(bundle) + "\n";
    script += "#BSUB -n " + std::to_string(r.cpus) + "\n";
    // The same rounded figure is used as the limit (-M) and as the reservation (rusage), so the
    // host sets aside as much as the job may use.
    script += "#BSUB -M " + memory + "GB\n";
    script += "#BSUB -R \"rusage[mem=" + memory + "GB]\"\n";
    script += "#BSUB -W " + lsf_walltime(r.walltime_minutes) + "\n";
    // %J is replaced by the job id, so a second job in the same directory writes its own files;
    // -oo and -eo overwrite an existing file instead of appending to it.
    script += "#BSUB -oo lsf-%J.out\n";
    script += "#BSUB -eo lsf-%J.err\n";
    // An unset option writes no directive at all, which leaves the choice to the site's default.
    if (config.queue) script += "#BSUB -q " + *config.queue + "\n";
    if (config.project) script += "#BSUB -P " + *config.project + "\n";
    if (r.gpus >= 1) script += "#BSUB -gpu \"num=" + std::to_string(r.gpus) + "\"\n";
    script += "\n" + job_body(bundle) + "\n";
    return script;
}

// Same layout as the LSF script, but with #$ directives, memory per slot instead of per job, and
// site-defined names for the parallel environment and the GPU resource taken from the profile.
std::string render_sge_script(const JobBundle& bundle, const AdditionalSchedulerProfileConfig& config) {
    const domain::ResourceRequest& r = bundle.resources;
    if (r.nodes != 1) throw ValueError("multi-node SGE launch is not released until an MPI launcher is configured");
    // h_vmem applies to each slot, so the job's memory is divided by its CPUs and rounded up: 10
    // GiB on 4 CPUs is 2.5, written as 3G, which allows 12G in all. The lower bound of 1 keeps a
    // zero request from becoming a 0G limit.
    const auto per_slot = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(r.memory_gib / static_cast<double>(r.cpus))));
    std::string script = "#!/bin/bash -l\n";
    script += "#$ -N " + job_name(bundle) + "\n";
    script += "#$ -pe " + config.parallel_environment + " " + std::to_string(r.cpus) + "\n";
    script += "#$ -l h_vmem=" + std::to_string(per_slot) + "G\n";
    script += "#$ -l h_rt=" + sge_walltime(r.walltime_minutes) + "\n";
    // Joins standard error into standard output, so the one log file named below holds both.
    script += "#$ -j y\n";
    script += "#$ -o sge-output.log\n";
    // Runs the job in the directory qsub was called from; without it Grid Engine starts the job in
    // the user's home directory, where the relative paths of the bundle do not resolve.
    script += "#$ -cwd\n";
    if (config.queue) script += "#$ -q " + *config.queue + "\n";
    if (config.project) script += "#$ -P " + *config.project + "\n";
    if (r.gpus >= 1) script += "#$ -l " + config.gpu_resource + "=" + std::to_string(r.gpus) + "\n";
    script += "\n" + job_body(bundle) + "\n";
    return script;
}

std::string render_condor_submit(const JobBundle& bundle, const AdditionalSchedulerProfileConfig& config) {
    const domain::ResourceRequest& r = bundle.resources;
    if (r.nodes != 1) throw ValueError("HTCondor adapter currently supports one execution slot per job");
    // HTCondor is given MiB, so fractions of a GiB survive: 1.5 GiB becomes 1536MB where the LSF
    // script would ask for 2GB.
    const auto memory_mib = static_cast<std::int64_t>(std::ceil(r.memory_gib * 1024));
    const fs::path root = bundle.root;
    // Selects the is_directory overload that reports errors through a code, so an absent or
    // unreadable directory counts as not present and does not throw.
    std::error_code ignored;
    std::vector<std::string> inputs = {"run.sh", "manifest.json", "run-spec.json", "workflow", "scripts"};
    // Named only when present, because HTCondor puts a job on hold when an input file it should
    // transfer does not exist.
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
    // Disk follows memory but never drops below 1024MB: a job with 512MB of memory still asks for
    // 1024MB of disk, one with 4096MB asks for 4096MB.
    submit += "request_disk = " + std::to_string(std::max<std::int64_t>(1024, memory_mib)) + "MB\n";
    // The leading plus sign adds a custom attribute to the job, here in seconds: 90 minutes is
    // written as 5400. Whether a limit follows from it depends on the pool's policy.
    submit += "+MaxRuntime = " + std::to_string(r.walltime_minutes * 60) + "\n";
    submit += "should_transfer_files = YES\n";
    submit += "when_to_transfer_output = ON_EXIT\n";
    submit += "transfer_input_files = " + text::join(inputs, ",") + "\n";
    // HTCondor copies back only new files at the top of the scratch
    // directory; the outputs folder is copied only when it is named.
    submit += "transfer_output_files = result-manifest.json,outputs\n";
    // $(Cluster) and $(Process) are filled in by HTCondor, so output and error files of different
    // jobs do not collide.
    submit += "output = condor-$(Cluster).$(Process).out\n";
    submit += "error = condor-$(Cluster).$(Process).err\n";
    submit += "log = condor-$(Cluster).log\n";
    if (r.gpus >= 1) submit += "request_gpus = " + std::to_string(r.gpus) + "\n";
    if (config.accounting_group) submit += "accounting_group = " + *config.accounting_group + "\n";
    submit += "queue 1\n";
    return submit;
}

// The invocation is shell text and not one quoted argument: LSF passes a redirection, the other
// two pass an option and a file name.
std::string render_additional_submit_once(std::string_view command, std::string_view invocation) {
    return render_submit_guard(command, invocation);
}

// Takes the digits from an answer such as "Job <123> is submitted to queue <normal>.", which gives
// 123. The id must have at least one digit and be closed by >, otherwise the function throws, so a
// cut-off answer is never taken for a shorter id.
std::string parse_lsf_job_id(std::string_view output) {
    for (std::size_t at = output.find("Job <"); at != std::string_view::npos; at = output.find("Job <", at + 1)) {
        // Skips the five characters of the search text, so the scan starts at the first character
        // of the id.
        std::size_t end = at + 5;
        while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
        if (end > at + 5 && end < output.size() && output[end] == '>')
            return std::string(output.substr(at + 5, end - at - 5));
        // Only the first occurrence counts.
        break;
    }
    throw ValueError("bsub returned an invalid job identifier");
}

// Reads the last line alone, so site messages printed before the id do no harm. Accepts a plain
// number, or an array job's id with its task range and optional step: 123.1-10:2 is split into
// 123, the range 1-10 and the step 2, and returned whole. Anything else throws.
std::string parse_sge_job_id(std::string_view output) {
    const std::string trimmed = text::strip(output);
    const std::vector<std::string> lines = text::split(trimmed, '\n');
    // The last line of the trimmed output, as it stands.
    const std::string line = trimmed.empty() ? "" : lines.back();
    auto fail = [] { return ValueError("qsub -terse returned an invalid job identifier"); };
    std::size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == 0) throw fail();
    if (i == line.size()) return line;
    if (line[i] != '.') throw fail();
    ++i;
    const std::size_t range_start = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == ',' || line[i] == '-')) ++i;
    if (i == range_start) throw fail();
    if (i < line.size()) {
        if (line[i] != ':') throw fail();
        const std::string_view step = std::string_view(line).substr(i + 1);
        // An empty step is refused as well, so "123.1-10:" throws.
        if (!all_digits(step)) throw fail();
    }
    return line;
}

// Returns just the cluster number, without the process part: both "42.0" and "42.0 - 42.0" give
// 42. The submit file queues one process, so the cluster is enough to address the job in condor_q,
// condor_history and condor_rm.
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
    // This view points into the trimmed string above, which has to stay alive until the function
    // returns.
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
    // "42.0 - 43.0" throws here, since an answer that spans two clusters cannot be followed as one
    // job; trailing text after the second id throws too.
    if (read_id(text, at) != cluster || at != text.size()) throw fail();
    return cluster;
}

// Reads the first nonblank line of the "state|exit code" format that read_status asks both bjobs
// and bhist for; the delimiter has to be the same in both places. "EXIT|2" gives failed with code
// 2. Empty output gives the provider state UNKNOWN.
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
    // The value kept for states not named below. It is not an end state, so an empty or unfamiliar
    // answer does not finish a job that may still be running.
    JobState state = JobState::submitted;
    const std::string& s = provider_state;
    if (s == "PEND" || s == "WAIT" || s == "PSUSP" || s == "SSUSP" || s == "USUSP") {
        state = JobState::queued;
    } else if (s == "RUN" || s == "PROV") {
        state = JobState::running;
    } else if (s == "DONE") {
        state = JobState::succeeded;
        // A finished job whose exit code could not be read is recorded with 0, since LSF uses DONE
        // for jobs that ended with status zero.
        if (!exit_code) exit_code = 0;
    } else if (s == "EXIT" || s == "ZOMBI") {
        state = JobState::failed;
    }
    return make_status(provider_job_id, state, provider_state, exit_code, "");
}

// Finds the job in the full qstat listing and maps its state letters. An empty result means the
// listing was readable but the job is not in it, which read_status takes as the cue to ask qacct;
// output that is not XML throws instead and does not reach that fallback.
std::optional<BackendStatus> parse_sge_qstat_xml(std::string_view output, const std::string& provider_job_id) {
    pugi::xml_document document;
    // The default parse: no DOCTYPE is read and no declared entity is
    // expanded (a reference to one stays as text).
    const pugi::xml_parse_result parsed =
        document.load_buffer(output.data(), output.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw ValueError("qstat returned invalid XML");
    // For an array job the stored id is like 123.1-10:2, while qstat lists the number alone, so
    // the part after the dot is cut off. An id without a dot is used whole.
    const std::string cluster_id = provider_job_id.substr(0, provider_job_id.find('.'));
    pugi::xml_node match;
    // The search covers the whole tree because qstat puts running and pending jobs under different
    // parents. If several entries carry the number, the first in document order decides.
    for (const pugi::xpath_node& found : document.select_nodes("//job_list")) {
        const pugi::xml_node job = found.node();
        if (std::string_view(job.child("JB_job_number").text().get()) != cluster_id) continue;
        match = job;
        break;
    }
    if (!match) return std::nullopt;
    std::string provider_state = "UNKNOWN";
    bool state_code = false;  // the short code, not the attribute's word ("pending" holds a d)
    if (const pugi::xml_node state = match.child("state")) {
        provider_state = state.text().get();
        state_code = true;
    } else if (const pugi::xml_attribute state = match.attribute("state")) {
        provider_state = state.value();
    }
    provider_state = text::strip(provider_state);
    const std::string lowered = text::lower(provider_state);
    // The order of the tests matters because the state is a set of letters. "dr" holds an r but is
    // canceling, so d is tested first; "r" is running; "Eqw" fails on its e; "qw" and "hqw" match
    // none of the tests and stay queued.
    JobState state = JobState::queued;
    // d: Grid Engine is deleting the job (dr, dt, dqw); it still lists it
    // until its processes are gone, and the job is on its way to its end.
    if (state_code && lowered.find('d') != std::string::npos)
        state = JobState::canceling;
    else if (lowered.find('r') != std::string::npos && lowered.find("qw") == std::string::npos)
        state = JobState::running;
    else if (lowered.find('e') != std::string::npos)
        state = JobState::failed;
    return make_status(provider_job_id, state, provider_state, std::nullopt, "");
}

// Builds the final status from qacct's lines of a name, spaces and a value. It yields only
// succeeded or failed, so it must be called for jobs that have left the queue and have a record.
BackendStatus parse_sge_accounting(std::string_view output, const std::string& provider_job_id) {
    std::map<std::string, std::string, std::less<>> values;
    for (const std::string& line : text::split(output, '\n')) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        // A name that appears again overwrites the earlier value, so with several records in the
        // output the last one decides.
        values[text::strip(line.substr(0, space))] = text::strip(line.substr(space + 1));
    }
    std::optional<std::int64_t> exit_code;
    if (auto found = values.find("exit_status"); found != values.end()) exit_code = parse_decimal_integer(found->second);
    std::string failed_word = "0";
    if (auto found = values.find("failed"); found != values.end()) {
        const std::string& value = found->second;
        // The value may carry an explanation after the number, as in "100 : assumedly after job";
        // the number alone is kept.
        failed_word = value.substr(0, value.find_first_of(" \t"));
    }
    // Text that is not a number, or a number that does not parse, counts as 1, so a record that
    // cannot be understood is reported as failed and not as a success.
    const std::int64_t failure = all_digits(failed_word) ? parse_decimal_integer(failed_word).value_or(1) : 1;
    // An empty exit code does not compare equal to 0, so a record without exit_status fails even
    // when its failed field is 0.
    const bool succeeded = failure == 0 && exit_code == 0;
    return make_status(provider_job_id, succeeded ? JobState::succeeded : JobState::failed,
                       succeeded ? "DONE" : "FAILED", exit_code, "");
}

// Reads the first nonblank line of "JobStatus ExitCode HoldReason". The flag tells whether the
// line came from the history, which changes the meaning of a removed job only.
BackendStatus parse_condor_status(std::string_view output, const std::string& provider_job_id,
                                  bool removed_is_terminal) {
    std::vector<std::string> lines = nonblank_lines(output);
    std::vector<std::string> fields;
    if (!lines.empty()) {
        std::string_view rest = lines.front();
        // The first two fields end at whitespace and the third takes the rest of the line, since a
        // hold reason is a sentence. "5 undefined Disk quota exceeded" gives 5, undefined and
        // "Disk quota exceeded".
        for (int i = 0; i < 3 && !rest.empty(); ++i) {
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
    // Absent or non-numeric output becomes 0, which no case below handles, so the job stays
    // submitted with the provider state UNKNOWN.
    const std::int64_t code =
        !fields.empty() && all_digits(fields[0]) ? parse_decimal_integer(fields[0]).value_or(0) : 0;
    const std::optional<std::int64_t> exit_code =
        fields.size() > 1 ? parse_decimal_integer(fields[1]) : std::nullopt;
    const std::string message = fields.size() > 2 && !is_undefined(fields[2]) ? fields[2] : "";
    JobState state = JobState::submitted;
    switch (code) {
        case 1: case 5: case 7: state = JobState::queued; break;
        case 2: case 6: state = JobState::running; break;
        // While a removed job is still in the queue its removal is under way; once it is found in
        // the history the removal is over and the state is final.
        case 3: state = removed_is_terminal ? JobState::canceled : JobState::canceling; break;
        // A missing exit code does not equal 0, so it counts as failed.
        case 4: state = exit_code == 0 ? JobState::succeeded : JobState::failed; break;
        default: break;
    }
    return make_status(provider_job_id, state, code == 0 ? "UNKNOWN" : std::to_string(code), exit_code, message);
}

// ------------------------------------------------------------------ backend

AdditionalSchedulerBackend::AdditionalSchedulerBackend(ComputeBackendType type,
                                                       std::shared_ptr<const ssh::SshRunner> runner,
                                                       std::shared_ptr<const ssh::RemoteWorkspace> workspace,
                                                       Timing timing, std::chrono::milliseconds held_limit)
    : SchedulerSshBackend(std::move(runner), std::move(workspace), additional_texts(type), std::move(timing)),
      type_(type),
      name_(type_name(type)),
      held_limit_(held_limit) {
    // The methods test for LSF and SGE and treat whatever remains as HTCondor, so another type
    // must not get past the constructor. A fourth scheduler needs a branch in each of those
    // methods as well as an entry here.
    if (type != ComputeBackendType::lsf && type != ComputeBackendType::sge && type != ComputeBackendType::htcondor)
        throw ValueError("unsupported additional scheduler backend");
}

// Besides reading the config, the callback builds the connection, so a profile whose fields are
// fine one by one but break the connection rules is reported too.
ValidationReport AdditionalSchedulerBackend::report(const domain::ComputeProfile& profile) const {
    const ProfileCheckTexts texts{type_, name_ + ".backend_type", "Backend requires a " + name_ + " compute profile.",
                                  name_ + ".profile_config"};
    return validate_scheduler_profile(profile, texts, [](const Json& config) {
        return domain::read<AdditionalSchedulerProfileConfig>(config).connection_config();
    });
}

// Validates first and then reads the config again, because the report carries findings and not the
// parsed value. The methods that contact the host call this before anything else or, like submit,
// before running a remote command.
AdditionalSchedulerProfileConfig AdditionalSchedulerBackend::require_valid(const domain::ComputeProfile& profile) const {
    if (!report(profile).ok()) throw ValueError("invalid " + name_ + " profile");
    return domain::read<AdditionalSchedulerProfileConfig>(profile.config);
}

asio::awaitable<ValidationReport> AdditionalSchedulerBackend::validate_profile(domain::ComputeProfile profile) {
    co_return report(profile);
}

// Collects what the login host can tell: operating system, queues and engines. For HTCondor the
// queue list holds the names of the schedulers (schedds), as it has no named queues.
asio::awaitable<domain::CapabilitySnapshot> AdditionalSchedulerBackend::discover_capabilities(
    domain::ComputeProfile profile) {
    AdditionalSchedulerProfileConfig config = require_valid(profile);
    ssh::SshConnectionConfig connection = config.connection_config();
    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile.id;
    snapshot.operating_system = co_await host_operating_system(connection);
    std::vector<std::string> queues_argv;
    if (type_ == ComputeBackendType::lsf)
        queues_argv = {"bqueues", "-noheader", "-o", "queue_name"};
    else if (type_ == ComputeBackendType::sge)
        queues_argv = {"qconf", "-sql"};
    else
        queues_argv = {"condor_status", "-schedd", "-af", "Name"};
    ssh::SshCommandResult queues = co_await run_unchecked(connection, std::move(queues_argv));
    // A failed query leaves the list empty and does not fail the discovery. Repeated names are
    // dropped and the scheduler's order is kept.
    if (queues.returncode == 0)
        for (std::string& line : nonblank_lines(queues.stdout_text))
            if (std::find(snapshot.queues.begin(), snapshot.queues.end(), line) == snapshot.queues.end())
                snapshot.queues.push_back(std::move(line));
    snapshot.engines = co_await host_engines(connection);
    snapshot.scheduler = name_;
    snapshot.features = {"ssh", "scheduler", "strict_host_keys", "idempotent_submit"};
    co_return domain::build(std::move(snapshot));
}

// Looks at neither argument and returns an estimate that carries just the one assumption.
asio::awaitable<Estimate> AdditionalSchedulerBackend::estimate(domain::RunSpec, domain::CapabilitySnapshot) {
    Estimate estimate;
    estimate.assumptions = {"Site queue delay is unavailable."};
    co_return estimate;
}

// Writes the job file and guard into the remote workspace but starts nothing; submit() does that
// later. The file name in each guard invocation must match the job file listed beside it.
asio::awaitable<StagedJob> AdditionalSchedulerBackend::stage(JobBundle bundle, domain::ComputeProfile profile) {
    AdditionalSchedulerProfileConfig config = require_valid(profile);
    // A retry with its own attempt id gets its own stage id and idempotency key; without an
    // attempt the bundle's id stands in.
    const Uuid execution = bundle.attempt_id.value_or(bundle.id);
    // Derived from its inputs, so staging the same execution and manifest under the same profile
    // gives the same id again. The manifest digest is part of the id but not of the idempotency
    // key below.
    const Uuid stage_id = Uuid::v5_url("quvela-" + name_ + "-stage:" + profile.id.str() + ":" + execution.str() + ":" +
                                       bundle.manifest_sha256);
    ssh::ExtraFiles files;
    if (type_ == ComputeBackendType::lsf) {
        // bsub reads the script from standard input, which is how it comes to see the #BSUB
        // directives.
        files = {{"submit.lsf", render_lsf_script(bundle, config)},
                 {"submit-once.sh", render_additional_submit_once("bsub", "< submit.lsf")}};
    } else if (type_ == ComputeBackendType::sge) {
        files = {{"submit.sge", render_sge_script(bundle, config)},
                 {"submit-once.sh", render_additional_submit_once("qsub", "-terse submit.sge")}};
    } else {
        // run.sh is supplied as a file here because the submit description refers to it by name,
        // while the LSF and SGE scripts contain its body.
        files = {{"submit.condor", render_condor_submit(bundle, config)},
                 {"run.sh", ssh::render_ssh_run_script(bundle)},
                 {"submit-once.sh", render_additional_submit_once("condor_submit", "-terse submit.condor")}};
    }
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

// Runs the guard in the staged directory and picks the parser for that scheduler's answer. If the
// answer cannot be parsed this throws and nothing is remembered, although the scheduler may
// already have accepted the job.
asio::awaitable<Submission> AdditionalSchedulerBackend::submit(StagedJob staged, domain::ComputeProfile profile) {
    AdditionalSchedulerProfileConfig config = require_valid(profile);
    std::shared_ptr<const AdditionalJobSettings> settings = additional_settings_of(config);
    const std::string output = co_await run_submit_guard(settings->connection, staged.staged_root);
    std::string job_id;
    if (type_ == ComputeBackendType::lsf)
        job_id = parse_lsf_job_id(output);
    else if (type_ == ComputeBackendType::sge)
        job_id = parse_sge_job_id(output);
    else
        job_id = parse_condor_cluster_id(output);
    remember(job_id, settings);
    Submission submission;
    submission.staged_job_id = staged.id;
    submission.provider_job_id = job_id;
    // Keeps the remote directory with the submission, so it can be found again when this process
    // no longer holds the staged job.
    submission.metadata = Json::object({{"remote_root", Json(staged.staged_root)}});
    co_return domain::build(std::move(submission));
}

// Rebuilds the in-memory entry from the profile, for a job that was submitted earlier. No remote
// command is run, and the settings are those of the profile passed in now.
asio::awaitable<void> AdditionalSchedulerBackend::restore_submission(Submission submission,
                                                                     domain::ComputeProfile profile) {
    AdditionalSchedulerProfileConfig config = require_valid(profile);
    remember(submission.provider_job_id, additional_settings_of(config));
    co_return;
}

// Asks the live queue first and the history second, since finished jobs drop out of the queue. A
// failing command is not an error in itself; it leads to the next source, and if none knows the
// job the status stays submitted.
asio::awaitable<BackendStatus> AdditionalSchedulerBackend::read_status(const JobContext& context,
                                                                       std::string job_id) {
    const ssh::SshConnectionConfig connection = context.settings->connection;
    if (type_ == ComputeBackendType::lsf) {
        const std::string format = "stat exit_code delimiter='|'";
        std::vector<std::string> current_argv = {"bjobs", "-noheader", "-o", format, job_id};
        ssh::SshCommandResult result = co_await run_unchecked(connection, std::move(current_argv));
        // bjobs may succeed and still print nothing for a job it no longer knows, so empty output
        // leads to bhist just as a failure does.
        if (result.returncode != 0 || text::strip(result.stdout_text).empty()) {
            std::vector<std::string> history_argv = {"bhist", "-n", "1", "-noheader", "-o", format, job_id};
            result = co_await run_unchecked(connection, std::move(history_argv));
        }
        co_return parse_lsf_status(result.stdout_text, job_id);
    }
    if (type_ == ComputeBackendType::sge) {
        std::vector<std::string> live_argv = {"qstat", "-xml"};
        ssh::SshCommandResult live = co_await run_unchecked(connection, std::move(live_argv));
        if (live.returncode == 0)
            if (std::optional<BackendStatus> listed = parse_sge_qstat_xml(live.stdout_text, job_id))
                co_return *listed;
        std::vector<std::string> accounting_argv = {"qacct", "-j", job_id};
        ssh::SshCommandResult accounting = co_await run_unchecked(connection, std::move(accounting_argv));
        if (accounting.returncode == 0 && !text::strip(accounting.stdout_text).empty())
            co_return parse_sge_accounting(accounting.stdout_text, job_id);
        // A job can be gone from qstat before its accounting record is written. Reporting it as
        // submitted keeps it open, so a later poll can still find the record.
        co_return make_status(job_id, JobState::submitted, "UNKNOWN", std::nullopt,
                              "SGE job is not visible in qstat or qacct.");
    }
    co_return co_await read_condor_status(context, job_id);
}

// Adds a time limit for held jobs to the plain status. While a job is held, each poll compares the
// current time with the first sighting, and after the limit it removes the job and reports it
// failed.
asio::awaitable<BackendStatus> AdditionalSchedulerBackend::read_condor_status(const JobContext& context,
                                                                              const std::string& job_id) {
    const ssh::SshConnectionConfig connection = context.settings->connection;
    std::vector<std::string> queue_argv = {"condor_q", job_id, "-autoformat", "JobStatus", "ExitCode", "HoldReason"};
    ssh::SshCommandResult result = co_await run_unchecked(connection, std::move(queue_argv));
    bool history = false;
    if (result.returncode != 0 || text::strip(result.stdout_text).empty()) {
        std::vector<std::string> history_argv = {"condor_history", job_id,     "-limit",   "1",
                                                 "-autoformat",   "JobStatus", "ExitCode", "HoldReason"};
        result = co_await run_unchecked(connection, std::move(history_argv));
        history = true;
    }
    BackendStatus status = parse_condor_status(result.stdout_text, job_id, history);
    if (status.provider_state != "5") {
        // Leaving the held state clears the entry, so a job that is released and held again later
        // gets the full limit anew.
        held_since_.erase(job_id);
        co_return status;
    }
    // Held: queued as far as the job's state goes, with the hold reason in
    // the event, and a limit after which the job is removed and failed.
    const auto now = steady_now();
    // try_emplace keeps an existing time, so the limit counts from the first poll that saw the
    // hold and not from the latest. The times live in memory, so a new backend object starts
    // counting again.
    const auto since = held_since_.try_emplace(job_id, now).first->second;
    const std::string reason = status.message.empty() ? "no reason given" : status.message;
    if (now - since < held_limit_)
        co_return make_status(job_id, JobState::queued, status.provider_state, status.exit_code,
                              "HTCondor job is held: " + reason);
    std::vector<std::string> remove_argv = {"condor_rm", job_id};
    ssh::SshCommandResult removed = co_await run_unchecked(connection, std::move(remove_argv));
    // The entry is kept when the removal fails, so the limit is still exceeded at the next poll
    // and condor_rm is tried again.
    if (removed.returncode != 0)
        co_return make_status(job_id, JobState::queued, status.provider_state, status.exit_code,
                              "HTCondor job is held and could not be removed: " + reason);
    held_since_.erase(job_id);
    co_return make_status(job_id, JobState::failed, "HELD", status.exit_code,
                          "HTCondor job stayed held for longer than " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(held_limit_).count()) +
                              " s and was removed: " + reason);
}

// True means the scheduler's command exited with zero, not that the job has ended; the end shows
// up in a later status read.
asio::awaitable<bool> AdditionalSchedulerBackend::request_cancel(const JobContext& context, std::string job_id) {
    std::vector<std::string> argv;
    if (type_ == ComputeBackendType::lsf)
        argv = {"bkill", job_id};
    else if (type_ == ComputeBackendType::sge)
        argv = {"qdel", job_id};
    else
        argv = {"condor_rm", job_id};
    ssh::SshCommandResult result = co_await run_unchecked(context.settings->connection, std::move(argv));
    co_return result.returncode == 0;
}

// LSF and SGE report a killed job as an ordinary failure, so after a cancel request a failed
// status is turned into canceled, with the provider state kept, as in CANCELED/EXIT. Other states
// pass unchanged: a job that succeeded before the cancel took effect stays succeeded.
BackendStatus AdditionalSchedulerBackend::confirmed_cancel(BackendStatus last) const {
    if (last.state != JobState::failed) return last;
    return make_status(last.provider_job_id, JobState::canceled, "CANCELED/" + last.provider_state, last.exit_code,
                       last.message.empty() ? "Scheduler confirmed termination after cancel request." : last.message);
}

}  // namespace quvela::compute::scheduler
