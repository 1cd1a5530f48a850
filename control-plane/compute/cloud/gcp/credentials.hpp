// Application Default Credentials of the control plane: the key file that
// GOOGLE_APPLICATION_CREDENTIALS names, else gcloud's
// application_default_credentials.json in the user's gcloud folder
// (CLOUDSDK_CONFIG, else ~/.config/gcloud). A user's refresh token
// (authorized_user) or a service account's RS256-signed assertion
// (service_account) buys an access token at the token endpoint; an
// impersonated_service_account file first signs in as its source
// credentials and trades that token for one of the target account at the
// IAM Credentials API; an external_account file (workload or workforce
// identity federation) trades a subject token, read from a file or a URL,
// at the Security Token Service, and may then impersonate a service account
// the same way. The token is kept until shortly before it expires, and each
// renewal runs the whole chain again from the file, so a rotated subject
// token or a new gcloud sign-in counts. Nothing is stored or logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "compute/cloud/credential_environment.hpp"
#include "compute/cloud/renewing.hpp"
#include "core/duration.hpp"
#include "core/process.hpp"
#include "https/client.hpp"
#include "portable/json.hpp"

namespace quvela::compute::cloud::gcp {

inline constexpr std::string_view GOOGLE_TOKEN_URL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view CLOUD_PLATFORM_SCOPE = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view JWT_BEARER_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer";
inline constexpr std::string_view STS_TOKEN_URL = "https://sts.googleapis.com/v1/token";
inline constexpr std::string_view TOKEN_EXCHANGE_GRANT = "urn:ietf:params:oauth:grant-type:token-exchange";
inline constexpr std::string_view ACCESS_TOKEN_TYPE = "urn:ietf:params:oauth:token-type:access_token";
// An assertion is valid for the longest time the endpoint grants.
inline constexpr Duration ASSERTION_LIFETIME = std::chrono::hours(1);
// What an impersonated token is asked to live when the file names nothing
// else; the IAM Credentials API grants at most 12 hours, and more than one
// only where an organization policy allows it.
inline constexpr std::chrono::seconds IMPERSONATION_LIFETIME = std::chrono::hours(1);
inline constexpr std::chrono::seconds LONGEST_IMPERSONATION_LIFETIME = std::chrono::hours(12);

// The variables a resolution reads from its CredentialEnvironment (beside its
// clock): GOOGLE_APPLICATION_CREDENTIALS, CLOUDSDK_CONFIG, HOME.

// The RSASSA-PKCS1-v1_5 SHA-256 signature of `data` with a PEM private key;
// an unreadable key fails without showing any of it.
std::string sign_rs256(std::string_view pem_private_key, std::string_view data);
// application/x-www-form-urlencoded text of one value.
std::string form_encode(std::string_view value);

// The key file that a resolution would read now (the variable's, else
// gcloud's), or empty when there is none.
std::filesystem::path credentials_file(const process::Environment& variables);

// Thread-safe: clients ask for a token from several worker threads, and one
// asks the endpoint while the others wait for its answer.
class ApplicationDefaultCredentials {
public:
    ApplicationDefaultCredentials(std::shared_ptr<const https::Client> http, CredentialEnvironment environment);
    // A bearer token valid for at least RENEW_BEFORE_EXPIRY (a token that
    // lives less than twice that is renewed at half its life).
    std::string access_token();

private:
    struct Token {
        std::string value;
        std::chrono::system_clock::time_point expires;
    };
    Token fetch();
    // The token that one credentials object of `path` signs in to;
    // `as_source` when it is an impersonation's source.
    Token sign_in(const Json& file, const std::filesystem::path& path, bool as_source);
    Token external_account(const Json& file);
    std::string subject_token(const Json& source);
    Token impersonate(const std::string& url, const std::string& bearer, const Json& body);
    Token grant(const std::string& token_url, const std::string& form, const https::Headers& headers = {});

    std::shared_ptr<const https::Client> http_;
    CredentialEnvironment environment_;
    std::mutex mutex_;
    // A renewal that fails fails the request, even while the token held
    // still has time left.
    struct NoFailureKeepsTheToken {};
    Renewing<std::string, NoFailureKeepsTheToken> held_;
};

}  // namespace quvela::compute::cloud::gcp
