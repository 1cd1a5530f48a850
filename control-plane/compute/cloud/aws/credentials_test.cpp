// The ways users sign in to AWS, each against a stand-in of its token
// service reached by the production names: roles taken through STS from a
// source profile, the environment or another role; web identity tokens
// exchanged with STS; IAM Identity Center profiles whose cached token the
// portal turns into role credentials. botocore, resolving the same files
// against the same stand-ins, is the oracle of which keys they yield. A
// monitored AWS Batch job outlives two sets of its temporary credentials.
// The sources in the order the SDKs use, and a credential process asked
// again only near its expiration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <set>
#include <thread>

#include "compute/cloud/aws/gateway.hpp"
#include "compute/cloud/aws/clients.hpp"
#include "compute/cloud/aws/workspace.hpp"
#include "compute/cloud/backend.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/cloud/managed_batch_harness.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::aws {
namespace {

namespace stand_in = quvela::cloud::testing;
using stand_in::shared_aws;
using quvela::testing::run;
using ::testing::HasSubstr;

constexpr const char* SIGN_IN_ACCOUNT = "123456789012";
constexpr const char* WEB_TOKEN = "eyJ.web-identity.token";
constexpr const char* SSO_TOKEN = "aoa-sso-session-token";
constexpr const char* SSO_LEGACY_TOKEN = "aoa-sso-legacy-token";
constexpr const char* LEGACY_START_URL = "https://legacy-research.awsapps.com/start";

// Makes the missing parent directories first, because an output stream does not create them. The
// stream is a temporary, so the file is flushed and closed at the end of the statement and a
// reader or a child process started next sees all of it. An existing file is replaced, and a
// failed write is not reported.
void put_sign_in_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Names a cache file by the SHA-1 of the session name or start URL, in lower-case hex. Each byte
// gives two digits, high half first: 0x3f becomes "3" then "f", and the 20 bytes of the digest
// become 40 characters. A different digest, letter case or digit order would put the token under a
// name the resolution does not look for.
std::string sso_cache_key(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        static const char* hex = "0123456789abcdef";
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Builds the ARN for the profiles, for the denied roles of the settings and for the expected
// calls, so the three cannot drift apart. The partition is a parameter for the China case: "batch"
// with "aws-cn" gives arn:aws-cn:iam::123456789012:role/batch.
std::string role_arn_of(const std::string& name, const std::string& partition = "aws") {
    return "arn:" + partition + ":iam::" + SIGN_IN_ACCOUNT + ":role/" + name;
}

// A token as `aws sso login` caches it, under the name botocore gives it.
void cache_sso_token(const std::filesystem::path& home, const std::string& session_or_url, const std::string& token,
                     const std::string& expires_at) {
    // The file name alone ties a token to its sign-in: the startUrl and region inside are the same
    // for each entry, even for the legacy one, whose profile names another URL and region. The
    // token and expiresAt are pasted in without JSON escaping, so they must hold no quotes or
    // backslashes.
    put_sign_in_file(home / ".aws" / "sso" / "cache" / (sso_cache_key(session_or_url) + ".json"),
               "{\"startUrl\": \"https://research.awsapps.com/start\", \"region\": \"us-east-1\", "
               "\"accessToken\": \"" + token + "\", \"expiresAt\": \"" + expires_at + "\"}");
}

// The user's files for every case, as the AWS CLI's documentation shows them.
struct SignInHome {
    // Declared before home, which is initialised from its path; members are built in this order.
    // The directory belongs to this object, so a chain or a botocore run that reads these files
    // must finish while the SignInHome is still alive.
    quvela::testing::TempDir dir;
    std::filesystem::path home = dir.path();
    // Writes the credentials file, both web tokens, the cached sign-ins and the config file before
    // a test resolves anything. Each profile in the config isolates one way of signing in or one
    // way of failing, and the case table refers to them by name.
    SignInHome() {
        put_sign_in_file(home / ".aws" / "credentials",
                   std::string("[base]\naws_access_key_id = ") + stand_in::AWS_TEST_ACCESS_KEY +
                       "\naws_secret_access_key = " + stand_in::AWS_TEST_SECRET + "\n");
        // As the systems that project such tokens write them: no newline.
        put_sign_in_file(home / "web-token", WEB_TOKEN);
        // Differs from web-token in its content: this text is not among the tokens the settings
        // list, so the exchange reaches STS and is refused there with InvalidIdentityToken instead
        // of failing while the file is read.
        put_sign_in_file(home / "wrong-token", "eyJ.not-issued\n");
        // The key is the name of the sso-session, not its start URL, because the profile "sso"
        // points to a session section. The profile "sso-legacy" has no session, so its token is
        // cached under the start URL instead. The legacy entry also ends its time in "UTC" where
        // this one has "Z", so both spellings must be read as valid ends.
        cache_sso_token(home, "research", SSO_TOKEN, "2099-01-01T00:00:00Z");
        cache_sso_token(home, LEGACY_START_URL, SSO_LEGACY_TOKEN, "2099-01-01T00:00:00UTC");
        // Holds a token the portal would accept, so the past date is what makes this sign-in
        // expired.
        cache_sso_token(home, "lapsed", SSO_TOKEN, "2020-01-01T00:00:00Z");
        // The opposite of the lapsed entry: the date is far ahead, but the token is missing from
        // the accepted ones, so the cache looks good and the refusal has to come from the portal.
        // The session "never" gets no cache entry at all, which must lead to a different message.
        cache_sso_token(home, "revoked", "aoa-signed-out", "2099-01-01T00:00:00Z");
        const std::string h = home.string();
        // Several sections build on others. role-chained starts from role-from-base, itself a
        // role, so it needs two AssumeRole calls. role-self names itself as its source but holds
        // static keys, which must end the chain there and not count as a loop, while loop-a and
        // loop-b have no keys and go round. both-sources is refused for naming two sources,
        // although each of them could supply keys.
        put_sign_in_file(home / ".aws" / "config",
                   "[profile role-from-base]\nrole_arn = " + role_arn_of("batch") +
                       "\nsource_profile = base\nrole_session_name = quvela-test\n"
                       "[profile role-chained]\nrole_arn = " + role_arn_of("second") +
                       "\nsource_profile = role-from-base\nrole_session_name = chained\nduration_seconds = 1800\n"
                       "[profile role-from-environment]\nrole_arn = " + role_arn_of("from-env") +
                       "\ncredential_source = Environment\nrole_session_name = env\n"
                       "[profile role-self]\nrole_arn = " + role_arn_of("self") + "\nsource_profile = role-self\n"
                       "role_session_name = self\naws_access_key_id = " + stand_in::AWS_TEST_ACCESS_KEY +
                       "\naws_secret_access_key = " + stand_in::AWS_TEST_SECRET + "\n"
                       "[profile web]\nrole_arn = " + role_arn_of("web") + "\nweb_identity_token_file = " + h +
                       "/web-token\nrole_session_name = web\n"
                       "[profile role-from-web]\nrole_arn = " + role_arn_of("after-web") +
                       "\nsource_profile = web\nrole_session_name = afterweb\n"
                       "[profile sso]\nsso_session = research\nsso_account_id = 111122223333\n"
                       "sso_role_name = Research\nregion = us-east-1\n"
                       "[sso-session research]\nsso_start_url = https://research.awsapps.com/start\n"
                       "sso_region = us-east-1\nsso_registration_scopes = sso:account:access\n"
                       "[profile sso-legacy]\nsso_start_url = " + std::string(LEGACY_START_URL) +
                       "\nsso_region = eu-west-1\nsso_account_id = 111122223333\nsso_role_name = Legacy\n"
                       "[profile role-from-sso]\nrole_arn = " + role_arn_of("after-sso") +
                       "\nsource_profile = sso\nrole_session_name = aftersso\n"
                       "[profile china]\nrole_arn = " + role_arn_of("batch", "aws-cn") +
                       "\nsource_profile = base\nrole_session_name = china\n"
                       "[profile sso-lapsed]\nsso_session = lapsed\nsso_account_id = 111122223333\n"
                       "sso_role_name = Research\n"
                       "[sso-session lapsed]\nsso_start_url = https://lapsed.awsapps.com/start\nsso_region = us-east-1\n"
                       "[profile sso-never]\nsso_session = never\nsso_account_id = 111122223333\n"
                       "sso_role_name = Research\n"
                       "[sso-session never]\nsso_start_url = https://never.awsapps.com/start\nsso_region = us-east-1\n"
                       "[profile sso-revoked]\nsso_session = revoked\nsso_account_id = 111122223333\n"
                       "sso_role_name = Research\n"
                       "[sso-session revoked]\nsso_start_url = https://revoked.awsapps.com/start\n"
                       "sso_region = us-east-1\n"
                       "[profile loop-a]\nrole_arn = " + role_arn_of("a") + "\nsource_profile = loop-b\n"
                       "[profile loop-b]\nrole_arn = " + role_arn_of("b") + "\nsource_profile = loop-a\n"
                       "[profile denied]\nrole_arn = " + role_arn_of("denied") + "\nsource_profile = base\n"
                       "[profile wrong-token]\nrole_arn = " + role_arn_of("web") + "\nweb_identity_token_file = " + h +
                       "/wrong-token\n"
                       "[profile both-sources]\nrole_arn = " + role_arn_of("x") +
                       "\nsource_profile = base\ncredential_source = Environment\n"
                       "[profile instance]\nrole_arn = " + role_arn_of("x") + "\ncredential_source = Ec2InstanceMetadata\n"
                       "[profile missing-source]\nrole_arn = " + role_arn_of("x") + "\nsource_profile = nowhere\n");
    }
    // The variables a user's shell would have: no keys unless given.
    process::Environment variables(process::Environment extra = {}) const {
        // The extra variables are appended, not merged: a HOME or PATH passed in would stand
        // beside the one set here and not replace it. The cases therefore pass AWS variables
        // alone.
        process::Environment out = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }
};

Json token_service_calls() {
    https::Request request;
    request.method = "POST";
    request.url = shared_aws().server->url("/_sts/state");
    return parse_json(shared_aws().client()->perform(request).body).at("calls");
}

// Sets what the token services accept: both SSO tokens, one web token, and one role that is
// refused. A test passes extra members, such as a short lifetime, which are appended to these.
// Since the server is shared, each sign-in test that talks to it calls this first and does not
// rely on what an earlier one set.
void set_sign_in_settings(Json extra = Json::object()) {
    JsonObject settings{{"owner", Json(SIGN_IN_ACCOUNT)},
                        {"web_identity_tokens", Json::array({Json(WEB_TOKEN)})},
                        {"sso_tokens", Json::array({Json(SSO_TOKEN), Json(SSO_LEGACY_TOKEN)})},
                        {"denied_roles", Json::array({Json(role_arn_of("denied"))})}};
    for (const auto& member : extra.as_object()) settings.push_back(member);
    shared_aws().set_settings(Json(settings));
}

// One call a resolution made: "OPERATION WHAT CALLER HOST", where CALLER is
// "base" (the stand-in's static key), "previous" (the key the call before
// handed out), "web" or "sso".
struct Expected {
    std::string operation;
    std::string what;  // the role ARN, or SIGN_IN_ACCOUNT/ROLE for the portal
    std::string caller;
    std::string host;
};

// One row drives both the chain's own test and the comparison with botocore. The region chooses
// the STS host, while the portal host follows the profile's sso_region. The calls are compared for
// rows that succeed; a row with an error text has an empty list and is judged by its message.
struct SignInCase {
    std::string name;
    std::optional<std::string> sdk_profile;
    process::Environment extra;
    std::string region = "us-east-1";
    std::vector<Expected> calls;
    std::string error;  // the failure's text, in part; empty: success
    // botocore 1.29 reads a role's IAM Identity Center source through the
    // sso-session of the profile asked for, not of the source (a fault of
    // that release, AttributeError): no oracle there.
    bool oracle = true;
};

// Both users of this table resolve its rows in order with a fresh chain for each. Rows are
// independent, so one may be added anywhere as long as its profile exists in SignInHome and its
// calls are listed in the order they are made, innermost source first.
std::vector<SignInCase> sign_in_cases() {
    const std::string sts = "sts.us-east-1.amazonaws.com";
    // This is the portal of sessions whose sso_region is us-east-1. The legacy profile has
    // eu-west-1, so its row expects another host although the row's own region is us-east-1.
    const std::string portal = "portal.sso.us-east-1.amazonaws.com";
    // Given to the rows that read the environment. The both-sources row gets them too, so that its
    // refusal can only come from naming two sources and not from an environment without keys.
    const process::Environment keys = {{"AWS_ACCESS_KEY_ID", stand_in::AWS_TEST_ACCESS_KEY},
                                       {"AWS_SECRET_ACCESS_KEY", stand_in::AWS_TEST_SECRET}};
    return {
        {"a role from a source profile's keys", "role-from-base", {}, "us-east-1",
         {{"AssumeRole", role_arn_of("batch"), "base", sts}}, ""},
        {"a role from a role from keys", "role-chained", {}, "us-east-1",
         {{"AssumeRole", role_arn_of("batch"), "base", sts}, {"AssumeRole", role_arn_of("second"), "previous", sts}}, ""},
        {"a role from the environment's keys", "role-from-environment", keys, "us-east-1",
         {{"AssumeRole", role_arn_of("from-env"), "base", sts}}, ""},
        {"a role from the keys of its own profile", "role-self", {}, "us-east-1",
         {{"AssumeRole", role_arn_of("self"), "base", sts}}, ""},
        {"a web identity of a profile", "web", {}, "us-east-1",
         {{"AssumeRoleWithWebIdentity", role_arn_of("web"), "web", sts}}, ""},
        {"a role from a web identity", "role-from-web", {}, "us-east-1",
         {{"AssumeRoleWithWebIdentity", role_arn_of("web"), "web", sts},
          {"AssumeRole", role_arn_of("after-web"), "previous", sts}}, ""},
        {"the default chain's web identity from the environment", std::nullopt,
         {{"AWS_ROLE_ARN", role_arn_of("web")}, {"AWS_ROLE_SESSION_NAME", "from-env"}}, "us-east-1",
         {{"AssumeRoleWithWebIdentity", role_arn_of("web"), "web", sts}}, ""},
        {"an IAM Identity Center profile of an sso-session", "sso", {}, "us-east-1",
         {{"GetRoleCredentials", "111122223333/Research", "sso", portal}}, ""},
        {"an IAM Identity Center profile with its start URL", "sso-legacy", {}, "us-east-1",
         {{"GetRoleCredentials", "111122223333/Legacy", "sso", "portal.sso.eu-west-1.amazonaws.com"}}, ""},
        {"a role from an IAM Identity Center profile", "role-from-sso", {}, "us-east-1",
         {{"GetRoleCredentials", "111122223333/Research", "sso", portal},
          {"AssumeRole", role_arn_of("after-sso"), "previous", sts}}, "", false},
        {"a role of the China partition", "china", {}, "cn-north-1",
         {{"AssumeRole", role_arn_of("batch", "aws-cn"), "base", "sts.cn-north-1.amazonaws.com.cn"}}, ""},
        {"an expired IAM Identity Center sign-in", "sso-lapsed", {}, "us-east-1", {},
         "The IAM Identity Center sign-in of AWS profile \"sso-lapsed\" has expired; run `aws sso login --profile "
         "sso-lapsed`."},
        {"a sign-in signed out before its end", "sso-revoked", {}, "us-east-1", {},
         "The IAM Identity Center sign-in of AWS profile \"sso-revoked\" has expired; run `aws sso login --profile "
         "sso-revoked`."},
        {"no sign-in cached", "sso-never", {}, "us-east-1", {},
         "AWS profile \"sso-never\" has no IAM Identity Center sign-in on this computer; run `aws sso login "
         "--profile sso-never`."},
        {"a loop of source profiles", "loop-a", {}, "us-east-1", {},
         "AWS profiles \"loop-a\" -> \"loop-b\" -> \"loop-a\" form a loop of source_profile"},
        {"a role the source may not take", "denied", {}, "us-east-1", {}, "AssumeRole"},
        {"a web identity token the provider did not issue", "wrong-token", {}, "us-east-1", {},
         "InvalidIdentityToken"},
        {"both kinds of source", "both-sources", keys, "us-east-1", {}, "names both source_profile and credential_source"},
        {"the instance's identity as source", "instance", {}, "us-east-1", {}, "Ec2InstanceMetadata"},
        {"a source profile that does not exist", "missing-source", {}, "us-east-1", {},
         "names the source_profile \"nowhere\", which the shared AWS files do not hold"},
    };
}

// The token file's path is known once the temporary home exists, so the table cannot hold it and
// it is added here. It is added just for rows that set AWS_ROLE_ARN, since the web identity of the
// environment needs both variables. The row's own list is copied first and stays unchanged for the
// next test.
process::Environment with_token_file(const SignInHome& home, const SignInCase& c) {
    process::Environment extra = c.extra;
    if (process::find_variable(extra, "AWS_ROLE_ARN"))
        extra.emplace_back("AWS_WEB_IDENTITY_TOKEN_FILE", (home.home / "web-token").string());
    return home.variables(extra);
}

// Resolves each row and compares the recorded calls with the expected ones, which shows where the
// keys came from and not merely that some arrived. Failures are matched on part of their text.
TEST(AwsSignIns, EachWayOfSigningInTakesItsCredentialsFromItsTokenService) {
    SignInHome home;
    set_sign_in_settings();
    for (const SignInCase& c : sign_in_cases()) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, because refused rows may also leave calls in the shared list,
        // as the denied role and the wrong token do when STS answers them.
        const std::size_t before = token_service_calls().as_array().size();
        CredentialEnvironment environment;
        environment.variables = with_token_file(home, c);
        // A new chain for each row holds no credentials yet, so the call below has to go through
        // the whole resolution and cannot return a key from the row before.
        CredentialChain chain(c.sdk_profile, environment, shared_aws().client(), c.region);
        if (!c.error.empty()) {
            try {
                chain.credentials();
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& error) {
                EXPECT_THAT(error.what(), HasSubstr(c.error));
            }
            continue;
        }
        const signing::Credentials got = chain.credentials();
        const Json calls = token_service_calls();
        const JsonArray& all = calls.as_array();
        // An assertion that stops the test, because the loop below indexes the recorded calls by
        // the expected count and would read past the end if fewer were made. It also catches
        // surplus calls, such as a source that is resolved twice.
        ASSERT_EQ(all.size() - before, c.calls.size());
        // Links the calls of a chain. For role-chained, call 0 must be signed with the base key
        // and issues a key K1; call 1 must come from K1 and issues K2; after the loop the chain
        // must have returned K2. A step that skipped its source or signed with the wrong key
        // breaks one of these comparisons.
        std::string previous;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const Json& call = all[before + i];
            const Expected& expected = c.calls[i];
            EXPECT_EQ(call.at("operation").as_string(), expected.operation) << i;
            EXPECT_EQ(call.at("host").as_string(), expected.host) << i;
            // The two services record their target differently: the portal takes an account and a
            // bare role name, which are joined as "111122223333/Research", while STS gets a full
            // role ARN.
            const std::string what = expected.operation == "GetRoleCredentials"
                                         ? call.at("account").as_string() + "/" + call.at("role").as_string()
                                         : call.at("role").as_string();
            EXPECT_EQ(what, expected.what) << i;
            const std::string caller = call.at("caller").as_string();
            if (expected.caller == "base") EXPECT_EQ(caller, stand_in::AWS_TEST_ACCESS_KEY) << i;
            if (expected.caller == "previous") EXPECT_EQ(caller, previous) << i;
            if (expected.caller == "web") EXPECT_EQ(caller, std::string("web-identity:") + WEB_TOKEN) << i;
            if (expected.caller == "sso") EXPECT_THAT(caller, ::testing::StartsWith("sso:aoa-sso-")) << i;
            previous = call.at("issued").as_string();
        }
        // The key handed out by the last call is the one to use; returning an intermediate key
        // would still sign requests, but as the wrong role. The two checks below hold for each
        // successful row because each ends in temporary credentials, which carry a session token
        // and an end.
        EXPECT_EQ(got.access_key_id, previous);
        EXPECT_TRUE(got.session_token.has_value());
        EXPECT_TRUE(chain.expires());
    }
    // What the calls asked besides the role: the names the profiles gave.
    bool chained = false, from_environment = false;
    // Goes through the whole list, including calls other tests may have made. That is sound
    // because the role "second" belongs to the single profile role-chained, so its session name
    // and its 1800 seconds are the same wherever it was taken. The two flags prove that the loop
    // met such calls; without them an empty list would pass.
    const Json calls = token_service_calls();
    for (const Json& call : calls.as_array()) {
        if (call.at("role").as_string() == role_arn_of("second")) {
            chained = true;
            EXPECT_EQ(call.at("session").as_string(), "chained");
            EXPECT_EQ(call.at("duration").as_string(), "1800");
        }
        if (call.at("operation").as_string() == "AssumeRoleWithWebIdentity" &&
            call.at("session").as_string() == "from-env")
            from_environment = true;
    }
    EXPECT_TRUE(chained);
    EXPECT_TRUE(from_environment);
}

// The keys a sign-in yields sign the services' requests: a Batch call and
// an S3 listing go through with them.
TEST(AwsSignIns, TheTakenCredentialsSignTheServicesRequests) {
    // Covers a role from a role, a portal sign-in and a role from a web identity, each used by the
    // S3 and the Batch client of one factory. It checks the Authorization headers that arrived, so
    // it fails if a client signs with the source's key instead of the one the chain yields.
    SignInHome home;
    set_sign_in_settings();
    CredentialEnvironment environment;
    environment.variables = home.variables();
    AwsSdkClientFactory factory(shared_aws().client(), environment);
    for (const char* name : {"role-chained", "sso", "role-from-web"}) {
        SCOPED_TRACE(name);
        AwsBatchProfileConfig profile;
        profile.region = "us-east-1";
        profile.sdk_profile = name;
        profile.job_queue = "q";
        profile.job_definition = "d";
        profile.s3_bucket = "sign-in-bucket";
        // Cleared for each profile so that the count below belongs to this profile alone.
        shared_aws().server->clear_requests();
        EXPECT_NO_THROW(factory.s3(profile)->list_objects_v2({"sign-in-bucket", std::nullopt}, "", std::nullopt));
        EXPECT_NO_THROW(factory.batch(profile)->call("DescribeJobQueues", Json::object()));
        // Counts requests signed with a key that starts with ASIA, the prefix AWS gives to
        // temporary keys. Requests to the path "/" are left out because STS calls go there: the
        // second AssumeRole of role-chained is itself signed with a temporary key and would raise
        // the count. What remains is one listing and one Batch call, so two.
        int signed_with_session = 0;
        for (const Json& entry : shared_aws().server->requests())
            for (const Json& pair : entry.at("headers").as_array())
                if (text::ascii_lower(pair.at(0).as_string()) == "authorization" &&
                    entry.at("path").as_string() != "/" &&
                    pair.at(1).as_string().find("Credential=ASIA") != std::string::npos)
                    ++signed_with_session;
        EXPECT_EQ(signed_with_session, 2);
    }
}

// botocore, run by the production names in the tests' host map against the
// same stand-ins and files, must yield the same access key for every way of
// signing in, and refuse where the control plane refuses.
TEST(AwsSignIns, BotocoreResolvesTheSameFilesToTheSameKeys) {
    SignInHome home;
    set_sign_in_settings();
    // Kept in one vector for the whole test: the entries and our results are matched to its rows
    // by index.
    const std::vector<SignInCase> cases = sign_in_cases();
    JsonArray entries;
    for (const SignInCase& c : cases)
        entries.push_back(Json::object({{"profile", c.sdk_profile ? Json(*c.sdk_profile) : Json()},
                                        {"region", Json(c.region)}}));
    // Our side is resolved completely before botocore runs. Each row adds exactly one element, the
    // access key or "refused", even when the row has no oracle; skipping one would shift the later
    // results onto the wrong rows.
    std::vector<std::string> ours;
    for (const SignInCase& c : cases) {
        CredentialEnvironment environment;
        environment.variables = with_token_file(home, c);
        CredentialChain chain(c.sdk_profile, environment, shared_aws().client(), c.region);
        try {
            ours.push_back(chain.credentials().access_key_id);
        } catch (const std::exception&) {
            ours.push_back("refused");
        }
    }
    for (const SignInCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.oracle) continue;
        // One run per case: each has its own variables.
        const std::size_t at = static_cast<std::size_t>(&c - cases.data());
        const Json answer = stand_in::run_botocore_sign_ins(Json::array({entries[at]}), with_token_file(home, c));
        ASSERT_EQ(answer.as_array().size(), 1u);
        const Json& one = answer.as_array().at(0);
        const std::string& mine = ours[at];
        // For a refusal it is enough that botocore fails too; the wording is not compared, because
        // the messages of the control plane are its own.
        if (mine == "refused") {
            EXPECT_TRUE(one.find("error")) << write_json(one);
        } else {
            ASSERT_TRUE(one.find("access_key")) << write_json(one);
            EXPECT_EQ(one.at("access_key").as_string(), mine);
        }
    }
    EXPECT_EQ(shared_aws().host_map->queries_received(), 0);
}

// A key that STS ends before the time it named (revoked, or a clock that
// disagrees) is refused as expired: the client takes a new one through the
// chain and sends the request again, once.
TEST(AwsSignIns, AKeyRefusedAsExpiredBeforeItsStatedEndIsTakenAgain) {
    SignInHome home;
    // Makes STS tell a longer life than it grants: the key dies after 1 second but states 3600. By
    // that end the chain would renew after 3300 seconds, five minutes early, so it still holds the
    // dead key at the second call and the service's refusal is what has to trigger the renewal.
    set_sign_in_settings(Json::object({{"sts_lifetime", Json(1)}, {"sts_stated_lifetime", Json(3600)}}));
    CredentialEnvironment environment;
    environment.variables = home.variables();
    AwsSdkClientFactory factory(shared_aws().client(), environment);
    AwsBatchProfileConfig profile;
    profile.region = "us-east-1";
    profile.sdk_profile = "role-from-base";
    profile.job_queue = "q";
    profile.job_definition = "d";
    profile.s3_bucket = "sign-in-bucket";
    const std::size_t before = token_service_calls().as_array().size();
    shared_aws().server->clear_requests();
    EXPECT_NO_THROW(factory.batch(profile)->call("DescribeJobQueues", Json::object()));
    // Half a second past the real life of the key, so the next call is certain to meet the
    // refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NO_THROW(factory.batch(profile)->call("DescribeJobQueues", Json::object()));
    const Json calls = token_service_calls();
    // One call for the first key and one for its replacement. A third would mean that the client
    // renewed without need or kept retrying; just one would mean that the first key was still
    // accepted.
    ASSERT_EQ(calls.as_array().size() - before, 2u);
    const std::string first = calls.as_array()[before].at("issued").as_string();
    const std::string second = calls.as_array()[before + 1].at("issued").as_string();
    // The second call went out with the first key, was refused, and went
    // again with the new one.
    std::vector<std::string> keys;
    for (const Json& entry : shared_aws().server->requests()) {
        // Leaves out the token calls, which go to the root path and are signed with the base key,
        // so the list holds the keys of the Batch requests in the order they arrived.
        if (entry.at("path").as_string() == "/") continue;
        for (const Json& pair : entry.at("headers").as_array()) {
            const std::string value = pair.at(1).as_string();
            // The header has the form "AWS4-HMAC-SHA256 Credential=KEY/date/...". "Credential=" is
            // 11 characters long and starts at 17 here, so the key starts at 28 and ends before
            // the next slash; with the slash at 31 the length is 31 - 17 - 11 = 3.
            const auto at = value.find("Credential=");
            if (text::ascii_lower(pair.at(0).as_string()) == "authorization" && at != std::string::npos)
                keys.push_back(value.substr(at + 11, value.find('/', at) - at - 11));
        }
    }
    EXPECT_THAT(keys, ::testing::ElementsAre(first, first, second));
    // Takes the one-second life off the shared server again, since it is meant for this test
    // alone.
    set_sign_in_settings();
}

// The capability check of a profile whose IAM Identity Center sign-in has
// lapsed tells the user, in words they may read, how to sign in again.
TEST(AwsSignIns, ALapsedSignInIsToldAtTheCapabilityCheckWithTheCommandToRun) {
    // Goes through the backend as the product does, from profile to gateway to credential chain,
    // to show that the chain's message survives the layers between it and the user.
    SignInHome home;
    set_sign_in_settings();
    CredentialEnvironment environment;
    environment.variables = home.variables();
    // Gateway and workspace share this factory, and with it the user's files and variables, so
    // both sides of the backend sign in the same way.
    auto clients = std::make_shared<AwsSdkClientFactory>(shared_aws().client(), environment);
    AwsBatchBackend backend(std::make_shared<AwsBatchSdkGateway>(clients), std::make_shared<AwsS3Workspace>(clients));
    domain::ComputeProfile profile;
    profile.name = "lapsed sign-in";
    profile.backend_type = ComputeBackendType::aws_batch;
    profile.config = Json::object({{"region", Json("us-east-1")},
                                   {"sdk_profile", Json("sso-lapsed")},
                                   {"job_queue", Json("q")},
                                   {"job_definition", Json("d:1")},
                                   {"s3_bucket", Json("sign-in-bucket")}});
    profile = domain::build(profile);
    try {
        run(backend.discover_capabilities(profile));
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
        // Compares the whole text, not a part as the case table does, so a prefix or a technical
        // detail added on the way up fails here.
        EXPECT_EQ(shown_text(error),
                  "The IAM Identity Center sign-in of AWS profile \"sso-lapsed\" has expired; run `aws sso login "
                  "--profile sso-lapsed`.");
    }
}

// The suffix follows the region and not the service: both regions starting with "cn-" end in
// amazonaws.com.cn, and the us-east-1 host shows that others keep the plain domain. The service
// name and region stand in front in either case.
TEST(AwsSignIns, TheChinaRegionsUseTheirOwnDomain) {
    EXPECT_EQ(service_host("batch", "cn-north-1"), "batch.cn-north-1.amazonaws.com.cn");
    EXPECT_EQ(service_host("s3", "cn-northwest-1"), "s3.cn-northwest-1.amazonaws.com.cn");
    EXPECT_EQ(service_host("logs", "us-east-1"), "logs.us-east-1.amazonaws.com");
}

// The AWS Batch backend monitors a job for longer than its credentials
// live: STS hands out keys good for three seconds, taken again at half
// their life, and the job's log lines, its end and its artifacts all
// arrive.
TEST(AwsSignIns, ALongMonitoredJobOutlivesItsCredentialsTwiceAndKeepsItsEventsAndArtifacts) {
    SignInHome home;
    // A life of 3 seconds is below ten minutes, so a key is taken again after half of it, 1.5
    // seconds. The job below prints 16 lines half a second apart and lasts about 8 seconds, which
    // leaves room for several renewals while it is watched.
    set_sign_in_settings(Json::object({{"run_commands", Json(true)}, {"sts_lifetime", Json(3)}}));
    // Batch takes jobs only for a queue and an active definition it has.
    https::Request queues;
    queues.method = "POST";
    queues.url = shared_aws().server->url("/_batch/queues");
    queues.body = write_json(
        Json::object({{"queues", Json::array({Json::object({{"jobQueueName", Json("quvela-sign-in")},
                                                            {"state", Json("ENABLED")},
                                                            {"status", Json("VALID")}})})},
                      {"definitions", Json::array({Json::object({{"jobDefinitionName", Json("quvela-runtime")},
                                                                 {"revision", Json(1)},
                                                                 {"status", Json("ACTIVE")}})})}}),
        JsonFormat::compact_utf8());
    shared_aws().client()->perform(queues);
    // Noted before the backend exists, so each token call counted at the end was made for this
    // job.
    const std::size_t calls_before = token_service_calls().as_array().size();
    shared_aws().server->clear_requests();
    CredentialEnvironment environment;
    environment.variables = home.variables();
    auto clients = std::make_shared<AwsSdkClientFactory>(shared_aws().client(), environment);
    AwsBatchBackend backend(
        std::make_shared<AwsBatchSdkGateway>(clients, stand_in::ManagedBatchHarness::quick_logs()),
        std::make_shared<AwsS3Workspace>(clients));
    domain::ComputeProfile profile;
    profile.name = "role-signed AWS Batch";
    profile.backend_type = ComputeBackendType::aws_batch;
    profile.config = Json::object({{"region", Json("us-east-1")},
                                   {"sdk_profile", Json("role-from-base")},
                                   {"job_queue", Json("quvela-sign-in")},
                                   {"job_definition", Json("quvela-runtime:1")},
                                   {"s3_bucket", Json(stand_in::AWS_WORKER_BUCKET)},
                                   {"expected_bucket_owner", Json(SIGN_IN_ACCOUNT)},
                                   {"poll_interval_seconds", Json(0.2)}});
    profile = domain::build(profile);
    // Sleeping between the lines is what stretches the job over several keys, and flushing sends
    // each line out while the job still runs. The manifest is written after the result it
    // describes: "outlived" and a newline are 9 bytes, which matches size_bytes, and the hash is
    // taken over the same 9 bytes.
    const std::string script =
        "import hashlib, json, time\n"
        "for n in range(16):\n"
        "    print('line', n, flush=True)\n"
        "    time.sleep(0.5)\n"
        "open('result.txt', 'w').write('outlived\\n')\n"
        "json.dump({'schema_version': '1.0', 'status': 'succeeded', 'artifacts': [{'path': 'result.txt', "
        "'size_bytes': 9, 'sha256': hashlib.sha256(b'outlived\\n').hexdigest()}]}, "
        "open('result-manifest.json', 'w'))\n";
    quvela::testing::TempDir work;
    const JobBundle bundle = compute::testing::script_bundle(work.path() / "bundles", script);
    // Staging comes first because the submission needs what it returns, and the later steps need
    // the submission. All of them use the same backend, so they draw on one set of clients while
    // the keys change underneath.
    const StagedJob staged = run(backend.stage(bundle, profile));
    const Submission submission = run(backend.submit(staged, profile));

    std::vector<BackendEvent> seen;
    // Reads the events from the start and returns once the stream has ended. The callback keeps a
    // reference to the list above, which is valid because run blocks until the stream is done.
    run(backend.stream_events(submission, Integer(0), [&seen](BackendEvent event) -> asio::awaitable<void> {
        seen.push_back(std::move(event));
        co_return;
    }));
    // Keeps the script's own lines and drops other output and status events, so the comparison
    // below does not depend on what else the job prints.
    std::vector<std::string> lines;
    for (const auto& event : seen)
        if (event.kind == BackendEventKind::stdout_text && event.message.starts_with("line ")) lines.push_back(event.message);
    std::vector<std::string> expected;
    for (int n = 0; n < 16; ++n) expected.push_back("line " + std::to_string(n));
    // Comparing the full lists finds a line lost, repeated or out of order, which are the likely
    // results of a log reader that starts over when its key changes.
    EXPECT_EQ(lines, expected);
    // Stops the test here if nothing arrived, since back() on an empty vector is undefined. The
    // last event must carry the final state, so nothing may follow the job's success.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, JobState::succeeded);

    // Fetching comes after the end of the job, when the first keys have long expired, so the S3
    // client must have moved to a new key as well.
    ArtifactSelection all;
    all.include_all = true;
    const SyncResult fetched = run(backend.fetch_artifacts(submission, all, work.path() / "out"));
    EXPECT_TRUE(fetched.verified);
    std::ifstream in(work.path() / "out" / "result.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outlived\n");

    // Three keys at least, each asked for with the base key, and the
    // control plane's requests signed with each of them.
    std::set<std::string> issued;
    const Json made = token_service_calls();
    const JsonArray& calls = made.as_array();
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].at("operation").as_string(), "AssumeRole");
        EXPECT_EQ(calls[i].at("caller").as_string(), stand_in::AWS_TEST_ACCESS_KEY);
        issued.insert(calls[i].at("issued").as_string());
    }
    EXPECT_GE(issued.size(), 3u);
    // Collects the keys that actually signed something. A key that was issued but not used does
    // not count, and neither do the AssumeRole requests themselves, because they are signed with
    // the base key, which is not among the issued ones.
    std::set<std::string> signed_with;
    for (const Json& entry : shared_aws().server->requests())
        for (const Json& pair : entry.at("headers").as_array()) {
            const std::string value = pair.at(1).as_string();
            const auto at = value.find("Credential=");
            // Must come before the key is cut out: without a match the position is npos and the
            // arithmetic below would give a meaningless range.
            if (text::ascii_lower(pair.at(0).as_string()) != "authorization" || at == std::string::npos) continue;
            const std::string key = value.substr(at + 11, value.find('/', at) - at - 11);
            if (issued.contains(key)) signed_with.insert(key);
        }
    EXPECT_GE(signed_with.size(), 3u);
    set_sign_in_settings();
}

// Covers the sources that need no token service and the profiles refused before one is asked. The
// table pairs each set of variables with the keys it must yield or with part of the failure's
// text.
TEST(AwsCredentials, SourcesInTheOrderTheSdksUse) {
    quvela::testing::TempDir dir;
    const auto home = dir.path();
    // The default section has blanks around its equals signs and the research section has none, so
    // both spellings must parse to the same trimmed values. This file names its sections plainly,
    // while the config file puts "profile " before each name but the default.
    put_sign_in_file(home / ".aws" / "credentials",
               "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s-default\n"
               "[research]\naws_access_key_id=AKIDRESEARCH\naws_secret_access_key=s-research\n"
               "aws_session_token = tok-research\n");
    // Prints its first argument as the secret key, which makes the argument visible in the result.
    // With 's p' in the config the secret must be "s p"; splitting at blanks without regard to the
    // quotes would give another value.
    put_sign_in_file(home / "helper.sh",
               "#!/bin/sh\nprintf '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"%s\", "
               "\"SessionToken\": \"tok-proc\", \"Expiration\": \"2099-01-01T00:00:00Z\"}' \"$1\"\n");
    // A file written through a stream is not executable, and the configured command starts this
    // script directly by its path.
    std::filesystem::permissions(home / "helper.sh", std::filesystem::perms::owner_all);
    // The failing profiles each lack or add something specific: assumed has no source, mfa has a
    // source but also asks for a code, sso names a session with no section, and web has a token
    // file but no role. The file /t need not exist, because the missing role is what must be
    // reported.
    put_sign_in_file(home / ".aws" / "config",
               "[default]\nregion = us-east-1\n"
               "[profile configured]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = s-config\n"
               "[profile helper]\ncredential_process = " + (home / "helper.sh").string() + " 's p'\n"
               "[profile assumed]\nrole_arn = arn:aws:iam::123456789012:role/r\n"
               "[profile mfa]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = default\n"
               "mfa_serial = arn:aws:iam::123456789012:mfa/u\n"
               "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\n"
               "[profile web]\nweb_identity_token_file = /t\n"
               "[profile failing]\ncredential_process = /bin/false\n");
    // A non-empty error marks a failing row, whose key, secret and token are then not looked at.
    // An absent token means that the result must have none, which is different from an empty one.
    struct Case {
        std::string name;
        std::optional<std::string> sdk_profile;
        process::Environment variables;
        std::string key;
        std::string secret;
        std::optional<std::string> token;
        std::string error;  // a part of the failure's text
    };
    const process::Environment with_home{{"HOME", home.string()}};
    // Takes the list by value and puts HOME in front of the row's own variables, so the shared
    // base list stays unchanged for the next row.
    auto plus = [&](process::Environment extra) {
        extra.insert(extra.begin(), with_home.begin(), with_home.end());
        return extra;
    };
    // Rows that succeed fix the order: without a profile the environment's keys win over the
    // default section, and with one the profile wins over them. Half a pair of keys is an error
    // even though a usable default profile exists, so the chain does not quietly change identity.
    // The row with files named by variables sets no HOME, so the paths can come from those
    // variables alone.
    const Case cases[] = {
        {"the environment's keys", std::nullopt,
         plus({{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s-env"}, {"AWS_SESSION_TOKEN", "t"}}),
         "AKIDENV", "s-env", "t"},
        {"half the environment's keys", std::nullopt, plus({{"AWS_ACCESS_KEY_ID", "AKIDENV"}}), "", "", {},
         "incomplete"},
        {"the default profile", std::nullopt, with_home, "AKIDDEFAULT", "s-default", {}},
        {"AWS_PROFILE", std::nullopt, plus({{"AWS_PROFILE", "research"}}), "AKIDRESEARCH", "s-research",
         "tok-research"},
        {"a named profile wins over the environment", "research",
         plus({{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s-env"}}), "AKIDRESEARCH", "s-research",
         "tok-research"},
        {"a profile of the config file", "configured", with_home, "AKIDCONFIG", "s-config", {}},
        {"credential_process with a quoted argument", "helper", with_home, "AKIDPROC", "s p", "tok-proc"},
        {"files named by their variables", "research",
         {{"AWS_SHARED_CREDENTIALS_FILE", (home / ".aws" / "credentials").string()},
          {"AWS_CONFIG_FILE", (home / ".aws" / "config").string()}},
         "AKIDRESEARCH", "s-research", "tok-research"},
        {"a role without its source", "assumed", with_home, "", "", {},
         "names a role_arn but neither source_profile nor credential_source"},
        {"a role behind an MFA code", "mfa", with_home, "", "", {}, "cannot prompt"},
        {"single sign-on to an sso-session not configured", "sso", with_home, "", "", {},
         "names the sso-session \"corp\", which the config file does not hold"},
        {"web identity without a role", "web", with_home, "", "", {}, "no role_arn"},
        {"a failing credential_process", "failing", with_home, "", "", {}, "exit status 1"},
        {"a missing profile", "nowhere", with_home, "", "", {}, "\"nowhere\" was not found"},
        {"no files and no keys", std::nullopt, {{"HOME", (home / "empty").string()}}, "", "", {},
         "no AWS credentials were found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialEnvironment environment;
        environment.variables = c.variables;
        environment.variables.emplace_back("PATH", "/usr/bin:/bin");
        // Built without an HTTP client or a region: static keys and processes need neither, and
        // the profiles that would need one are refused while their settings are checked.
        CredentialChain chain(c.sdk_profile, environment);
        if (!c.error.empty()) {
            // Catches RuntimeError alone, so an exception of another type leaves the test and
            // fails it, even if its text would match.
            try {
                chain.credentials();
                ADD_FAILURE() << "no failure";
            } catch (const RuntimeError& error) {
                EXPECT_THAT(error.what(), HasSubstr(c.error));
            }
            continue;
        }
        auto credentials = chain.credentials();
        EXPECT_EQ(credentials.access_key_id, c.key);
        EXPECT_EQ(credentials.secret_access_key, c.secret);
        // Compares the optionals themselves, so a token left over from another source would show
        // up where the row expects none.
        EXPECT_EQ(credentials.session_token, c.token);
    }
}

TEST(AwsCredentials, AProcessIsAskedAgainOnlyNearItsExpiration) {
    quvela::testing::TempDir dir;
    const auto home = dir.path();
    // Leaves one line in the file "runs" each time it is started, which lets the test count the
    // starts from outside. The expiration it prints is fixed, so the chain's view of the remaining
    // life depends on the clock the test supplies.
    put_sign_in_file(home / "helper.sh",
               "#!/bin/sh\necho run >> " + (home / "runs").string() +
                   "\necho '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\", "
                   "\"Expiration\": \"2026-12-17T01:00:00Z\"}'\n");
    std::filesystem::permissions(home / "helper.sh", std::filesystem::perms::owner_all);
    put_sign_in_file(home / ".aws" / "config", "[profile p]\ncredential_process = " + (home / "helper.sh").string() + "\n");
    auto now = std::chrono::system_clock::from_time_t(1797468000);  // 2026-12-17T00:00:00Z
    CredentialEnvironment environment;
    environment.variables = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    // Captures the variable by reference, so moving it later moves the chain's clock as well, with
    // no waiting. A copy would freeze the chain at the starting time.
    environment.now = [&] { return now; };
    CredentialChain chain("p", environment);
    // A missing file counts as zero starts, since the script creates it on its first run.
    auto runs = [&] {
        auto text = files::read_file_if_exists(home / "runs");
        return text ? std::count(text->begin(), text->end(), '\n') : 0;
    };
    // Building the chain must not start the process; the first request for credentials does. The
    // second request below is answered from the credentials held, so the count stays at one.
    EXPECT_EQ(runs(), 0);
    chain.credentials();
    chain.credentials();
    EXPECT_EQ(runs(), 1);
    now += std::chrono::minutes(56);  // four minutes before the expiration
    chain.credentials();
    EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace quvela::compute::cloud::aws
