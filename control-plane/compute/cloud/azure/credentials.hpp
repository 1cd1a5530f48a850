// Microsoft Entra ID tokens of the control plane, without a browser sign-in:
// an application's secret or a federated token (workload identity) named by
// the environment, else the Azure CLI's signed-in account. Tokens are bought
// per scope (Batch, Storage) and kept until shortly before they expire.
// Nothing is stored or logged; any other kind of credential that the
// environment names is refused by name.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "compute/cloud/endpoints.hpp"
#include "duration.hpp"
#include "https/client.hpp"
#include "process.hpp"

namespace quvela::compute::cloud::azure {

inline const std::string STORAGE_SCOPE = std::string(AZURE_STORAGE_RESOURCE) + ".default";
inline const std::string BATCH_SCOPE = std::string(AZURE_BATCH_RESOURCE) + ".default";
inline constexpr std::string_view FEDERATED_ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// A token is bought anew this long before it expires.
inline constexpr Duration REFRESH_BEFORE_EXPIRY = std::chrono::minutes(5);
inline constexpr Duration CLI_TIME_LIMIT = std::chrono::seconds(60);

// What a resolution reads: the variables (AZURE_TENANT_ID, AZURE_CLIENT_ID,
// AZURE_CLIENT_SECRET, AZURE_FEDERATED_TOKEN_FILE, AZURE_AUTHORITY_HOST (an
// HTTPS URL; Entra ID's public authority by default),
// PATH for the CLI) and a clock.
struct CredentialEnvironment {
    process::Environment variables = process::inherited_environment();
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Thread-safe: clients ask from several worker threads, and one asks the
// endpoint while the others wait for its answer.
class EntraCredential {
public:
    EntraCredential(std::shared_ptr<const https::Client> http, CredentialEnvironment environment);
    // A bearer token for `scope` ("RESOURCE/.default") valid for at least
    // REFRESH_BEFORE_EXPIRY.
    std::string access_token(std::string_view scope);

private:
    struct Token {
        std::string value;
        std::chrono::system_clock::time_point expires;
    };
    Token fetch(const std::string& scope);
    Token grant(const std::string& tenant, const std::string& form);
    Token from_cli(const std::string& scope);

    std::shared_ptr<const https::Client> http_;
    CredentialEnvironment environment_;
    std::mutex mutex_;
    std::map<std::string, Token> cached_;
};

}  // namespace quvela::compute::cloud::azure
