// The Cloud Storage stage workspace of the Google Cloud Batch backend: a
// bundle written once as an immutable stage (create-only writes under a
// generation precondition, checked by their SHA-256 metadata; files over
// 8 MiB as verified components composed into the final object, which a
// later staging resumes from the bucket alone), outputs fetched in verified
// 8 MiB ranges pinned to the generation inspected, and the stage deleted
// object by object under each one's listed generation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "compute/cloud/gcp/clients.hpp"
#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud::gcp {

inline constexpr std::int64_t GCS_COMPOSE_LIMIT = 32;
inline constexpr std::int64_t GCS_COMPONENT_ALIGNMENT = 262144;
inline constexpr std::string_view GCS_PARTS_INFIX = ".quvela-parts/";

// The size of every component but the last of a file of `size` bytes: at
// least 8 MiB, few enough for one compose, a multiple of 256 KiB.
std::int64_t gcs_component_size(std::int64_t size);
// The component objects of `key` for a file with whole-file digest `digest`
// lie under this prefix; component n (from 1) is the prefix and n in 8 digits.
std::string gcs_component_prefix(std::string_view key, std::string_view digest);
std::string gcs_component_name(std::string_view key, std::string_view digest, std::int64_t number);

class GcsWorkspace : public CloudObjectWorkspace {
public:
    explicit GcsWorkspace(std::shared_ptr<GcpClientFactory> factory);

    asio::awaitable<CloudStage> stage_bundle(JobBundle bundle, ManagedProfileConfig profile, Uuid stage_id) override;
    asio::awaitable<SyncResult> fetch_files(CloudStage stage, ArtifactSelection selection,
                                            std::filesystem::path destination) override;
    asio::awaitable<bool> cleanup_stage(CloudStage stage) override;
    bool restores_stages() const override { return true; }
    void restore_stage(const CloudStage& stage, const ManagedProfileConfig& profile) override;

private:
    // A present object's generation as last reported.
    struct Presence {
        bool present = false;
        std::optional<std::int64_t> generation;
    };
    asio::awaitable<void> _put_immutable(const GcpBatchProfileConfig& profile, std::string key, std::string payload,
                                         std::string digest, std::optional<std::string> content_type) const;
    asio::awaitable<Presence> _blob_verified(const GcpBatchProfileConfig& profile, std::string key,
                                             std::int64_t size, std::string digest) const;
    asio::awaitable<void> _put_immutable_file(const GcpBatchProfileConfig& profile, std::string key,
                                              std::filesystem::path source, std::string digest) const;
    // Every object under `prefix`, all pages on one worker thread.
    asio::awaitable<std::vector<GcsObject>> _list_all(const GcpBatchProfileConfig& profile, std::string prefix) const;
    const GcpBatchProfileConfig& _profile_for(const CloudStage& stage) const;

    std::shared_ptr<GcpClientFactory> factory_;
    // Touched on the event loop only.
    std::map<Uuid, GcpBatchProfileConfig> stages_;
};

}  // namespace quvela::compute::cloud::gcp
