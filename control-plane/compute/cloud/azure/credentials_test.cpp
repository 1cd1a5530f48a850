// Entra ID tokens against the token stand-in: each source the environment
// can name, the Azure CLI as a program on PATH, the refusals, the caches and
// the one credential a factory shares.
#include "compute/cloud/azure/credentials.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "compute/cloud/azure/clients.hpp"
#include "files.hpp"
#include "support/cloud/azure_stand_in.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::cloud::azure {
namespace {

namespace fs = std::filesystem;
using quvela::cloud::testing::AZURE_TEST_CLIENT_ID;
using quvela::cloud::testing::AZURE_TEST_SECRET;
using quvela::cloud::testing::AZURE_TEST_TENANT;
using quvela::cloud::testing::shared_azure;


// A stand-in for the Azure CLI: records its arguments and answers as told.
fs::path fake_cli(const fs::path& dir, const std::string& answer, int status) {
    fs::create_directories(dir);
    const fs::path script = dir / "az";
    files::write_atomic(script,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "arguments").string() + "\"\ncat <<'END'\n" +
                            answer + "\nEND\nexit " + std::to_string(status) + "\n",
                        {.sync = false});
    ::chmod(script.c_str(), 0755);
    return dir;
}

struct EntraTokens : ::testing::Test {
    quvela::testing::TempDir home;
    void SetUp() override { shared_azure().set_settings(); }
    CredentialEnvironment environment(process::Environment variables) const {
        CredentialEnvironment out;
        variables.emplace_back("HOME", home.path().string());
        out.variables = std::move(variables);
        return out;
    }
    std::size_t issued() const { return shared_azure().issued().size(); }
};

TEST_F(EntraTokens, EachSourceBuysATokenForItsScope) {
    const fs::path token_file = home.path() / "federated-token";
    files::write_atomic(token_file, "eyJfederated.assertion.value\n", {.sync = false});
    shared_azure().set_settings(Json::object(
        {{"federated", Json::array({Json::object({{"client_id", Json(AZURE_TEST_CLIENT_ID)},
                                                   {"assertion", Json("eyJfederated.assertion.value")}})})}}));
    const std::int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                     (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                                     .count();
    const fs::path cli = fake_cli(home.path() / "bin",
                                  "{\"accessToken\": \"cli-token\", \"expires_on\": " + std::to_string(expires) +
                                      ", \"tokenType\": \"Bearer\"}",
                                  0);
    struct Case {
        const char* name;
        process::Environment variables;
        std::string grant;  // as the stand-in logs it; empty: from the CLI
    };
    const std::vector<Case> cases = {
        {"secret",
         {{"AZURE_TENANT_ID", AZURE_TEST_TENANT}, {"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID},
          {"AZURE_CLIENT_SECRET", AZURE_TEST_SECRET}, {"PATH", cli.string()}},
         "client_secret"},
        {"federated",
         {{"AZURE_TENANT_ID", AZURE_TEST_TENANT}, {"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID},
          {"AZURE_FEDERATED_TOKEN_FILE", token_file.string()}, {"PATH", cli.string()}},
         "federated"},
        {"cli", {{"PATH", cli.string() + ":/usr/bin:/bin"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EntraCredential credential(shared_azure().client(), environment(c.variables));
        const std::size_t before = issued();
        for (std::string_view scope : {STORAGE_SCOPE, BATCH_SCOPE}) {
            const std::string token = credential.access_token(scope);
            if (c.grant.empty()) {
                EXPECT_EQ(token, "cli-token");
                EXPECT_EQ(files::read_file(cli / "arguments"),
                          "account\nget-access-token\n--output\njson\n--scope\n" + std::string(scope) + "\n");
                continue;
            }
            const Json last = shared_azure().issued().back();
            EXPECT_EQ(last.at("token").as_string(), token);
            EXPECT_EQ(last.at("grant").as_string(), c.grant);
            EXPECT_EQ(last.at("resource").as_string(), std::string(scope.substr(0, scope.size() - 9)));
        }
        // Each scope's token is kept and served again.
        credential.access_token(STORAGE_SCOPE);
        EXPECT_EQ(issued() - before, c.grant.empty() ? 0u : 2u);
    }
}

TEST_F(EntraTokens, RefusalsNameWhatIsMissingOrUnsupported) {
    const fs::path failing_cli = fake_cli(home.path() / "failing", "ERROR: Please run 'az login' to setup account.", 1);
    struct Case {
        const char* name;
        process::Environment variables;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nothing at all", {{"PATH", (home.path() / "empty").string()}},
         "no Microsoft Entra ID credential was found: set AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET "
         "(or AZURE_FEDERATED_TOKEN_FILE), or sign in with \"az login\""},
        {"a certificate",
         {{"AZURE_TENANT_ID", AZURE_TEST_TENANT}, {"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID},
          {"AZURE_CLIENT_CERTIFICATE_PATH", "/etc/cert.pem"}},
         "the Azure credential that AZURE_CLIENT_CERTIFICATE_PATH names is not supported; use a client secret, a "
         "federated token or \"az login\""},
        {"a user's password", {{"AZURE_USERNAME", "someone@example.org"}},
         "the Azure credential that AZURE_USERNAME names is not supported; use a client secret, a federated token or "
         "\"az login\""},
        {"a secret without a tenant", {{"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID}, {"AZURE_CLIENT_SECRET", "x"}},
         "Azure credentials in the environment need AZURE_TENANT_ID and AZURE_CLIENT_ID"},
        {"a signed-out CLI", {{"PATH", failing_cli.string()}},
         "the Azure CLI gave no access token; sign in with \"az login\""},
        {"an authority over http",
         {{"AZURE_TENANT_ID", AZURE_TEST_TENANT}, {"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID},
          {"AZURE_CLIENT_SECRET", AZURE_TEST_SECRET}, {"AZURE_AUTHORITY_HOST", "http://login.microsoftonline.com"}},
         "AZURE_AUTHORITY_HOST must be an HTTPS URL"},
        {"a wrong secret",
         {{"AZURE_TENANT_ID", AZURE_TEST_TENANT}, {"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID},
          {"AZURE_CLIENT_SECRET", "not-the-secret"}},
         "HTTP 401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EntraCredential credential(shared_azure().client(), environment(c.variables));
        const std::string message = quvela::testing::failure<std::exception>([&] { credential.access_token(STORAGE_SCOPE); });
        if (c.message.starts_with("HTTP")) {
            // The provider's error names its code and never the secret.
            EXPECT_NE(message.find("invalid_client"), std::string::npos) << message;
            EXPECT_EQ(message.find("not-the-secret"), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST_F(EntraTokens, ATokenNearItsExpiryIsBoughtAgain) {
    // Four minutes of life is within the five before expiry.
    shared_azure().set_settings(Json::object({{"expires_in", Json(240)}}));
    EntraCredential credential(shared_azure().client(), shared_azure().secret_environment());
    const std::size_t before = issued();
    const std::string first = credential.access_token(STORAGE_SCOPE);
    const std::string second = credential.access_token(STORAGE_SCOPE);
    EXPECT_NE(first, second);
    EXPECT_EQ(issued() - before, 2u);
}

TEST_F(EntraTokens, OneFactoryMakesOneCredentialAndKeepsItsClients) {
    AzureSdkClientFactory factory(shared_azure().client(), shared_azure().secret_environment());
    AzureBatchProfileConfig profile;
    profile.account_url = "https://quvela.westeurope.batch.azure.com";
    profile.blob_account_url = quvela::cloud::testing::AZURE_TEST_BLOB_URL;
    AzureBatchProfileConfig other = profile;
    other.account_url = "https://other.eastus.batch.azure.com";
    EXPECT_EQ(factory.credentials_made(), 0);
    EXPECT_EQ(factory.blob(profile), factory.blob(other));
    EXPECT_NE(factory.batch(profile), factory.batch(other));
    EXPECT_EQ(factory.cached(), 3u);
    // Building clients bought nothing; tokens from several threads at once
    // share the one credential.
    EXPECT_EQ(factory.credentials_made(), 0);
    const std::size_t before = issued();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&factory, &profile] {
            try {
                factory.blob(profile)->list_blobs("absent-container", "", std::nullopt);
            } catch (const std::exception&) {
                // The emulator has no such container; the token is what counts.
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(factory.credentials_made(), 1);
    EXPECT_EQ(issued() - before, 1u);
}

}  // namespace
}  // namespace quvela::compute::cloud::azure
