// The AWS service clients of the control plane, on the one HTTPS client and
// the shared request signing: Amazon S3 (REST with XML, virtual-host
// addressing, path style for buckets with dots), AWS Batch (REST with JSON)
// and CloudWatch Logs (JSON 1.1). Calls block; the adapters make them on
// worker threads. A refused call raises https::ProviderHttpError carrying
// the service's error code, classed by errors.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "compute/cloud/aws/credentials.hpp"
#include "compute/cloud/aws/errors.hpp"
#include "compute/cloud/profiles.hpp"
#include "https/client.hpp"
#include "portable/json.hpp"

namespace quvela::compute::cloud::aws {

// "s3.REGION.amazonaws.com" and the other public names (".amazonaws.com.cn"
// in the China regions); the tests send them to their stand-ins through the
// HTTPS client's host map.
std::string service_host(std::string_view service, std::string_view region);

// The standard Base64 of raw bytes, and the ChecksumSHA256 form of a
// lower-case hexadecimal SHA-256 (44 characters).
std::string base64(std::string_view raw);
std::string checksum_sha256(std::string_view hex_digest);

// Signs and sends one request for a service of one region.
class AwsTransport {
public:
    AwsTransport(std::shared_ptr<const https::Client> http, std::shared_ptr<CredentialChain> credentials,
                 std::string region);
    struct Call {
        std::string service;  // the signing name: "s3", "batch", "logs"
        std::string method = "GET";
        std::string host;
        std::string path = "/";  // before encoding
        signing::Pairs query;
        signing::Pairs headers;
        std::variant<std::monostate, std::string, https::FileRange> body;
        // The body's digest is signed unless it comes from a file (S3
        // checks those against their ChecksumSHA256).
        https::Sink* sink = nullptr;
        std::size_t response_cap = https::DEFAULT_RESPONSE_CAP;
        https::Repeat repeat = https::Repeat::by_method;
        bool json_errors = false;  // the error code sits in a JSON body
        // The API operation, as a failure names it ("SubmitJob").
        std::string operation;
    };
    https::Response send(const Call& call) const;
    const std::string& region() const { return region_; }

private:
    https::Response send_signed(const Call& call, const signing::Request& request,
                                const signing::Credentials& credentials) const;
    std::shared_ptr<const https::Client> http_;
    std::shared_ptr<CredentialChain> credentials_;
    std::string region_;
};

// ---- Amazon S3 -----------------------------------------------------------

// The bucket of a call and the owner it must belong to, when set.
struct S3Bucket {
    std::string name;
    std::optional<std::string> expected_owner;
};

struct S3PutObject {
    std::string key;
    std::variant<std::string, https::FileRange> body;
    std::string checksum_sha256;  // Base64
    std::map<std::string, std::string> metadata;
    std::optional<std::string> content_type;
    bool if_none_match = false;
};

struct S3Head {
    std::optional<std::int64_t> content_length;
    std::map<std::string, std::string> metadata;  // names in lower case, without "x-amz-meta-"
    std::optional<std::string> etag;
};

struct S3Part {
    int part_number = 0;
    std::int64_t size = 0;
    std::string etag;
    std::optional<std::string> checksum_sha256;
};

struct S3PartsPage {
    std::vector<S3Part> parts;
    bool is_truncated = false;
    std::optional<std::string> next_part_number_marker;
};

struct S3ObjectsPage {
    std::vector<std::string> keys;
    bool is_truncated = false;
    std::optional<std::string> next_continuation_token;
};

struct S3DeleteError {
    std::string key;
    std::string code;
};

class S3Client {
public:
    explicit S3Client(std::shared_ptr<AwsTransport> transport) : transport_(std::move(transport)) {}

    std::optional<std::string> put_object(const S3Bucket& bucket, const S3PutObject& put) const;
    S3Head head_object(const S3Bucket& bucket, const std::string& key) const;
    // The body into `sink`, or whole (up to `cap`) when none is given.
    std::string get_object(const S3Bucket& bucket, const std::string& key, std::optional<std::string> range = {},
                           https::Sink* sink = nullptr, std::size_t cap = https::DEFAULT_RESPONSE_CAP) const;
    std::string create_multipart_upload(const S3Bucket& bucket, const std::string& key,
                                        const std::map<std::string, std::string>& metadata) const;
    std::string upload_part(const S3Bucket& bucket, const std::string& key, const std::string& upload_id,
                            int part_number, const https::FileRange& body, const std::string& checksum) const;
    S3PartsPage list_parts(const S3Bucket& bucket, const std::string& key, const std::string& upload_id,
                           const std::optional<std::string>& part_number_marker) const;
    // A 200 answer whose body is an Error fails like a refused request.
    void complete_multipart_upload(const S3Bucket& bucket, const std::string& key, const std::string& upload_id,
                                   const std::vector<S3Part>& parts, bool if_none_match) const;
    void abort_multipart_upload(const S3Bucket& bucket, const std::string& key, const std::string& upload_id) const;
    S3ObjectsPage list_objects_v2(const S3Bucket& bucket, const std::string& prefix,
                                  const std::optional<std::string>& continuation_token) const;
    std::vector<S3DeleteError> delete_objects(const S3Bucket& bucket, const std::vector<std::string>& keys) const;

private:
    // `operation` names the request where a failure is told ("PutObject").
    AwsTransport::Call call(const S3Bucket& bucket, std::string method, const std::string& key,
                            std::string operation) const;
    std::shared_ptr<AwsTransport> transport_;
};

// ---- AWS Batch and CloudWatch Logs ---------------------------------------

class BatchClient {
public:
    explicit BatchClient(std::shared_ptr<AwsTransport> transport) : transport_(std::move(transport)) {}
    // One operation ("SubmitJob", "DescribeJobs", ...) with its JSON input.
    Json call(std::string_view operation, const Json& input) const;

private:
    std::shared_ptr<AwsTransport> transport_;
};

class LogsClient {
public:
    explicit LogsClient(std::shared_ptr<AwsTransport> transport) : transport_(std::move(transport)) {}
    Json call(std::string_view operation, const Json& input) const;

private:
    std::shared_ptr<AwsTransport> transport_;
};

// ---- The factory ---------------------------------------------------------

class AwsClientFactory {
public:
    virtual ~AwsClientFactory() = default;
    virtual std::shared_ptr<BatchClient> batch(const AwsBatchProfileConfig& profile) = 0;
    virtual std::shared_ptr<S3Client> s3(const AwsBatchProfileConfig& profile) = 0;
    virtual std::shared_ptr<LogsClient> logs(const AwsBatchProfileConfig& profile) = 0;
};

// Clients cached by (region, sdk_profile, service), made on first use:
// building the factory reads no file and makes no request. One credential
// chain serves every client of one region and sdk_profile.
class AwsSdkClientFactory : public AwsClientFactory {
public:
    explicit AwsSdkClientFactory(std::shared_ptr<const https::Client> http = std::make_shared<https::Client>(),
                                 CredentialEnvironment environment = {});
    std::shared_ptr<BatchClient> batch(const AwsBatchProfileConfig& profile) override;
    std::shared_ptr<S3Client> s3(const AwsBatchProfileConfig& profile) override;
    std::shared_ptr<LogsClient> logs(const AwsBatchProfileConfig& profile) override;

    // How many clients exist.
    std::size_t cached() const;

private:
    using Key = std::tuple<std::string, std::optional<std::string>, std::string>;
    std::shared_ptr<AwsTransport> transport(const AwsBatchProfileConfig& profile);
    template <typename C>
    std::shared_ptr<C> client(const AwsBatchProfileConfig& profile, const std::string& service);

    std::shared_ptr<const https::Client> http_;
    CredentialEnvironment environment_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::optional<std::string>>, std::shared_ptr<CredentialChain>> chains_;
    std::map<Key, std::shared_ptr<void>> clients_;
};

}  // namespace quvela::compute::cloud::aws
