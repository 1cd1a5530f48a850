// Microsoft Entra ID tokens of the control plane, without a browser sign-in,
// from the first of these that the machine offers, in this order: an
// application's secret or certificate named by the environment, a federated
// token file (workload identity), a managed identity (App Service's
// IDENTITY_ENDPOINT, else the instance metadata service when a short probe
// finds it), the Azure CLI's signed-in account, the Azure Developer CLI's.
// The first that gives a token serves every later one too, so a run never
// changes identity halfway. Tokens are bought per scope (Batch, Storage) and
// kept until shortly before they expire. Nothing is stored or logged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "compute/cloud/credential_environment.hpp"
#include "compute/cloud/endpoints.hpp"
#include "compute/cloud/renewing.hpp"
#include "core/duration.hpp"
#include "https/client.hpp"
#include "core/process.hpp"

namespace quvela::compute::cloud::azure {

inline const std::string STORAGE_SCOPE = std::string(AZURE_STORAGE_RESOURCE) + ".default";
inline const std::string BATCH_SCOPE = std::string(AZURE_BATCH_RESOURCE) + ".default";
inline constexpr std::string_view FEDERATED_ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
inline constexpr Duration CLI_TIME_LIMIT = std::chrono::seconds(60);
// The instance metadata service, at its link-local address on every Azure
// virtual machine; elsewhere nothing answers there.
inline constexpr std::string_view IMDS_TOKEN_URL = "http://169.254.169.254/metadata/identity/oauth2/token";
// How long the probe waits for the metadata service to answer at all.
inline constexpr Duration IMDS_PROBE_TIME_LIMIT = std::chrono::seconds(1);
// A signed client assertion is good for this long after it is made.
inline constexpr std::chrono::seconds CLIENT_ASSERTION_LIFETIME{600};

// The variables a resolution reads from its CredentialEnvironment (beside its
// clock): AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET,
// AZURE_CLIENT_CERTIFICATE_PATH with AZURE_CLIENT_CERTIFICATE_PASSWORD,
// AZURE_FEDERATED_TOKEN_FILE, AZURE_AUTHORITY_HOST (an HTTPS URL; Entra ID's
// public authority by default), IDENTITY_ENDPOINT with IDENTITY_HEADER, PATH
// for the two CLIs.

// The members of the chain, in the order they are tried.
enum class EntraSource { environment, workload_identity, managed_identity, azure_cli, developer_cli };

// Thread-safe: clients ask from several worker threads, and one asks the
// endpoint while the others wait for its answer.
class EntraCredential {
public:
    EntraCredential(std::shared_ptr<const https::Client> http, CredentialEnvironment environment);
    // A bearer token for `scope` ("RESOURCE/.default"), renewed as
    // Renewing renews (five minutes before its end; a token that lives less
    // than twice that at half its life).
    std::string access_token(std::string_view scope);
    // A new token for `scope`, after the service refused the current one
    // as expired (revoked early, or a clock that disagrees).
    std::string renewed_token(std::string_view scope);
    // The member that gave the first token, once one did.
    std::optional<EntraSource> source() const;

    struct Token {
        std::string value;
        std::chrono::system_clock::time_point expires;
    };

private:
    Token fetch(const std::string& scope);
    std::optional<Token> from(EntraSource source, const std::string& scope, std::string& unavailable);
    std::optional<Token> from_environment(const std::string& scope, std::string& unavailable);
    std::optional<Token> from_workload_identity(const std::string& scope, std::string& unavailable);
    std::optional<Token> from_managed_identity(const std::string& scope, std::string& unavailable);
    std::optional<Token> from_azure_cli(const std::string& scope, std::string& unavailable);
    std::optional<Token> from_developer_cli(const std::string& scope, std::string& unavailable);
    Token grant(const std::string& tenant, const std::string& form);

    std::shared_ptr<const https::Client> http_;
    CredentialEnvironment environment_;
    mutable std::mutex mutex_;
    Renewing<std::string>& held(const std::string& scope);
    std::map<std::string, std::unique_ptr<Renewing<std::string>>> held_;
    std::optional<EntraSource> chosen_;
};

}  // namespace quvela::compute::cloud::azure
