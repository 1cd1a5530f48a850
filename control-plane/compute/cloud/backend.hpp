// The compute backend of the three managed batch services. It holds no
// provider knowledge of its own: a batch gateway and an object-store
// workspace do the provider's work (the gateway builds its provider's
// request), the configuration record is chosen by the backend type, and the
// per-job context (the stage by its id, the configuration by the provider
// job id) lives in memory until a restart, after which restore_submission
// rebuilds it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "compute/managed/managed_core.hpp"
#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud {

class ManagedBatchBackend : public ComputeBackend {
public:
    // ValueError ("unsupported managed batch backend type") for any type but
    // aws_batch, gcp_batch and azure_batch.
    ManagedBatchBackend(ComputeBackendType backend_type, std::shared_ptr<ManagedBatchGateway> gateway,
                        std::shared_ptr<CloudObjectWorkspace> workspace, ManagedTiming timing = {});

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

    ComputeBackendType backend_type() const { return backend_type_; }

private:
    struct Context {
        ManagedProfileConfig config;
        CloudStage stage;
    };
    // LookupError before any provider call when either half is missing.
    Context context_of(const Submission& submission) const;
    ManagedProfileConfig read_config(const Json& config) const;
    asio::awaitable<BackendStatus> status_of(const ManagedProfileConfig& config, std::string provider_job_id);
    std::string type_text() const;

    ComputeBackendType backend_type_;
    std::shared_ptr<ManagedBatchGateway> gateway_;
    std::shared_ptr<CloudObjectWorkspace> workspace_;
    ManagedTiming timing_;
    // Touched on the event loop only.
    std::map<Uuid, CloudStage> stages_;
    std::unordered_map<std::string, ManagedProfileConfig> configs_;
};

class AwsBatchBackend : public ManagedBatchBackend {
public:
    AwsBatchBackend(std::shared_ptr<ManagedBatchGateway> gateway, std::shared_ptr<CloudObjectWorkspace> workspace,
                    ManagedTiming timing = {})
        : ManagedBatchBackend(ComputeBackendType::aws_batch, std::move(gateway), std::move(workspace),
                              std::move(timing)) {}
};

class GcpBatchBackend : public ManagedBatchBackend {
public:
    GcpBatchBackend(std::shared_ptr<ManagedBatchGateway> gateway, std::shared_ptr<CloudObjectWorkspace> workspace,
                    ManagedTiming timing = {})
        : ManagedBatchBackend(ComputeBackendType::gcp_batch, std::move(gateway), std::move(workspace),
                              std::move(timing)) {}
};

class AzureBatchBackend : public ManagedBatchBackend {
public:
    AzureBatchBackend(std::shared_ptr<ManagedBatchGateway> gateway, std::shared_ptr<CloudObjectWorkspace> workspace,
                      ManagedTiming timing = {})
        : ManagedBatchBackend(ComputeBackendType::azure_batch, std::move(gateway), std::move(workspace),
                              std::move(timing)) {}
};

}  // namespace quvela::compute::cloud
