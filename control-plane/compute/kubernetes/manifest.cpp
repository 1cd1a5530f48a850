/*
 * Turns a staged job, its stage and a profile into one Job manifest. The node count is checked
 * before anything is built, then the name and the resources are derived, and the JSON is put
 * together from the inside out: the container, the Pod around it, the placement fields the profile
 * has, and last the Job. Members keep the order in which they are added, which shows in the
 * compact text but not in the digest, since the digest sorts keys.
 */
#include "compute/kubernetes/manifest.hpp"

#include "compute/cloud/requests.hpp"
#include "core/text.hpp"

namespace quvela::compute::kubernetes {

namespace {

// Twenty hexadecimal digits carry 80 bits of the id, and two ids that agree in them get the same
// Job name.
constexpr std::size_t JOB_NAME_DIGITS = 20;
// The container's mount finds the Pod's volume by this name, so both places have to use the same
// constant.
constexpr const char* WORKSPACE_VOLUME = "workspace";

// Memory is written in whole MiB, rounded up: 1.1 GiB is 1126.4 MiB and becomes "1127Mi".
Json resource_map(const domain::ResourceRequest& r, const KubernetesProfileConfig& profile) {
    JsonObject resources{
        {"cpu", Json(std::to_string(r.cpus))},
        {"memory", Json(std::to_string(cloud::memory_mib(r.memory_gib)) + "Mi")},
    };
    // With no GPUs the key is left out rather than set to 0, and the profile's resource name is
    // not even looked at.
    if (r.gpus > 0) {
        // A profile changed in code skips the profile's rules; under one of
        // the two keys above, the GPU count would replace that request.
        if (profile.gpu_resource == "cpu" || profile.gpu_resource == "memory")
            throw ValueError("gpu_resource is not a Kubernetes extended resource name");
        resources.emplace_back(profile.gpu_resource, Json(r.gpus));
    }
    return Json(std::move(resources));
}

}  // namespace

Json pod_security_context(const KubernetesProfileConfig& profile) {
    JsonObject context{
        {"allowPrivilegeEscalation", Json(false)},
        {"capabilities", Json::object({{"drop", Json::array({"ALL"})}})},
        {"runAsNonRoot", Json(profile.run_as_non_root)},
    };
    // Without a user the image's own user applies, and runAsNonRoot is then judged against that
    // one.
    if (profile.run_as_user) context.emplace_back("runAsUser", Json(*profile.run_as_user));
    return Json(std::move(context));
}

// Appends without looking for keys already there, so it is meant to run once per Pod.
void add_pod_placement(JsonObject& pod, const KubernetesProfileConfig& profile) {
    if (profile.service_account_name) pod.emplace_back("serviceAccountName", Json(*profile.service_account_name));
    if (profile.node_selector.size() > 0) pod.emplace_back("nodeSelector", profile.node_selector);
    // Returns here when there are no tolerations, so a placement field added below this line would
    // be lost for such profiles.
    if (profile.tolerations.empty()) return;
    JsonArray tolerations;
    for (const KubernetesToleration& toleration : profile.tolerations) {
        // The operator is written even when the profile left it to its default, so the manifest
        // spells out "Equal".
        JsonObject out{
            {"key", Json(toleration.key)},
            {"operator", Json(std::string(domain::to_text(toleration.operator_)))},
        };
        if (toleration.value) out.emplace_back("value", Json(*toleration.value));
        if (toleration.effect) out.emplace_back("effect", Json(std::string(domain::to_text(*toleration.effect))));
        tolerations.emplace_back(std::move(out));
    }
    pod.emplace_back("tolerations", Json(std::move(tolerations)));
}

std::string kubernetes_job_name(const Uuid& staged_job_id) {
    // hex() has no hyphens: 22222222-2222-4222-8222-... gives quvela-22222222222242228222.
    return std::string(JOB_NAME_PREFIX) + staged_job_id.hex().substr(0, JOB_NAME_DIGITS);
}

std::string _sha256_json(const Json& mapping) { return cloud::request_digest(mapping); }

Json build_kubernetes_job_manifest(const StagedJob& staged, const KubernetesStage& stage,
                                   const KubernetesProfileConfig& profile) {
    cloud::require_one_node(staged, "Kubernetes backend currently supports one Pod per logical job");
    const std::string name = kubernetes_job_name(staged.id);
    // One map serves as both requests and limits, so the two cannot drift apart; Kubernetes also
    // requires them to be equal for extended resources such as GPUs.
    const Json resources = resource_map(staged.resources, profile);

    JsonArray environment;
    for (const auto& [key, value] : staged.command.environment.as_object())
        environment.push_back(Json::object({{"name", Json(key)}, {"value", value}}));

    // In Kubernetes, command replaces the image's entrypoint and args its default arguments, so
    // the executable starts directly, without a shell.
    const Json container = Json::object({
        {"name", "workflow"},
        {"image", Json(cloud::_selected_image(staged, profile.default_image))},
        {"imagePullPolicy", Json(std::string(domain::to_text(profile.image_pull_policy)))},
        {"command", Json::array({Json(staged.command.executable)})},
        {"args", cloud::text_list(staged.command.arguments)},
        {"workingDir", Json(profile.workspace_mount_path)},
        {"env", Json(std::move(environment))},
        {"resources", Json::object({{"requests", resources}, {"limits", resources}})},
        {"securityContext", pod_security_context(profile)},
        {"volumeMounts", Json::array({Json::object({{"name", WORKSPACE_VOLUME},
                                                    {"mountPath", Json(profile.workspace_mount_path)},
                                                    {"subPath", Json(stage.mount_subpath)}})})},
    });

    // Never, together with the backoffLimit of 0 below, means a failed Pod is not run a second
    // time.
    JsonObject pod{
        {"automountServiceAccountToken", Json(false)},
        {"restartPolicy", "Never"},
        {"containers", Json::array({container})},
        {"volumes",
         Json::array({Json::object(
             {{"name", WORKSPACE_VOLUME},
              {"persistentVolumeClaim", Json::object({{"claimName", Json(profile.persistent_volume_claim)}})}})})},
    };
    // Has to come before the return below, which moves the Pod into the Job.
    add_pod_placement(pod, profile);

    // The deadline is in seconds, so 90 minutes become 5400. The bundle digest is lower-cased
    // because the same digest in other letter case would otherwise change the manifest's own
    // digest.
    return Json::object({
        {"apiVersion", "batch/v1"},
        {"kind", "Job"},
        {"metadata",
         Json::object({
             {"name", Json(name)},
             {"namespace", Json(profile.namespace_)},
             {"labels", Json::object({{"app.kubernetes.io/name", "quvela"},
                                      {"quvela/run-spec-id", Json(staged.run_spec_id.str())}})},
             {"annotations", Json::object({{"quvela/bundle-sha256", Json(text::ascii_lower(stage.manifest_sha256))},
                                           {"quvela/stage-uri", Json(stage.uri)}})},
         })},
        {"spec",
         Json::object({
             {"backoffLimit", 0},
             {"activeDeadlineSeconds", Json(staged.resources.walltime_minutes * 60)},
             {"ttlSecondsAfterFinished", Json(profile.ttl_seconds_after_finished)},
             {"template", Json::object({{"metadata", Json::object({{"labels", Json::object({{"job-name", Json(name)},
                                                                                            {"app", "quvela"}})}})},
                                        {"spec", Json(std::move(pod))}})},
         })},
    });
}

}  // namespace quvela::compute::kubernetes
