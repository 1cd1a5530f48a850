// The batch/v1 Job that runs one staged job: a pure function of the staged
// job, its stage and the profile, so that equal inputs give byte-identical
// canonical forms, which the gateway digests to prove a Job's identity.
#pragma once

#include <string>

#include "compute/kubernetes/contract.hpp"

namespace quvela::compute::kubernetes {

inline constexpr std::string_view JOB_NAME_PREFIX = "quvela-";

// "quvela-" and the first 20 hexadecimal digits of the staged job's id:
// 27 characters, a DNS label.
std::string kubernetes_job_name(const Uuid& staged_job_id);

// The Job manifest. A staged job of more than one node is refused, and so
// are GPUs under the name of the CPU or memory request.
Json build_kubernetes_job_manifest(const StagedJob& staged, const KubernetesStage& stage,
                                   const KubernetesProfileConfig& profile);

// The container's security context of the profile: no privilege escalation,
// every capability dropped, its non-root rule and user.
Json pod_security_context(const KubernetesProfileConfig& profile);
// Adds the profile's service account, node selector and tolerations (each
// without its absent fields) to a Pod spec, where the profile has them.
void add_pod_placement(JsonObject& pod, const KubernetesProfileConfig& profile);

// SHA-256 of the mapping's canonical JSON (keys sorted at every level, ","
// and ":", non-ASCII escaped), lower-case hexadecimal: the bytes of Python's
// json.dumps(mapping, sort_keys=True, separators=(",", ":")).
std::string _sha256_json(const Json& mapping);

}  // namespace quvela::compute::kubernetes
