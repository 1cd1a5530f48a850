// Deterministic identities of staged jobs per backend type: the stage id (a
// version-5 UUID in the URL namespace), the idempotency key under which a
// provider submission is created or found again, the logical staged root of
// the managed backends and the submission metadata keys a restart relies on.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/protocol/contract_records.hpp"

namespace quvela::compute {

// What a stage's identity is made of.
struct StageIdentityParts {
    Uuid profile_id;
    Uuid execution_id;            // the bundle's attempt id when set, else its id
    std::string manifest_sha256;  // as the bundle holds it
    Uuid run_spec_id;
};

StageIdentityParts stage_identity_parts(const JobBundle& bundle, const Uuid& profile_id);

// The text whose version-5 UUID is the stage id; nothing for "slurm", whose
// stage id is random (its remote directory is content-addressed instead).
std::optional<std::string> stage_id_source(ComputeBackendType type, const StageIdentityParts& parts);
// The stage id: version 5 of the source text, or a new random one for "slurm".
Uuid stage_id(ComputeBackendType type, const StageIdentityParts& parts);
std::string idempotency_key(ComputeBackendType type, const StageIdentityParts& parts);

// "/managed-batch/<stage id>" or "/kubernetes/<stage id>"; nothing for the
// backends whose staged root is a real directory.
std::optional<std::string> logical_staged_root(ComputeBackendType type, const Uuid& stage_id);

// The staged job of a backend whose staged root is logical: the bundle's ids,
// command, resources and environment under the stage id, with the type's
// idempotency key.
StagedJob logical_staged_job(ComputeBackendType type, const JobBundle& bundle, const Uuid& stage_id,
                             const StageIdentityParts& parts);

struct SubmissionMetadataKeys {
    std::span<const std::string_view> required;
    std::span<const std::string_view> optional;  // present when the provider named them
};
SubmissionMetadataKeys submission_metadata_keys(ComputeBackendType type);

}  // namespace quvela::compute
