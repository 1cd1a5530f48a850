// GROMACS checkpoints of failed periodic runs: after a provider failure the
// candidates are fetched, verified and recorded with a candidate set; a retry
// is bound to the set (its lineage) and staged from a copy of the bundle that
// carries the candidates and recovery/resume.json. The orchestrator calls
// these; they use its store, backends and artifact root.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "domain/records.hpp"
#include "persistence/repository.hpp"

namespace quvela::jobs {

struct CheckpointFiles {
    std::string_view label;
    std::string_view checkpoint;  // relative to the run directory
    std::string_view run_input;
};

// In priority order.
inline constexpr CheckpointFiles GROMACS_CHECKPOINT_CANDIDATES[] = {
    {"production-current", "outputs/02_simulation/prod.cpt", "outputs/02_simulation/prod.tpr"},
    {"production-previous", "outputs/02_simulation/prod_prev.cpt", "outputs/02_simulation/prod.tpr"},
};

struct CheckpointCandidate {
    std::string label;
    domain::Artifact checkpoint;
    domain::Artifact run_input;
};

struct CheckpointRecovery {
    // The candidate set document, or a single checkpoint.
    domain::Artifact lineage_artifact;
    std::vector<CheckpointCandidate> candidates;  // one or two, in priority order
};

class Checkpoints {
public:
    using BackendLookup = std::function<compute::ComputeBackend*(domain::ComputeBackendType)>;

    // `artifact_root` must be absolute and resolved.
    Checkpoints(persistence::SQLiteRepository& repository, std::filesystem::path artifact_root,
                BackendLookup backends);

    const std::filesystem::path& artifact_root() const { return artifact_root_; }

    // The resolved local file of a verified artifact inside the artifact
    // root whose size and digest still match; nothing otherwise.
    std::optional<std::filesystem::path> verified_local_artifact(const domain::Artifact& artifact) const;

    // After a recorded provider failure: the candidate set artifact, or
    // nothing (also for runs without periodic GROMACS checkpoints).
    boost::asio::awaitable<std::optional<domain::Artifact>> capture_after_failure(
        Uuid job_id, Uuid attempt_id, compute::ComputeBackend& backend, compute::Submission submission);

    // Whether capture or collection already left its event for the attempt.
    bool collection_recorded(const Uuid& job_id, const Uuid& attempt_id) const;

    // Capture for an attempt whose failure was never observed, through its
    // persisted submission. Never fails for the provider's sake: failures are
    // recorded as "checkpoint_collection_failed".
    boost::asio::awaitable<void> recover_from_persisted_attempt(Uuid job_id, domain::JobAttempt attempt);

    // The recovery the parent attempt's verified artifacts offer: a valid
    // candidate set first, else a single checkpoint with its run input.
    std::optional<CheckpointRecovery> verified_recovery(const Uuid& job_id, const Uuid& parent_attempt_id) const;

    // The recovery an attempt is bound to, verified again; OrchestrationError
    // when its stored lineage no longer matches.
    std::optional<CheckpointRecovery> recovery_for_attempt(const domain::JobAttempt& attempt) const;

    // Blocking (run it on the worker pool). Without a recovery, the bundle
    // for the attempt; with one, a complete copy under
    // artifact_root/J/N/recovery-bundle with recovery/ and its manifest's
    // "recovery" member.
    compute::JobBundle prepare_attempt_bundle(const compute::JobBundle& bundle, const domain::JobAttempt& attempt,
                                              const std::optional<CheckpointRecovery>& recovery) const;

private:
    std::vector<domain::Artifact> attempt_artifacts(const Uuid& job_id, const Uuid& attempt_id) const;
    void append(const Uuid& job_id, const Uuid& attempt_id, std::string kind, std::string message,
                std::optional<Json> payload = std::nullopt);

    persistence::SQLiteRepository& repository_;
    std::filesystem::path artifact_root_;
    BackendLookup backends_;
};

}  // namespace quvela::jobs
