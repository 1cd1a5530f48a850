// LSF, Grid Engine and HTCondor: the profile configuration the three share,
// their job files (submit.lsf, submit.sge, submit.condor with its run.sh)
// and submit guard, the parsers of their submit answers and status output,
// and one backend on the polling base that switches on the scheduler where
// they differ (bjobs/bhist, qstat -xml/qacct, condor_q/condor_history; bkill,
// qdel, condor_rm).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compute/scheduler/polling_backend.hpp"
#include "domain/record.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void scheduler_value(std::string& value);
}  // namespace checks

struct AdditionalSchedulerProfileConfig : ssh::SshTransferProfileFields, ssh::SshLoginProfileFields {
    std::optional<std::string> queue;
    std::optional<std::string> project;
    std::optional<std::string> accounting_group;
    std::string parallel_environment = "smp";
    std::string gpu_resource = "gpu";
    double poll_interval_seconds = 2.0;
    double cancel_timeout_seconds = 30.0;

    // The connection, under the SSH connection's rules (ValidationError).
    ssh::SshConnectionConfig connection_config() const;

    bool operator==(const AdditionalSchedulerProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = AdditionalSchedulerProfileConfig;
        using domain::field;
        constexpr std::size_t VALUE = 255;
        return domain::record<R>(
            "AdditionalSchedulerProfileConfig", domain::splice<R, ssh::SshTransferProfileFields>(),
            domain::splice<R, ssh::SshLoginProfileFields>(),
            field("queue", &R::queue, {.max_length = VALUE, .check = checks::scheduler_value}),
            field("project", &R::project, {.max_length = VALUE, .check = checks::scheduler_value}),
            field("accounting_group", &R::accounting_group, {.max_length = VALUE, .check = checks::scheduler_value}),
            field("parallel_environment", &R::parallel_environment,
                  {.max_length = VALUE, .check = checks::scheduler_value}),
            field("gpu_resource", &R::gpu_resource, {.max_length = VALUE, .check = checks::scheduler_value}),
            field("poll_interval_seconds", &R::poll_interval_seconds, {.ge = 0.05, .le = 300}),
            field("cancel_timeout_seconds", &R::cancel_timeout_seconds, {.ge = 0.1, .le = 600}));
    }
};

// Walltimes: LSF "H:MM" (hours unpadded), SGE "HH:MM:00" (hours at least two digits).
std::string lsf_walltime(std::int64_t minutes);
std::string sge_walltime(std::int64_t minutes);

std::string render_lsf_script(const JobBundle& bundle, const AdditionalSchedulerProfileConfig& config);
std::string render_sge_script(const JobBundle& bundle, const AdditionalSchedulerProfileConfig& config);
// Reads which of the optional bundle directories (execution, quvela) the
// bundle root holds, to name them among the transferred inputs.
std::string render_condor_submit(const JobBundle& bundle, const AdditionalSchedulerProfileConfig& config);
// submit-once.sh running `command invocation` once per stage directory.
std::string render_additional_submit_once(std::string_view command, std::string_view invocation);

std::string parse_lsf_job_id(std::string_view output);
std::string parse_sge_job_id(std::string_view output);
std::string parse_condor_cluster_id(std::string_view output);

BackendStatus parse_lsf_status(std::string_view output, const std::string& provider_job_id);
// Nothing when the job is not listed; ValueError "qstat returned invalid
// XML" for output that is no XML document. Entities declared in a DOCTYPE
// are never expanded.
std::optional<BackendStatus> parse_sge_qstat_xml(std::string_view output, const std::string& provider_job_id);
BackendStatus parse_sge_accounting(std::string_view output, const std::string& provider_job_id);
BackendStatus parse_condor_status(std::string_view output, const std::string& provider_job_id,
                                  bool removed_is_terminal = false);

// How long an HTCondor job may stay held before the backend removes it and
// reports it failed: a held job needs a person (condor_release) and would
// otherwise keep its stream open for ever.
inline constexpr std::chrono::seconds HTCONDOR_HELD_LIMIT{24 * 3600};

class AdditionalSchedulerBackend : public SchedulerSshBackend {
public:
    AdditionalSchedulerBackend(ComputeBackendType type, std::shared_ptr<const ssh::SshRunner> runner,
                               std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing = {},
                               std::chrono::milliseconds held_limit = HTCONDOR_HELD_LIMIT);

    ComputeBackendType backend_type() const { return type_; }

    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) override;
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override;
    asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) override;
    asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) override;
    asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) override;
    asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) override;

protected:
    asio::awaitable<BackendStatus> read_status(const JobContext& context, std::string provider_job_id) override;
    asio::awaitable<bool> request_cancel(const JobContext& context, std::string provider_job_id) override;
    BackendStatus confirmed_cancel(BackendStatus last) const override;

private:
    AdditionalSchedulerProfileConfig require_valid(const domain::ComputeProfile& profile) const;
    ValidationReport report(const domain::ComputeProfile& profile) const;
    asio::awaitable<BackendStatus> read_condor_status(const JobContext& context, const std::string& job_id);

    ComputeBackendType type_;
    std::string name_;
    std::chrono::milliseconds held_limit_;
    // Since when each HTCondor job has been seen held; on the loop only.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> held_since_;
};

class LsfSshBackend final : public AdditionalSchedulerBackend {
public:
    LsfSshBackend(std::shared_ptr<const ssh::SshRunner> runner, std::shared_ptr<const ssh::RemoteWorkspace> workspace,
                  Timing timing = {})
        : AdditionalSchedulerBackend(ComputeBackendType::lsf, std::move(runner), std::move(workspace),
                                     std::move(timing)) {}
};

class SgeSshBackend final : public AdditionalSchedulerBackend {
public:
    SgeSshBackend(std::shared_ptr<const ssh::SshRunner> runner, std::shared_ptr<const ssh::RemoteWorkspace> workspace,
                  Timing timing = {})
        : AdditionalSchedulerBackend(ComputeBackendType::sge, std::move(runner), std::move(workspace),
                                     std::move(timing)) {}
};

class HtcondorSshBackend final : public AdditionalSchedulerBackend {
public:
    HtcondorSshBackend(std::shared_ptr<const ssh::SshRunner> runner,
                       std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing = {},
                       std::chrono::milliseconds held_limit = HTCONDOR_HELD_LIMIT)
        : AdditionalSchedulerBackend(ComputeBackendType::htcondor, std::move(runner), std::move(workspace),
                                     std::move(timing), held_limit) {}
};

}  // namespace quvela::compute::scheduler

extern template struct quvela::domain::RecordIo<quvela::compute::scheduler::AdditionalSchedulerProfileConfig>;
