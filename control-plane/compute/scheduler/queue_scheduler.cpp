/*
 * Supplies the part of a queue dialect that does not depend on which scheduler it is. The
 * constructor fixes the texts from the backend type, read_settings turns a profile record into the
 * job settings, and queues and request_cancel run the commands that a derived dialect names in
 * queues_argv and cancel_argv. Both run unchecked, so a non-zero exit becomes an empty list or a
 * refused cancel.
 */
#include "compute/scheduler/queue_scheduler.hpp"

#include <algorithm>

#include "compute/ssh/run_script.hpp"
#include "core/text.hpp"

namespace quvela::compute::scheduler {

namespace checks {
// Tests the value and leaves it unchanged. "two words" fails for its space, and "-q" because the
// first character must be a letter or digit.
void scheduler_value(std::string& value) {
    if (!has_directive_shape(value)) throw ValueError("scheduler value contains unsupported characters");
}
}  // namespace checks

std::string queue_job_body(const JobBundle& bundle) {
    // Without a line break find gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    const std::string run = ssh::render_ssh_run_script(bundle);
    std::string body = run.substr(run.find('\n') + 1);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
}

bool all_digits(std::string_view text) {
    // all_of is true for an empty range, hence the separate test for empty text.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

std::string display_name(ComputeBackendType type) {
    switch (type) {
        case ComputeBackendType::lsf: return "LSF";
        case ComputeBackendType::sge: return "Grid Engine";
        case ComputeBackendType::htcondor: return "HTCondor";
        default: return std::string(domain::to_text(type));
    }
}

SchedulerDialect::Texts queue_texts(ComputeBackendType type) {
    const std::string name(domain::to_text(type));
    // For lsf the codes become "lsf.backend_type" and "lsf.profile_config"; the credential texts
    // keep their defaults.
    return SchedulerDialect::Texts{
        .backend =
            {
                .scheduler_name = name,
                .state_prefix = name + " state: ",
                .nonterminal_cleanup = "Cannot clean up a nonterminal scheduler job.",
                .missing_context = "scheduler submission profile is unavailable; restore it first",
                .missing_remote_root = "submission metadata does not contain a remote workspace",
                .unavailable_status = "Scheduler status is temporarily unavailable.",
            },
        .display_name = display_name(type),
        .profile = {type, name + ".backend_type", "Backend requires a " + name + " compute profile.",
                    name + ".profile_config"},
        .invalid_profile = "invalid " + name + " profile",
        .estimate_assumption = "Site queue delay is unavailable.",
        .features = {"ssh", "scheduler", "strict_host_keys", "idempotent_submit"},
    };
}

}  // namespace

QueueSchedulerDialect::QueueSchedulerDialect(ComputeBackendType type) : SchedulerDialect(queue_texts(type)) {}

std::shared_ptr<const SchedulerJobSettings> QueueSchedulerDialect::read_settings(const Json& config) const {
    // profile_config casts without a check, so readers of these settings must name this same
    // Config type.
    return profile_job_settings(domain::read<QueueSchedulerProfileConfig>(config));
}

asio::awaitable<std::vector<std::string>> QueueSchedulerDialect::queues(const SchedulerBackend& on,
                                                                        const SchedulerJobSettings& settings) const {
    ssh::SshCommandResult listed = co_await on.run_unchecked(settings.connection, queues_argv());
    std::vector<std::string> queues;
    // Repeated names are dropped and the first occurrence keeps its place.
    if (listed.returncode == 0)
        for (std::string& line : nonblank_lines(listed.stdout_text))
            if (std::find(queues.begin(), queues.end(), line) == queues.end()) queues.push_back(std::move(line));
    co_return queues;
}

asio::awaitable<bool> QueueSchedulerDialect::request_cancel(const SchedulerBackend& on,
                                                            const SchedulerJobSettings& settings,
                                                            std::string job_id) {
    ssh::SshCommandResult result = co_await on.run_unchecked(settings.connection, cancel_argv(job_id));
    // Exit 0 says the request was taken, not that the job has ended.
    co_return result.returncode == 0;
}

BackendStatus QueueSchedulerDialect::confirmed_cancel(BackendStatus last) const {
    // A job that succeeded before the kill reached it stays succeeded.
    if (last.state != JobState::failed) return last;
    // A failed "EXIT" becomes canceled with "CANCELED/EXIT"; the exit code and any message stay.
    return make_status(last.provider_job_id, JobState::canceled, "CANCELED/" + last.provider_state, last.exit_code,
                       last.message.empty() ? "Scheduler confirmed termination after cancel request." : last.message);
}

}  // namespace quvela::compute::scheduler
