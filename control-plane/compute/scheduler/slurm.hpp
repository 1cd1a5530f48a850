// Slurm's dialect: the profile configuration, the job script submit.sbatch
// and its guard submit-once.sh, the parsers of sbatch's, squeue's and
// sacct's answers, and the dialect of the scheduler backend (status from
// squeue, sacct when squeue no longer shows the job; cancel with scancel).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "compute/scheduler/profile_fields.hpp"
#include "compute/scheduler/scheduler_backend.hpp"
#include "domain/record.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void slurm_directive(std::string& value);
void slurm_command(std::string& value);
}  // namespace checks

struct SlurmProfileConfig : SchedulerProfileFields {
    std::optional<std::string> account;
    std::optional<std::string> partition;
    std::optional<std::string> qos;
    std::optional<std::string> reservation;
    std::optional<std::string> constraint;
    std::string gpu_resource = "gpu";
    std::string sbatch_command = "sbatch";
    std::string squeue_command = "squeue";
    std::string sacct_command = "sacct";
    std::string scancel_command = "scancel";
    std::string sinfo_command = "sinfo";

    bool operator==(const SlurmProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = SlurmProfileConfig;
        using domain::field;
        constexpr std::size_t DIRECTIVE = 255;
        return scheduler_profile_record<R>(
            "SlurmProfileConfig",
            field("account", &R::account, {.max_length = DIRECTIVE, .check = checks::slurm_directive}),
            field("partition", &R::partition, {.max_length = DIRECTIVE, .check = checks::slurm_directive}),
            field("qos", &R::qos, {.max_length = DIRECTIVE, .check = checks::slurm_directive}),
            field("reservation", &R::reservation, {.max_length = DIRECTIVE, .check = checks::slurm_directive}),
            field("constraint", &R::constraint, {.max_length = DIRECTIVE, .check = checks::slurm_directive}),
            field("gpu_resource", &R::gpu_resource, {.max_length = 64, .check = checks::slurm_directive}),
            field("sbatch_command", &R::sbatch_command, {.check = checks::slurm_command}),
            field("squeue_command", &R::squeue_command, {.check = checks::slurm_command}),
            field("sacct_command", &R::sacct_command, {.check = checks::slurm_command}),
            field("scancel_command", &R::scancel_command, {.check = checks::slurm_command}),
            field("sinfo_command", &R::sinfo_command, {.check = checks::slurm_command}));
    }
};

// Walltime as days-hh:mm:00 (the day part only from one day on).
std::string slurm_walltime(std::int64_t minutes);
std::string render_slurm_script(const JobBundle& bundle, const SlurmProfileConfig& config,
                                const domain::EnvironmentSpec& environment = {});
std::string render_submit_once_script(const SlurmProfileConfig& config);

// (job id, cluster name) from sbatch --parsable's answer; ValueError.
std::pair<std::string, std::optional<std::string>> parse_slurm_job_id(std::string_view output);
JobState normalize_slurm_state(std::string_view provider_state);

// What one status command said of a job.
struct SlurmObservation {
    std::string slurm_state;
    std::optional<std::int64_t> exit_code;
    std::string message;
    bool operator==(const SlurmObservation&) const = default;
};
// squeue --format=%T|%R: the first line, state before the first "|", the
// reason or node list after it; nothing for blank output.
std::optional<SlurmObservation> parse_squeue_status(std::string_view output);
// sacct --parsable2 JobIDRaw,State,ExitCode: the first line of the job.
std::optional<SlurmObservation> parse_sacct_status(std::string_view output, std::string_view job_id);
// The status of a job from what squeue or sacct saw (nothing: invisible).
BackendStatus slurm_status(const std::string& job_id, const std::optional<SlurmObservation>& observation);

class SlurmDialect final : public SchedulerDialect {
public:
    SlurmDialect();

    std::shared_ptr<const SchedulerJobSettings> read_settings(const Json& config) const override;
    ssh::ExtraFiles job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const override;
    // A fresh id for each stage; the key names the run spec as well.
    Uuid stage_id(const Uuid& profile_id, const JobBundle& bundle) const override;
    std::string idempotency_key(const Uuid& profile_id, const JobBundle& bundle) const override;
    // The cluster name of a federated answer goes into the metadata.
    SubmitAnswer parse_submit(std::string_view output) const override;
    asio::awaitable<std::vector<std::string>> queues(const SchedulerBackend& on,
                                                     const SchedulerJobSettings& settings) const override;
    std::optional<ssh::AcceleratorLines> accelerator_lines() const override { return ssh::AcceleratorLines::trimmed; }
    // Gone: the controller holds no such job and accounting reports none.
    asio::awaitable<SchedulerReading> read_status(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                                  std::string provider_job_id) override;
    asio::awaitable<bool> request_cancel(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                         std::string provider_job_id) override;
};

}  // namespace quvela::compute::scheduler

extern template struct quvela::domain::RecordIo<quvela::compute::scheduler::SlurmProfileConfig>;
