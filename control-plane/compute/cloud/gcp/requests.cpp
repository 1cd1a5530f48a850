/*
 * Turns one staged job and its Batch profile into the JSON for creating a Google Cloud Batch job:
 * parent, job id and job body. Jobs that need more than one node, or GPUs without an accelerator
 * type, are refused before any JSON is built.
 */
#include "compute/cloud/gcp/requests.hpp"

namespace quvela::compute::cloud::gcp {

Json build_batch_request(const StagedJob& staged, const CloudStage& stage, const GcpBatchProfileConfig& profile) {
    // Runs first because the body below has a fixed shape of one task group with one task.
    require_one_node(staged, "Google Cloud Batch currently supports one VM per logical job");
    const domain::ResourceRequest& r = staged.resources;
    // Checked here so that the accelerator_type dereference below, under the same GPU condition,
    // never meets an empty optional.
    if (r.gpus > 0 && !profile.accelerator_type) throw ValueError("GCP GPU jobs require accelerator_type");
    // Optional profile values are added only when set, so an unset machine type leaves its key out
    // instead of sending an empty one.
    JsonObject policy;
    if (profile.machine_type) policy.emplace_back("machineType", Json(*profile.machine_type));
    policy.emplace_back("provisioningModel", Json(std::string(domain::to_text(profile.provisioning_model))));
    if (r.gpus > 0)
        policy.emplace_back(
            "accelerators",
            Json::array({Json::object({{"type", Json(*profile.accelerator_type)}, {"count", Json(r.gpus)}})}));
    JsonObject allocation{{"instances", Json::array({Json::object({{"policy", Json(std::move(policy))}})})}};
    if (profile.service_account_email)
        allocation.emplace_back("serviceAccount", Json::object({{"email", Json(*profile.service_account_email)}}));
    // Units are converted here: 4 cpus become cpuMilli 4000, and a walltime of 90 minutes becomes
    // "5400s". Zero retries means Batch does not run a failed task again by itself.
    const Json task_spec = Json::object({
        {"runnables",
         Json::array({Json::object(
             {{"container", Json::object({{"imageUri", Json(_selected_image(staged, profile.default_image))},
                                          {"commands", text_list(_bootstrap_arguments(
                                                           staged, stage, profile.bootstrap_command))}})}})})},
        {"computeResource",
         Json::object({{"cpuMilli", Json(r.cpus * 1000)}, {"memoryMib", Json(memory_mib(r.memory_gib))}})},
        {"maxRunDuration", Json(std::to_string(r.walltime_minutes * 60) + "s")},
        {"maxRetryCount", 0},
        {"environment", Json::object({{"variables", staged.command.environment}})},
    });
    const Json job = Json::object({
        {"taskGroups", Json::array({Json::object({{"taskCount", 1}, {"taskSpec", task_spec}})})},
        {"allocationPolicy", Json(std::move(allocation))},
        {"labels", Json::object({{"quvela-run-spec", Json(hex_id(staged.run_spec_id))}})},
        {"logsPolicy", Json::object({{"destination", "CLOUD_LOGGING"}})},
    });
    // The jobId comes from the staged id alone, as its first 24 hex digits, so building the
    // request again for the same staged job names the same Batch job.
    return Json::object({
        {"parent", Json("projects/" + profile.project_id + "/locations/" + profile.region)},
        {"jobId", Json("quvela-" + hex_id(staged.id).substr(0, 24))},
        {"job", job},
    });
}

}  // namespace quvela::compute::cloud::gcp
