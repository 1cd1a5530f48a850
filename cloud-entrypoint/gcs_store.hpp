// The worker's Cloud Storage store: the JSON API over the worker's own HTTPS
// client with a bearer token from the instance's metadata server (at
// GCE_METADATA_HOST when set), downloads streamed to their files and checked
// by the MD5 the service reports, and create-only uploads (generation
// precondition 0) with the "quvela-sha256" metadata and the body's MD5: an
// answer that the object exists counts as written, and the stage
// procedure's metadata check then settles it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "https_client.hpp"
#include "renewal.hpp"
#include "stage.hpp"

namespace quvela::worker::gcs {

inline constexpr std::string_view STORAGE_HOST = "storage.googleapis.com";
inline constexpr std::string_view METADATA_HOST = "metadata.google.internal";
inline constexpr std::string_view TOKEN_PATH = "/computeMetadata/v1/instance/service-accounts/default/token";

// No token could be had.
inline constexpr std::string_view NO_CREDENTIALS = "DefaultCredentialsError";
// The service's own refusal of a request.
inline constexpr std::string_view SERVICE_ERROR = "GoogleAPIError";

using Environment = std::function<std::optional<std::string>(const std::string&)>;

// The default service account's access token from the metadata server
// (Metadata-Flavor: Google both ways). WorkerError (NO_CREDENTIALS) when
// none answers or the answer holds no token.
std::string metadata_token(https::Client& client, const Environment& environment);
// The same, with the end its "expires_in" names.
Expiring<std::string> metadata_token_expiring(https::Client& client, const Environment& environment);

// "409", "412", "ALREADY_EXISTS", "PRECONDITION_FAILED": the object is there.
bool already_exists(const https::HttpError& error);

class GcsStore : public ObjectStore {
public:
    // A token that never changes.
    GcsStore(https::Client& client, std::string token, std::string bucket);
    // A token taken from `source`, and from it again before it expires and
    // once more after the service refuses it (401).
    GcsStore(https::Client& client, Renewing<std::string>::Source source, std::string bucket);

    // How often the token was renewed.
    int renewals() const { return token_.renewals(); }

    std::optional<std::int64_t> index_size(const std::string& name) override;
    std::string read_limited(const std::string& name, std::size_t limit) override;
    ObjectFacts facts(const std::string& name) override;
    void download(const std::string& name, const std::filesystem::path& to) override;
    void upload(const std::string& name, const std::filesystem::path& from, const std::string& sha256) override;

private:
    https::Response send(https::Request request);
    std::string object_url(const std::string& name) const;

    https::Client& client_;
    Renewing<std::string> token_;
    std::string bucket_;
    std::map<std::string, std::int64_t> sizes_;  // by the metadata reload, for the download's cap
};

std::unique_ptr<ObjectStore> make_store(https::Client& client, const StageLocation& location,
                                        const Environment& environment);

}  // namespace quvela::worker::gcs
