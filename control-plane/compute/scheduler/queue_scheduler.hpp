// What LSF, Grid Engine and HTCondor share on the polling base: one profile
// configuration (queue, project, accounting group, parallel environment, GPU
// resource), the profile checks, capability discovery, staging of the job
// files and submit guard into a stage directory, the guarded submit and the
// cancel that a scheduler may end as failed. Each scheduler's dialect (its
// job files, its submit answer, its queue listing, its status reads and its
// cancel command) is one class on this base: lsf.hpp, sge.hpp, htcondor.hpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compute/scheduler/polling_backend.hpp"
#include "domain/record.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void scheduler_value(std::string& value);
}  // namespace checks

// The record keeps the name it has always been read under: its text stands
// in the validation messages users see.
struct QueueSchedulerProfileConfig : ssh::SshTransferProfileFields, ssh::SshLoginProfileFields {
    std::optional<std::string> queue;
    std::optional<std::string> project;
    std::optional<std::string> accounting_group;
    std::string parallel_environment = "smp";
    std::string gpu_resource = "gpu";
    double poll_interval_seconds = 2.0;
    double cancel_timeout_seconds = 30.0;

    // The connection, under the SSH connection's rules (ValidationError).
    ssh::SshConnectionConfig connection_config() const;

    bool operator==(const QueueSchedulerProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = QueueSchedulerProfileConfig;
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

// The job name of a bundle: "quvela-" and the first eight characters of its
// run spec id.
std::string queue_job_name(const JobBundle& bundle);
// run.sh without its interpreter line and its final line break: the body a
// job script carries below its directives.
std::string queue_job_body(const JobBundle& bundle);
// A non-empty run of ASCII digits.
bool all_digits(std::string_view text);

class QueueSchedulerBackend : public SchedulerSshBackend {
public:
    ComputeBackendType backend_type() const { return type_; }

    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) override;
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override;
    asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) override;
    asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) override;
    asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) override;
    asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) override;

protected:
    QueueSchedulerBackend(ComputeBackendType type, std::shared_ptr<const ssh::SshRunner> runner,
                          std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing);

    // The scheduler's files beside the bundle: its job file(s) and submit guard.
    virtual ssh::ExtraFiles job_files(const JobBundle& bundle, const QueueSchedulerProfileConfig& config) const = 0;
    // The job id in the submit guard's answer; ValueError for any other answer.
    virtual std::string parse_job_id(std::string_view output) const = 0;
    // The command listing the queues (or schedds) that discovery names.
    virtual std::vector<std::string> queues_argv() const = 0;
    virtual std::vector<std::string> cancel_argv(const std::string& provider_job_id) const = 0;

    asio::awaitable<bool> request_cancel(const JobContext& context, std::string provider_job_id) override;
    // A job that ends failed once it was told to stop (LSF's EXIT, Grid
    // Engine's accounting of a deleted job) was canceled.
    BackendStatus confirmed_cancel(BackendStatus last) const override;

private:
    QueueSchedulerProfileConfig require_valid(const domain::ComputeProfile& profile) const;
    ValidationReport report(const domain::ComputeProfile& profile) const;

    ComputeBackendType type_;
    std::string name_;
};

}  // namespace quvela::compute::scheduler

extern template struct quvela::domain::RecordIo<quvela::compute::scheduler::QueueSchedulerProfileConfig>;
