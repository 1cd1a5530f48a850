// The six enumerations every subsystem shares. A member's text form is its
// value; members are declared in the order of their texts.
#pragma once

#include "domain/record.hpp"

namespace quvela::domain {

// The position of a member is its link to its text: to_text uses the member's value as an index,
// and enum_from_text casts the index back. Giving members explicit values would break both.
enum class WorkflowReadiness { production, beta, experimental, planned };
// Only the argument's type matters, as it selects this overload. Too many texts do not compile,
// but a missing one leaves an empty text at the end.
constexpr EnumTable<WorkflowReadiness, 4> enum_table(WorkflowReadiness) {
    return {"WorkflowReadiness", {"production", "beta", "experimental", "planned"}};
}

enum class ExecutionMode { real, demo, dry_run, synthetic };
constexpr EnumTable<ExecutionMode, 4> enum_table(ExecutionMode) {
    return {"ExecutionMode", {"real", "demo", "dry_run", "synthetic"}};
}

enum class ComputeBackendType {
    local, ssh, slurm, pbs, lsf, sge, htcondor, kubernetes, aws_batch, gcp_batch, azure_batch, custom
};
constexpr EnumTable<ComputeBackendType, 12> enum_table(ComputeBackendType) {
    return {"ComputeBackendType",
            {"local", "ssh", "slurm", "pbs", "lsf", "sge", "htcondor", "kubernetes", "aws_batch",
             "gcp_batch", "azure_batch", "custom"}};
}

// Inserting a state shifts those after it, so its text must go in at the same place; failed is 8
// here.
enum class JobState {
    draft, validating, staging, submitted, queued, running, finalizing, succeeded, failed, canceling,
    canceled
};
constexpr EnumTable<JobState, 11> enum_table(JobState) {
    return {"JobState",
            {"draft", "validating", "staging", "submitted", "queued", "running", "finalizing",
             "succeeded", "failed", "canceling", "canceled"}};
}

enum class ArtifactSyncState { not_started, syncing, partial, verified, failed };
// "failed" is also a JobState text, so the enumeration asked for decides the result: here it is
// member 4.
constexpr EnumTable<ArtifactSyncState, 5> enum_table(ArtifactSyncState) {
    return {"ArtifactSyncState", {"not_started", "syncing", "partial", "verified", "failed"}};
}

enum class CredentialProvider { os_keychain, ssh_agent, environment, cloud_sdk, interactive };
constexpr EnumTable<CredentialProvider, 5> enum_table(CredentialProvider) {
    return {"CredentialProvider", {"os_keychain", "ssh_agent", "environment", "cloud_sdk", "interactive"}};
}

}  // namespace quvela::domain
