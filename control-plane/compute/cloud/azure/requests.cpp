/*
 * Builds the JSON request for one containerised Azure Batch task from a staged job, its stage and
 * the profile, once the job is known to need a single node that the pool can supply.
 */
#include "compute/cloud/azure/requests.hpp"

namespace quvela::compute::cloud::azure {

Json build_batch_request(const StagedJob& staged, const CloudStage& stage, const AzureBatchProfileConfig& profile) {
    require_one_node(staged, "Azure Batch currently supports one node per logical job");
    const domain::ResourceRequest& r = staged.resources;
    // Each limit is inclusive: 8 CPUs fit a pool declared with 8, while 9 throw before any JSON is
    // built.
    if (r.cpus > profile.pool_cpus || r.memory_gib > profile.pool_memory_gib || r.gpus > profile.pool_gpus)
        throw ValueError("Azure Batch request exceeds the declared pool node capacity");
    // The job id has at most 31 characters, a walltime of 90 minutes becomes 5400 seconds, and
    // zero retries keep Batch from rerunning a failed task.
    return Json::object({
        {"accountUrl", Json(profile.account_url)},
        {"poolId", Json(profile.pool_id)},
        {"jobId", Json("quvela-" + hex_id(staged.id).substr(0, 24))},
        {"taskId", "main"},
        {"containerImage", Json(_selected_image(staged, profile.default_image))},
        {"commandArgv", text_list(_bootstrap_arguments(staged, stage, profile.bootstrap_command))},
        {"environment", staged.command.environment},
        {"constraints",
         Json::object({{"maxWallClockTimeSeconds", Json(r.walltime_minutes * 60)}, {"maxTaskRetryCount", 0}})},
        {"resources",
         Json::object({{"cpus", Json(r.cpus)}, {"memoryMiB", Json(memory_mib(r.memory_gib))}, {"gpus", Json(r.gpus)}})},
        {"metadata", Json::object({{"runSpecId", Json(staged.run_spec_id.str())}})},
    });
}

}  // namespace quvela::compute::cloud::azure
