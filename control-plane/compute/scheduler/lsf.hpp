// LSF: the job script submit.lsf (#BSUB directives, then the body of run.sh)
// and its guard, the parsers of bsub's answer and of the bjobs/bhist lines
// the dialect asks for, and the dialect (status from bjobs, bhist once LSF
// has forgotten the job; cancel with bkill).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compute/scheduler/queue_scheduler.hpp"

namespace quvela::compute::scheduler {

// "H:MM", the hours unpadded.
std::string lsf_walltime(std::int64_t minutes);
std::string render_lsf_script(const JobBundle& bundle, const QueueSchedulerProfileConfig& config);
std::string parse_lsf_job_id(std::string_view output);
BackendStatus parse_lsf_status(std::string_view output, const std::string& provider_job_id);

class LsfDialect final : public QueueSchedulerDialect {
public:
    LsfDialect() : QueueSchedulerDialect(ComputeBackendType::lsf) {}

    ssh::ExtraFiles job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const override;
    SubmitAnswer parse_submit(std::string_view output) const override { return {parse_lsf_job_id(output), {}}; }
    // Gone: bjobs does not find the job and bhist reports nothing of it.
    asio::awaitable<SchedulerReading> read_status(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                                  std::string provider_job_id) override;

protected:
    std::vector<std::string> queues_argv() const override { return {"bqueues", "-noheader", "-o", "queue_name"}; }
    std::vector<std::string> cancel_argv(const std::string& job_id) const override { return {"bkill", job_id}; }
};

}  // namespace quvela::compute::scheduler
