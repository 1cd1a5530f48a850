// The worker's S3 store: Signature Version 4 requests over the worker's own
// HTTPS client, the credentials of the worker's environment (variables, the
// container credentials endpoint, then the instance metadata service with
// session tokens), the region of the environment or else the one S3 reports
// for the bucket, downloads streamed to their files and uploads with the
// "quvela-sha256" metadata and SHA-256 transfer checksums, in parts above
// 5 GiB.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "https_client.hpp"
#include "renewal.hpp"
#include "sigv4.hpp"
#include "stage.hpp"

namespace quvela::worker::s3 {

// A single PutObject takes at most 5 GiB.
inline constexpr std::uint64_t MULTIPART_THRESHOLD = 5ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t PART_SIZE = 64ull * 1024 * 1024;
inline constexpr std::uint64_t MOST_PARTS = 10000;

// No source of the chain held credentials.
inline constexpr std::string_view NO_CREDENTIALS = "NoCredentialsError";
// The service's own refusal of a request (its code stays in the message).
inline constexpr std::string_view SERVICE_ERROR = "ClientError";

using Environment = std::function<std::optional<std::string>(const std::string&)>;
// This process's own variables.
Environment process_environment();
// A variable's value, absent when it is empty.
std::optional<std::string> non_empty(const Environment& environment, const std::string& name);
// A request to a metadata or credentials service on the machine's own
// link: short limits, since most workers run where none answers.
https::Request metadata_request(std::string method, std::string url);

// The credential chain: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN); the container endpoint named by
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or AWS_CONTAINER_CREDENTIALS_FULL_URI
// (with AWS_CONTAINER_AUTHORIZATION_TOKEN or its _FILE); the instance
// metadata service (IMDSv2, at AWS_EC2_METADATA_SERVICE_ENDPOINT when set)
// unless AWS_EC2_METADATA_DISABLED is "true". WorkerError (NO_CREDENTIALS)
// when none answers.
signing::Credentials resolve_credentials(https::Client& client, const Environment& environment);
// The same, with the end the container or instance service named for them
// ("Expiration"); the environment's keys name none.
Expiring<signing::Credentials> resolve_expiring_credentials(https::Client& client, const Environment& environment);
// An "Expiration" of the metadata services: "YYYY-MM-DDTHH:MM:SS", with
// optional fractions of a second, then "Z" or "+00:00".
std::optional<std::chrono::system_clock::time_point> parse_expiration(std::string_view text);
// A refusal that says the request's credentials have expired: S3's
// ExpiredToken (400, or 403), or a bodiless HEAD refused 400 or 403 while
// the credentials have an end.
bool expired_refusal(const https::HttpError& failed, std::string_view method, bool credentials_expire);

// AWS_REGION, else AWS_DEFAULT_REGION, when non-empty.
std::optional<std::string> environment_region(const Environment& environment);

// The S3 host of a region: "s3.REGION.amazonaws.com" (".com.cn" in China).
std::string regional_host(const std::string& region);

struct Options {
    std::string bucket;
    std::optional<std::string> expected_bucket_owner;
    // Empty: asked of S3 (the bucket's region header).
    std::string region;
    std::uint64_t multipart_threshold = MULTIPART_THRESHOLD;
    std::uint64_t part_size = PART_SIZE;
};

class S3Store : public ObjectStore {
public:
    // Credentials that never change.
    S3Store(https::Client& client, signing::Credentials credentials, Options options);
    // Credentials taken from `source`, and from it again before they
    // expire and once more after S3 refuses them as expired.
    S3Store(https::Client& client, Renewing<signing::Credentials>::Source source, Options options);

    // How often the credentials were renewed.
    int renewals() const { return credentials_.renewals(); }

    const std::string& region() const { return options_.region; }

    std::optional<std::int64_t> index_size(const std::string& name) override;
    std::string read_limited(const std::string& name, std::size_t limit) override;
    ObjectFacts facts(const std::string& name) override;
    void download(const std::string& name, const std::filesystem::path& to) override;
    void upload(const std::string& name, const std::filesystem::path& from, const std::string& sha256) override;

private:
    struct Call {
        std::string method = "GET";
        std::string key;  // empty: the bucket itself
        signing::Pairs query;
        signing::Pairs headers;
        std::variant<std::monostate, std::string, https::FileRange> body;
        std::string payload_hash;  // of the body; empty: of an empty body
        https::Sink* sink = nullptr;
        std::size_t response_cap = https::DEFAULT_RESPONSE_CAP;
        https::Repeat repeat = https::Repeat::by_method;
        std::chrono::milliseconds time_limit = https::METADATA_TIME_LIMIT;
    };
    bool path_style() const;
    https::Response send(const Call& call);
    https::Response send_signed(const Call& call, const signing::Credentials& credentials);
    std::string bucket_region();
    void put_single(const std::string& name, const std::filesystem::path& from, std::uint64_t size,
                    const std::string& sha256);
    void put_multipart(const std::string& name, const std::filesystem::path& from, std::uint64_t size,
                       const std::string& sha256);

    https::Client& client_;
    Renewing<signing::Credentials> credentials_;
    Options options_;
    std::map<std::string, std::int64_t> sizes_;  // by HeadObject, for the download's cap
};

// The S3 store of a stage, as the worker program builds it.
std::unique_ptr<ObjectStore> make_store(https::Client& client, const StageLocation& location,
                                        const Environment& environment);

}  // namespace quvela::worker::s3
