// Grid Engine: the job script submit.sge (#$ directives, then the body of
// run.sh) and its guard, the parsers of qsub -terse's answer, of qstat -xml
// and of qacct -j, and the dialect (status from qstat -xml, the accounting
// once the job has left it; cancel with qdel).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/scheduler/queue_scheduler.hpp"

namespace quvela::compute::scheduler {

// "HH:MM:00", the hours at least two digits.
std::string sge_walltime(std::int64_t minutes);
std::string render_sge_script(const JobBundle& bundle, const QueueSchedulerProfileConfig& config);
std::string parse_sge_job_id(std::string_view output);
// Nothing when the job is not listed; ValueError "qstat returned invalid
// XML" for output that is no XML document. Entities declared in a DOCTYPE
// are never expanded.
std::optional<BackendStatus> parse_sge_qstat_xml(std::string_view output, const std::string& provider_job_id);
BackendStatus parse_sge_accounting(std::string_view output, const std::string& provider_job_id);

class SgeDialect final : public QueueSchedulerDialect {
public:
    SgeDialect() : QueueSchedulerDialect(ComputeBackendType::sge) {}

    ssh::ExtraFiles job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const override;
    SubmitAnswer parse_submit(std::string_view output) const override { return {parse_sge_job_id(output), {}}; }
    // Gone: qstat answers without the job and qacct reports nothing of it.
    asio::awaitable<SchedulerReading> read_status(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                                  std::string provider_job_id) override;

protected:
    std::vector<std::string> queues_argv() const override { return {"qconf", "-sql"}; }
    std::vector<std::string> cancel_argv(const std::string& job_id) const override { return {"qdel", job_id}; }
};

}  // namespace quvela::compute::scheduler
