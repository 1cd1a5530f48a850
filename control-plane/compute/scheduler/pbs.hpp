// The PBS backend: the profile configuration, the job script submit.pbs (PBS
// directives, then the body of run.sh, run from the submission directory)
// and its guard submit-once.sh, the parsers of qsub's answer and of qstat -f
// blocks, and the backend on the polling base (qstat -f, the job history
// when the job has left it; cancel with qdel).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compute/scheduler/polling_backend.hpp"
#include "domain/record.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void pbs_directive(std::string& value);
void pbs_command(std::string& value);
}  // namespace checks

struct PbsProfileConfig : ssh::SshTransferProfileFields, ssh::SshLoginProfileFields {
    std::optional<std::string> project;
    std::optional<std::string> queue;
    std::optional<std::string> place;
    std::string qsub_command = "qsub";
    std::string qstat_command = "qstat";
    std::string qdel_command = "qdel";
    double poll_interval_seconds = 2.0;
    double cancel_timeout_seconds = 30.0;

    // The connection, under the SSH connection's rules (ValidationError).
    ssh::SshConnectionConfig connection_config() const;

    bool operator==(const PbsProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = PbsProfileConfig;
        using domain::field;
        constexpr std::size_t DIRECTIVE = 255;
        return domain::record<R>(
            "PbsProfileConfig", domain::splice<R, ssh::SshTransferProfileFields>(),
            domain::splice<R, ssh::SshLoginProfileFields>(),
            field("project", &R::project, {.max_length = DIRECTIVE, .check = checks::pbs_directive}),
            field("queue", &R::queue, {.max_length = DIRECTIVE, .check = checks::pbs_directive}),
            field("place", &R::place, {.max_length = DIRECTIVE, .check = checks::pbs_directive}),
            field("qsub_command", &R::qsub_command, {.check = checks::pbs_command}),
            field("qstat_command", &R::qstat_command, {.check = checks::pbs_command}),
            field("qdel_command", &R::qdel_command, {.check = checks::pbs_command}),
            field("poll_interval_seconds", &R::poll_interval_seconds, {.ge = 0.05, .le = 300}),
            field("cancel_timeout_seconds", &R::cancel_timeout_seconds, {.ge = 0.1, .le = 600}));
    }
};

// Walltime as hh:mm:00, hours without a day part (1500 minutes: 25:00:00).
std::string pbs_walltime(std::int64_t minutes);
std::string render_pbs_script(const JobBundle& bundle, const PbsProfileConfig& config);
std::string render_pbs_submit_once(const PbsProfileConfig& config);
// The stage id: a version-5 UUID of the profile, the execution identity and
// the manifest digest.
Uuid pbs_stage_id(const Uuid& profile_id, const JobBundle& bundle);

// The last non-blank line of qsub's answer; ValueError unless it is a job id.
std::string parse_pbs_job_id(std::string_view output);
// The status in qstat -f output ("key = value" lines; continuation lines of
// a wrapped value are not read).
BackendStatus parse_pbs_status(std::string_view output, const std::string& provider_job_id);

class PbsSshBackend final : public SchedulerSshBackend {
public:
    PbsSshBackend(std::shared_ptr<const ssh::SshRunner> runner, std::shared_ptr<const ssh::RemoteWorkspace> workspace,
                  Timing timing = {});

    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) override;
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override;
    asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) override;
    asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) override;
    asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) override;
    asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) override;

protected:
    asio::awaitable<BackendStatus> read_status(const JobContext& context, std::string provider_job_id) override;
    asio::awaitable<bool> request_cancel(const JobContext& context, std::string provider_job_id) override;

private:
    PbsProfileConfig require_valid(const domain::ComputeProfile& profile);
};

}  // namespace quvela::compute::scheduler

extern template struct quvela::domain::RecordIo<quvela::compute::scheduler::PbsProfileConfig>;
