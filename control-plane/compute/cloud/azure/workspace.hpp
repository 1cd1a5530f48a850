// The Blob stage workspace of the Azure Batch backend: a bundle written once
// as an immutable stage (create-only writes checked by SHA-256 metadata;
// files over 8 MiB as 8 MiB blocks resumed from a local journal), outputs
// fetched in verified 8 MiB ranges whose journal names the blob's ETag, and
// the stage deleted blob by blob under If-Match.
#pragma once

#include <map>
#include <memory>

#include "compute/cloud/azure/clients.hpp"
#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud::azure {

// The upload journal's session: blocks are named by number, so the journal
// needs no provider session of its own.
inline constexpr std::string_view BLOCK_SESSION = "azure-blocks-v1";

// The 1-based block number as 16 lower-case hexadecimal digits.
std::string block_id(std::int64_t number);

class AzureBlobWorkspace : public CloudObjectWorkspace {
public:
    explicit AzureBlobWorkspace(std::shared_ptr<AzureClientFactory> factory);

    asio::awaitable<CloudStage> stage_bundle(JobBundle bundle, ManagedProfileConfig profile, Uuid stage_id) override;
    asio::awaitable<SyncResult> fetch_files(CloudStage stage, ArtifactSelection selection,
                                            std::filesystem::path destination) override;
    asio::awaitable<bool> cleanup_stage(CloudStage stage) override;
    bool restores_stages() const override { return true; }
    void restore_stage(const CloudStage& stage, const ManagedProfileConfig& profile) override;

private:
    struct Target {
        std::shared_ptr<BlobServiceClient> blob;
        std::string container;
    };
    Target target(const AzureBatchProfileConfig& profile) const;
    asio::awaitable<void> _put_immutable(const Target& target, std::string name, std::string payload,
                                         std::string digest) const;
    asio::awaitable<bool> _blob_verified(const Target& target, std::string name, std::int64_t size,
                                         std::string digest) const;
    asio::awaitable<void> _put_immutable_file(const Target& target, std::string name, std::filesystem::path source,
                                              std::int64_t size, std::string digest,
                                              std::filesystem::path journal_directory) const;
    asio::awaitable<std::vector<BlobItem>> _list(const Target& target, std::string prefix) const;
    const AzureBatchProfileConfig& _profile_for(const CloudStage& stage) const;

    std::shared_ptr<AzureClientFactory> factory_;
    // Touched on the event loop only.
    std::map<Uuid, AzureBatchProfileConfig> stages_;
};

}  // namespace quvela::compute::cloud::azure
