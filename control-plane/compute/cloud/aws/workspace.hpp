// The S3 stage workspace of the AWS Batch backend: a bundle written once as
// an immutable stage (create-if-absent writes checked by SHA-256; files over
// 8 MiB as multipart uploads resumed from a local journal), outputs fetched
// in verified 8 MiB ranges, and the stage deleted 1000 keys a request.
#pragma once

#include <map>
#include <memory>

#include "compute/cloud/aws/clients.hpp"
#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud::aws {

inline constexpr std::size_t S3_DELETE_BATCH = 1000;
inline constexpr std::string_view UPLOAD_JOURNAL_DIRECTORY = ".quvela-upload-journals";

class AwsS3Workspace : public CloudObjectWorkspace {
public:
    explicit AwsS3Workspace(std::shared_ptr<AwsClientFactory> factory);

    asio::awaitable<CloudStage> stage_bundle(JobBundle bundle, ManagedProfileConfig profile, Uuid stage_id) override;
    asio::awaitable<SyncResult> fetch_files(CloudStage stage, ArtifactSelection selection,
                                            std::filesystem::path destination) override;
    asio::awaitable<bool> cleanup_stage(CloudStage stage) override;
    bool restores_stages() const override { return true; }
    void restore_stage(const CloudStage& stage, const ManagedProfileConfig& profile) override;

private:
    struct Target {
        std::shared_ptr<S3Client> s3;
        S3Bucket bucket;
    };
    Target target(const AwsBatchProfileConfig& profile) const;
    asio::awaitable<void> _put_immutable(const Target& target, std::string key, std::string payload,
                                         std::string digest) const;
    asio::awaitable<bool> _head_verified(const Target& target, std::string key, std::int64_t size,
                                         std::string digest) const;
    asio::awaitable<void> _put_immutable_file(const Target& target, std::string key, std::filesystem::path source,
                                              std::string digest, std::filesystem::path journal_directory) const;
    asio::awaitable<std::map<int, S3Part>> _list_multipart_parts(const Target& target, std::string key,
                                                                std::string upload_id) const;
    asio::awaitable<std::vector<std::string>> _list_output_names(const Target& target, std::string prefix) const;
    const AwsBatchProfileConfig& _profile_for(const CloudStage& stage) const;

    std::shared_ptr<AwsClientFactory> factory_;
    // Touched on the event loop only.
    std::map<Uuid, AwsBatchProfileConfig> stages_;
};

}  // namespace quvela::compute::cloud::aws
