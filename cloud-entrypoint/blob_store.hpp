// The worker's Blob store: the Blob service's REST operations over the
// worker's own HTTPS client with a managed identity's token for the Storage
// scope, downloads streamed into their files in MD5-checked ranges of at
// most 4 MiB (so no blob is ever held whole in memory), and create-only
// uploads whose answer that the name exists is left to the verification
// after them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "https_client.hpp"
#include "portable/endpoints.hpp"
#include "renewal.hpp"
#include "s3_store.hpp"
#include "stage.hpp"

namespace quvela::worker::blob {

inline constexpr std::string_view STORAGE_RESOURCE = endpoints::AZURE_STORAGE_RESOURCE;
inline constexpr std::string_view STORAGE_API_VERSION = "2023-11-03";
// The service computes a range's MD5 only for ranges of at most 4 MiB.
inline constexpr std::uint64_t RANGE_BYTES = 4 * 1024 * 1024;
// Larger files go up as blocks of this size (a single Put Blob is bounded).
inline constexpr std::uint64_t SINGLE_PUT_LIMIT = 256ull * 1024 * 1024;
inline constexpr std::uint64_t BLOCK_BYTES = 64ull * 1024 * 1024;
// The service takes at most 50,000 blocks a blob.
inline constexpr std::uint64_t MOST_BLOCKS = 50000;

// No managed identity answered.
inline constexpr std::string_view NO_CREDENTIALS = "CredentialUnavailableError";
// The service's own refusal of a request.
inline constexpr std::string_view SERVICE_ERROR = "HttpResponseError";

struct AccessToken {
    std::string value;
    std::chrono::system_clock::time_point expires;
};

// The managed identity's token for `resource`: the endpoint that
// IDENTITY_ENDPOINT with IDENTITY_HEADER names (App Service and container
// hosts; https, or http on this machine), else the instance metadata
// service. AZURE_CLIENT_ID chooses a user-assigned identity.
// WorkerError (NO_CREDENTIALS) when none answers.
AccessToken managed_identity_token(https::Client& client, const s3::Environment& environment,
                                   std::string_view resource = STORAGE_RESOURCE);

class BlobStore : public ObjectStore {
public:
    // Refuses a client for another account than the stage's with "Azure
    // Blob client does not match the stage account".
    // The token comes from `token`, again before it expires and once more
    // after the service refuses it (401).
    BlobStore(https::Client& client, std::string account_url, std::function<AccessToken()> token,
              const StageLocation& location, std::uint64_t range_bytes = RANGE_BYTES);

    // How often the token was renewed.
    int renewals() const { return token_.renewals(); }

    std::optional<std::int64_t> index_size(const std::string& name) override;
    std::string read_limited(const std::string& name, std::size_t limit) override;
    ObjectFacts facts(const std::string& name) override;
    void download(const std::string& name, const std::filesystem::path& to) override;
    void upload(const std::string& name, const std::filesystem::path& from, const std::string& sha256) override;

private:
    https::Response send(https::Request request, const std::string& name, std::string query = {});
    https::Response send_with(https::Request request, const std::string& token);
    // Appends bytes [offset, end) of the blob to `sink`, range by range.
    void read_ranges(const std::string& name, std::uint64_t end, https::Sink& sink);
    std::int64_t size_of(const std::string& name);

    https::Client& client_;
    std::string account_url_;
    Renewing<std::string> token_;
    std::string container_;
    std::uint64_t range_bytes_;
    std::map<std::string, std::int64_t> sizes_;
};

std::unique_ptr<ObjectStore> make_store(https::Client& client, const StageLocation& location,
                                        const s3::Environment& environment);

}  // namespace quvela::worker::blob
