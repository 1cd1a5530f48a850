/*
 * Assembles the JSON for one single-container AWS Batch submission: the queue and job definition
 * come from the profile, the sizes and time limit from the job's resource request, and the command
 * from the bootstrap arguments built for the stage.
 */
#include "compute/cloud/aws/requests.hpp"

namespace quvela::compute::cloud::aws {

Json build_batch_request(const StagedJob& staged, const CloudStage& stage, const AwsBatchProfileConfig& profile) {
    require_one_node(staged, "AWS Batch multi-node mode is not released for this workflow");
    JsonArray environment;
    for (const auto& [name, value] : staged.command.environment.as_object())
        environment.push_back(Json::object({{"name", Json(name)}, {"value", value}}));
    const domain::ResourceRequest& r = staged.resources;
    // Batch wants resource values as strings and memory in MiB, hence to_string and memory_mib.
    JsonArray requirements = {
        Json::object({{"type", "VCPU"}, {"value", Json(std::to_string(r.cpus))}}),
        Json::object({{"type", "MEMORY"}, {"value", Json(std::to_string(memory_mib(r.memory_gib)))}}),
    };
    // A job without GPUs carries no GPU entry at all, rather than one with the value 0.
    if (r.gpus > 0) requirements.push_back(Json::object({{"type", "GPU"}, {"value", Json(std::to_string(r.gpus))}}));
    // The time limit goes out in seconds, so 90 walltime minutes become 5400. A single attempt
    // keeps Batch from rerunning a failed job by itself.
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
    // Appended only when the profile sets it, so an unset capability leaves the key out instead of
    // sending null.
    if (profile.platform_capability)
        request.emplace_back("platformCapabilities",
                             Json::array({Json(std::string(domain::to_text(*profile.platform_capability)))}));
    return Json(std::move(request));
}

}  // namespace quvela::compute::cloud::aws
