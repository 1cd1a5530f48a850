// What the LSF, Grid Engine and HTCondor dialects share: one profile
// configuration (queue, project, accounting group, parallel environment, GPU
// resource), the texts, the queue listing and the cancel that a scheduler
// may end as failed. Each scheduler adds its job files, its submit answer,
// its commands and its status reads: lsf.hpp, sge.hpp, htcondor.hpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compute/scheduler/profile_fields.hpp"
#include "compute/scheduler/scheduler_backend.hpp"
#include "domain/record.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void scheduler_value(std::string& value);
}  // namespace checks

// The record keeps the name it has always been read under: its text stands
// in the validation messages users see.
struct QueueSchedulerProfileConfig : SchedulerProfileFields {
    std::optional<std::string> queue;
    std::optional<std::string> project;
    std::optional<std::string> accounting_group;
    std::string parallel_environment = "smp";
    std::string gpu_resource = "gpu";

    bool operator==(const QueueSchedulerProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = QueueSchedulerProfileConfig;
        using domain::field;
        constexpr std::size_t VALUE = 255;
        return scheduler_profile_record<R>(
            "AdditionalSchedulerProfileConfig",
            field("queue", &R::queue, {.max_length = VALUE, .check = checks::scheduler_value}),
            field("project", &R::project, {.max_length = VALUE, .check = checks::scheduler_value}),
            field("accounting_group", &R::accounting_group, {.max_length = VALUE, .check = checks::scheduler_value}),
            field("parallel_environment", &R::parallel_environment,
                  {.max_length = VALUE, .check = checks::scheduler_value}),
            field("gpu_resource", &R::gpu_resource, {.max_length = VALUE, .check = checks::scheduler_value}));
    }
};

// run.sh without its interpreter line and its final line break: the body a
// job script carries below its directives.
std::string queue_job_body(const JobBundle& bundle);
// A non-empty run of ASCII digits.
bool all_digits(std::string_view text);

// What the LSF, Grid Engine and HTCondor dialects share: the profile record,
// the texts in the scheduler's name, a queue listing of one name a line, a
// cancel command that accepted when it exits 0, and a job that ends failed
// once it was told to stop (LSF's EXIT, Grid Engine's accounting of a
// deleted job) ends canceled.
class QueueSchedulerDialect : public SchedulerDialect {
public:
    std::shared_ptr<const SchedulerJobSettings> read_settings(const Json& config) const override;
    asio::awaitable<std::vector<std::string>> queues(const SchedulerBackend& on,
                                                     const SchedulerJobSettings& settings) const final;
    asio::awaitable<bool> request_cancel(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                         std::string provider_job_id) final;
    BackendStatus confirmed_cancel(BackendStatus last) const final;

protected:
    explicit QueueSchedulerDialect(ComputeBackendType type);

    // The command listing the queues (or schedds) that discovery names.
    virtual std::vector<std::string> queues_argv() const = 0;
    virtual std::vector<std::string> cancel_argv(const std::string& provider_job_id) const = 0;
};

}  // namespace quvela::compute::scheduler

extern template struct quvela::domain::RecordIo<quvela::compute::scheduler::QueueSchedulerProfileConfig>;
