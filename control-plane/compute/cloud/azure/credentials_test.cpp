// Entra ID tokens against the token stand-in: each member of the chain
// against a stand-in of its token service (the Entra ID token endpoint, the
// App Service and instance metadata endpoints, the Azure CLI and the Azure
// Developer CLI as programs on PATH), the order they are tried in, their
// renewal, the refusals and the sentence when none works, the caches, the
// one credential a factory shares, and the identity library's own chain as
// the oracle of what each member asks.
#include "compute/cloud/azure/credentials.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <sstream>
#include <thread>

#include "compute/cloud/azure/clients.hpp"
#include "core/files.hpp"
#include "core/uuid.hpp"
#include "support/cloud/azure_stand_in.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::cloud::azure {
namespace {

namespace fs = std::filesystem;
using quvela::cloud::testing::AzureAppCertificate;
using quvela::cloud::testing::AZURE_TEST_CLIENT_ID;
using quvela::cloud::testing::AZURE_TEST_IDENTITY_HEADER;
using quvela::cloud::testing::make_app_certificate;
using quvela::cloud::testing::AZURE_TEST_SECRET;
using quvela::cloud::testing::AZURE_TEST_TENANT;
using quvela::cloud::testing::shared_azure;


// A stand-in for the Azure CLI: records its arguments and answers as told.
fs::path fake_cli(const fs::path& dir, const std::string& answer, int status) {
    // Callers put this directory on PATH, so the script inside it is found under the bare name
    // "az".
    fs::create_directories(dir);
    const fs::path script = dir / "az";
    // The argument file is opened with ">", so it holds the last run alone, one argument a line.
    // The answer goes through a quoted here-document, which keeps the shell from expanding a "$"
    // in it. `cat` is looked up on PATH here, so a caller that wants the answer printed must add
    // /usr/bin:/bin behind this directory.
    files::write_atomic(script,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "arguments").string() + "\"\ncat <<'END'\n" +
                            answer + "\nEND\nexit " + std::to_string(status) + "\n",
                        {.sync = false});
    ::chmod(script.c_str(), 0755);
    // The directory comes back rather than the script, since callers need it both for PATH and to
    // read the "arguments" file beside the script.
    return dir;
}

// A scripted `program` (az, azd) in `dir`: each run appends its arguments,
// one a line, and a line "--" to PROGRAM.runs, then prints `answer` and
// `complaint` (on standard error) and exits with `status`.
void scripted_cli(const fs::path& dir, const std::string& program, const std::string& answer, int status = 0,
                  const std::string& complaint = "") {
    // A second call for the same program replaces the script but leaves PROGRAM.runs alone, so a
    // test can change what a CLI answers halfway and still count every run since the start.
    fs::create_directories(dir);
    const fs::path script = dir / program;
    // The braces join the arguments and the closing "--" into one append, so runs add up instead
    // of replacing each other. /bin/cat is named in full because tests put this directory alone on
    // PATH. Both here-documents are quoted, so backquotes in a complaint, as in "run `azd auth
    // login`", are printed and not executed.
    files::write_atomic(script,
                        "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo --; } >> \"" + (dir / (program + ".runs")).string() +
                            "\"\n/bin/cat <<'END'\n" + answer + "\nEND\n/bin/cat >&2 <<'END'\n" + complaint + "\nEND\nexit " +
                            std::to_string(status) + "\n",
                        {.sync = false});
    ::chmod(script.c_str(), 0755);
}

// The runs PROGRAM.runs recorded, each its arguments.
std::vector<std::vector<std::string>> cli_runs(const fs::path& dir, const std::string& program) {
    // The list starts with one open, empty run that collects arguments until its "--" arrives. A
    // program that never ran has no file, which reads as empty text and gives no lines.
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream lines(files::read_file_if_exists(dir / (program + ".runs")).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // A "--" closes the current run by opening the next. The lines auth, token, -- give
        // {{auth, token}, {}}. An argument that was itself "--" would split its run in two, so the
        // expected command lines must not hold one.
        if (line == "--")
            runs.emplace_back();
        else
            runs.back().push_back(line);
    }
    // The last entry is the run opened after the final "--", or the initial one when nothing was
    // recorded. Dropping it leaves one entry per finished run, and an empty list for a program
    // that never ran.
    runs.pop_back();
    return runs;
}

// Counts from the real system clock, not from the movable `now` that some tests give the
// credential. The cast drops the fraction of a second, so the result may lie up to a second
// earlier than asked.
std::int64_t epoch_in(std::chrono::seconds ahead) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() + ahead).time_since_epoch())
        .count();
}

// What the Azure CLI prints: the token, its end in epoch seconds, and the
// older local-time form the identity library reads.
std::string az_answer(const std::string& token) {
    // One hour of life is what the renewal test counts on when it moves the credential's clock
    // forward by 50 and then 56 minutes. Both forms of the expiry below are made from this one
    // value, so they name the same second.
    const std::time_t end = static_cast<std::time_t>(epoch_in(std::chrono::hours(1)));
    std::tm local{};
    ::localtime_r(&end, &local);
    char text[64];
    // This form carries no zone, so it names the right moment only to a reader in the same time
    // zone as this process. The number in "expires_on" has no such dependence.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000000", &local);
    return "{\"accessToken\": \"" + token + "\", \"expiresOn\": \"" + text + "\", \"expires_on\": " +
           std::to_string(end) + ", \"subscription\": \"sub\", \"tenant\": \"" + AZURE_TEST_TENANT +
           "\", \"tokenType\": \"Bearer\"}";
}

// What the Azure Developer CLI prints: the token and its end in RFC 3339.
std::string azd_answer(const std::string& token) {
    // The same hour of life as in az_answer, so one set of clock steps fits the tokens of both
    // CLIs.
    const std::time_t end = static_cast<std::time_t>(epoch_in(std::chrono::hours(1)));
    std::tm utc{};
    ::gmtime_r(&end, &utc);
    char text[64];
    // The "Z" states UTC, which is why the time is broken down with gmtime_r here and not with
    // localtime_r as for the Azure CLI.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return "{\"token\": \"" + token + "\", \"expiresOn\": \"" + text + "\"}";
}

struct EntraTokens : ::testing::Test {
    quvela::testing::TempDir home;
    void SetUp() override { shared_azure().set_settings(); }
    // The result holds the variables the test names plus HOME, and nothing is copied in from the
    // test process. HOME points into the temporary directory, so a program started with it does
    // not find the developer's own sign-in there.
    CredentialEnvironment environment(process::Environment variables) const {
        CredentialEnvironment out;
        variables.emplace_back("HOME", home.path().string());
        out.variables = std::move(variables);
        return out;
    }
    std::size_t issued() const { return shared_azure().issued().size(); }
};

// The CLI is on PATH in each case, so the first two also show that an earlier member wins over it.
// The third has no other variables and must fall through to the CLI.
TEST_F(EntraTokens, EachSourceBuysATokenForItsScope) {
    const fs::path token_file = home.path() / "federated-token";
    files::write_atomic(token_file, "eyJfederated.assertion.value\n", {.sync = false});
    shared_azure().set_settings(Json::object(
        {{"federated", Json::array({Json::object({{"client_id", Json(AZURE_TEST_CLIENT_ID)},
                                                   {"assertion", Json("eyJfederated.assertion.value")}})})}}));
    const std::int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                     (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                                     .count();
    // This answer states the expiry only as epoch seconds in "expires_on", without the local-time
    // "expiresOn" that az_answer adds, so the credential has to manage with the number alone.
    const fs::path cli = fake_cli(home.path() / "bin",
                                  "{\"accessToken\": \"cli-token\", \"expires_on\": " + std::to_string(expires) +
                                      ", \"tokenType\": \"Bearer\"}",
                                  0);
    struct Case {
        const char* name;
        process::Environment variables;
        std::string grant;  // as the stand-in logs it; empty: from the CLI
    };
    // Only the last case appends /usr/bin:/bin to PATH: it is the one whose token comes from the
    // fake CLI, and that script needs to find `cat`.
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
        // Two scopes on one credential: a token bought for Storage must not be served for Batch,
        // so each pass has to cause a purchase of its own.
        for (std::string_view scope : {STORAGE_SCOPE, BATCH_SCOPE}) {
            const std::string token = credential.access_token(scope);
            if (c.grant.empty()) {
                EXPECT_EQ(token, "cli-token");
                EXPECT_EQ(files::read_file(cli / "arguments"),
                          "account\nget-access-token\n--output\njson\n--resource\n" +
                              std::string(scope.substr(0, scope.size() - 9)) + "\n");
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

// A member that is merely absent adds a clause to the long sentence and the chain moves on. One
// that is set up but incomplete or wrong ends the search with its own message, so those cases
// expect no list of the other members.
TEST_F(EntraTokens, RefusalsNameWhatIsMissingOrUnsupported) {
    const fs::path failing_cli = home.path() / "failing";
    // The CLI's own complaint may quote a token: it is never passed on.
    scripted_cli(failing_cli, "az", "", 1, "ERROR: Please run 'az login' to setup account. eyJleaked");
    const AzureAppCertificate certificate = make_app_certificate(home.path() / "certificate", "quvela-app");
    // Made like the first certificate but not registered below, so it can be read and used for
    // signing, yet the token service has no application to match it with.
    const AzureAppCertificate unregistered = make_app_certificate(home.path() / "unregistered", "someone-else");
    shared_azure().set_settings(Json::object({{"certificates", Json::array({Json::object(
        {{"client_id", Json(AZURE_TEST_CLIENT_ID)}, {"certificate", Json(certificate.certificate.string())}})})}}));
    const process::Environment application = {{"AZURE_TENANT_ID", AZURE_TEST_TENANT},
                                              {"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID}};
    // Appends to a copy of the tenant and client pair, so one case's variables do not reach the
    // next.
    const auto with = [&](process::Environment more) {
        process::Environment out = application;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    struct Case {
        const char* name;
        process::Environment variables;
        std::string message;
    };
    // The shared start of the sentence, one clause per member in the order of the chain and ending
    // in "; ", so each case adds only what the two CLIs say.
    const std::string none = "no Microsoft Entra ID credential was found: AZURE_CLIENT_SECRET and "
                             "AZURE_CLIENT_CERTIFICATE_PATH are not set; AZURE_FEDERATED_TOKEN_FILE is not set; "
                             "IDENTITY_ENDPOINT is not set and no instance metadata service answered; ";
    // The first case names a directory that was never created, so neither CLI can be found. The
    // signed-out case has only "az" in its directory, which is why its sentence still calls the
    // Developer CLI not installed.
    const std::vector<Case> cases = {
        {"nothing at all", {{"PATH", (home.path() / "empty").string()}},
         none + "the Azure CLI is not installed; the Azure Developer CLI is not installed"},
        {"a user's password", {{"AZURE_USERNAME", "someone@example.org"}},
         "the Azure credential that AZURE_USERNAME names is not supported; use a client secret or certificate, a "
         "federated token, a managed identity or \"az login\""},
        {"a secret without a tenant", {{"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID}, {"AZURE_CLIENT_SECRET", "x"}},
         "Azure credentials in the environment need AZURE_TENANT_ID and AZURE_CLIENT_ID"},
        {"a certificate without an application", {{"AZURE_CLIENT_CERTIFICATE_PATH", certificate.pem.string()}},
         "Azure credentials in the environment need AZURE_TENANT_ID and AZURE_CLIENT_ID"},
        {"a signed-out CLI", {{"PATH", failing_cli.string()}},
         none + "the Azure CLI is not signed in (run \"az login\"); the Azure Developer CLI is not installed"},
        {"a missing certificate file", with({{"AZURE_CLIENT_CERTIFICATE_PATH", (home.path() / "absent.pem").string()}}),
         "the certificate that AZURE_CLIENT_CERTIFICATE_PATH names could not be read"},
        {"a PKCS#12 file with a wrong password",
         with({{"AZURE_CLIENT_CERTIFICATE_PATH", certificate.pkcs12.string()},
               {"AZURE_CLIENT_CERTIFICATE_PASSWORD", "not-the-password"}}),
         "the certificate that AZURE_CLIENT_CERTIFICATE_PATH names holds no RSA private key with its certificate, or "
         "AZURE_CLIENT_CERTIFICATE_PASSWORD does not open it"},
        {"a certificate alone, without its key",
         with({{"AZURE_CLIENT_CERTIFICATE_PATH", certificate.certificate.string()}}),
         "the certificate that AZURE_CLIENT_CERTIFICATE_PATH names holds no RSA private key with its certificate, or "
         "AZURE_CLIENT_CERTIFICATE_PASSWORD does not open it"},
        {"a certificate the application does not have",
         with({{"AZURE_CLIENT_CERTIFICATE_PATH", unregistered.pem.string()}}), "HTTP 401"},
        {"a managed identity endpoint elsewhere in clear",
         {{"IDENTITY_ENDPOINT", "http://10.1.2.3/msi/token"}, {"IDENTITY_HEADER", AZURE_TEST_IDENTITY_HEADER}},
         "IDENTITY_ENDPOINT must be https or on this machine"},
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
        // An entry that starts with "HTTP" marks a refusal by the token service itself. Its text
        // is checked for parts, whereas messages composed on this side must match to the letter.
        if (c.message.starts_with("HTTP")) {
            // The provider's error names its code and never the secret.
            EXPECT_NE(message.find("invalid_client"), std::string::npos) << message;
            EXPECT_EQ(message.find("not-the-secret"), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // Checked for every case, though only the signed-out CLI prints this marker on its
        // standard error.
        EXPECT_EQ(message.find("eyJleaked"), std::string::npos) << message;
    }
}

TEST_F(EntraTokens, ATokenNearItsExpiryIsBoughtAgain) {
    // Four minutes of life is within the five before expiry: such a token
    // is kept for half its life, then bought again.
    shared_azure().set_settings(Json::object({{"expires_in", Json(240)}}));
    // The counter is shared because the lambda is copied along with the environment: the test
    // moves the clock through its own pointer and the credential's copy sees the change. It is
    // atomic since the credential may be asked from several threads.
    auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
    CredentialEnvironment environment = shared_azure().secret_environment();
    environment.now = [ahead] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead->load()); };
    EntraCredential credential(shared_azure().client(), environment);
    const std::size_t before = issued();
    const std::string first = credential.access_token(STORAGE_SCOPE);
    // Asked again with the clock unmoved: the short life alone must not make the credential buy a
    // token on every call.
    EXPECT_EQ(credential.access_token(STORAGE_SCOPE), first);
    EXPECT_EQ(issued() - before, 1u);
    // The token lives 240 seconds, less than twice the five-minute margin, so it is kept for half
    // its life, 120 seconds. At 125 the next call has to buy a new one, although 115 seconds
    // remain.
    ahead->store(125);
    EXPECT_NE(credential.access_token(STORAGE_SCOPE), first);
    EXPECT_EQ(issued() - before, 2u);
}

TEST_F(EntraTokens, ATokenTheServiceRefusesAsExpiredIsTakenAgainOnce) {
    // The managed identity states an hour; the token itself ends in two
    // seconds, as a revoked one does.
    shared_azure().set_settings(Json::object({{"expires_in", Json(2)}, {"stated_expires_in", Json(3600)}}));
    // `this->` is needed because the local variable of the same name already hides the fixture's
    // method within its own initializer.
    CredentialEnvironment environment = this->environment(
        {{"IDENTITY_ENDPOINT", shared_azure().identity_endpoint()}, {"IDENTITY_HEADER", AZURE_TEST_IDENTITY_HEADER}});
    AzureSdkClientFactory factory(shared_azure().client(), environment);
    AzureBatchProfileConfig profile;
    profile.blob_account_url = quvela::cloud::testing::AZURE_TEST_BLOB_URL;
    // A random name, so that a repeated run does not meet a container left behind by an earlier
    // one.
    const std::string container = "renewal-" + Uuid::random_v4().str().substr(0, 8);
    const std::size_t before = issued();
    factory.blob(profile)->create_container(container);
    EXPECT_EQ(issued() - before, 1u);
    // A real wait is needed: the service judges the token by its own clock, so moving the
    // credential's `now` would not make it expire. Four seconds is past the token's two, while the
    // credential still counts on the stated 3600.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_NO_THROW(factory.blob(profile)->list_blobs(container, "", std::nullopt));
    // One token for creating the container and one after the refusal. A third would mean that the
    // retry bought more than once, and a single one that the stale token had been accepted.
    EXPECT_EQ(issued() - before, 2u);
}

TEST_F(EntraTokens, OneFactoryMakesOneCredentialAndKeepsItsClients) {
    AzureSdkClientFactory factory(shared_azure().client(), shared_azure().secret_environment());
    AzureBatchProfileConfig profile;
    profile.account_url = "https://quvela.westeurope.batch.azure.com";
    profile.blob_account_url = quvela::cloud::testing::AZURE_TEST_BLOB_URL;
    // Differs from `profile` only in the Batch account URL, so the two must share a blob client
    // but not a Batch client.
    AzureBatchProfileConfig other = profile;
    other.account_url = "https://other.eastus.batch.azure.com";
    EXPECT_EQ(factory.credentials_made(), 0);
    EXPECT_EQ(factory.blob(profile), factory.blob(other));
    EXPECT_NE(factory.batch(profile), factory.batch(other));
    // Four calls of blob and two pairs of equal keys would blur the count: what remains is one
    // blob client for both profiles and two Batch clients, 3 in all.
    EXPECT_EQ(factory.cached(), 3u);
    // Building clients bought nothing; tokens from several threads at once
    // share the one credential.
    EXPECT_EQ(factory.credentials_made(), 0);
    const std::size_t before = issued();
    std::vector<std::thread> threads;
    // The four threads start without a token, so they may all find none held at the same moment.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&factory, &profile] {
            // The exception must be caught inside the thread, since one that leaves a thread's
            // function ends the whole process.
            try {
                factory.blob(profile)->list_blobs("absent-container", "", std::nullopt);
            } catch (const std::exception&) {
                // The emulator has no such container; the token is what counts.
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(factory.credentials_made(), 1);
    // One purchase for four callers: the first asks the endpoint while the others wait for its
    // answer, or find the token already held.
    EXPECT_EQ(issued() - before, 1u);
}


// Every member of the chain set up on one machine: an application's secret
// and certificate, a federated token file, App Service's managed identity
// endpoint, the instance metadata service, and both CLIs on PATH.
struct ChainMembers : EntraTokens {
    AzureAppCertificate certificate;
    fs::path token_file;
    fs::path both_clis;   // az and azd
    fs::path only_azd;

    void SetUp() override {
        EntraTokens::SetUp();
        certificate = make_app_certificate(home.path() / "certificate", "quvela-app");
        token_file = home.path() / "federated-token";
        files::write_atomic(token_file, "eyJfederated.assertion.value\n", {.sync = false});
        both_clis = home.path() / "clis";
        only_azd = home.path() / "azd";
        scripted_cli(both_clis, "az", az_answer("az-token"));
        scripted_cli(both_clis, "azd", azd_answer("azd-token"));
        // A directory without "az", since with both programs on PATH the Azure CLI would answer
        // first and the Developer CLI would never be reached.
        scripted_cli(only_azd, "azd", azd_answer("azd-token"));
        // Must follow make_app_certificate, as the registration names the certificate file made
        // there.
        registered();
        shared_azure().clear_metadata_requests();
    }
    // Passes both registrations again together with `more`, so a test that changes one setting
    // does not lose the federated assertion or the certificate. The entries of `more` are
    // appended, so they should not repeat the two keys above.
    void registered(Json more = Json::object()) const {
        JsonObject settings{
            {"federated", Json::array({Json::object({{"client_id", Json(AZURE_TEST_CLIENT_ID)},
                                                     {"assertion", Json("eyJfederated.assertion.value")}})})},
            {"certificates", Json::array({Json::object({{"client_id", Json(AZURE_TEST_CLIENT_ID)},
                                                        {"certificate", Json(certificate.certificate.string())}})})}};
        for (const auto& [key, value] : more.as_object()) settings.emplace_back(key, value);
        shared_azure().set_settings(Json(settings));
    }

    // One row of the chain. Since `variables` also sets up the later members, a credential that
    // tried them in another order would take its token from the wrong place and fail the check of
    // `source`.
    struct Member {
        const char* name;
        process::Environment variables;  // this member's and every later one's
        bool metadata_service = true;    // the client reaches the metadata stand-in
        EntraSource source;
        std::string grant;  // as the token stand-in logs it; empty: a CLI's token
        std::string cli_token;
    };
    std::vector<Member> members() const {
        const process::Environment application = {{"AZURE_TENANT_ID", AZURE_TEST_TENANT},
                                                  {"AZURE_CLIENT_ID", AZURE_TEST_CLIENT_ID}};
        const process::Environment federated = {{"AZURE_FEDERATED_TOKEN_FILE", token_file.string()}};
        const process::Environment app_service = {{"IDENTITY_ENDPOINT", shared_azure().identity_endpoint()},
                                                  {"IDENTITY_HEADER", AZURE_TEST_IDENTITY_HEADER}};
        // PATH is this directory and nothing more, so a CLI installed on the machine that runs the
        // tests cannot answer instead.
        const process::Environment clis = {{"PATH", both_clis.string()}};
        // Joins the lists in order without merging equal names, so the parts given to it must not
        // set the same variable twice.
        const auto join = [](std::initializer_list<process::Environment> parts) {
            process::Environment out;
            for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
            return out;
        };
        return {
            {"a secret", join({application, {{"AZURE_CLIENT_SECRET", AZURE_TEST_SECRET}}, federated, app_service, clis}),
             true, EntraSource::environment, "client_secret", ""},
            {"a PEM certificate",
             join({application, {{"AZURE_CLIENT_CERTIFICATE_PATH", certificate.pem.string()}}, federated, app_service,
                   clis}),
             true, EntraSource::environment, "certificate", ""},
            {"an encrypted PEM certificate (the certificate first)",
             join({application,
                   {{"AZURE_CLIENT_CERTIFICATE_PATH", certificate.encrypted_pem.string()},
                    {"AZURE_CLIENT_CERTIFICATE_PASSWORD", certificate.password}},
                   federated, app_service, clis}),
             true, EntraSource::environment, "certificate", ""},
            {"a PKCS#12 certificate",
             join({application,
                   {{"AZURE_CLIENT_CERTIFICATE_PATH", certificate.pkcs12.string()},
                    {"AZURE_CLIENT_CERTIFICATE_PASSWORD", certificate.password}},
                   federated, app_service, clis}),
             true, EntraSource::environment, "certificate", ""},
            {"a federated token file", join({application, federated, app_service, clis}), true,
             EntraSource::workload_identity, "federated", ""},
            {"App Service's managed identity", join({app_service, clis}), true, EntraSource::managed_identity,
             "managed_identity", ""},
            {"the instance metadata service", clis, true, EntraSource::managed_identity, "imds", ""},
            {"the Azure CLI", clis, false, EntraSource::azure_cli, "", "az-token"},
            {"the Azure Developer CLI", {{"PATH", only_azd.string()}}, false, EntraSource::developer_cli, "",
             "azd-token"},
        };
    }
};

// Goes through the whole chain with two scopes per member and checks three things: where the token
// came from, what was asked for it, and that no later member was bothered.
TEST_F(ChainMembers, EachMemberInTurnBuysItsTokenFromItsOwnService) {
    for (const Member& member : members()) {
        SCOPED_TRACE(member.name);
        shared_azure().clear_metadata_requests();
        // The record files grow across members, so they are removed before each one. The error
        // code overload keeps a removal that fails from throwing.
        for (const char* program : {"az", "azd"}) {
            std::error_code ignored;
            fs::remove(both_clis / (std::string(program) + ".runs"), ignored);
            fs::remove(only_azd / (std::string(program) + ".runs"), ignored);
        }
        // A new credential for each member, because one keeps to the first member that gave it a
        // token.
        EntraCredential credential(shared_azure().client(member.metadata_service), environment(member.variables));
        for (const std::string& scope : {STORAGE_SCOPE, BATCH_SCOPE}) {
            const std::string resource = scope.substr(0, scope.size() - 9);
            const std::size_t before = issued();
            const std::string token = credential.access_token(scope);
            if (member.grant.empty()) {
                EXPECT_EQ(token, member.cli_token);
                EXPECT_EQ(issued(), before);
                continue;
            }
            ASSERT_EQ(issued(), before + 1);
            const Json last = shared_azure().issued().back();
            EXPECT_EQ(last.at("token").as_string(), token);
            EXPECT_EQ(last.at("grant").as_string(), member.grant);
            EXPECT_EQ(last.at("resource").as_string(), resource);
        }
        EXPECT_EQ(credential.source(), member.source);
        // What each member asked, and that none after the one taken was asked.
        const auto az = cli_runs(both_clis, "az");
        // The Developer CLI's row runs the copy in its own directory, so its record lies there.
        // For the other rows the copy to watch is the one beside "az".
        const auto azd = cli_runs(member.source == EntraSource::developer_cli ? only_azd : both_clis, "azd");
        const std::vector<Json> metadata = shared_azure().metadata_requests();
        switch (member.source) {
            case EntraSource::azure_cli:
                // Two runs, one per scope, each with the resource stripped of "/.default".
                EXPECT_EQ(az, (std::vector<std::vector<std::string>>{
                                  {"account", "get-access-token", "--output", "json", "--resource",
                                   "https://storage.azure.com"},
                                  {"account", "get-access-token", "--output", "json", "--resource",
                                   "https://batch.core.windows.net"}}));
                // The Developer CLI sits on the same PATH, so an empty record shows that the chain
                // stopped at the Azure CLI.
                EXPECT_TRUE(azd.empty());
                break;
            case EntraSource::developer_cli:
                // Unlike the Azure CLI, this one is given the whole scope, with "/.default" left
                // on.
                EXPECT_EQ(azd, (std::vector<std::vector<std::string>>{
                                   {"auth", "token", "--output", "json", "--scope", STORAGE_SCOPE},
                                   {"auth", "token", "--output", "json", "--scope", BATCH_SCOPE}}));
                break;
            default:
                // Both CLIs were on PATH for these rows and would have answered, so empty records
                // show that the search ended before them.
                EXPECT_TRUE(az.empty());
                EXPECT_TRUE(azd.empty());
        }
        if (member.grant == "imds") {
            // A probe without the Metadata header, then the token request,
            // for each scope.
            ASSERT_EQ(metadata.size(), 4u);
            // The first request carries no query at all, which tells the probe from the token
            // request after it.
            EXPECT_EQ(metadata[0].at("path").as_string(), "/metadata/identity/oauth2/token");
            EXPECT_EQ(metadata[1].at("path").as_string(),
                      "/metadata/identity/oauth2/token?resource=https%3A%2F%2Fstorage.azure.com&api-version=2018-02-01");
            // The headers are recorded as a list of [name, value] pairs, so the one wanted has to
            // be searched for. Azure's metadata service answers token requests only when they
            // carry "Metadata: true".
            bool flagged = false;
            for (const Json& header : metadata[1].at("headers").as_array())
                flagged = flagged || (header.at(0).as_string() == "Metadata" && header.at(1).as_string() == "true");
            EXPECT_TRUE(flagged);
        } else if (member.source == EntraSource::azure_cli || member.source == EntraSource::developer_cli) {
            // The probe found nothing at the metadata address.
            EXPECT_TRUE(metadata.empty());
        } else {
            EXPECT_TRUE(metadata.empty()) << "a member before the metadata service was passed over";
        }
    }
}

TEST_F(ChainMembers, EachMembersTokenIsRenewedBeforeItExpires) {
    for (const Member& member : members()) {
        SCOPED_TRACE(member.name);
        auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
        CredentialEnvironment environment = this->environment(member.variables);
        environment.now = [ahead] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead->load()); };
        EntraCredential credential(shared_azure().client(member.metadata_service), environment);
        const auto bought = [&] {
            if (member.grant.empty())
                return cli_runs(member.source == EntraSource::azure_cli ? both_clis : only_azd,
                                member.source == EntraSource::azure_cli ? "az" : "azd")
                    .size();
            return issued();
        };
        const std::size_t before = bought();
        credential.access_token(STORAGE_SCOPE);
        // Kept while it has more than five minutes left ...
        ahead->store(50 * 60);
        credential.access_token(STORAGE_SCOPE);
        EXPECT_EQ(bought(), before + 1);
        // ... and bought again, from the same member, within them.
        ahead->store(56 * 60);
        // 56 minutes of the hour are gone and 4 are left, which is inside the margin, so this call
        // must buy.
        credential.access_token(STORAGE_SCOPE);
        EXPECT_EQ(bought(), before + 2);
        // The renewal has to come from the member first chosen, even where later ones on the same
        // machine could answer too.
        EXPECT_EQ(credential.source(), member.source);
    }
}

TEST_F(ChainMembers, WhenNoneGivesATokenTheSentenceNamesWhatEachSaid) {
    // A metadata service without an identity, and two signed-out CLIs whose
    // complaints quote what must not be shown.
    registered(Json::object({{"imds_identity", Json(false)}}));
    // Both CLIs are installed and run here, but exit with 1 and a complaint about signing in,
    // which the message has to turn into the command that helps without quoting the complaint.
    const fs::path signed_out = home.path() / "signed-out";
    scripted_cli(signed_out, "az", "", 1, "ERROR: Please run 'az login' to setup account. eyJleaked");
    scripted_cli(signed_out, "azd", "", 1, "ERROR: not logged in, run `azd auth login` to login eyJleaked");
    // Two other ways to fail: "az" exits with 0 but prints no JSON, and "azd" exits with 2 and a
    // complaint that says nothing of signing in. Neither may be reported as signed out.
    const fs::path broken = home.path() / "broken";
    scripted_cli(broken, "az", "not json eyJleaked");
    scripted_cli(broken, "azd", "", 2, "ERROR: fetching token: eyJleaked");
    struct Case {
        const char* name;
        fs::path clis;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"signed out", signed_out,
         "the Azure CLI is not signed in (run \"az login\"); the Azure Developer CLI is not signed in (run \"azd "
         "auth login\")"},
        {"failing", broken,
         "the Azure CLI answered no access token and expiry; the Azure Developer CLI gave no access token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntraCredential credential(shared_azure().client(true), environment({{"PATH", c.clis.string()}}));
        const std::string message =
            quvela::testing::failure<std::exception>([&] { credential.access_token(STORAGE_SCOPE); });
        // The comparison is exact, so it also rules out that any of the CLIs' own output, with its
        // "eyJleaked", got into the sentence.
        EXPECT_EQ(message,
                  "no Microsoft Entra ID credential was found: AZURE_CLIENT_SECRET and AZURE_CLIENT_CERTIFICATE_PATH "
                  "are not set; AZURE_FEDERATED_TOKEN_FILE is not set; the instance metadata service has no managed "
                  "identity for this machine; " +
                      c.tail);
        // A failed search must not settle on a member, or later calls would be bound to one that
        // never gave a token.
        EXPECT_EQ(credential.source(), std::nullopt);
    }
}

// Falling back to another member after the first success could continue a run under a different
// account, so the credential has to fail instead.
TEST_F(ChainMembers, AMemberThatGaveTokensAndStopsIsNotReplacedByAnother) {
    const fs::path clis = home.path() / "later";
    scripted_cli(clis, "az", az_answer("az-token"));
    scripted_cli(clis, "azd", azd_answer("azd-token"));
    EntraCredential credential(shared_azure().client(), environment({{"PATH", clis.string()}}));
    EXPECT_EQ(credential.access_token(STORAGE_SCOPE), "az-token");
    // The user signs out; the Developer CLI still has another account.
    scripted_cli(clis, "az", "", 1, "ERROR: Please run 'az login' to setup account.");
    // Batch is a scope not asked for before. The Storage token is still held and would be served
    // without running the CLI, so only a new scope brings out the sign-out.
    EXPECT_EQ(quvela::testing::failure<std::exception>([&] { credential.access_token(BATCH_SCOPE); }),
              "Microsoft Entra ID tokens came from the Azure CLI, which gives no more: the Azure CLI is not signed in "
              "(run \"az login\")");
    // The record covers the whole test, so the Developer CLI was run neither at first nor after
    // the Azure CLI stopped.
    EXPECT_TRUE(cli_runs(clis, "azd").empty());
}

// The identity library's default chain (Node) with the same environment,
// against the same stand-ins under their production names: what each
// member sends must be what the library sends.
struct IdentityLibraryOracle : ChainMembers {
    // Takes the variables by value because it adds HOME, the same one that environment() gives the
    // credential, and extends PATH.
    Json library_token(process::Environment variables, const std::string& scope) const {
        variables.emplace_back("HOME", home.path().string());
        // The launcher's own programs after the member's.
        bool pathed = false;
        for (auto& [name, value] : variables)
            if (name == "PATH") {
                // The system directories go behind the member's, so its "az" or "azd" is still
                // found first, even on a machine that has a real one installed.
                value += ":/usr/bin:/bin";
                pathed = true;
            }
        if (!pathed) variables.emplace_back("PATH", "/usr/bin:/bin");
        return shared_azure().identity_library_token(std::move(variables), scope);
    }
};

// What of a token grant both must agree on: the form's fields of the
// protocol and, for a certificate, the assertion's header and claims.
Json grant_shape(const Json& issued) {
    // The shape leaves out what may rightly differ between two askers, above all the signed
    // assertion, which is not the same text each time it is made.
    JsonObject out{{"grant", issued.at("grant")}, {"client_id", issued.at("client_id")},
                   {"resource", issued.at("resource")}};
    JsonObject form;
    // A field that is absent is left out rather than written as null. Sent by one side only, it
    // therefore makes the two shapes differ.
    for (const char* field : {"grant_type", "client_id", "scope", "client_assertion_type"})
        if (const Json* value = issued.at("form").find(field)) form.emplace_back(field, *value);
    out.emplace_back("form", Json(form));
    // Present for certificate grants only. The decoded header and claims stand in for the
    // assertion's text, whose signature would not compare equal.
    if (const Json* header = issued.find("assertion_header")) {
        out.emplace_back("assertion_header", *header);
        out.emplace_back("assertion_claims", issued.at("assertion_claims"));
    }
    return Json(out);
}

// The token request of the managed identity endpoints: path and query, and
// the headers both send that the service reads.
Json identity_request_shape(const Json& request) {
    JsonObject headers;
    for (const Json& header : request.at("headers").as_array()) {
        std::string name = header.at(0).as_string();
        // Header names are case-insensitive in HTTP, and two clients may spell them differently.
        // The lambda takes an unsigned char because tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // Other headers, such as those naming the client program, differ between the two askers
        // and are not compared. Those kept stay in the order they were sent.
        if (name == "metadata" || name == "x-identity-header" || name == "accept")
            headers.emplace_back(name, header.at(1));
    }
    return Json::object({{"method", request.at("method")}, {"path", request.at("path")}, {"headers", Json(headers)}});
}

// For each member, the credential and then the library buy a Storage token under the same
// conditions. Their requests are reduced to shapes and compared, so a change to what the
// credential sends fails here unless the library does the same.
TEST_F(IdentityLibraryOracle, EachMemberAsksItsServiceAsTheIdentityLibraryDoes) {
    ASSERT_TRUE(shared_azure().host_map) << "the token stand-in needs port 443 of an address of its own";
    for (const Member& member : members()) {
        // The library reads PEM certificates only.
        if (std::string(member.name) == "a PKCS#12 certificate") continue;
        SCOPED_TRACE(member.name);
        process::Environment library_variables = member.variables;
        // The library skips its probe of the metadata address where this
        // names another, and asks that one: the stand-in's, never the
        // link-local address itself. Before a CLI it has no identity there.
        library_variables.emplace_back("AZURE_POD_IDENTITY_AUTHORITY_HOST", "http://" + shared_azure().metadata_host());
        registered(member.grant.empty() ? Json::object({{"imds_identity", Json(false)}}) : Json::object());
        std::vector<std::string> shapes;
        std::vector<std::vector<std::vector<std::string>>> cli_arguments;
        // Pass 0 is the credential, pass 1 the library. All records are cleared at the start of
        // each pass, so what is found afterwards belongs to that asker alone.
        for (int asker = 0; asker < 2; ++asker) {
            shared_azure().clear_metadata_requests();
            shared_azure().tokens->clear_requests();
            for (const fs::path& dir : {both_clis, only_azd})
                for (const char* program : {"az", "azd"}) {
                    std::error_code ignored;
                    fs::remove(dir / (std::string(program) + ".runs"), ignored);
                }
            const std::size_t before = issued();
            std::string token;
            if (asker == 0) {
                EntraCredential credential(shared_azure().client(member.metadata_service),
                                           environment(member.variables));
                token = credential.access_token(STORAGE_SCOPE);
            } else {
                token = library_token(library_variables, STORAGE_SCOPE).at("token").as_string();
            }
            if (member.grant.empty()) {
                EXPECT_EQ(token, member.cli_token);
                const fs::path dir = member.source == EntraSource::azure_cli ? both_clis : only_azd;
                // Pushed once per pass, so index 0 holds the credential's runs and index 1 the
                // library's.
                cli_arguments.push_back(cli_runs(dir, member.source == EntraSource::azure_cli ? "az" : "azd"));
                continue;
            }
            ASSERT_EQ(issued(), before + 1);
            const Json last = shared_azure().issued().back();
            EXPECT_EQ(last.at("token").as_string(), token);
            if (member.grant == "managed_identity") {
                std::vector<Json> asked;
                for (const Json& request : shared_azure().tokens->requests())
                    if (request.at("path").as_string().starts_with("/msi/token")) asked.push_back(request);
                ASSERT_EQ(asked.size(), 1u);
                shapes.push_back(write_json(identity_request_shape(asked[0])));
            } else if (member.grant == "imds") {
                const std::vector<Json> asked = shared_azure().metadata_requests();
                ASSERT_FALSE(asked.empty());
                // The token request is the last one: the credential sends its probe first, and
                // that has no counterpart on the library's side.
                shapes.push_back(write_json(identity_request_shape(asked.back())));
            } else {
                shapes.push_back(write_json(grant_shape(last)));
            }
        }
        if (member.grant.empty()) {
            ASSERT_EQ(cli_arguments.size(), 2u);
            EXPECT_EQ(cli_arguments[0], cli_arguments[1]);
            // Needed beside the equality above, which two empty records would satisfy as well.
            EXPECT_EQ(cli_arguments[0].size(), 1u);
        } else {
            // Stops the test here if a pass left no shape, as the next line reads both entries by
            // index.
            ASSERT_EQ(shapes.size(), 2u);
            EXPECT_EQ(shapes[0], shapes[1]);
        }
    }
}

}  // namespace
}  // namespace quvela::compute::cloud::azure
