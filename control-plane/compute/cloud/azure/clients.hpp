// The Azure clients of the control plane on the one HTTPS client: the Blob
// service's REST operations that the stage workspace and the Batch gateway's
// cancel marker need, and the Batch service's endpoint with its own token
// scope with the Batch operations the gateway uses. Every request carries a
// bearer token of the factory's one Entra ID credential; a refused call
// raises https::ProviderHttpError with the reply's status and error code,
// classed by errors.hpp. The factory makes the clients on first use and
// keeps them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compute/cloud/azure/credentials.hpp"
#include "compute/cloud/profiles.hpp"
#include "https/client.hpp"
#include "portable/json.hpp"

namespace quvela::compute::cloud::azure {

// The REST versions our Storage and Batch requests speak.
inline constexpr std::string_view STORAGE_API_VERSION = "2023-11-03";
inline constexpr std::string_view BATCH_API_VERSION = "2022-10-01.16.0";
inline constexpr std::string_view BATCH_CONTENT_TYPE = "application/json; odata=minimalmetadata";
// The service checks a range's MD5 only for ranges of at most 4 MiB.
inline constexpr std::int64_t MAX_MD5_RANGE_BYTES = 4 * 1024 * 1024;

// Sends one request with a bearer token of the shared credential for a scope.
class AzureTransport {
public:
    AzureTransport(std::shared_ptr<const https::Client> http, std::function<std::shared_ptr<EntraCredential>()> credential);
    https::Response send(https::Request request, std::string_view scope) const;

private:
    std::shared_ptr<const https::Client> http_;
    std::function<std::shared_ptr<EntraCredential>()> credential_;
};

struct BlobProperties {
    std::int64_t size = -1;  // -1: not reported
    std::optional<std::string> etag;
    std::map<std::string, std::string> metadata;  // names in lower case
};

struct BlobItem {
    std::string name;
    std::optional<std::string> etag;
    std::int64_t size = -1;
    std::map<std::string, std::string> metadata;
};

struct BlobPage {
    std::vector<BlobItem> items;
    std::optional<std::string> next_marker;
};

struct BlockList {
    // Block identifiers in their plain (decoded) form, with their sizes.
    std::map<std::string, std::int64_t> committed;
    std::map<std::string, std::int64_t> uncommitted;
};

using BlobBody = std::variant<std::string, https::FileRange>;

// One Blob account ("https://ACCOUNT.blob.core.windows.net").
class BlobServiceClient {
public:
    BlobServiceClient(std::shared_ptr<AzureTransport> transport, std::string account_url);
    const std::string& account_url() const { return account_url_; }

    void create_container(const std::string& container) const;
    // Put Blob of a block blob with a transactional MD5; `if_none_match`
    // refuses to overwrite (412/409 when the name exists).
    // A body in memory is moved into the request, never copied.
    void put_blob(const std::string& container, const std::string& name, BlobBody body,
                  const std::map<std::string, std::string>& metadata, bool if_none_match) const;
    // Put Block with a transactional MD5: `content_md5` (raw) when the
    // caller read the bytes for a digest of its own already, else computed.
    void put_block(const std::string& container, const std::string& name, const std::string& block_id,
                   BlobBody body, std::optional<std::string> content_md5 = std::nullopt) const;
    void put_block_list(const std::string& container, const std::string& name,
                        const std::vector<std::string>& block_ids, const std::map<std::string, std::string>& metadata,
                        bool if_none_match) const;
    BlockList get_block_list(const std::string& container, const std::string& name) const;
    BlobProperties get_properties(const std::string& container, const std::string& name) const;
    // `length` bytes from `offset`, read in ranges of at most
    // MAX_MD5_RANGE_BYTES whose MD5 the service computes and we check.
    std::string get_range(const std::string& container, const std::string& name, std::int64_t offset,
                          std::int64_t length) const;
    // One page of blobs whose names begin with `prefix`, metadata included,
    // of at most `max_results` when given.
    BlobPage list_blobs(const std::string& container, const std::string& prefix,
                        const std::optional<std::string>& marker,
                        std::optional<int> max_results = std::nullopt) const;
    void delete_blob(const std::string& container, const std::string& name,
                     const std::optional<std::string>& if_match) const;

private:
    std::string blob_url(const std::string& container, const std::string& name) const;
    https::Response send(https::Request request) const;

    std::shared_ptr<AzureTransport> transport_;
    std::string account_url_;
};

// One Batch account ("https://ACCOUNT.REGION.batch.azure.com"); its
// requests carry tokens of the Batch scope.
class BatchServiceClient {
public:
    BatchServiceClient(std::shared_ptr<AzureTransport> transport, std::string account_url);
    const std::string& account_url() const { return account_url_; }
    https::Response send(https::Request request) const;

private:
    std::shared_ptr<AzureTransport> transport_;
    std::string account_url_;
};

// The Azure Batch REST operations the gateway uses, on the Batch service
// client (bearer tokens of the Batch scope): Get Pool, Add, Get, Patch and
// Delete Job, Add, Get and Terminate Task, and Get Task File of one byte
// range ("ocp-range"). Answers are the service's JSON.
class AzureBatchClient {
public:
    explicit AzureBatchClient(std::shared_ptr<BatchServiceClient> service);

    Json get_pool(const std::string& pool_id) const;
    void add_job(const Json& job) const;
    Json get_job(const std::string& job_id) const;
    void patch_job(const std::string& job_id, const Json& fields) const;
    // Accepted: the service deletes the job in the background, and Get Job
    // answers 404 once it is gone.
    void delete_job(const std::string& job_id) const;
    void add_task(const std::string& job_id, const Json& task) const;
    Json get_task(const std::string& job_id, const std::string& task_id) const;
    void terminate_task(const std::string& job_id, const std::string& task_id) const;
    // The bytes of one task file from `offset`, at most `length` of them
    // (the reply's cap is one byte more, so an over-long answer fails as
    // too large); 404 for a missing file and 416 for a range past its end
    // are refusals like any other.
    std::string get_task_file(const std::string& job_id, const std::string& task_id, const std::string& file,
                              std::uint64_t offset, std::uint64_t length) const;

private:
    std::string url(const std::string& path) const;
    https::Response send(std::string method, const std::string& path, const Json* body = nullptr) const;

    std::shared_ptr<BatchServiceClient> service_;
};

// One factory serves the Blob workspace and the Batch gateway.
class AzureClientFactory {
public:
    virtual ~AzureClientFactory() = default;
    virtual std::shared_ptr<BatchServiceClient> batch(const AzureBatchProfileConfig& profile) = 0;
    virtual std::shared_ptr<BlobServiceClient> blob(const AzureBatchProfileConfig& profile) = 0;
};

// Clients by account URL, made on first use and never dropped, and one
// credential created at the first token asked for and then shared; lookups
// are safe from the event loop and worker threads. Building the factory or
// a client reads nothing and makes no request.
class AzureSdkClientFactory : public AzureClientFactory {
public:
    explicit AzureSdkClientFactory(std::shared_ptr<const https::Client> http = std::make_shared<https::Client>(),
                                   CredentialEnvironment environment = {});
    std::shared_ptr<BatchServiceClient> batch(const AzureBatchProfileConfig& profile) override;
    std::shared_ptr<BlobServiceClient> blob(const AzureBatchProfileConfig& profile) override;

    std::size_t cached() const;
    // How many credentials were made (at most one).
    int credentials_made() const;

private:
    struct CredentialSlot;

    mutable std::mutex mutex_;
    std::shared_ptr<CredentialSlot> slot_;
    std::shared_ptr<AzureTransport> transport_;
    std::map<std::string, std::shared_ptr<BatchServiceClient>> batch_;
    std::map<std::string, std::shared_ptr<BlobServiceClient>> blob_;
};

}  // namespace quvela::compute::cloud::azure
