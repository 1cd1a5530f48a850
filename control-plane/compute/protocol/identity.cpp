/*
 * Turns a backend type and a bundle's identity parts into the texts that name a stage and its
 * submission. stage_identity_parts gathers the parts; stage_id hashes the source text built from
 * them, and idempotency_key joins them in its own way. logical_staged_job combines these with the
 * bundle for backends without a real directory. No state is kept, so equal input gives equal
 * output, save for the random slurm stage id. Changing a text here changes the ids and keys of
 * stages that already exist.
 */
#include "compute/protocol/identity.hpp"

#include "core/text.hpp"

namespace quvela::compute {

namespace {

std::string type_text(ComputeBackendType type) { return std::string(domain::to_text(type)); }

// The local backend lower-cases the digest whatever the bundle holds.
std::string manifest_of(ComputeBackendType type, const StageIdentityParts& parts) {
    return type == ComputeBackendType::local ? text::ascii_lower(parts.manifest_sha256) : parts.manifest_sha256;
}

// These arrays have static storage, so the spans handed out by submission_metadata_keys stay
// valid.
constexpr std::string_view REMOTE_ROOT[] = {"remote_root"};
constexpr std::string_view CUSTOM[] = {"remote_root", "adapter_id", "wrapper_version", "wrapper_sha256",
                                        "attestation_key_id", "attestation_public_key_sha256", "provider_state"};
constexpr std::string_view CLUSTER[] = {"cluster"};
constexpr std::string_view LOCAL[] = {"staged_root"};
constexpr std::string_view STAGE[] = {"stage"};
constexpr std::string_view KUBERNETES[] = {"stage", "namespace"};

}  // namespace

StageIdentityParts stage_identity_parts(const JobBundle& bundle, const Uuid& profile_id) {
    return {profile_id, bundle.attempt_id.value_or(bundle.id), bundle.manifest_sha256, bundle.run_spec_id};
}

std::optional<std::string> stage_id_source(ComputeBackendType type, const StageIdentityParts& parts) {
    const std::string exec = parts.execution_id.str();
    const std::string manifest = manifest_of(type, parts);
    switch (type) {
        case ComputeBackendType::slurm:
            return std::nullopt;
        case ComputeBackendType::local:
            // The local source leaves out the profile, so one execution and manifest gives the
            // same stage under two local profiles.
            return "quvela-local-stage:" + exec + ":" + manifest;
        default:
            // The type is part of the text, so the same bundle gets different ids on two backends.
            return "quvela-" + type_text(type) + "-stage:" + parts.profile_id.str() + ":" + exec + ":" + manifest;
    }
}

Uuid stage_id(ComputeBackendType type, const StageIdentityParts& parts) {
    if (auto source = stage_id_source(type, parts)) return Uuid::v5_url(*source);
    // Two calls for slurm give two ids, so callers must keep the first one.
    return Uuid::random_v4();
}

std::string idempotency_key(ComputeBackendType type, const StageIdentityParts& parts) {
    const std::string exec = parts.execution_id.str();
    const std::string profile = parts.profile_id.str();
    switch (type) {
        case ComputeBackendType::local:
            return "local:" + exec + ":" + manifest_of(type, parts);
        case ComputeBackendType::ssh:
        case ComputeBackendType::custom:
            // A changed manifest gives a new key here, unlike in the default case, where the
            // execution alone decides within a profile.
            return type_text(type) + ":" + profile + ":" + exec + ":" + parts.manifest_sha256;
        case ComputeBackendType::slurm:
            return "slurm:" + profile + ":" + parts.run_spec_id.str() + ":" + exec;
        default:
            return type_text(type) + ":" + profile + ":" + exec;
    }
}

std::optional<std::string> logical_staged_root(ComputeBackendType type, const Uuid& stage_id) {
    switch (type) {
        case ComputeBackendType::aws_batch:
        case ComputeBackendType::gcp_batch:
        case ComputeBackendType::azure_batch:
            return "/managed-batch/" + stage_id.str();
        case ComputeBackendType::kubernetes:
            return "/kubernetes/" + stage_id.str();
        default:
            return std::nullopt;
    }
}

StagedJob logical_staged_job(ComputeBackendType type, const JobBundle& bundle, const Uuid& stage_id,
                             const StageIdentityParts& parts) {
    StagedJob job;
    job.id = stage_id;
    job.bundle_id = bundle.id;
    job.run_spec_id = bundle.run_spec_id;
    job.idempotency_key = idempotency_key(type, parts);
    // value() throws for a type without a logical root, so this function is for the three managed
    // batch types and kubernetes.
    job.staged_root = logical_staged_root(type, stage_id).value();
    job.command = bundle.command;
    job.resources = bundle.resources;
    job.environment = bundle.environment;
    return domain::build(std::move(job));
}

SubmissionMetadataKeys submission_metadata_keys(ComputeBackendType type) {
    switch (type) {
        case ComputeBackendType::local:
            return {LOCAL, {}};
        case ComputeBackendType::custom:
            return {CUSTOM, {}};
        case ComputeBackendType::slurm:
            return {REMOTE_ROOT, CLUSTER};
        case ComputeBackendType::aws_batch:
        case ComputeBackendType::gcp_batch:
        case ComputeBackendType::azure_batch:
            return {STAGE, {}};
        case ComputeBackendType::kubernetes:
            return {KUBERNETES, {}};
        default:
            // Types without a case of their own, ssh among them, rely on the remote root alone.
            return {REMOTE_ROOT, {}};
    }
}

}  // namespace quvela::compute
