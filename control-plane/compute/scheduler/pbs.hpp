// PBS's dialect: the profile configuration, the job script submit.pbs (PBS
// directives, then the body of run.sh, run from the submission directory)
// and its guard submit-once.sh, the parsers of qsub's answer and of qstat -f
// blocks, and the dialect of the scheduler backend (qstat -f, the job
// history when the job has left it; cancel with qdel).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compute/scheduler/profile_fields.hpp"
#include "compute/scheduler/scheduler_backend.hpp"
#include "domain/record.hpp"

namespace quvela::compute::scheduler {

namespace checks {
void pbs_directive(std::string& value);
void pbs_command(std::string& value);
}  // namespace checks

struct PbsProfileConfig : SchedulerProfileFields {
    std::optional<std::string> project;
    std::optional<std::string> queue;
    std::optional<std::string> place;
    std::string qsub_command = "qsub";
    std::string qstat_command = "qstat";
    std::string qdel_command = "qdel";

    bool operator==(const PbsProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = PbsProfileConfig;
        using domain::field;
        constexpr std::size_t DIRECTIVE = 255;
        return scheduler_profile_record<R>(
            "PbsProfileConfig",
            field("project", &R::project, {.max_length = DIRECTIVE, .check = checks::pbs_directive}),
            field("queue", &R::queue, {.max_length = DIRECTIVE, .check = checks::pbs_directive}),
            field("place", &R::place, {.max_length = DIRECTIVE, .check = checks::pbs_directive}),
            field("qsub_command", &R::qsub_command, {.check = checks::pbs_command}),
            field("qstat_command", &R::qstat_command, {.check = checks::pbs_command}),
            field("qdel_command", &R::qdel_command, {.check = checks::pbs_command}));
    }
};

// Walltime as hh:mm:00, hours without a day part (1500 minutes: 25:00:00).
std::string pbs_walltime(std::int64_t minutes);
std::string render_pbs_script(const JobBundle& bundle, const PbsProfileConfig& config);
std::string render_pbs_submit_once(const PbsProfileConfig& config);
// The stage id: a version-5 UUID of the profile, the execution identity and
// the manifest digest.
inline Uuid pbs_stage_id(const Uuid& profile_id, const JobBundle& bundle) {
    return scheduler_stage_id("pbs", profile_id, bundle);
}

// The last non-blank line of qsub's answer; ValueError unless it is a job id.
std::string parse_pbs_job_id(std::string_view output);
// The status in qstat -f output ("key = value" lines; continuation lines of
// a wrapped value are not read).
BackendStatus parse_pbs_status(std::string_view output, const std::string& provider_job_id);

class PbsDialect final : public SchedulerDialect {
public:
    PbsDialect();

    std::shared_ptr<const SchedulerJobSettings> read_settings(const Json& config) const override;
    ssh::ExtraFiles job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const override;
    SubmitAnswer parse_submit(std::string_view output) const override { return {parse_pbs_job_id(output), {}}; }
    asio::awaitable<std::vector<std::string>> queues(const SchedulerBackend& on,
                                                     const SchedulerJobSettings& settings) const override;
    std::optional<ssh::AcceleratorLines> accelerator_lines() const override {
        return ssh::AcceleratorLines::as_printed;
    }
    // Gone: qstat knows the job neither among live jobs nor in its history.
    asio::awaitable<SchedulerReading> read_status(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                                  std::string provider_job_id) override;
    asio::awaitable<bool> request_cancel(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                         std::string provider_job_id) override;
};

}  // namespace quvela::compute::scheduler

extern template struct quvela::domain::RecordIo<quvela::compute::scheduler::PbsProfileConfig>;
