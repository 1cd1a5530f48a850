#include "compute/cloud/gcp/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compute/cloud/gcp/clients.hpp"
#include "compute/cloud/gcp/errors.hpp"
#include "core/files.hpp"
#include "support/cloud/gcp_sign_in.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace fs = std::filesystem;
using quvela::cloud::testing::gcp_test_key;
using quvela::cloud::testing::shared_gcp;
using quvela::testing::error_text;
using namespace quvela::cloud::testing::gcp_sign_in;

TEST(GcpCredentials, BothKeyFileTypesBuyATokenTheEndpointAccepts) {
    register_identities();
    Fixture fixture;
    struct Case {
        std::string type;
        std::string content;
        std::string grant;
        std::string subject;
    };
    // The subject differs by type: a user's grant is recorded under the OAuth client's id, a
    // service account's under the account itself.
    const Case cases[] = {
        {"authorized_user", user_file(), "refresh_token", CLIENT_ID},
        {"service_account", service_account_file(), std::string(JWT_BEARER_GRANT), SERVICE_ACCOUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Dropping the tokens of the row before is what lets the size check below demand exactly
        // one: a sign-in that bought two tokens would fail it.
        shared_gcp().clear_tokens();
        const fs::path file = fixture.write(c.type + ".json", c.content);
        auto credentials = fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
        const std::string token = credentials.access_token();
        const auto issued = shared_gcp().tokens();
        ASSERT_EQ(issued.size(), 1u);
        EXPECT_EQ(issued[0].at("token").as_string(), token);
        EXPECT_EQ(issued[0].at("grant").as_string(), c.grant);
        EXPECT_EQ(issued[0].at("subject").as_string(), c.subject);
        // Only the service account's grant carries a signed assertion, so only its record has
        // claims worth reading.
        if (c.type == "service_account") {
            const Json& claims = issued[0].at("claims");
            EXPECT_EQ(claims.at("aud").as_string(), GOOGLE_TOKEN_URL);
            EXPECT_EQ(claims.at("scope").as_string(), CLOUD_PLATFORM_SCOPE);
            // The issue time must equal the fixture's counter exactly, which shows that the
            // assertion is dated by the injected clock and not by the system's.
            EXPECT_EQ(claims.at("iat").as_int64(), fixture.seconds->load());
            // The span is ASSERTION_LIFETIME in seconds: one hour, 3600.
            EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 3600);
        }
    }
}

// Google's own library gets tokens from the stand-in with the same files,
// and is refused with the wrong key as we are.
TEST(GcpCredentials, StandInTakesTheGrantsOfGooglesLibrary) {
    register_identities();
    Fixture fixture;
    // An empty grant marks the row that must be refused: its service account file is made with key
    // 1 instead of the default key, so the assertion's signature does not match the registered
    // account.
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
        // This has to be an ASSERT: the lines after it index issued[0], which would be undefined
        // on an empty list. The library's answer is printed because it holds the error when no
        // token came.
        ASSERT_EQ(issued.size(), 1u) << write_json(answer);
        EXPECT_EQ(answer, Json::object({{"token", issued[0].at("token")}}));
        EXPECT_EQ(issued[0].at("grant").as_string(), grant);
    }
}

// What the stand-in saw of one sign-in: its requests, and who the last
// token issued speaks for (without the moments an assertion names).
struct SignIn {
    // In the order they were made, which the comparisons of hosts and of whole requests rely on.
    std::vector<Json> exchanges;
    // Subject, grant and remaining claims of the last token issued; left as a default Json when
    // none was.
    Json token;
};

SignIn observed() {
    SignIn seen;
    seen.exchanges = shared_gcp().exchanges();
    const auto issued = shared_gcp().tokens();
    // Without this return, back() would be called on an empty list; the exchanges gathered so far
    // are still handed back, so a failed sign-in can be looked at too.
    if (issued.empty()) return seen;
    JsonObject claims;
    // Grants without an assertion may have no claims object, and then the copied claims stay
    // empty. The issue and expiry times are left out because our sign-in runs on the fixture's
    // clock and the library's at another moment; they would differ even when the principal is the
    // same.
    if (const Json& named = issued.back().at("claims"); named.is_object())
        for (const auto& [key, value] : named.as_object())
            if (key != "iat" && key != "exp") claims.emplace_back(key, value);
    seen.token = Json::object({{"subject", issued.back().at("subject")},
                               {"grant", issued.back().at("grant")},
                               {"claims", Json(std::move(claims))}});
    return seen;
}

// Clears tokens and exchanges together, since observed reads both and a leftover in either would
// be taken for part of the next sign-in.
void forget_sign_ins() {
    shared_gcp().clear_tokens();
    shared_gcp().clear_exchanges();
}

// Every way of signing in that a credentials file names, each against the
// stand-ins of the token endpoint, the Security Token Service, the IAM
// Credentials API and an identity provider, by their production names; and
// Google's own library, given the same file, makes the same requests and
// ends with a token for the same principal.
TEST(GcpCredentials, EveryChainMemberSignsInAsGooglesLibraryDoes) {
    register_identities();
    Fixture fixture;
    const fs::path workload_token = fixture.write("federation/workload-token", WORKLOAD_SUBJECT_TOKEN);
    const fs::path workforce_json = fixture.write(
        "federation/workforce.json", write_json(Json::object({{"id_token", WORKFORCE_SUBJECT_TOKEN}})));
    // Parsed because an impersonation file embeds its source as a JSON object, not as text.
    const Json user = parse_json(user_file());
    struct Case {
        const char* name;
        std::string content;
        std::string subject;
        std::string grant;
        std::vector<std::string> hosts;  // of the exchanges, in order
    };
    // The identity provider answers only when this header is sent, so a sign-in that dropped the
    // file's headers would fail here; the refusal test further down leaves it out on purpose.
    const Json text_from_url = Json::object(
        {{"url", shared_gcp().subject_token_url("text")}, {"headers", Json::object({{IDP_HEADER, IDP_HEADER_VALUE}})}});
    const Json json_from_url = Json::object({{"url", shared_gcp().subject_token_url("json")},
                                             {"headers", Json::object({{IDP_HEADER, IDP_HEADER_VALUE}})},
                                             {"format", Json::object({{"type", "json"},
                                                                      {"subject_token_field_name", "id_token"}})}});
    const std::string idp = shared_gcp().metadata_host();
    // The hosts show the length of each chain. A subject token read from a file costs no request,
    // so a plain workload pool has one exchange; reading it from a URL adds one in front, and
    // impersonation adds one at the end. When a row impersonates, the expected subject is the
    // target account and not the source that signed in first.
    const Case cases[] = {
        {"a user impersonating a service account", impersonated_file(user), TARGET, "impersonation",
         {"oauth2.googleapis.com", "iamcredentials.googleapis.com"}},
        // Google's library for Node sends a service account's assertion to
        // the older name of the token endpoint whatever the file says: the
        // file names that one, so both ask the same.
        {"a service account impersonating through a delegate",
         impersonated_file(service_account_json().with("token_uri", "https://www.googleapis.com/oauth2/v4/token"),
                           {DELEGATE}),
         TARGET, "impersonation", {"www.googleapis.com", "iamcredentials.googleapis.com"}},
        {"a workload pool, its token in a text file",
         write_json(external_json(WORKLOAD_AUDIENCE, JWT_TYPE, Json::object({{"file", workload_token.string()}}))),
         WORKLOAD_PRINCIPAL, std::string(TOKEN_EXCHANGE_GRANT), {"sts.googleapis.com"}},
        {"a workforce pool impersonating a service account for half an hour, its token a json file's field",
         write_json(external_json(WORKLOAD_AUDIENCE, JWT_TYPE,
                                  Json::object({{"file", workforce_json.string()},
                                                {"format", Json::object({{"type", "json"},
                                                                         {"subject_token_field_name", "id_token"}})}}))
                        .with("subject_token_type", ID_TOKEN_TYPE)
                        .with("audience", WORKFORCE_AUDIENCE)
                        .with("workforce_pool_user_project", "quvela-billing")
                        .with("service_account_impersonation_url", impersonation_url(TARGET))
                        .with("service_account_impersonation", Json::object({{"token_lifetime_seconds", 1800}}))),
         TARGET, "impersonation", {"sts.googleapis.com", "iamcredentials.googleapis.com"}},
        {"a workforce pool, its token from a URL as text, billed to the user's project",
         write_json(external_json(WORKFORCE_AUDIENCE, ID_TOKEN_TYPE, text_from_url)
                        .with("workforce_pool_user_project", "quvela-billing")),
         WORKFORCE_PRINCIPAL, std::string(TOKEN_EXCHANGE_GRANT), {idp, "sts.googleapis.com"}},
        {"a workforce pool's OAuth client, its token a URL's json field",
         write_json(external_json(WORKFORCE_AUDIENCE, ID_TOKEN_TYPE, json_from_url)
                        .with("workforce_pool_user_project", "quvela-billing")
                        .with("client_id", STS_CLIENT_ID)
                        .with("client_secret", STS_CLIENT_SECRET)),
         WORKFORCE_PRINCIPAL, std::string(TOKEN_EXCHANGE_GRANT), {idp, "sts.googleapis.com"}},
    };
    // Each row runs twice on the same file, first through our code and then through Google's
    // library, with the records cleared before each run so that the two can be compared request by
    // request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = fixture.write("chain.json", c.content);
        forget_sign_ins();
        auto credentials = fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
        const std::string token = credentials.access_token();
        const SignIn ours = observed();
        // Guards the back() below, which must not be called on an empty list.
        ASSERT_FALSE(shared_gcp().tokens().empty());
        // An impersonating chain may issue several tokens; the caller must get the last, the
        // target's, and not the one bought for the source.
        EXPECT_EQ(shared_gcp().tokens().back().at("token").as_string(), token);
        EXPECT_EQ(ours.token.at("subject").as_string(), c.subject);
        EXPECT_EQ(ours.token.at("grant").as_string(), c.grant);
        std::vector<std::string> hosts;
        for (const Json& exchange : ours.exchanges) hosts.push_back(exchange.at("host").as_string());
        EXPECT_EQ(hosts, c.hosts);
        // The token works where the services check it.
        https::Request whoami;
        // Presents the token as a bearer header to a service and reads back whom it speaks for.
        // This checks the token in use, beyond what the issuing side recorded about it.
        whoami.url = "https://storage.googleapis.com/whoami";
        whoami.headers = {{"Authorization", "Bearer " + token}};
        EXPECT_EQ(parse_json(shared_gcp().client()->perform(whoami).body).at("subject").as_string(), c.subject);

        // Our own requests have been copied into ours by now. Without this clearing the library's
        // record would begin with them and the counts would not match.
        forget_sign_ins();
        const Json answer = quvela::cloud::testing::run_google_auth(file);
        const SignIn library = observed();
        ASSERT_TRUE(answer.find("token")) << write_json(answer);
        EXPECT_EQ(library.token, ours.token);
        // An ASSERT, because the loop below indexes both lists by the length of ours.
        ASSERT_EQ(library.exchanges.size(), ours.exchanges.size());
        // The requests are compared as written JSON, so a mismatch prints both texts in full, with
        // the position of the request in the chain.
        for (std::size_t i = 0; i < ours.exchanges.size(); ++i)
            EXPECT_EQ(write_json(library.exchanges[i]), write_json(ours.exchanges[i])) << i;
    }
}

// Each renewal runs the chain again from the file: the source signs in
// anew, a rotated subject token is read, and a token that lives less than
// twice the margin is renewed at half its life rather than at every call.
TEST(GcpCredentials, ChainTokensAreRenewedThroughTheWholeChainBeforeTheyExpire) {
    // Each row tests one second before the moment of renewal and again just after it, and counts
    // exchanges to see whether the whole chain ran.
    Fixture fixture;
    const fs::path subject = fixture.write("federation/token", WORKLOAD_SUBJECT_TOKEN);
    const std::string rotated = std::string(WORKLOAD_SUBJECT_TOKEN) + "-rotated";
    struct Case {
        const char* name;
        std::string content;
        int expires_in;
        std::int64_t kept_until;  // seconds after the first token
        std::size_t exchanges;    // of one sign-in
    };
    // Renewal falls five minutes before expiry: for an hour's token at 3600 - 300 = 3300 seconds,
    // so 3299 is the last second it is kept. A token of 240 seconds lives less than twice the
    // margin (600), so it is renewed at half its life, 120, and kept until 119. With the plain
    // margin it would count as due from the start and be bought again at every call.
    const Case cases[] = {
        {"an impersonated user", impersonated_file(parse_json(user_file())), 3599, 3300 - 1, 2},
        {"a workload pool", write_json(external_json(WORKLOAD_AUDIENCE, JWT_TYPE, Json::object({{"file", subject.string()}}))),
         3600, 3300 - 1, 1},
        {"a workload pool whose tokens live four minutes",
         write_json(external_json(WORKLOAD_AUDIENCE, JWT_TYPE, Json::object({{"file", subject.string()}}))), 240,
         120 - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registered anew in each row, both for the row's token lifetime and because the row
        // before left the pool knowing only the rotated subject token. The exchange counts below
        // are totals from zero, so they also need the earlier rows' requests to be gone.
        register_identities(c.expires_in);
        // Puts the first subject token back, since the previous row ended with the rotated one in
        // this file.
        fixture.write("federation/token", WORKLOAD_SUBJECT_TOKEN);
        const fs::path file = fixture.write("renewed.json", c.content);
        auto credentials = fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
        // Read in each row rather than once: the clock is the fixture's and stays where the
        // previous row moved it.
        const std::int64_t start = fixture.seconds->load();
        const std::string first = credentials.access_token();
        *fixture.seconds = start + c.kept_until;
        // The count after this second call is still that of one sign-in, so the held token was
        // returned without any request.
        EXPECT_EQ(credentials.access_token(), first);
        EXPECT_EQ(shared_gcp().exchanges().size(), c.exchanges);

        // The pool now knows only the rotated token, and the file holds it.
        Json settings = parse_json(files::read_file(shared_gcp().dir / "settings.json"));
        JsonArray pools = settings.at("workload_pools").as_array();
        pools[0] = pools[0].with("subject_token", rotated);
        shared_gcp().set_settings(settings.with("workload_pools", Json(std::move(pools))));
        // Pool and file change together while the old access token is still held. From here a
        // renewal that reused the subject token of the first sign-in would be refused. The
        // impersonated user's row does not read this file, so there only the fresh run of the
        // chain is tested.
        fixture.write("federation/token", rotated);
        // The impersonated token's end is the service's clock's: a few
        // seconds of slack past the moment of renewal.
        *fixture.seconds = start + c.kept_until + 6;
        const std::string second = credentials.access_token();
        EXPECT_NE(second, first);
        // Twice the exchanges means that every step ran again. For the impersonated user that is 4
        // and not 3: the source's token is bought anew as well, not kept from the first sign-in.
        EXPECT_EQ(shared_gcp().exchanges().size(), 2 * c.exchanges);
        // The renewed token is held in its turn, so this call adds no exchange.
        EXPECT_EQ(credentials.access_token(), second);
        EXPECT_EQ(shared_gcp().exchanges().size(), 2 * c.exchanges);
    }
}

// A file that cannot sign in says what is wrong, or what is supported, in
// one sentence before any request, and shows no subject token.
TEST(GcpCredentials, ChainFilesThatCannotSignInSayWhyWithoutARequest) {
    register_identities();
    Fixture fixture;
    const fs::path subject = fixture.write("federation/token", WORKLOAD_SUBJECT_TOKEN);
    // Valid JSON, but without the id_token field that its row asks for, so the file is read and
    // parsed and the failure comes from the missing field.
    const fs::path no_field = fixture.write("federation/other.json", R"({"access_token": "x"})");
    const Json from_file = Json::object({{"file", subject.string()}});
    // A complete file that would sign in; most rows replace or add one member of it, so the error
    // can only come from that member.
    const Json workload = external_json(WORKLOAD_AUDIENCE, JWT_TYPE, from_file);
    const std::string external = "RuntimeError: Google Cloud external_account credentials ";
    // The expected texts are whole messages, compared for equality, so rewording an error means
    // changing it here too. The lifetime row asks for 50000 seconds, past the 43200 (12 hours) of
    // LONGEST_IMPERSONATION_LIFETIME. The row with both a file and a url is refused although
    // either would do alone, and an impersonation whose source is itself an impersonation is
    // refused rather than followed.
    const std::pair<Json, std::string> cases[] = {
        {workload.with("credential_source",
                       Json::object({{"environment_id", "aws1"},
                                     {"region_url", "http://169.254.169.254/latest/meta-data/placement/availability-zone"},
                                     {"regional_cred_verification_url",
                                      "https://sts.{region}.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15"}})),
         external + "sourced from AWS are not supported; use a credential_source with a file or a url"},
        {workload.with("credential_source",
                       Json::object({{"executable", Json::object({{"command", "/usr/local/bin/fetch-token"}})}})),
         external + "sourced from an executable are not supported; use a credential_source with a file or a url"},
        {workload.with("credential_source", from_file.with("url", shared_gcp().subject_token_url("text"))),
         "RuntimeError: the credential_source of Google Cloud external_account credentials must name either a file "
         "or a url"},
        {workload.with("credential_source", from_file.with("format", Json::object({{"type", "json"}}))),
         "RuntimeError: a json credential_source of Google Cloud external_account credentials needs a "
         "subject_token_field_name"},
        {workload.with("credential_source", from_file.with("format", Json::object({{"type", "xml"}}))),
         "RuntimeError: the credential_source format of Google Cloud external_account credentials must be text or "
         "json"},
        {workload.with("token_url", "http://sts.googleapis.com/v1/token"),
         external + "need a token_url that is an HTTPS URL"},
        {workload.with("service_account_impersonation_url", "http://iamcredentials.googleapis.com/v1/x"),
         external + "need a service_account_impersonation_url that is an HTTPS URL"},
        {workload.with("workforce_pool_user_project", "quvela-billing"),
         "RuntimeError: the workforce_pool_user_project of Google Cloud external_account credentials is only for a "
         "workforce pool's audience"},
        {workload.with("universe_domain", "example-universe.example"),
         external + "of a universe other than googleapis.com are not supported"},
        {workload.with("service_account_impersonation", Json::object({{"token_lifetime_seconds", 50000}})),
         "RuntimeError: the token_lifetime_seconds of Google Cloud external_account credentials must be a whole "
         "number of seconds from 1 to 43200"},
        {workload.with("credential_source", Json::object({{"file", (fixture.home.path() / "gone").string()}})),
         "RuntimeError: the subject token file could not be read: " + (fixture.home.path() / "gone").string()},
        {workload.with("credential_source",
                       Json::object({{"file", no_field.string()},
                                     {"format", Json::object({{"type", "json"}, {"subject_token_field_name", "id_token"}})}})),
         "RuntimeError: the subject token file " + no_field.string() + " held no subject token"},
        {parse_json(impersonated_file(parse_json(impersonated_file(parse_json(user_file()))))),
         "RuntimeError: the source_credentials of Google Cloud impersonated_service_account credentials cannot be "
         "impersonated themselves; use authorized_user, service_account or external_account source credentials"},
        {parse_json(impersonated_file(parse_json(user_file()))).with("delegates", "hop"),
         "RuntimeError: the delegates of Google Cloud impersonated_service_account credentials must be a list of "
         "service accounts"},
        {parse_json(impersonated_file(parse_json(user_file())))
             .with("service_account_impersonation_url", "http://iamcredentials.googleapis.com/v1/x"),
         "RuntimeError: Google Cloud impersonated_service_account credentials need a "
         "service_account_impersonation_url that is an HTTPS URL"},
    };
    // The credentials are built and asked inside the lambda, so an error counts wherever in the
    // two steps it is thrown.
    for (const auto& [content, expected] : cases) {
        const fs::path file = fixture.write("refused.json", write_json(content));
        const std::string text = error_text([&] {
            fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}})).access_token();
        });
        EXPECT_EQ(text, expected);
        EXPECT_EQ(text.find(WORKLOAD_SUBJECT_TOKEN), std::string::npos);
    }
    // Checked once after the loop: the exchanges add up over the rows, so a single request from
    // any of them fails the test.
    EXPECT_TRUE(shared_gcp().exchanges().empty());
}

// A refusal on the way names who refused, as the service named it, and
// shows none of the tokens that went there.
TEST(GcpCredentials, ChainRefusalsNameTheServiceThatRefused) {
    register_identities();
    Fixture fixture;
    // Carries the word "secret" so that the search at the end of the test would notice the subject
    // token if it were quoted in an error.
    const fs::path subject = fixture.write("federation/token", "eyJ.not-the-pools-token.secret");
    // Each row breaks one link and leaves the others whole, so the refusal comes from a known
    // service. The row without the header still names the project to bill, and so fails at the
    // identity provider; the row without the project sends the header, gets its subject token and
    // fails one step later, at the Security Token Service.
    const struct {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"a service account that may not act as the target without its delegate",
         impersonated_file(service_account_json()),
         "ProviderHttpError: The IAM Service Account Credentials API refused generateAccessToken: HTTP 403 "
         "PERMISSION_DENIED."},
        {"a subject token the pool does not trust",
         write_json(external_json(WORKLOAD_AUDIENCE, JWT_TYPE, Json::object({{"file", subject.string()}}))),
         "ProviderHttpError: The Google Security Token Service refused a token grant: HTTP 400 invalid_grant."},
        {"an identity provider asked without the header it needs",
         write_json(external_json(WORKFORCE_AUDIENCE, ID_TOKEN_TYPE,
                                  Json::object({{"url", shared_gcp().subject_token_url("text")}}))
                        .with("workforce_pool_user_project", "quvela-billing")),
         "ProviderHttpError: The credential source URL refused a subject token: HTTP 400."},
        {"a workforce pool without a project to bill",
         write_json(external_json(WORKFORCE_AUDIENCE, ID_TOKEN_TYPE,
                                  Json::object({{"url", shared_gcp().subject_token_url("text")},
                                                {"headers", Json::object({{IDP_HEADER, IDP_HEADER_VALUE}})}}))),
         "ProviderHttpError: The Google Security Token Service refused a token grant: HTTP 400 invalid_request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = fixture.write("refused.json", c.content);
        const std::string text = error_text([&] {
            fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}})).access_token();
        });
        EXPECT_EQ(text, c.expected);
        // The second text is the prefix of Google's access tokens. It matters for the
        // impersonation row, where the source has already been given a token that is sent on to
        // the service that refuses.
        for (const char* secret : {"secret", "ya29."}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

// Three usable files exist at once, one for each place searched, so a wrong order shows up as the
// wrong path and not as a missing file.
TEST(GcpCredentials, KeyFileSearchOrder) {
    Fixture fixture;
    const fs::path named = fixture.write("named.json", user_file());
    const fs::path sdk_config = fixture.write("sdk/application_default_credentials.json", user_file());
    const fs::path gcloud = fixture.write(".config/gcloud/application_default_credentials.json", user_file());
    const fs::path empty_config = fixture.home.path() / "empty";
    // The folder must exist and hold no key file, so that its row tests a missing file inside a
    // configured folder rather than a missing folder.
    fs::create_directories(empty_config);
    struct Case {
        const char* name;
        CredentialEnvironment environment;
        fs::path expected;
    };
    // A path in GOOGLE_APPLICATION_CREDENTIALS is returned without regard to whether the file
    // exists. CLOUDSDK_CONFIG replaces the folder under HOME instead of being tried before it: the
    // last row yields an empty path although HOME's file is there. The second row is used again by
    // index below, so the order of the rows matters.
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
    // Only the path is worked out here; no file is parsed and no sign-in begins.
    for (const Case& c : cases) EXPECT_EQ(credentials_file(c.environment.variables), c.expected) << c.name;

    // Without any file the resolution says where it looked; with a variable
    // naming a missing file it does not fall back to gcloud's.
    EXPECT_EQ(error_text([&] {
                  fixture.credentials(fixture.environment({{"CLOUDSDK_CONFIG", empty_config}})).access_token();
              }),
              "RuntimeError: no Google Cloud Application Default Credentials were found: set "
              "GOOGLE_APPLICATION_CREDENTIALS to a key file or run \"gcloud auth application-default login\"");
    // Row 1 names the missing file while HOME still holds a usable one, so falling back would end
    // in some other result than this error.
    EXPECT_EQ(error_text([&] { fixture.credentials(cases[1].environment).access_token(); }),
              "RuntimeError: the Google Cloud credentials file could not be read: " +
                  (fixture.home.path() / "missing.json").string());
}

TEST(GcpCredentials, OtherTypesFailNamingThemselvesWithoutARequest) {
    register_identities();
    Fixture fixture;
    // Covers types that are not supported, supported types that lack members they need, a file
    // without a type and a file whose JSON is not an object. The first row's message quotes the
    // type it found and lists those that work.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type": "external_account_authorized_user", "audience": "//iam.googleapis.com/x"})",
         "RuntimeError: Google Cloud credentials of type \"external_account_authorized_user\" are not supported; "
         "use authorized_user, service_account, impersonated_service_account or external_account credentials"},
        {R"({"type": "impersonated_service_account", "service_account_impersonation_url": "https://x/y"})",
         "RuntimeError: Google Cloud impersonated_service_account credentials need source_credentials and "
         "service_account_impersonation_url"},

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
        // Only the beginning is compared, because some of these messages go on after their colon.
        EXPECT_TRUE(text.starts_with(expected)) << text;
    }
    EXPECT_EQ(token_requests(), 0);
}

// Walks one service account's credentials through three tokens, checking the second just before
// and the second of each renewal, and then the renewal under concurrent callers.
TEST(GcpCredentials, TokenIsKeptUntilShortlyBeforeItExpires) {
    register_identities(3600);
    Fixture fixture;
    const fs::path file = fixture.write("sa.json", service_account_file());
    auto credentials = fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
    const std::string first = credentials.access_token();
    const std::int64_t start = fixture.seconds->load();
    // Valid for an hour, bought anew five minutes before its end.
    *fixture.seconds = start + 3600 - 300 - 1;
    // At 3299 seconds the token still has 301 left, one more than the margin, so the first one is
    // returned and the request count stays at 1.
    EXPECT_EQ(credentials.access_token(), first);
    EXPECT_EQ(token_requests(), 1);
    *fixture.seconds = start + 3600 - 300;
    // At 3300 seconds exactly 300 are left, and that already counts as due: the boundary belongs
    // to the renewal.
    const std::string second = credentials.access_token();
    EXPECT_NE(second, first);
    EXPECT_EQ(token_requests(), 2);
    // The new assertion is issued at the clock's time.
    EXPECT_EQ(shared_gcp().tokens().back().at("claims").at("iat").as_int64(), start + 3300);
    EXPECT_EQ(credentials.access_token(), second);
    EXPECT_EQ(token_requests(), 2);

    // Callers on several threads at expiry share one new token.
    *fixture.seconds = start + 2 * 3300;
    // Sized before the threads start, so the references they hold stay valid; each thread writes
    // only its own element, which needs no lock. The clock now stands at 6600, where the second
    // token, bought at 3300 and ending at 6900, is due.
    std::vector<std::string> seen(4);
    {
        // The inner block ends the life of the threads: a jthread joins when it is destroyed, so
        // the counts and the strings are read only after every caller has finished.
        std::vector<std::jthread> callers;
        for (auto& token : seen) callers.emplace_back([&credentials, &token] { token = credentials.access_token(); });
    }
    // Three in total, so the four callers caused one purchase between them. Callers that each
    // renewed for themselves would bring it to 6.
    EXPECT_EQ(token_requests(), 3);
    for (const auto& token : seen) EXPECT_EQ(token, seen.front());
    EXPECT_NE(seen.front(), second);
}

// The file is well formed and its key can be read, so the assertion is signed and sent; the
// refusal comes from the endpoint's check of the signature.
TEST(GcpCredentials, AssertionSignedWithAnotherKeyIsRefused) {
    register_identities();
    Fixture fixture;
    const fs::path file = fixture.write("sa.json", service_account_file(1));
    auto credentials = fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
    try {
        credentials.access_token();
        // Reached only when access_token returns, which would mean that the wrong key had been
        // accepted. An exception of another type leaves the test uncaught and fails it as well.
        FAIL() << "no error";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.service_code(), "invalid_grant");
        // The service's own code is kept as it was sent, while failure_status gives it in upper
        // case.
        EXPECT_EQ(failure_status(error), "INVALID_GRANT");
    }
    EXPECT_TRUE(shared_gcp().tokens().empty());
}

TEST(GcpCredentials, NoSecretReachesAnErrorText) {
    register_identities();
    Fixture fixture;
    // Beside the two credentials of a user, these are pieces of text from a private key in PEM
    // form, so quoting part of the key file is noticed too.
    const std::string secrets[] = {CLIENT_SECRET, REFRESH_TOKEN, "PRIVATE KEY", "MII"};
    std::string broken_key = service_account_file();
    // Changes one character and keeps the length, so the file remains valid JSON and the failure
    // comes from reading the key, not from parsing the file.
    broken_key.replace(broken_key.find("MII"), 3, "MIX");
    // A refusal body that repeats the refresh token and the client secret in its description. An
    // error that passed the service's description on to the caller would show both.
    const std::string echoing_refusal = R"({"error": "invalid_grant", "error_description": "refresh token )" +
                                        std::string(REFRESH_TOKEN) + " of " + CLIENT_SECRET + R"("})";
    struct Case {
        const char* name;
        std::string content;
        // Rows without faults of their own get an empty list, which also replaces the faults of
        // the row before.
        Json faults = Json::array();
        // True where the failure is meant to come from the endpoint's answer; the other rows must
        // fail before anything is sent.
        bool reaches_endpoint = false;
    };
    // The cut-off file loses its last three characters and with them its closing brace. The plain
    // HTTP row puts the refresh token into the token_uri itself, so an error that quoted the URL
    // it rejects would show it.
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
        // Requests are cleared in every row because the check at the end of the loop asks whether
        // this row alone reached the endpoint.
        shared_gcp().server->clear_requests();
        shared_gcp().server->set_faults(c.faults);
        const fs::path file = fixture.write("secret.json", c.content);
        const std::string text = error_text([&] {
            fixture.credentials(fixture.environment({{"GOOGLE_APPLICATION_CREDENTIALS", file}})).access_token();
        });
        // Without this check a sign-in that succeeded would pass the search for secrets, since its
        // text would contain none.
        EXPECT_NE(text, "no error");
        for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(token_requests() > 0, c.reaches_endpoint) << text;
    }
    shared_gcp().server->clear_faults();
}

}  // namespace
}  // namespace quvela::compute::cloud::gcp
