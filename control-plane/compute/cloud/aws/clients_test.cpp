// The AWS clients against the AWS stand-in (its SigV4 check, S3's
// conditional writes, checksums, multipart, ranges and paging) and the
// factory's cache.
#include "compute/cloud/aws/clients.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/files.hpp"
#include "core/text.hpp"
#include "portable/sha256.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::cloud::aws {
namespace {

using quvela::cloud::testing::shared_aws;
namespace stand_in = quvela::cloud::testing;
using ::testing::HasSubstr;

// Parent directories are made first because an ofstream does not create them. Binary mode keeps
// the bytes as given, so the sizes and offsets the tests compute match the file. The stream is a
// temporary, so it is flushed and closed before the function returns.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// With no sdk_profile the credentials come from the default chain, which starts at the
// environment's keys. The bucket and the profile are parameters because the cases below vary them.
AwsBatchProfileConfig profile(std::string bucket = "quvela-stages", std::optional<std::string> sdk_profile = {}) {
    AwsBatchProfileConfig config;
    config.region = "us-east-1";
    config.sdk_profile = std::move(sdk_profile);
    config.job_queue = "q";
    config.job_definition = "d";
    config.s3_bucket = std::move(bucket);
    return config;
}

// The header values of the logged requests whose path starts with `path`.
std::vector<std::string> logged(const std::string& method, const std::string& path, const std::string& header) {
    std::vector<std::string> out;
    for (const Json& entry : shared_aws().server->requests()) {
        // The log holds paths as they went over the wire, percent-encoded and with the query, so
        // callers pass an encoded prefix such as "/a%20b/".
        if (entry.at("method").as_string() != method || !entry.at("path").as_string().starts_with(path)) continue;
        // A request without the header still yields an entry, so an Each or ElementsAre matcher
        // fails on it instead of passing it over. Names are compared in lower case, so callers
        // must pass `header` in lower case.
        std::string value = "(absent)";
        for (const Json& pair : entry.at("headers").as_array())
            if (text::ascii_lower(pair.at(0).as_string()) == header) value = pair.at(1).as_string();
        out.push_back(value);
    }
    return out;
}

// Success and failure both become one string, so a table of cases can hold "no failure" beside the
// provider codes. An exception without a code keeps its message, which then shows up in the failed
// comparison.
std::string code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error_code(error).value_or(std::string("no code: ") + error.what());
    }
    return "no failure";
}

struct AwsS3Requests : ::testing::Test {
    quvela::testing::TempDir home;
    AwsSdkClientFactory factory{shared_aws().client(), stand_in::aws_test_environment(home.path())};
    void SetUp() override {
        shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}}));
        shared_aws().server->clear_requests();
    }
};

TEST_F(AwsS3Requests, ImmutableWritesChecksumsMetadataAndRanges) {
    auto s3 = factory.s3(profile());
    S3Bucket bucket{"quvela-stages", "123456789012"};
    const std::string body = "0123456789abcdef";
    const std::string checksum = checksum_sha256(quvela::sha256_hex(body));
    // Base64 turns the 32 raw digest bytes into 11 groups of 4 characters, which is 44. Encoding
    // the 64 hex characters by mistake would give 22 groups, 88 characters.
    EXPECT_EQ(checksum.size(), 44u);
    // The space and the é make the key differ from its path on the wire, where they become %20 and
    // %C3%A9 while the slashes stay.
    S3PutObject put{.key = "quvela/stages/s1/bundle/a b/é.txt",
                    .body = body,
                    .checksum_sha256 = checksum,
                    .metadata = {{"quvela-sha256", quvela::sha256_hex(body)}},
                    .if_none_match = true};
    EXPECT_TRUE(s3->put_object(bucket, put));

    // A second create-if-absent meets the precondition; a wrong checksum is
    // refused by S3 itself.
    struct Case {
        std::string name;
        S3PutObject put;
        std::string code;
    };
    S3PutObject again = put;
    S3PutObject wrong = put;
    // A key of its own keeps the precondition out of the way, so the checksum is what gets
    // refused.
    wrong.key = "quvela/other";
    // This is a well-formed checksum of different bytes, so the refusal comes from comparing it
    // with the body and not from its form.
    wrong.checksum_sha256 = checksum_sha256(quvela::sha256_hex("other"));
    for (const Case& c : {Case{"again", again, "PreconditionFailed"}, Case{"wrong checksum", wrong, "BadDigest"}}) {
        SCOPED_TRACE(c.name);
        std::string code = code_of([&] { s3->put_object(bucket, c.put); });
        EXPECT_EQ(code, c.code);
    }
    // The same refusal is checked once more for its kind: PreconditionFailed has to be classified
    // as exists. This is the fourth PUT of the test, and the owner count below includes it.
    try {
        s3->put_object(bucket, again);
    } catch (const std::exception& error) {
        EXPECT_EQ(provider_failure(error), ProviderFailure::exists);
            }

    S3Head head = s3->head_object(bucket, put.key);
    EXPECT_EQ(head.content_length, 16);
    EXPECT_EQ(head.metadata["quvela-sha256"], quvela::sha256_hex(body));
    // Both ends of an HTTP byte range are inclusive, so 3-6 takes four bytes: offsets 3, 4, 5 and
    // 6 of the body.
    EXPECT_EQ(s3->get_object(bucket, put.key, "bytes=3-6"), "3456");
    try {
        s3->head_object(bucket, "quvela/missing");
        // Without this line a HEAD that wrongly succeeded would skip the catch block and the test
        // would pass.
        ADD_FAILURE() << "a missing key was found";
    } catch (const std::exception& error) {
        // A HEAD answer has no body that could carry an S3 error code, so a mismatch prints the
        // code only if there is one.
        EXPECT_EQ(provider_failure(error), ProviderFailure::not_found) << error_code(error).value_or("none");
    }

    // What went out: the condition, the checksum in Base64 of the raw
    // digest, the metadata and the owner.
    EXPECT_THAT(logged("PUT", "/quvela/stages/s1/bundle/a%20b/%C3%A9.txt", "if-none-match"),
                ::testing::Each(std::string("*")));
    // The prefix leaves out "/quvela/other", whose checksum is wrong on purpose, so the remaining
    // PUTs share one checksum.
    EXPECT_THAT(logged("PUT", "/quvela/stages/s1/", "x-amz-checksum-sha256"), ::testing::Each(checksum));
    EXPECT_THAT(logged("PUT", "/quvela/stages/s1/", "x-amz-meta-quvela-sha256"),
                ::testing::Each(quvela::sha256_hex(body)));
    EXPECT_THAT(logged("GET", "/quvela/stages/s1/", "range"), ::testing::ElementsAre("bytes=3-6"));
    std::vector<std::string> owners;
    for (const char* method : {"PUT", "HEAD", "GET"})
        for (auto& owner : logged(method, "/", "x-amz-expected-bucket-owner")) owners.push_back(owner);
    // The exact count also shows that no refused request was sent a second time. It is needed
    // beside the next line too, because Each holds for an empty list.
    EXPECT_EQ(owners.size(), 7u);  // four writes, two HEADs, one GET
    EXPECT_THAT(owners, ::testing::Each(std::string("123456789012")));
}

TEST_F(AwsS3Requests, TheOwnerTheCredentialsAndTheAddressingAreChecked) {
    quvela::testing::TempDir other_home;
    auto wrong_environment = stand_in::aws_test_environment(other_home.path());
    // The variables are changed by position, so this relies on aws_test_environment listing the
    // access key first and the secret second.
    wrong_environment.variables[1].second = "not-the-secret";
    AwsSdkClientFactory wrong_secret(shared_aws().client(), wrong_environment);
    auto unknown_environment = stand_in::aws_test_environment(other_home.path());
    unknown_environment.variables[0].second = "AKIDUNKNOWN";
    AwsSdkClientFactory unknown_key(shared_aws().client(), unknown_environment);
    struct Case {
        std::string name;
        // The factories are locals of this test and the table only points to them, so they have to
        // be declared before it and outlive the loop.
        AwsClientFactory* factory;
        S3Bucket bucket;
        std::string code;
    };
    // The cases without an owner send no expected owner, so nothing but the signature or the
    // addressing decides them. The dotted bucket needs path style because a wildcard certificate
    // covers a single label, and the dots would make the bucket's host name several labels deep.
    const Case cases[] = {
        {"a bucket of another owner", &factory, {"quvela-stages", "999999999999"}, "AccessDenied"},
        {"a wrong secret", &wrong_secret, {"quvela-stages", std::nullopt}, "SignatureDoesNotMatch"},
        {"an unknown key", &unknown_key, {"quvela-stages", std::nullopt}, "InvalidAccessKeyId"},
        {"a dotted bucket, path style", &factory, {"dotted.bucket.name", std::nullopt}, "no failure"},
        {"the right owner", &factory, {"quvela-stages", "123456789012"}, "no failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s3 = c.factory->s3(profile(c.bucket.name));
        // A listing needs no object to exist: an empty page is a success, so a failure here comes
        // from the identity, the owner or the address.
        EXPECT_EQ(code_of([&] { s3->list_objects_v2(c.bucket, "x/", std::nullopt); }), c.code);
    }
    // A temporary identity: its token is sent and signed, and needed.
    shared_aws().set_settings(Json::object(
        {{"credentials", Json::object({{"AKIDTEMPORARY", Json::object({{"secret", Json("temp/secret")},
                                                                        {"token", Json("FwoGZXIvYXdzEXAMPLE/+=")}})}})}}));
    for (const bool with_token : {true, false}) {
        SCOPED_TRACE(with_token ? "with its token" : "without its token");
        // This environment has neither HOME nor AWS_PROFILE. The chain stops at the two key
        // variables and takes the session token along if it is set.
        CredentialEnvironment temporary;
        temporary.variables = {{"AWS_ACCESS_KEY_ID", "AKIDTEMPORARY"}, {"AWS_SECRET_ACCESS_KEY", "temp/secret"}};
        // The key and the secret are the same in both rounds, so the absent token is the one cause
        // of InvalidToken.
        if (with_token) temporary.variables.emplace_back("AWS_SESSION_TOKEN", "FwoGZXIvYXdzEXAMPLE/+=");
        AwsSdkClientFactory session(shared_aws().client(), temporary);
        auto s3 = session.s3(profile("quvela-stages"));
        EXPECT_EQ(code_of([&] { s3->list_objects_v2({"quvela-stages", std::nullopt}, "x/", std::nullopt); }),
                  with_token ? "no failure" : "InvalidToken");
    }
    shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}}));
    // In path style the bucket is the path and the query follows it directly. A virtual-hosted
    // listing would have the path "/?..." with the bucket in the host, so the question mark in the
    // prefix tells the two apart.
    bool path_style = false;
    for (const Json& entry : shared_aws().server->requests())
        path_style = path_style || entry.at("path").as_string().starts_with("/dotted.bucket.name?");
    EXPECT_TRUE(path_style);
}

TEST_F(AwsS3Requests, MultipartUploadsListTheirPartsInPagesAndCompleteOnce) {
    auto s3 = factory.s3(profile());
    S3Bucket bucket{"quvela-stages", std::nullopt};
    quvela::testing::TempDir dir;
    // S3 takes no part below 5 MiB except the last one, so two parts of exactly that size and a
    // 4-byte tail are the smallest three-part upload.
    const std::string part = std::string(5 * 1024 * 1024, 'a');
    const std::string tail = "tail";
    write_text(dir.path() / "big", part + part + tail);
    const std::string key = "quvela/stages/s2/bundle/big";
    std::string upload = s3->create_multipart_upload(bucket, key, {{"quvela-sha256", "ab"}});
    ASSERT_FALSE(upload.empty());
    std::vector<S3Part> parts;
    const std::string contents[] = {part, part, tail};
    std::uint64_t offset = 0;
    // S3 numbers parts from 1, hence the n - 1 for the array. The offsets into the one file run 0,
    // 5242880 and 10485760, and each checksum covers its own part, not the whole file.
    for (int n = 1; n <= 3; ++n) {
        const std::string& bytes = contents[n - 1];
        std::string checksum = checksum_sha256(quvela::sha256_hex(bytes));
        std::string etag = s3->upload_part(bucket, key, upload, n, {dir.path() / "big", offset, bytes.size()}, checksum);
        ASSERT_FALSE(etag.empty());
        // Completion has to name each part with the etag the upload returned, so the list is built
        // in part order as the uploads go.
        parts.push_back({n, static_cast<std::int64_t>(bytes.size()), etag, checksum});
        offset += bytes.size();
    }
    // With two parts to a page the three parts need a second page, which makes the client follow
    // the marker.
    shared_aws().set_settings(Json::object({{"max_parts", Json(2)}}));
    S3PartsPage first = s3->list_parts(bucket, key, upload, std::nullopt);
    EXPECT_TRUE(first.is_truncated);
    ASSERT_EQ(first.parts.size(), 2u);
    EXPECT_EQ(first.next_part_number_marker, "2");
    // The marker is the last part number already seen, so passing "2" continues with part 3.
    S3PartsPage second = s3->list_parts(bucket, key, upload, first.next_part_number_marker);
    EXPECT_FALSE(second.is_truncated);
    ASSERT_EQ(second.parts.size(), 1u);
    EXPECT_EQ(second.parts[0].part_number, 3);
    EXPECT_EQ(second.parts[0].size, 4);
    EXPECT_EQ(second.parts[0].checksum_sha256, parts[2].checksum_sha256);
    EXPECT_EQ(second.parts[0].etag, parts[2].etag);

    // A failure reported inside a 200 answer fails the completion.
    shared_aws().set_settings(Json::object({{"complete_error", Json("InternalError")}}));
    // S3 may start a 200 answer before it has joined the parts and then report an error in the
    // body, so the client cannot go by the status alone.
    EXPECT_EQ(code_of([&] { s3->complete_multipart_upload(bucket, key, upload, parts, true); }), "InternalError");
    shared_aws().set_settings(Json::object());
    // The failed attempt left the upload and its parts in place, so the same upload id and part
    // list are used again once the forced error is gone.
    s3->complete_multipart_upload(bucket, key, upload, parts, true);
    // Two parts of 5242880 bytes and the 4-byte tail make 10485764.
    EXPECT_EQ(s3->head_object(bucket, key).content_length, static_cast<std::int64_t>(2 * part.size() + 4));
    // The metadata was given when the upload was created, and it has to reach the finished object
    // although completion does not repeat it.
    EXPECT_EQ(s3->head_object(bucket, key).metadata["quvela-sha256"], "ab");
    // The upload is gone once complete.
    EXPECT_EQ(code_of([&] { s3->list_parts(bucket, key, upload, std::nullopt); }), "NoSuchUpload");
    // Aborting an upload that is already complete reaches the caller as an error; the client does
    // not turn it into a success.
    EXPECT_EQ(code_of([&] { s3->abort_multipart_upload(bucket, key, upload); }), "NoSuchUpload");
}

TEST_F(AwsS3Requests, ListingsPageAndDeletionsGoInOneRequestEach) {
    auto s3 = factory.s3(profile());
    S3Bucket bucket{"quvela-stages", std::nullopt};
    // The nested name "b/c" checks that a listing by prefix returns full keys in order and does
    // not fold what follows the slash into a folder.
    for (const char* name : {"a", "b/c", "d"}) {
        std::string key = std::string("quvela/stages/s3/") + name;
        s3->put_object(bucket, {.key = key, .body = std::string(name), .checksum_sha256 = checksum_sha256(
                                                                          quvela::sha256_hex(name))});
    }
    shared_aws().set_settings(Json::object({{"max_keys", Json(2)}}));
    S3ObjectsPage first = s3->list_objects_v2(bucket, "quvela/stages/s3/", std::nullopt);
    EXPECT_THAT(first.keys, ::testing::ElementsAre("quvela/stages/s3/a", "quvela/stages/s3/b/c"));
    // The next request passes the token on, so the test stops here if the page was not cut off or
    // brought none.
    ASSERT_TRUE(first.is_truncated && first.next_continuation_token);
    S3ObjectsPage second = s3->list_objects_v2(bucket, "quvela/stages/s3/", first.next_continuation_token);
    EXPECT_THAT(second.keys, ::testing::ElementsAre("quvela/stages/s3/d"));
    EXPECT_FALSE(second.is_truncated);
    EXPECT_TRUE(s3->delete_objects(bucket, {"quvela/stages/s3/a", "quvela/stages/s3/b/c", "quvela/stages/s3/d"})
                    .empty());
    // A fresh listing confirms that the keys are gone, which the empty answer of the deletion
    // alone would not show.
    EXPECT_TRUE(s3->list_objects_v2(bucket, "quvela/stages/s3/", std::nullopt).keys.empty());
}

// Debian's awscli, an independent client, against the same stand-in: its
// requests pass the stand-in's signature check (and a wrong secret does
// not), and what each side writes the other reads.
TEST_F(AwsS3Requests, AwsCliAndOurClientMeetInTheStandIn) {
    quvela::testing::TempDir dir;
    // Both profiles share one access key and differ in the secret, so a refusal of the second one
    // is down to the signature.
    write_text(dir.path() / "credentials", std::string("[default]\naws_access_key_id = ") +
                                               stand_in::AWS_TEST_ACCESS_KEY + "\naws_secret_access_key = " +
                                               stand_in::AWS_TEST_SECRET + "\n[wrong]\naws_access_key_id = " +
                                               stand_in::AWS_TEST_ACCESS_KEY + "\naws_secret_access_key = nope\n");
    // The config file calls a profile "profile wrong", while the credentials file uses the bare
    // name "wrong".
    write_text(dir.path() / "config", "[default]\nregion = us-east-1\n[profile wrong]\nregion = us-east-1\n");
    // awscli uploads in parts from 8 MiB on, so 9 MiB and 5 bytes make `aws s3 cp` send two parts:
    // one of 8 MiB and one of 1 MiB and 5 bytes.
    const std::string big(9 * 1024 * 1024 + 5, 'q');
    write_text(dir.path() / "big.bin", big);
    auto aws = [&](std::vector<std::string> arguments) {
        process::Options options;
        options.executable = "/usr/bin/aws";
        options.arguments = {"--endpoint-url", shared_aws().server->url(""), "--output", "json"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = process::Environment{
            {"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "credentials").string()},
            {"AWS_CONFIG_FILE", (dir.path() / "config").string()}, {"AWS_CA_BUNDLE", shared_aws().ca.cert.string()},
            {"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_PAGER", ""}};
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(120);
        return process::run(options, limits);
    };
    // The credentials file merely serves as a small body that is already on disk; its size is
    // compared with our client's HEAD further down.
    auto put = aws({"s3api", "put-object", "--bucket", "oracle-bucket", "--key", "from cli/é.txt", "--body",
                    (dir.path() / "credentials").string(), "--metadata", "quvela-sha256=abc"});
    ASSERT_EQ(put.exit_status, 0) << put.error;
    auto copy = aws({"s3", "cp", (dir.path() / "big.bin").string(), "s3://oracle-bucket/from cli/big.bin"});
    ASSERT_EQ(copy.exit_status, 0) << copy.error;
    auto refused = aws({"--profile", "wrong", "s3api", "head-object", "--bucket", "oracle-bucket", "--key",
                        "from cli/é.txt"});
    EXPECT_NE(refused.exit_status, 0);
    // The refused call is a HEAD, whose answer has no body, so the CLI can report the status but
    // not the code SignatureDoesNotMatch.
    EXPECT_THAT(refused.error, HasSubstr("403"));

    auto s3 = factory.s3(profile("oracle-bucket"));
    S3Bucket bucket{"oracle-bucket", std::nullopt};
    S3Head head = s3->head_object(bucket, "from cli/é.txt");
    EXPECT_EQ(head.metadata["quvela-sha256"], "abc");
    EXPECT_EQ(head.content_length, static_cast<std::int64_t>(std::filesystem::file_size(dir.path() / "credentials")));
    EXPECT_EQ(s3->head_object(bucket, "from cli/big.bin").content_length, static_cast<std::int64_t>(big.size()));

    // Now the other direction: our client writes and the CLI lists and reads, again with a space
    // and a non-ASCII letter in the key.
    s3->put_object(bucket, {.key = "from us/ü.txt", .body = std::string("ours"),
                            .checksum_sha256 = checksum_sha256(quvela::sha256_hex("ours")),
                            .metadata = {{"quvela-sha256", quvela::sha256_hex("ours")}}, .if_none_match = true});
    auto listed = aws({"s3api", "list-objects-v2", "--bucket", "oracle-bucket", "--prefix", "from us/"});
    ASSERT_EQ(listed.exit_status, 0) << listed.error;
    EXPECT_EQ(parse_json(listed.output).at("Contents").at(0).at("Key").as_string(), "from us/ü.txt");
    auto read = aws({"s3api", "head-object", "--bucket", "oracle-bucket", "--key", "from us/ü.txt"});
    ASSERT_EQ(read.exit_status, 0) << read.error;
    EXPECT_EQ(parse_json(read.output).at("Metadata").at("quvela-sha256").as_string(), quvela::sha256_hex("ours"));
}

// The AWS SDK for JavaScript sends If-None-Match on PutObject, as awscli 2.9
// cannot: the stand-in answers its create-if-absent, checksum and owner as S3
// does, and our client's PutObject carries the same headers as the SDK's.
TEST_F(AwsS3Requests, TheJavaScriptSdkAndOurClientWriteOnlyIfAbsentAlike) {
    // The é takes two bytes, so the body is 15 bytes but 14 characters. A client that counted
    // characters would send a wrong Content-Length.
    const std::string body = "stage bytes \xC3\xA9\n";
    const std::string sha256 = quvela::sha256_hex(body);
    const std::string checksum = checksum_sha256(sha256);
    // This describes one call for the SDK's runner. The checksum is a parameter so that one call
    // can carry a wrong one.
    auto put = [&](const std::string& key, const std::string& sum) {
        return Json::object({{"op", Json("put")}, {"bucket", Json("oracle-bucket")}, {"key", Json(key)},
                             {"body", Json(body)}, {"checksum_sha256", Json(sum)}, {"if_none_match", Json("*")},
                             {"metadata", Json::object({{"quvela-sha256", Json(sha256)}})},
                             {"owner", Json("123456789012")}});
    };
    auto head = [](const std::string& key) {
        return Json::object({{"op", Json("head")}, {"bucket", Json("oracle-bucket")}, {"key", Json(key)}});
    };
    const std::string sdk_key = "sdk/\xC3\xA9.txt";
    const std::string our_key = "ours/\xC3\xA9.txt";
    auto s3 = factory.s3(profile("oracle-bucket"));
    const S3Bucket bucket{"oracle-bucket", "123456789012"};
    auto ours_at = [&](const std::string& key) {
        return S3PutObject{.key = key,
                           .body = body,
                           .checksum_sha256 = checksum,
                           .metadata = {{"quvela-sha256", sha256}},
                           .if_none_match = true};
    };
    // Our object has to exist before the SDK runs, since its fourth call tries to write over it
    // and its fifth reads it.
    EXPECT_TRUE(s3->put_object(bucket, ours_at(our_key)));

    // The order matters: the second call meets the object the first one made, and the answers are
    // matched with the table below by position. The wrong checksum goes to an unused key so that
    // the precondition cannot refuse it first.
    const Json answers = stand_in::run_s3_sdk(Json::array(
        {put(sdk_key, checksum), put(sdk_key, checksum), put("sdk/wrong", checksum_sha256(quvela::sha256_hex("x"))),
         put(our_key, checksum), head(our_key)}));
    struct Expected {
        std::string call;
        std::int64_t status;
        std::string code;
    };
    const Expected expected[] = {{"the first write", 200, ""},
                                 {"the same write again", 412, "PreconditionFailed"},
                                 {"a wrong checksum", 400, "BadDigest"},
                                 {"over our object", 412, "PreconditionFailed"},
                                 {"reading our object", 200, ""}};
    // The sizes are compared before the loop indexes both lists.
    ASSERT_EQ(answers.size(), std::size(expected)) << write_json(answers);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].call);
        EXPECT_EQ(answers.at(i).at("status").as_int64(), expected[i].status);
        EXPECT_EQ(answers.at(i).at("code").as_string(), expected[i].code);
    }
    EXPECT_EQ(answers.at(4).at("metadata").at("quvela-sha256").as_string(), sha256);
    // The same precondition the other way round: our client is refused over the object the SDK
    // wrote.
    EXPECT_EQ(code_of([&] { s3->put_object(bucket, ours_at(sdk_key)); }), "PreconditionFailed");
    EXPECT_EQ(s3->head_object(bucket, sdk_key).metadata["quvela-sha256"], sha256);

    // The first PUT of each key side by side (the SDK adds "?x-id=PutObject"
    // and a Content-Type, which the stage's objects leave out).
    auto first_put = [](const std::string& path) {
        std::map<std::string, std::string> headers;
        for (const Json& entry : shared_aws().server->requests()) {
            const std::string& sent = entry.at("path").as_string();
            // The query is cut off before comparing. For a path without "?", find returns npos and
            // substr keeps the whole path.
            if (entry.at("method").as_string() != "PUT" || sent.substr(0, sent.find('?')) != path) continue;
            for (const Json& pair : entry.at("headers").as_array())
                headers[text::ascii_lower(pair.at(0).as_string())] = pair.at(1).as_string();
            // Later PUTs of the same key are the refused ones, and their headers must not
            // overwrite those of the first.
            break;
        }
        return headers;
    };
    auto sdk = first_put("/sdk/%C3%A9.txt");
    auto our = first_put("/ours/%C3%A9.txt");
    ASSERT_FALSE(sdk.empty());
    ASSERT_FALSE(our.empty());
    EXPECT_EQ(sdk["host"], "oracle-bucket.s3.us-east-1.amazonaws.com");
    for (const char* name : {"host", "if-none-match", "x-amz-checksum-sha256", "x-amz-meta-quvela-sha256",
                             "x-amz-expected-bucket-owner", "content-length", "x-amz-content-sha256"}) {
        SCOPED_TRACE(name);
        // The map's operator[] would add an empty value for an absent header, and two absent
        // headers would then compare equal. Authorization and the date are not in the list because
        // they differ from request to request.
        ASSERT_TRUE(sdk.contains(name)) << ::testing::PrintToString(sdk);
        EXPECT_EQ(our[name], sdk[name]);
    }
}

// ---- credentials -------------------------------------------------------------

TEST(AwsClientFactory, ClientsAreMadeOnFirstUseAndCachedByRegionProfileAndService) {
    quvela::testing::TempDir dir;
    // Building the factory and its clients reads nothing: a missing home
    // fails only once a request is signed.
    CredentialEnvironment environment;
    environment.variables = {{"HOME", (dir.path() / "missing").string()}};
    AwsSdkClientFactory factory(shared_aws().client(), environment);
    EXPECT_EQ(factory.cached(), 0u);
    auto a = factory.s3(profile());
    // The bucket is not part of the cache key, so profiles that differ only in it share one
    // client.
    EXPECT_EQ(a, factory.s3(profile("another-bucket")));
    EXPECT_NE(a, factory.s3(profile("quvela-stages", "research")));
    AwsBatchProfileConfig other_region = profile();
    other_region.region = "eu-west-1";
    EXPECT_NE(a, factory.s3(other_region));
    factory.batch(profile());
    factory.logs(profile());
    // The five are the three S3 clients (default, the research profile, the other region), one
    // Batch and one Logs client. The request for "another-bucket" added none.
    EXPECT_EQ(factory.cached(), 5u);
    // The environment has no key variables, and neither shared file exists below the missing home,
    // so the chain ends in its "no AWS credentials were found" error before anything can be
    // signed.
    EXPECT_THROW(a->list_objects_v2({"quvela-stages", std::nullopt}, "", std::nullopt), RuntimeError);
}

}  // namespace
}  // namespace quvela::compute::cloud::aws
