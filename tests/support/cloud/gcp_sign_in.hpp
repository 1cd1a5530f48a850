// The identities the Google token stand-in knows and the key files that sign
// in as them, for the tests of the credentials and the clients that use them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compute/cloud/gcp/credentials.hpp"
#include "core/files.hpp"
#include "portable/json.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing::gcp_sign_in {

namespace gcp = quvela::compute::cloud::gcp;

inline constexpr const char* CLIENT_ID = "764086051850-quvela.apps.googleusercontent.com";
inline constexpr const char* CLIENT_SECRET = "d-FL95Q19q7MQmFpd7hHD0Ty";
inline constexpr const char* REFRESH_TOKEN = "1//0quvela-refresh-token-secret";
inline constexpr const char* SERVICE_ACCOUNT = "runner@quvela-test.iam.gserviceaccount.com";
inline constexpr const char* TARGET = "batch-runner@quvela-test.iam.gserviceaccount.com";
inline constexpr const char* DELEGATE = "hop@quvela-test.iam.gserviceaccount.com";
inline constexpr const char* WORKLOAD_AUDIENCE =
    "//iam.googleapis.com/projects/123456789/locations/global/workloadIdentityPools/ci/providers/runners";
inline constexpr const char* WORKFORCE_AUDIENCE =
    "//iam.googleapis.com/locations/global/workforcePools/lab/providers/campus";
inline constexpr const char* JWT_TYPE = "urn:ietf:params:oauth:token-type:jwt";
inline constexpr const char* ID_TOKEN_TYPE = "urn:ietf:params:oauth:token-type:id_token";
inline constexpr const char* WORKLOAD_SUBJECT_TOKEN =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJydW5uZXIifQ.workload-subject-secret";
inline constexpr const char* WORKFORCE_SUBJECT_TOKEN =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZGEifQ.workforce-subject-secret";
inline constexpr const char* WORKLOAD_PRINCIPAL =
    "principal://iam.googleapis.com/projects/123456789/locations/global/workloadIdentityPools/ci/subject/runner";
inline constexpr const char* WORKFORCE_PRINCIPAL =
    "principal://iam.googleapis.com/locations/global/workforcePools/lab/subject/ada";
inline constexpr const char* STS_CLIENT_ID = "lab-oauth-client";
inline constexpr const char* STS_CLIENT_SECRET = "lab-oauth-client-secret";
inline constexpr const char* IDP_HEADER = "Metadata-Flavor";
inline constexpr const char* IDP_HEADER_VALUE = "quvela-idp";

inline std::string impersonation_url(const std::string& account) {
    return "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/" + account + ":generateAccessToken";
}

// The stand-in knows one user and one service account, whose public key is
// the first test key's.
inline void register_identities(int expires_in = 3599) {
    shared_gcp().set_settings(Json::object({
        {"expires_in", expires_in},
        {"authorized_users",
         Json::array({Json::object(
             {{"client_id", CLIENT_ID}, {"client_secret", CLIENT_SECRET}, {"refresh_token", REFRESH_TOKEN}})})},
        {"service_accounts",
         Json::array({Json::object({{"client_email", SERVICE_ACCOUNT}, {"public_key", gcp_test_key(0).public_pem}})})},
        // The user and both pools may act as the target; the service
        // account only through the delegate.
        {"token_creators", Json::object({{TARGET, Json::array({Json(CLIENT_ID), Json(WORKLOAD_PRINCIPAL),
                                                               Json(WORKFORCE_PRINCIPAL), Json(DELEGATE)})},
                                         {DELEGATE, Json::array({Json(SERVICE_ACCOUNT)})}})},
        {"workload_pools", Json::array({Json::object({{"audience", WORKLOAD_AUDIENCE},
                                                      {"subject_token_type", JWT_TYPE},
                                                      {"subject_token", WORKLOAD_SUBJECT_TOKEN},
                                                      {"subject", WORKLOAD_PRINCIPAL}}),
                                        Json::object({{"audience", WORKFORCE_AUDIENCE},
                                                      {"subject_token_type", ID_TOKEN_TYPE},
                                                      {"subject_token", WORKFORCE_SUBJECT_TOKEN},
                                                      {"subject", WORKFORCE_PRINCIPAL}})})},
        {"sts_clients",
         Json::array({Json::object({{"client_id", STS_CLIENT_ID}, {"client_secret", STS_CLIENT_SECRET}})})},
        {"identity_provider", Json::object({{"token", WORKFORCE_SUBJECT_TOKEN},
                                            {"headers", Json::object({{IDP_HEADER, IDP_HEADER_VALUE}})}})},
    }));
    shared_gcp().clear_tokens();
    shared_gcp().clear_exchanges();
    shared_gcp().server->clear_faults();
    shared_gcp().server->clear_requests();
}

inline std::string user_file() {
    return write_json(Json::object({{"client_id", CLIENT_ID},
                                    {"client_secret", CLIENT_SECRET},
                                    {"refresh_token", REFRESH_TOKEN},
                                    {"type", "authorized_user"}}),
                      JsonFormat::indent2());
}

inline Json service_account_json(int key = 0) {
    return Json::object({{"type", "service_account"},
                         {"project_id", "quvela-test"},
                         {"private_key_id", "0123456789abcdef"},
                         {"private_key", gcp_test_key(key).private_pem},
                         {"client_email", SERVICE_ACCOUNT},
                         {"token_uri", gcp::GOOGLE_TOKEN_URL}});
}

inline std::string service_account_file(int key = 0) {
    return write_json(service_account_json(key), JsonFormat::indent2());
}

// What `gcloud auth application-default login --impersonate-service-account`
// writes.
inline std::string impersonated_file(const Json& source, const std::vector<std::string>& delegates = {}) {
    JsonArray named;
    for (const auto& delegate : delegates) named.emplace_back("projects/-/serviceAccounts/" + delegate);
    return write_json(Json::object({{"delegates", Json(std::move(named))},
                                    {"service_account_impersonation_url", impersonation_url(TARGET)},
                                    {"source_credentials", source},
                                    {"type", "impersonated_service_account"}}),
                      JsonFormat::indent2());
}

// What `gcloud iam workload-identity-pools create-cred-config` writes.
inline Json external_json(const std::string& audience, const std::string& token_type, const Json& source) {
    return Json::object({{"type", "external_account"},
                         {"audience", audience},
                         {"subject_token_type", token_type},
                         {"token_url", std::string(gcp::STS_TOKEN_URL)},
                         {"credential_source", source}});
}

// An environment of only the given variables, on a clock the test moves.
struct Fixture {
    quvela::testing::TempDir home;
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    compute::cloud::CredentialEnvironment environment(
        std::initializer_list<std::pair<std::string, std::string>> variables) const {
        compute::cloud::CredentialEnvironment made;
        made.variables = {{"HOME", home.path().string()}};
        for (const auto& [name, value] : variables) process::set_variable(made.variables, name, value);
        made.now = [clock = seconds] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load()));
        };
        return made;
    }
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const {
        std::filesystem::create_directories((home.path() / relative).parent_path());
        files::write_atomic(home.path() / relative, content, {.sync = false});
        return home.path() / relative;
    }
    gcp::ApplicationDefaultCredentials credentials(compute::cloud::CredentialEnvironment environment) const {
        return gcp::ApplicationDefaultCredentials(shared_gcp().client(), std::move(environment));
    }
};

inline int token_requests() {
    int count = 0;
    for (const Json& request : shared_gcp().server->requests())
        if (request.at("path").as_string() == "/token") ++count;
    return count;
}

}  // namespace quvela::cloud::testing::gcp_sign_in
