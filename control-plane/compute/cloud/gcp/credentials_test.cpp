#include "compute/cloud/gcp/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compute/cloud/gcp/clients.hpp"
#include "compute/cloud/gcp/errors.hpp"
#include "files.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace fs = std::filesystem;
using quvela::cloud::testing::gcp_test_key;
using quvela::cloud::testing::shared_gcp;
using quvela::testing::error_text;

constexpr const char* CLIENT_ID = "764086051850-quvela.apps.googleusercontent.com";
constexpr const char* CLIENT_SECRET = "d-FL95Q19q7MQmFpd7hHD0Ty";
constexpr const char* REFRESH_TOKEN = "1//0quvela-refresh-token-secret";
constexpr const char* SERVICE_ACCOUNT = "runner@quvela-test.iam.gserviceaccount.com";

// The stand-in knows one user and one service account, whose public key is
// the first test key's.
void register_identities(int expires_in = 3599) {
    shared_gcp().set_settings(Json::object({
        {"expires_in", expires_in},
        {"authorized_users",
         Json::array({Json::object(
             {{"client_id", CLIENT_ID}, {"client_secret", CLIENT_SECRET}, {"refresh_token", REFRESH_TOKEN}})})},
        {"service_accounts",
         Json::array({Json::object({{"client_email", SERVICE_ACCOUNT}, {"public_key", gcp_test_key(0).public_pem}})})},
    }));
    shared_gcp().clear_tokens();
    shared_gcp().server->clear_faults();
    shared_gcp().server->clear_requests();
}

std::string user_file() {
    return write_json(Json::object({{"client_id", CLIENT_ID},
                                    {"client_secret", CLIENT_SECRET},
                                    {"refresh_token", REFRESH_TOKEN},
                                    {"type", "authorized_user"}}),
                      JsonFormat::indent2());
}

std::string service_account_file(int key = 0) {
    return write_json(Json::object({{"type", "service_account"},
                                    {"project_id", "quvela-test"},
                                    {"private_key_id", "0123456789abcdef"},
                                    {"private_key", gcp_test_key(key).private_pem},
                                    {"client_email", SERVICE_ACCOUNT},
                                    {"token_uri", GOOGLE_TOKEN_URL}}),
                      JsonFormat::indent2());
}

// An environment of only the given variables, on a clock the test moves.
struct Fixture {
    quvela::testing::TempDir home;
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    CredentialEnvironment environment(std::initializer_list<std::pair<std::string, std::string>> variables) const {
        CredentialEnvironment made;
        made.variables = {{"HOME", home.path().string()}};
        for (const auto& [name, value] : variables) process::set_variable(made.variables, name, value);
        made.now = [clock = seconds] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load()));
        };
        return made;
    }
    fs::path write(const fs::path& relative, const std::string& content) const {
        fs::create_directories((home.path() / relative).parent_path());
        files::write_atomic(home.path() / relative, content, {.sync = false});
        return home.path() / relative;
    }
    ApplicationDefaultCredentials credentials(CredentialEnvironment environment) const {
        return ApplicationDefaultCredentials(shared_gcp().client(), std::move(environment));
    }
};

int token_requests() {
    int count = 0;
    for (const Json& request : shared_gcp().server->requests())
        if (request.at("path").as_string() == "/token") ++count;
    return count;
}

TEST(GcpCredentials, BothKeyFileTypesBuyATokenTheEndpointAccepts) {
    register_identities();
    Fixture fixture;
    struct Case {
        std::string type;
        std::string content;
        std::string grant;
        std::string subject;
    };
    const Case cases[] = {
        {"authorized_user", user_file(), "refresh_token", CLIENT_ID},
        {"service_account", service_account_file(), std::string(JWT_BEARER_GRANT), SERVICE_ACCOUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        shared_gcp().clear_tokens();
        const fs::path file = fixture.write(c.type + ".json", c.content);
        auto credentials = fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
        const std::string token = credentials.access_token();
        const auto issued = shared_gcp().tokens();
        ASSERT_EQ(issued.size(), 1u);
        EXPECT_EQ(issued[0].at("token").as_string(), token);
        EXPECT_EQ(issued[0].at("grant").as_string(), c.grant);
        EXPECT_EQ(issued[0].at("subject").as_string(), c.subject);
        if (c.type == "service_account") {
            const Json& claims = issued[0].at("claims");
            EXPECT_EQ(claims.at("aud").as_string(), GOOGLE_TOKEN_URL);
            EXPECT_EQ(claims.at("scope").as_string(), CLOUD_PLATFORM_SCOPE);
            EXPECT_EQ(claims.at("iat").as_int64(), fixture.seconds->load());
            EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 3600);
        }
    }
}

// Google's own library gets tokens from the stand-in with the same files,
// and is refused with the wrong key as we are.
TEST(GcpCredentials, StandInTakesTheGrantsOfGooglesLibrary) {
    register_identities();
    Fixture fixture;
    const std::pair<std::string, std::string> cases[] = {
        {user_file(), "refresh_token"},
        {service_account_file(), std::string(JWT_BEARER_GRANT)},
        {service_account_file(1), ""},
    };
    for (const auto& [content, grant] : cases) {
        SCOPED_TRACE(grant);
        shared_gcp().clear_tokens();
        const Json answer = quvela::cloud::testing::run_google_auth(fixture.write("library.json", content));
        const auto issued = shared_gcp().tokens();
        if (grant.empty()) {
            EXPECT_EQ(answer, Json::object({{"error", "invalid_grant"}}));
            EXPECT_TRUE(issued.empty());
            continue;
        }
        ASSERT_EQ(issued.size(), 1u) << write_json(answer);
        EXPECT_EQ(answer, Json::object({{"token", issued[0].at("token")}}));
        EXPECT_EQ(issued[0].at("grant").as_string(), grant);
    }
}

TEST(GcpCredentials, KeyFileSearchOrder) {
    Fixture fixture;
    const fs::path named = fixture.write("named.json", user_file());
    const fs::path sdk_config = fixture.write("sdk/application_default_credentials.json", user_file());
    const fs::path gcloud = fixture.write(".config/gcloud/application_default_credentials.json", user_file());
    const fs::path empty_config = fixture.home.path() / "empty";
    fs::create_directories(empty_config);
    struct Case {
        const char* name;
        CredentialEnvironment environment;
        fs::path expected;
    };
    const Case cases[] = {
        {"the variable's file first",
         fixture.environment(
             {{"GOOGLE_APPLICATION_CREDENTIALS", named}, {"CLOUDSDK_CONFIG", sdk_config.parent_path()}}),
         named},
        {"a variable naming a missing file is still the one",
         fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", fixture.home.path() / "missing.json"}}),
         fixture.home.path() / "missing.json"},
        {"gcloud's folder as CLOUDSDK_CONFIG names it",
         fixture.environment({{"CLOUDSDK_CONFIG", sdk_config.parent_path()}}), sdk_config},
        {"gcloud's folder under HOME", fixture.environment({}), gcloud},
        {"a configured folder without the file", fixture.environment({{"CLOUDSDK_CONFIG", empty_config}}), fs::path()},
    };
    for (const Case& c : cases) EXPECT_EQ(credentials_file(c.environment.variables), c.expected) << c.name;

    // Without any file the resolution says where it looked; with a variable
    // naming a missing file it does not fall back to gcloud's.
    EXPECT_EQ(error_text([&] {
                  fixture.credentials(fixture.environment({{"CLOUDSDK_CONFIG", empty_config}})).access_token();
              }),
              "RuntimeError: no Google Cloud Application Default Credentials were found: set "
              "GOOGLE_APPLICATION_CREDENTIALS to a key file or run \"gcloud auth application-default login\"");
    EXPECT_EQ(error_text([&] { fixture.credentials(cases[1].environment).access_token(); }),
              "RuntimeError: the Google Cloud credentials file could not be read: " +
                  (fixture.home.path() / "missing.json").string());
}

TEST(GcpCredentials, OtherTypesFailNamingThemselvesWithoutARequest) {
    register_identities();
    Fixture fixture;
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type": "external_account", "audience": "//iam.googleapis.com/x"})",
         "RuntimeError: Google Cloud credentials of type \"external_account\" are not supported; use "
         "authorized_user or service_account credentials"},
        {R"({"type": "impersonated_service_account"})",
         "RuntimeError: Google Cloud credentials of type \"impersonated_service_account\" are not supported; use "
         "authorized_user or service_account credentials"},
        {R"({"client_id": "x"})", "RuntimeError: the Google Cloud credentials file names no type: "},
        {R"(["service_account"])", "RuntimeError: the Google Cloud credentials file is not a JSON object: "},
        {R"({"type": "authorized_user", "client_id": "x"})",
         "RuntimeError: Google Cloud authorized_user credentials need client_id, client_secret and refresh_token"},
    };
    for (const auto& [content, expected] : cases) {
        const fs::path file = fixture.write("other.json", content);
        const std::string text = error_text([&] {
            fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}})).access_token();
        });
        EXPECT_TRUE(text.starts_with(expected)) << text;
    }
    EXPECT_EQ(token_requests(), 0);
}

TEST(GcpCredentials, TokenIsKeptUntilShortlyBeforeItExpires) {
    register_identities(3600);
    Fixture fixture;
    const fs::path file = fixture.write("sa.json", service_account_file());
    auto credentials = fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
    const std::string first = credentials.access_token();
    const std::int64_t start = fixture.seconds->load();
    // Valid for an hour, bought anew five minutes before its end.
    *fixture.seconds = start + 3600 - 300 - 1;
    EXPECT_EQ(credentials.access_token(), first);
    EXPECT_EQ(token_requests(), 1);
    *fixture.seconds = start + 3600 - 300;
    const std::string second = credentials.access_token();
    EXPECT_NE(second, first);
    EXPECT_EQ(token_requests(), 2);
    // The new assertion is issued at the clock's time.
    EXPECT_EQ(shared_gcp().tokens().back().at("claims").at("iat").as_int64(), start + 3300);
    EXPECT_EQ(credentials.access_token(), second);
    EXPECT_EQ(token_requests(), 2);

    // Callers on several threads at expiry share one new token.
    *fixture.seconds = start + 2 * 3300;
    std::vector<std::string> seen(4);
    {
        std::vector<std::jthread> callers;
        for (auto& token : seen) callers.emplace_back([&credentials, &token] { token = credentials.access_token(); });
    }
    EXPECT_EQ(token_requests(), 3);
    for (const auto& token : seen) EXPECT_EQ(token, seen.front());
    EXPECT_NE(seen.front(), second);
}

TEST(GcpCredentials, AssertionSignedWithAnotherKeyIsRefused) {
    register_identities();
    Fixture fixture;
    const fs::path file = fixture.write("sa.json", service_account_file(1));
    auto credentials = fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
    try {
        credentials.access_token();
        FAIL() << "no error";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.service_code(), "invalid_grant");
        EXPECT_EQ(failure_status(error), "INVALID_GRANT");
    }
    EXPECT_TRUE(shared_gcp().tokens().empty());
}

TEST(GcpCredentials, NoSecretReachesAnErrorText) {
    register_identities();
    Fixture fixture;
    const std::string secrets[] = {CLIENT_SECRET, REFRESH_TOKEN, "PRIVATE KEY", "MII"};
    std::string broken_key = service_account_file();
    broken_key.replace(broken_key.find("MII"), 3, "MIX");
    const std::string echoing_refusal = R"({"error": "invalid_grant", "error_description": "refresh token )" +
                                        std::string(REFRESH_TOKEN) + " of " + CLIENT_SECRET + R"("})";
    struct Case {
        const char* name;
        std::string content;
        Json faults = Json::array();
        bool reaches_endpoint = false;
    };
    const Case cases[] = {
        {"a refusal that echoes the grant", user_file(),
         Json::array({Json::object({{"path", "/token"}, {"status", 400}, {"body", echoing_refusal}, {"times", -1}})}),
         true},
        {"a server failure on every attempt", service_account_file(),
         Json::array({Json::object({{"path", "/token"}, {"status", 503}, {"body", echoing_refusal}, {"times", -1}})}),
         true},
        {"a file that is not JSON", user_file().substr(0, user_file().size() - 3)},
        {"an unreadable private key", broken_key},
        {"a token endpoint over plain HTTP",
         R"({"type": "authorized_user", "client_id": "a", "client_secret": ")" + std::string(CLIENT_SECRET) +
             R"(", "refresh_token": "b", "token_uri": "http://oauth2.googleapis.com/token?)" + REFRESH_TOKEN + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_gcp().server->clear_requests();
        shared_gcp().server->set_faults(c.faults);
        const fs::path file = fixture.write("secret.json", c.content);
        const std::string text = error_text([&] {
            fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}})).access_token();
        });
        EXPECT_NE(text, "no error");
        for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(token_requests() > 0, c.reaches_endpoint) << text;
    }
    shared_gcp().server->clear_faults();
}

TEST(GcpClientFactory, BuildsAndCachesClientsWithoutTouchingAnything) {
    register_identities();
    Fixture fixture;
    const fs::path file = fixture.home.path() / "later.json";
    GoogleCloudClientFactory factory(shared_gcp().client(),
                                     fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
    GcpBatchProfileConfig first;
    first.project_id = "quvela-test";
    first.region = "us-central1";
    GcpBatchProfileConfig same_region = first;
    same_region.project_id = "quvela-other";
    GcpBatchProfileConfig other_region = first;
    other_region.region = "europe-west4";

    // The key file does not exist yet: nothing was read or asked for.
    auto batch = factory.batch(first);
    auto storage = factory.storage(first);
    auto logging = factory.logging(first);
    EXPECT_EQ(factory.batch(same_region), batch);
    EXPECT_NE(factory.batch(other_region), batch);
    EXPECT_NE(factory.storage(same_region), storage);
    EXPECT_EQ(factory.storage(other_region), storage);
    EXPECT_EQ(factory.logging(other_region), logging);
    EXPECT_EQ(factory.cached(), 5u);
    EXPECT_EQ(batch->base_url(), "https://us-central1-batch.googleapis.com");
    EXPECT_EQ(storage->base_url(), "https://storage.googleapis.com");
    EXPECT_EQ(logging->base_url(), "https://logging.googleapis.com");
    EXPECT_TRUE(shared_gcp().server->requests().empty());

    // The first call reads the file and buys the token every client shares.
    fixture.write("later.json", user_file());
    for (const auto& client : {std::static_pointer_cast<GoogleServiceClient>(storage),
                               std::static_pointer_cast<GoogleServiceClient>(factory.batch(other_region))}) {
        https::Request request;
        request.url = client->base_url() + "/whoami";
        const https::Response response = client->transport().send(request);
        EXPECT_EQ(parse_json(response.body).at("subject").as_string(), CLIENT_ID);
    }
    EXPECT_EQ(token_requests(), 1);

    // A refusal by the service carries its status name.
    auto fresh_storage = factory.storage(same_region);
    shared_gcp().server->set_faults(Json::array(
        {Json::object({{"path", "/whoami"},
                       {"status", 404},
                       {"body", R"({"error": {"code": 404, "message": "gone", "status": "NOT_FOUND"}})"}})}));
    https::Request request;
    request.url = fresh_storage->base_url() + "/whoami";
    try {
        fresh_storage->transport().send(request);
        FAIL() << "no error";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_TRUE(is_not_found(error));
    }
    shared_gcp().server->clear_faults();
}

TEST(GcpErrors, FailuresAreClassedByTheirStatusText) {
    using https::FailureKind;
    using https::ProviderHttpError;
    struct Case {
        std::function<void()> raise;
        std::string status;
        bool precondition;
        bool not_found;
    };
    const Case cases[] = {
        {[] { throw ProviderHttpError(FailureKind::refused, 412, std::nullopt); }, "412", true, false},
        {[] { throw ProviderHttpError(FailureKind::refused, 409, "ALREADY_EXISTS"); }, "ALREADY_EXISTS", true, false},
        {[] { throw ProviderHttpError(FailureKind::refused, 409, std::nullopt); }, "409", true, false},
        {[] { throw ProviderHttpError(FailureKind::refused, 412, "precondition_failed"); }, "PRECONDITION_FAILED", true,
         false},
        {[] { throw ProviderHttpError(FailureKind::refused, 400, "FAILED_PRECONDITION"); }, "FAILED_PRECONDITION",
         false, false},
        {[] { throw ProviderHttpError(FailureKind::refused, 404, std::nullopt); }, "404", false, true},
        {[] { throw ProviderHttpError(FailureKind::refused, 404, "NOT_FOUND"); }, "NOT_FOUND", false, true},
        {[] { throw ProviderHttpError(FailureKind::unreachable, 0, std::nullopt); }, "PROVIDERHTTPERROR", false, false},
        {[] { throw ValueError("x"); }, "VALUEERROR", false, false},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& error) {
            EXPECT_EQ(failure_status(error), c.status);
            EXPECT_EQ(is_precondition_failure(error), c.precondition) << c.status;
            EXPECT_EQ(is_not_found(error), c.not_found) << c.status;
        }
    }
    const std::pair<std::string, std::optional<std::string>> bodies[] = {
        {R"({"error": {"code": 404, "message": "No such object", "status": "NOT_FOUND"}})", "NOT_FOUND"},
        {R"({"error": {"code": 412, "message": "conditionNotMet"}})", std::nullopt},
        {R"({"error": "invalid_grant", "error_description": "Bad Request"})", "invalid_grant"},
        {R"({"error": "1//0quvela-refresh-token-secret"})", std::nullopt},
        {"<html>not json</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, code] : bodies) EXPECT_EQ(google_service_code(400, {}, body), code) << body;
}

}  // namespace
}  // namespace quvela::compute::cloud::gcp
