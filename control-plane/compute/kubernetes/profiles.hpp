// What the `config` of a kubernetes compute profile holds: one closed record
// with its scheduling tolerations, their defaults and rules, and the profile
// issues its rule failures become.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/protocol/contract_records.hpp"
#include "domain/record.hpp"

namespace quvela::compute::kubernetes {

namespace rules {
// Each throws ValueError with its message; the texts are the users'.
void dns_label(std::string& value);
// The managed-batch profiles' rule: pinned by an immutable sha256 digest.
void default_image(std::string& value);
void persistent_volume_claim(std::string& value);
// Also normalises: repeated "/" collapsed, "." components and a trailing "/"
// removed.
void workspace_mount_path(std::string& value);
void transfer_helper_command(std::string& value);
void gpu_resource(std::string& value);
void node_selector(Json& value);
}  // namespace rules

// Lower-case letters, digits and "-", beginning and ending with a letter or
// digit: a namespace, a service account, a Job.
bool is_dns_label(std::string_view value);

enum class TolerationOperator { Equal, Exists };
constexpr domain::EnumTable<TolerationOperator, 2> enum_table(TolerationOperator) {
    return {"TolerationOperator", {"Equal", "Exists"}};
}

enum class TaintEffect { NoSchedule, PreferNoSchedule, NoExecute };
constexpr domain::EnumTable<TaintEffect, 3> enum_table(TaintEffect) {
    return {"TaintEffect", {"NoSchedule", "PreferNoSchedule", "NoExecute"}};
}

enum class ImagePullPolicy { Always, IfNotPresent, Never };
constexpr domain::EnumTable<ImagePullPolicy, 3> enum_table(ImagePullPolicy) {
    return {"ImagePullPolicy", {"Always", "IfNotPresent", "Never"}};
}

// One scheduling toleration of the Pod.
struct KubernetesToleration {
    std::string key;
    TolerationOperator operator_ = TolerationOperator::Equal;
    std::optional<std::string> value;
    std::optional<TaintEffect> effect;

    bool operator==(const KubernetesToleration&) const = default;
    static constexpr auto schema() {
        using R = KubernetesToleration;
        using domain::field;
        return domain::record<R>("KubernetesToleration",
                                 field("key", &R::key, {.required = true, .min_length = 1, .max_length = 253}),
                                 field("operator", &R::operator_), field("value", &R::value, {.max_length = 253}),
                                 field("effect", &R::effect))
            .checks(+[](const R& r) {
                if (r.operator_ == TolerationOperator::Equal && !r.value)
                    throw ValueError("Equal toleration requires a value");
                if (r.operator_ == TolerationOperator::Exists && r.value)
                    throw ValueError("Exists toleration cannot define a value");
            });
    }
};

inline constexpr std::string_view DEFAULT_NAMESPACE = "default";
inline constexpr std::string_view DEFAULT_WORKSPACE_MOUNT_PATH = "/workspace";
inline constexpr std::string_view DEFAULT_TRANSFER_HELPER_COMMAND = "quvela-pvc-transfer";
inline constexpr std::string_view DEFAULT_GPU_RESOURCE = "nvidia.com/gpu";

struct KubernetesProfileConfig {
    std::optional<std::string> context;  // absent: the kubeconfig's current context
    std::string namespace_{DEFAULT_NAMESPACE};
    std::string default_image;
    std::optional<std::string> service_account_name;
    std::string persistent_volume_claim;
    bool require_read_write_many = true;
    std::string workspace_mount_path{DEFAULT_WORKSPACE_MOUNT_PATH};  // normalised
    std::string transfer_helper_command{DEFAULT_TRANSFER_HELPER_COMMAND};
    double transfer_timeout_seconds = 600;
    std::string gpu_resource{DEFAULT_GPU_RESOURCE};
    Json node_selector = Json::object();  // text to text
    std::vector<KubernetesToleration> tolerations;
    ImagePullPolicy image_pull_policy = ImagePullPolicy::IfNotPresent;
    bool run_as_non_root = true;
    std::optional<std::int64_t> run_as_user;
    std::int64_t ttl_seconds_after_finished = 86400;
    double poll_interval_seconds = 2;
    double cancel_timeout_seconds = 30;

    bool operator==(const KubernetesProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = KubernetesProfileConfig;
        using domain::field;
        return domain::record<R>(
            "KubernetesProfileConfig", field("context", &R::context, {.max_length = 253}),
            field("namespace", &R::namespace_, {.max_length = 63, .check = rules::dns_label}),
            field("default_image", &R::default_image,
                  {.required = true, .min_length = 1, .max_length = 2048, .check = rules::default_image}),
            field("service_account_name", &R::service_account_name, {.max_length = 63, .check = rules::dns_label}),
            field("persistent_volume_claim", &R::persistent_volume_claim,
                  {.required = true, .min_length = 1, .max_length = 253, .check = rules::persistent_volume_claim}),
            field("require_read_write_many", &R::require_read_write_many),
            field("workspace_mount_path", &R::workspace_mount_path,
                  {.max_length = 1024, .check = rules::workspace_mount_path}),
            field("transfer_helper_command", &R::transfer_helper_command,
                  {.min_length = 1, .max_length = 128, .check = rules::transfer_helper_command}),
            field("transfer_timeout_seconds", &R::transfer_timeout_seconds, {.ge = 1, .le = 86400}),
            field("gpu_resource", &R::gpu_resource, {.max_length = 253, .check = rules::gpu_resource}),
            field("node_selector", &R::node_selector, {.check = rules::node_selector}),
            field("tolerations", &R::tolerations), field("image_pull_policy", &R::image_pull_policy),
            field("run_as_non_root", &R::run_as_non_root),
            field("run_as_user", &R::run_as_user, {.min = 1, .max = 2147483647}),
            field("ttl_seconds_after_finished", &R::ttl_seconds_after_finished, {.min = 60, .max = 31536000}),
            field("poll_interval_seconds", &R::poll_interval_seconds, {.ge = 0.05, .le = 300}),
            field("cancel_timeout_seconds", &R::cancel_timeout_seconds, {.ge = 0.1, .le = 600}));
    }
};

// Reads `config` as a KubernetesProfileConfig (ValidationError with every
// failing field).
KubernetesProfileConfig read_kubernetes_config(const Json& config);

// One "kubernetes.profile_config" error per failing rule of `config`, in the
// order the fields are declared, each at "config." followed by the failing
// location's parts joined by "." ("config" for the map itself); none when it
// reads.
std::vector<ValidationIssue> kubernetes_config_issues(const Json& config);

}  // namespace quvela::compute::kubernetes

extern template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesToleration>;
extern template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesProfileConfig>;
