/*
 * Turns a job bundle into a Grid Engine script and reads the answers of qsub, qstat and qacct back
 * into job ids and statuses. job_files pairs the script with a guard that submits it using -terse,
 * and parse_sge_job_id checks the id that comes back. read_status asks qstat first and qacct
 * second, because a finished job leaves qstat's list. The parsers work on text alone and keep no
 * state, so the id string is what links a submission to its later readings.
 */
#include "compute/scheduler/sge.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/text.hpp"

namespace quvela::compute::scheduler {

// Hours are not folded into days: 1500 minutes gives 25:00:00.
std::string sge_walltime(std::int64_t minutes) {
    return two_digit_field(minutes / 60) + ":" + two_digit_field(minutes % 60) + ":00";
}

std::string render_sge_script(const JobBundle& bundle, const QueueSchedulerProfileConfig& config) {
    const domain::ResourceRequest& r = bundle.resources;
    if (r.nodes != 1) throw ValueError("multi-node SGE launch is not released until an MPI launcher is configured");
    // Grid Engine applies h_vmem to each slot, so the job's memory is divided by its slots and
    // rounded up: 10 GiB on 4 cpus is 2.5, written as 3G. The floor of 1 keeps a request for no
    // memory from becoming 0G.
    const auto per_slot = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(r.memory_gib / static_cast<double>(r.cpus))));
    std::string script = "#!/bin/bash -l\n";
    script += "#$ -N " + scheduler_job_name(bundle) + "\n";
    script += "#$ -pe " + config.parallel_environment + " " + std::to_string(r.cpus) + "\n";
    script += "#$ -l h_vmem=" + std::to_string(per_slot) + "G\n";
    script += "#$ -l h_rt=" + sge_walltime(r.walltime_minutes) + "\n";
    // Standard error is merged into standard output, so the one log named next holds both.
    script += "#$ -j y\n";
    script += "#$ -o sge-output.log\n";
    // Runs the job in the directory qsub was called from, which is also where the relative log
    // name lands.
    script += "#$ -cwd\n";
    if (config.queue) script += "#$ -q " + *config.queue + "\n";
    if (config.project) script += "#$ -P " + *config.project + "\n";
    if (r.gpus >= 1) script += "#$ -l " + config.gpu_resource + "=" + std::to_string(r.gpus) + "\n";
    script += "\n" + queue_job_body(bundle) + "\n";
    return script;
}

// Accepts a plain number, or an array job's number with its task range and optional step, such as
// 4711.1-10:2, and returns that text whole.
std::string parse_sge_job_id(std::string_view output) {
    const std::string trimmed = text::strip(output);
    const std::vector<std::string> lines = text::split(trimmed, '\n');
    // The last line of the trimmed output, as it stands.
    const std::string line = trimmed.empty() ? "" : lines.back();
    auto fail = [] { return ValueError("qsub -terse returned an invalid job identifier"); };
    std::size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // Empty output ends here too, since no digit was read.
    if (i == 0) throw fail();
    if (i == line.size()) return line;
    if (line[i] != '.') throw fail();
    ++i;
    const std::size_t range_start = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == ',' || line[i] == '-')) ++i;
    // A dot needs a range behind it: 4711. is refused, while 4711.1-10 goes on.
    if (i == range_start) throw fail();
    if (i < line.size()) {
        if (line[i] != ':') throw fail();
        const std::string_view step = std::string_view(line).substr(i + 1);
        if (!all_digits(step)) throw fail();
    }
    return line;
}

std::optional<BackendStatus> parse_sge_qstat_xml(std::string_view output, const std::string& provider_job_id) {
    pugi::xml_document document;
    // The default parse: no DOCTYPE is read and no declared entity is
    // expanded (a reference to one stays as text).
    const pugi::xml_parse_result parsed =
        document.load_buffer(output.data(), output.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw ValueError("qstat returned invalid XML");
    // qstat lists an array job under its number alone, so 4711.1-10:2 is looked up as 4711. An id
    // without a dot stays whole.
    const std::string cluster_id = provider_job_id.substr(0, provider_job_id.find('.'));
    pugi::xml_node match;
    // The search covers every depth because qstat nests running and pending jobs under different
    // parents. The first entry with the number wins.
    for (const pugi::xpath_node& found : document.select_nodes("//job_list")) {
        const pugi::xml_node job = found.node();
        if (std::string_view(job.child("JB_job_number").text().get()) != cluster_id) continue;
        match = job;
        break;
    }
    if (!match) return std::nullopt;
    // Kept when the entry has neither a state element nor a state attribute; it then maps to
    // queued.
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
    // The order of the tests matters because codes combine letters: dr is canceling before its r
    // is looked at, qw matches no test and stays queued, and Eqw has no r, so its e makes it
    // failed.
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

BackendStatus parse_sge_accounting(std::string_view output, const std::string& provider_job_id) {
    std::map<std::string, std::string, std::less<>> values;
    for (const std::string& line : text::split(output, '\n')) {
        const auto space = line.find(' ');
        // A line without a space, such as a separator rule, carries no value. Where a name occurs
        // twice, the later line replaces the earlier one.
        if (space == std::string::npos) continue;
        values[text::strip(line.substr(0, space))] = text::strip(line.substr(space + 1));
    }
    std::optional<std::int64_t> exit_code;
    if (auto found = values.find("exit_status"); found != values.end()) exit_code = parse_decimal_integer(found->second);
    std::string failed_word = "0";
    if (auto found = values.find("failed"); found != values.end()) {
        const std::string& value = found->second;
        // The field can hold a reason after its code, as in "100 : assumedly after job"; only the
        // 100 is kept.
        failed_word = value.substr(0, value.find_first_of(" \t"));
    }
    // A word that is not a number counts as 1, a failure.
    const std::int64_t failure = all_digits(failed_word) ? parse_decimal_integer(failed_word).value_or(1) : 1;
    // Both values must be zero, as Grid Engine can report a failure of its own beside an exit
    // status of 0. An absent exit_status does not equal 0, so it gives failed.
    const bool succeeded = failure == 0 && exit_code == 0;
    return make_status(provider_job_id, succeeded ? JobState::succeeded : JobState::failed,
                       succeeded ? "DONE" : "FAILED", exit_code, "");
}

// The guard names submit.sge in its qsub arguments, so the two spellings must change together.
ssh::ExtraFiles SgeDialect::job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const {
    return {{"submit.sge", render_sge_script(bundle, profile_config<QueueSchedulerProfileConfig>(settings))},
            {"submit-once.sh", render_submit_guard("qsub", "-terse submit.sge")}};
}

asio::awaitable<SchedulerReading> SgeDialect::read_status(const SchedulerBackend& on,
                                                          const SchedulerJobSettings& settings, std::string job_id) {
    const ssh::SshConnectionConfig connection = settings.connection;
    // The whole listing is fetched and the parser picks the job out, so a missing job is a normal
    // answer and not a command error.
    std::vector<std::string> live_argv = {"qstat", "-xml"};
    ssh::SshCommandResult live = co_await on.run_unchecked(connection, std::move(live_argv));
    if (live.returncode == 0)
        if (std::optional<BackendStatus> listed = parse_sge_qstat_xml(live.stdout_text, job_id))
            co_return SchedulerReading{std::move(*listed)};
    std::vector<std::string> accounting_argv = {"qacct", "-j", job_id};
    ssh::SshCommandResult accounting = co_await on.run_unchecked(connection, std::move(accounting_argv));
    // Blank output must not reach the parser, which would find no exit_status and report the job
    // as failed.
    if (accounting.returncode == 0 && !text::strip(accounting.stdout_text).empty())
        co_return SchedulerReading{parse_sge_accounting(accounting.stdout_text, job_id)};
    // qstat lists every job of the caller's that is not finished: one it
    // answered without is not live, and a cell without accounting (or one
    // that has not written it yet) has nothing more to say of it.
    co_return SchedulerReading{make_status(job_id, JobState::submitted, "UNKNOWN", std::nullopt,
                                           "SGE job is not visible in qstat or qacct."),
                               live.returncode == 0};
}

}  // namespace quvela::compute::scheduler
