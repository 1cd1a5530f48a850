// HTCondor: the submit description submit.condor with its run.sh and the
// guard, the parsers of condor_submit -terse's answer and of the condor_q /
// condor_history lines the dialect asks for, and the dialect (status from
// condor_q, condor_history once the job has left the queue; a job held for
// longer than a limit is removed and failed; cancel with condor_rm).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compute/scheduler/queue_scheduler.hpp"

namespace quvela::compute::scheduler {

// Reads which of the optional bundle directories (execution, quvela) the
// bundle root holds, to name them among the transferred inputs.
std::string render_condor_submit(const JobBundle& bundle, const QueueSchedulerProfileConfig& config);
std::string parse_condor_cluster_id(std::string_view output);
BackendStatus parse_condor_status(std::string_view output, const std::string& provider_job_id,
                                  bool removed_is_terminal = false);

// How long an HTCondor job may stay held before the dialect removes it and
// reports it failed: a held job needs a person (condor_release) and would
// otherwise keep its stream open for ever.
inline constexpr Duration HTCONDOR_HELD_LIMIT = std::chrono::hours(24);

class HtcondorDialect final : public QueueSchedulerDialect {
public:
    explicit HtcondorDialect(Duration held_limit = HTCONDOR_HELD_LIMIT)
        : QueueSchedulerDialect(ComputeBackendType::htcondor), held_limit_(held_limit) {}

    ssh::ExtraFiles job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const override;
    SubmitAnswer parse_submit(std::string_view output) const override { return {parse_condor_cluster_id(output), {}}; }
    // Gone: condor_q answers without the job and condor_history reports
    // nothing of it.
    asio::awaitable<SchedulerReading> read_status(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                                  std::string provider_job_id) override;

protected:
    std::vector<std::string> queues_argv() const override { return {"condor_status", "-schedd", "-af", "Name"}; }
    std::vector<std::string> cancel_argv(const std::string& job_id) const override { return {"condor_rm", job_id}; }

private:
    Duration held_limit_;
    // Since when each job has been seen held; on the loop only.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> held_since_;
};

}  // namespace quvela::compute::scheduler
