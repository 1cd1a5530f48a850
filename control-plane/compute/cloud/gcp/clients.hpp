// The Google Cloud clients of the control plane on the one HTTPS client:
// each sends its service's requests with a bearer token of the Application
// Default Credentials, and a refused call raises https::ProviderHttpError
// with the reply's status name, so that callers class failures by it
// (errors.hpp). The factory makes them on first use and keeps them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compute/cloud/gcp/credentials.hpp"
#include "compute/cloud/profiles.hpp"
#include "https/client.hpp"
#include "portable/json.hpp"

namespace quvela::compute::cloud::gcp {

inline constexpr std::string_view STORAGE_HOST = "storage.googleapis.com";
inline constexpr std::string_view LOGGING_HOST = "logging.googleapis.com";
// The regional Batch endpoint: "REGION-batch.googleapis.com".
std::string batch_host(std::string_view region);

// Sends one request with the credentials' bearer token; the URL is whole.
class GoogleTransport {
public:
    GoogleTransport(std::shared_ptr<const https::Client> http,
                    std::shared_ptr<ApplicationDefaultCredentials> credentials);
    https::Response send(https::Request request) const;

private:
    std::shared_ptr<const https::Client> http_;
    std::shared_ptr<ApplicationDefaultCredentials> credentials_;
};

// One service's client: its transport and the base of its URLs
// ("https://HOST"). The operations each adapter needs are built on these.
class GoogleServiceClient {
public:
    GoogleServiceClient(std::shared_ptr<GoogleTransport> transport, std::string host, std::string scope);
    const std::string& base_url() const { return base_url_; }
    // The region (Batch) or project id (Storage, Logging) it serves.
    const std::string& scope() const { return scope_; }
    const GoogleTransport& transport() const { return *transport_; }
    // One JSON exchange: METHOD base_url + `target` (path and query, already
    // encoded) with a JSON body or none; the reply's JSON (an object when
    // the body is empty).
    Json call_json(std::string method, const std::string& target, const std::optional<Json>& body,
                   https::Repeat repeat = https::Repeat::by_method) const;

private:
    std::shared_ptr<GoogleTransport> transport_;
    std::string base_url_;
    std::string scope_;
};

// Google Cloud Batch v1 on its regional host. Names are whole resource
// names ("projects/P/locations/R/jobs/J"); job bodies are JSON as the
// service reads it (either field-name form). Cancel and delete answer a
// long-running operation, read again by get_operation.
class BatchClient : public GoogleServiceClient {
public:
    using GoogleServiceClient::GoogleServiceClient;
    // Not repeated by the client: the gateway decides what follows a failure.
    Json create_job(const std::string& parent, const std::string& job_id, const std::string& request_id,
                    const Json& job) const;
    Json get_job(const std::string& name) const;
    Json list_jobs(const std::string& parent, int page_size) const;
    Json cancel_job(const std::string& name) const;
    Json delete_job(const std::string& name) const;
    Json get_operation(const std::string& name) const;
};
// ---- Cloud Storage (the JSON API) ----------------------------------------

// An object's resource as the service reports it.
struct GcsObject {
    std::string name;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> generation;
    std::map<std::string, std::string> metadata;  // custom metadata
    std::optional<std::string> content_type;
};

struct GcsObjectsPage {
    std::vector<GcsObject> items;
    std::optional<std::string> next_page_token;
};

// One create (or replace) of an object in a single multipart request: the
// resource with its custom metadata and the body's MD5, which the service
// checks (a mismatch fails the upload).
struct GcsUpload {
    std::string name;
    // In memory, or streamed from a file range (its framing is the client's).
    std::variant<std::string, https::FileRange> body;
    std::string md5_base64;
    std::map<std::string, std::string> metadata;
    std::optional<std::string> content_type;
    // 0: only when no live object has the name.
    std::optional<std::int64_t> if_generation_match;
};

struct GcsComposeSource {
    std::string name;
    std::int64_t generation = 0;  // the source must still be this one
};

// The standard Base64 of the MD5 of `bytes`, as "md5Hash" carries it.
std::string md5_base64(std::string_view bytes);

// "/storage/v1/b/BUCKET/o/NAME" with the name percent-encoded, "/" too.
std::string object_path(std::string_view bucket, std::string_view name);

class StorageClient : public GoogleServiceClient {
public:
    using GoogleServiceClient::GoogleServiceClient;

    GcsObject insert(const std::string& bucket, const GcsUpload& upload) const;
    GcsObject get_metadata(const std::string& bucket, const std::string& name) const;
    // Bytes `offset` to `offset + length - 1` (a shorter or longer answer
    // fails), pinned to a generation when one is given.
    std::string read_range(const std::string& bucket, const std::string& name, std::int64_t offset,
                           std::int64_t length, std::optional<std::int64_t> if_generation_match) const;
    // The whole object into `sink`, or in memory up to `cap`.
    std::string read(const std::string& bucket, const std::string& name, https::Sink* sink = nullptr,
                     std::size_t cap = https::DEFAULT_RESPONSE_CAP) const;
    // At most 32 sources, in order, into `destination` with `metadata`.
    GcsObject compose(const std::string& bucket, const std::string& destination,
                      const std::vector<GcsComposeSource>& sources, const std::map<std::string, std::string>& metadata,
                      std::optional<std::int64_t> if_generation_match) const;
    GcsObjectsPage list(const std::string& bucket, const std::string& prefix,
                        const std::optional<std::string>& page_token,
                        std::optional<int> max_results = std::nullopt) const;
    void remove(const std::string& bucket, const std::string& name,
                std::optional<std::int64_t> if_generation_match) const;
};
// Cloud Logging v2: entries:list, one page per call.
class LoggingClient : public GoogleServiceClient {
public:
    using GoogleServiceClient::GoogleServiceClient;
    // {"resourceNames", "filter", "orderBy", "pageSize", "pageToken"} ->
    // {"entries", "nextPageToken"}; a read, so repeated after a failure.
    Json list_entries(const Json& request) const;
};

// One factory serves the Cloud Storage workspace and the Batch gateway.
class GcpClientFactory {
public:
    virtual ~GcpClientFactory() = default;
    virtual std::shared_ptr<BatchClient> batch(const GcpBatchProfileConfig& profile) = 0;
    virtual std::shared_ptr<StorageClient> storage(const GcpBatchProfileConfig& profile) = 0;
    virtual std::shared_ptr<LoggingClient> logging(const GcpBatchProfileConfig& profile) = 0;
};

// Batch clients by region, Storage and Logging clients by project id, made
// on first use and never dropped; lookups are safe from worker threads.
// Building the factory or a client reads no file and makes no request: the
// credentials are resolved by the first call that needs a token.
class GoogleCloudClientFactory : public GcpClientFactory {
public:
    explicit GoogleCloudClientFactory(std::shared_ptr<const https::Client> http = std::make_shared<https::Client>(),
                                      CredentialEnvironment environment = {});
    std::shared_ptr<BatchClient> batch(const GcpBatchProfileConfig& profile) override;
    std::shared_ptr<StorageClient> storage(const GcpBatchProfileConfig& profile) override;
    std::shared_ptr<LoggingClient> logging(const GcpBatchProfileConfig& profile) override;

    // How many clients exist.
    std::size_t cached() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<GoogleTransport> transport_;
    std::map<std::string, std::shared_ptr<BatchClient>> batch_;
    std::map<std::string, std::shared_ptr<StorageClient>> storage_;
    std::map<std::string, std::shared_ptr<LoggingClient>> logging_;
};

}  // namespace quvela::compute::cloud::gcp
