// The compute backend of type kubernetes: one attempt is one Job in the
// profile's namespace, its bundle staged on the profile's claim. The API
// gateway and the volume workspace do the cluster's work; the per-job
// context (the stage by its id, the configuration by the Job name) lives in
// memory until a restart, after which restore_submission rebuilds it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "compute/managed/managed_core.hpp"
#include "compute/kubernetes/contract.hpp"

namespace quvela::compute::kubernetes {

// Where a finished job leaves its result manifest, relative to its stage.
inline constexpr std::string_view RESULT_MANIFEST = "result-manifest.json";

class KubernetesBackend : public ComputeBackend {
public:
    KubernetesBackend(std::shared_ptr<KubernetesGateway> gateway, std::shared_ptr<KubernetesWorkspace> workspace,
                      cloud::ManagedTiming timing = {});

    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) override;
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override;
    asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) override;
    asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) override;
    asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) override;
    asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) override;
    asio::awaitable<BackendStatus> status(Submission submission) override;
    asio::awaitable<void> stream_events(Submission submission, Integer cursor, EventSink sink) override;
    asio::awaitable<CancelResult> cancel(Submission submission) override;
    asio::awaitable<SyncResult> fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                std::filesystem::path destination) override;
    asio::awaitable<CleanupResult> cleanup(Submission submission) override;

private:
    struct Context {
        KubernetesProfileConfig config;
        KubernetesStage stage;
    };
    // LookupError before any cluster call when either half is missing.
    Context context_of(const Submission& submission) const;
    // The validated profile's configuration; ValueError when it is invalid.
    asio::awaitable<KubernetesProfileConfig> valid_config(const domain::ComputeProfile& profile);
    // The Job's reading. A Job the cluster no longer has and that was not
    // canceled (its time-to-live ran out while nobody watched) is judged by
    // its stage: finished when the result manifest is there.
    asio::awaitable<KubernetesJobSnapshot> read_job(const Context& context, const std::string& name);
    asio::awaitable<KubernetesJobSnapshot> removed_job(const Context& context, const std::string& name);
    asio::awaitable<std::vector<BackendEvent>> events_of(const Context& context, const std::string& name, Nat cursor);
    asio::awaitable<BackendStatus> status_of(const Context& context, const std::string& name);

    std::shared_ptr<KubernetesGateway> gateway_;
    std::shared_ptr<KubernetesWorkspace> workspace_;
    cloud::ManagedTiming timing_;
    // Touched on the event loop only.
    std::map<Uuid, KubernetesStage> stages_;
    std::unordered_map<std::string, KubernetesProfileConfig> configs_;
    // What a removed Job was found to be, by its name: a removed Job does not
    // come back, and each look at its stage costs a helper Pod.
    std::unordered_map<std::string, KubernetesJobSnapshot> removed_;
    // The removed Jobs whose stage is being looked at: a second look would
    // take over or delete the first one's helper Pod.
    std::set<std::string> looking_;
};

}  // namespace quvela::compute::kubernetes
