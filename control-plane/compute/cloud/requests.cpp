#include "compute/cloud/requests.hpp"

#include <cmath>

#include "core/digest.hpp"

namespace quvela::compute::cloud {

namespace {

std::string hex_id(const Uuid& id) {
    std::string out;
    for (char c : id.str())
        if (c != '-') out.push_back(c);
    return out;
}

Json text_list(const std::vector<std::string>& items) {
    JsonArray out;
    out.reserve(items.size());
    for (const std::string& item : items) out.emplace_back(item);
    return Json(std::move(out));
}

void require_one_node(const StagedJob& staged, const char* message) {
    if (staged.resources.nodes != 1) throw ValueError(message);
}

}  // namespace

std::string _selected_image(const StagedJob& staged, const std::string& default_image) {
    const domain::EnvironmentSpec& environment = staged.environment;
    if (environment.mode != domain::EnvironmentMode::container || !environment.container_image)
        return default_image;
    std::string image = *environment.container_image;
    if (environment.container_digest && image.find('@') == std::string::npos)
        image += "@" + *environment.container_digest;
    return image;
}

std::int64_t memory_mib(double memory_gib) { return static_cast<std::int64_t>(std::ceil(memory_gib * 1024.0)); }

std::string request_digest(const Json& request) { return sha256_hex(write_json(request, JsonFormat::canonical_ascii())); }

Json build_aws_batch_request(const StagedJob& staged, const CloudStage& stage, const AwsBatchProfileConfig& profile) {
    require_one_node(staged, "AWS Batch multi-node mode is not released for this workflow");
    JsonArray environment;
    for (const auto& [name, value] : staged.command.environment.as_object())
        environment.push_back(Json::object({{"name", Json(name)}, {"value", value}}));
    const domain::ResourceRequest& r = staged.resources;
    JsonArray requirements = {
        Json::object({{"type", "VCPU"}, {"value", Json(std::to_string(r.cpus))}}),
        Json::object({{"type", "MEMORY"}, {"value", Json(std::to_string(memory_mib(r.memory_gib)))}}),
    };
    if (r.gpus > 0) requirements.push_back(Json::object({{"type", "GPU"}, {"value", Json(std::to_string(r.gpus))}}));
    JsonObject request{
        {"jobName", Json("quvela-" + hex_id(staged.id))},
        {"jobQueue", Json(profile.job_queue)},
        {"jobDefinition", Json(profile.job_definition)},
        {"containerOverrides",
         Json::object({{"command", text_list(_bootstrap_arguments(staged, stage, profile.bootstrap_command,
                                                                  profile.expected_bucket_owner))},
                       {"environment", Json(std::move(environment))},
                       {"resourceRequirements", Json(std::move(requirements))}})},
        {"timeout", Json::object({{"attemptDurationSeconds", Json(r.walltime_minutes * 60)}})},
        {"retryStrategy", Json::object({{"attempts", 1}})},
        {"tags", Json::object({{"quvela:run-spec-id", Json(staged.run_spec_id.str())}})},
    };
    if (profile.platform_capability)
        request.emplace_back("platformCapabilities",
                             Json::array({Json(std::string(domain::to_text(*profile.platform_capability)))}));
    return Json(std::move(request));
}

Json build_gcp_batch_request(const StagedJob& staged, const CloudStage& stage, const GcpBatchProfileConfig& profile) {
    require_one_node(staged, "Google Cloud Batch currently supports one VM per logical job");
    const domain::ResourceRequest& r = staged.resources;
    if (r.gpus > 0 && !profile.accelerator_type) throw ValueError("GCP GPU jobs require accelerator_type");
    JsonObject policy;
    if (profile.machine_type) policy.emplace_back("machineType", Json(*profile.machine_type));
    policy.emplace_back("provisioningModel", Json(std::string(domain::to_text(profile.provisioning_model))));
    if (r.gpus > 0)
        policy.emplace_back("accelerators", Json::array({Json::object(
                                                {{"type", Json(*profile.accelerator_type)}, {"count", Json(r.gpus)}})}));
    JsonObject allocation{{"instances", Json::array({Json::object({{"policy", Json(std::move(policy))}})})}};
    if (profile.service_account_email)
        allocation.emplace_back("serviceAccount", Json::object({{"email", Json(*profile.service_account_email)}}));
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
    return Json::object({
        {"parent", Json("projects/" + profile.project_id + "/locations/" + profile.region)},
        {"jobId", Json("quvela-" + hex_id(staged.id).substr(0, 24))},
        {"job", job},
    });
}

Json build_azure_batch_request(const StagedJob& staged, const CloudStage& stage,
                               const AzureBatchProfileConfig& profile) {
    require_one_node(staged, "Azure Batch currently supports one node per logical job");
    const domain::ResourceRequest& r = staged.resources;
    if (r.cpus > profile.pool_cpus || r.memory_gib > profile.pool_memory_gib || r.gpus > profile.pool_gpus)
        throw ValueError("Azure Batch request exceeds the declared pool node capacity");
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
        {"resources", Json::object({{"cpus", Json(r.cpus)},
                                    {"memoryMiB", Json(memory_mib(r.memory_gib))},
                                    {"gpus", Json(r.gpus)}})},
        {"metadata", Json::object({{"runSpecId", Json(staged.run_spec_id.str())}})},
    });
}

Json build_managed_batch_request(const StagedJob& staged, const CloudStage& stage,
                                 const ManagedProfileConfig& profile) {
    if (const auto* aws = std::get_if<AwsBatchProfileConfig>(&profile)) return build_aws_batch_request(staged, stage, *aws);
    if (const auto* gcp = std::get_if<GcpBatchProfileConfig>(&profile)) return build_gcp_batch_request(staged, stage, *gcp);
    return build_azure_batch_request(staged, stage, std::get<AzureBatchProfileConfig>(profile));
}

}  // namespace quvela::compute::cloud
