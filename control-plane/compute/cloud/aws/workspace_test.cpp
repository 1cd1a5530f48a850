// The S3 stage workspace against the AWS stand-in: single and multipart
// writes at the 8 MiB edge, immutability, resumption from the journal, the
// failures S3 reports, ranged verified fetches and batched cleanup.
#include "compute/cloud/aws/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>


#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/cloud/stage_testing.hpp"
#include "support/error_text.hpp"
#include "support/eventually.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::aws {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using stand_in::shared_aws;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::HasSubstr;
using quvela::testing::failure;
using quvela::testing::run;

constexpr std::int64_t MIB8 = 8388608;

// The object prefix keeps its default, which the fixture's prefix() spells out as "quvela". The
// owner has to equal the one SetUp() gives the server.
AwsBatchProfileConfig profile_for(const std::string& bucket) {
    AwsBatchProfileConfig config;
    config.region = "us-east-1";
    config.job_queue = "q";
    config.job_definition = "d";
    config.s3_bucket = bucket;
    config.expected_bucket_owner = "123456789012";
    return config;
}

// One recorded request. The path still carries its query, and header names are lower-cased, so
// lookups work whatever case was sent; of a repeated header the last value stays.
struct Logged {
    std::string method;
    std::string path;
    std::int64_t size;
    std::map<std::string, std::string> headers;
};
// Rereads the whole log on each call, so it returns what has arrived since the last
// clear_requests().
std::vector<Logged> logged() {
    std::vector<Logged> out;
    for (const Json& entry : shared_aws().server->requests()) {
        Logged item{entry.at("method").as_string(), entry.at("path").as_string(), entry.at("body_size").as_int64(), {}};
        for (const Json& pair : entry.at("headers").as_array())
            item.headers[text::ascii_lower(pair.at(0).as_string())] = pair.at(1).as_string();
        out.push_back(std::move(item));
    }
    return out;
}
// The body sizes of the PUTs to keys ending in `suffix` (uploads of parts included).
std::vector<std::int64_t> puts_to(const std::string& suffix) {
    std::vector<std::int64_t> out;
    for (const auto& request : logged()) {
        // Cutting the query lets a part upload match by its key: "/k?partNumber=2&uploadId=u"
        // becomes "/k". With no "?" find() gives npos and substr() keeps the whole path.
        std::string path = request.path.substr(0, request.path.find('?'));
        if (request.method == "PUT" && path.ends_with(suffix)) out.push_back(request.size);
    }
    return out;
}
// Matches the query as well as the path. The fragment "uploads" finds the POST that creates a
// multipart upload but not the one that completes it, whose query has "uploadId=".
int count(const std::string& method, const std::string& fragment) {
    int n = 0;
    for (const auto& request : logged()) n += request.method == method && request.path.find(fragment) != std::string::npos;
    return n;
}

// The members build on each other in declaration order: the factory needs home, the workspace
// needs the factory, and the profile needs the bucket name. Moving one above what it uses would
// read an object not yet constructed.
struct AwsS3Stage : ::testing::Test {
    quvela::testing::TempDir home;
    quvela::testing::TempDir work;
    std::shared_ptr<AwsSdkClientFactory> factory =
        std::make_shared<AwsSdkClientFactory>(shared_aws().client(), stand_in::aws_test_environment(home.path()));
    AwsS3Workspace workspace{factory};
    std::string bucket = "ws-" + Uuid::random_v4().str().substr(0, 8);
    AwsBatchProfileConfig profile = profile_for(bucket);
    Uuid stage_id = Uuid::random_v4();

    // Resetting here rather than after a test also clears what a failed test left behind.
    void SetUp() override {
        shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}}));
        shared_aws().server->clear_faults();
        shared_aws().server->clear_requests();
    }
    JobBundle bundle(const std::map<std::string, std::string>& files) {
        return stand_in::write_bundle(work.path() / "bundle", files);
    }
    // Calling this twice without changing stage_id stages the same keys again, which is how the
    // tests reach the repeat and resume paths.
    CloudStage stage(const JobBundle& b) { return run(workspace.stage_bundle(b, profile, stage_id)); }
    // Computed on each call, so it follows a test that assigns a new stage_id.
    std::string prefix() const { return "quvela/stages/" + stage_id.str(); }
    S3Bucket s3_bucket() const { return {bucket, std::nullopt}; }
    // Rebuilds the journal's file name from bucket and key alone, which is why a new process can
    // find it. The journals lie beside the bundle directory, not in it, and this has to stay in
    // step with the workspace's own naming.
    fs::path journal_for(const std::string& key) const {
        return work.path() / ".quvela-upload-journals" / (sha256_hex("s3://" + bucket + "/" + key) + ".json");
    }
};

TEST_F(AwsS3Stage, FilesUpTo8MiBGoInOnePutAndLargerOnesInParts) {
    const std::string exact(MIB8, 'e');
    // One byte over the limit: 8388609 bytes become a part of 8388608 and a part of 1.
    const std::string over(MIB8 + 1, 'o');
    JobBundle b = bundle({{"a/exact.bin", exact}, {"a.txt", "small"}, {"over.bin", over}});
    CloudStage staged = stage(b);
    EXPECT_EQ(staged.uri, "s3://" + bucket + "/" + prefix());
    EXPECT_EQ(staged.manifest_sha256, b.manifest_sha256);

    EXPECT_THAT(puts_to("/bundle/a/exact.bin"), ElementsAre(MIB8));
    // Parts are sent concurrently, so their order in the log is not fixed.
    EXPECT_THAT(puts_to("/bundle/over.bin"), UnorderedElementsAre(MIB8, 1));
    EXPECT_EQ(count("POST", "/bundle/over.bin?uploads"), 1);
    // Every write was conditional and owner-checked, with the checksum of
    // its digest and the digest as metadata; the walk order is kept.
    std::vector<std::string> order;
    for (const auto& request : logged()) {
        if (request.method == "PUT" || request.method == "POST") {
            EXPECT_EQ(request.headers.at("x-amz-expected-bucket-owner"), "123456789012") << request.path;
        }
        // Part uploads stop here: the create-only condition and the checks below are made on
        // whole-object PUTs, so over.bin is also absent from the order list.
        if (request.method != "PUT" || request.path.find("uploadId") != std::string::npos) continue;
        EXPECT_EQ(request.headers.at("if-none-match"), "*");
        // A SHA-256 digest is 32 bytes, and base64 turns 32 bytes into 44 characters.
        EXPECT_EQ(request.headers.at("x-amz-checksum-sha256").size(), 44u);
        EXPECT_EQ(request.headers.count("content-type"), 0u);
        // A UUID is 36 characters as text, so this skips the id and leaves the path from the slash
        // after it.
        order.push_back(request.path.substr(request.path.rfind(stage_id.str()) + 36));
    }
    // The walk compares path components: directory "a" comes before "a.txt", although "." sorts
    // before "/" in a plain string comparison. The index comes last, after the files it vouches
    // for.
    EXPECT_THAT(order, ElementsAre("/bundle/a/exact.bin", "/bundle/a.txt", "/bundle/manifest.json", "/stage.json"));

    auto s3 = factory->s3(profile);
    std::string index = s3->get_object(s3_bucket(), prefix() + "/stage.json");
    // Compared byte for byte, so a change to the index's layout or to the lower-casing of the
    // manifest digest shows up here.
    EXPECT_EQ(index, stage_index_bytes(b.id, stage_id, text::ascii_lower(b.manifest_sha256),
                                       hash_bundle(b.root)));
    S3Head over_head = s3->head_object(s3_bucket(), prefix() + "/bundle/over.bin");
    EXPECT_EQ(over_head.content_length, MIB8 + 1);
    // An object sent in parts carries the digest of the whole file as metadata, just like one sent
    // in a single PUT.
    EXPECT_EQ(over_head.metadata["quvela-sha256"], sha256_hex(over));
    EXPECT_FALSE(fs::exists(journal_for(prefix() + "/bundle/over.bin")));

    // Again: nothing is sent but the index, which meets its own copy.
    shared_aws().server->clear_requests();
    EXPECT_EQ(stage(b), staged);
    EXPECT_THAT(puts_to("/bundle/a/exact.bin"), ElementsAre());
    EXPECT_THAT(puts_to("/bundle/over.bin"), ElementsAre());
    EXPECT_THAT(puts_to("/stage.json"), ElementsAre(static_cast<std::int64_t>(index.size())));
    EXPECT_EQ(count("POST", "uploads"), 0);
}

TEST_F(AwsS3Stage, OtherContentUnderAStageKeyIsRefusedAndKept) {
    JobBundle b = bundle({{"data.txt", "ours"}});
    auto s3 = factory->s3(profile);
    const std::string key = prefix() + "/bundle/data.txt";
    // The planted object's digest matches its own bytes, so the refusal comes from its differing
    // from the bundle's file and not from a damaged object.
    s3->put_object(s3_bucket(), {.key = key, .body = std::string("theirs"),
                                 .checksum_sha256 = checksum_sha256(sha256_hex("theirs")),
                                 .metadata = {{"quvela-sha256", sha256_hex("theirs")}}});
    EXPECT_EQ(failure<std::exception>([&] { stage(b); }), "immutable S3 stage key already exists with different content");
    EXPECT_EQ(s3->get_object(s3_bucket(), key), "theirs");
    // The index is not written once a file has failed, so a partly staged bundle has no
    // stage.json.
    EXPECT_THAT(failure<std::exception>([&] { s3->head_object(s3_bucket(), prefix() + "/stage.json"); }), HasSubstr("404"));
}

TEST_F(AwsS3Stage, AnInterruptedMultipartUploadResumesWithOnlyTheMissingParts) {
    // Three parts: 8388608 bytes of x, as many of y, and a last part of one byte.
    const std::string big = std::string(MIB8, 'x') + std::string(MIB8, 'y') + "z";
    JobBundle b = bundle({{"big.bin", big}});
    const std::string key = prefix() + "/bundle/big.bin";
    // The second part is refused on every try; the parts go up together,
    // so the first and third are acknowledged all the same.
    shared_aws().server->set_faults(Json::array({Json::object(
        {{"method", Json("PUT")}, {"path", Json("/" + key + "?partNumber=2")}, {"status", Json(403)},
         {"body", Json("<Error><Code>AccessDenied</Code></Error>")}, {"times", Json(-1)}})}));
    EXPECT_EQ(failure<std::exception>([&] { stage(b); }), "Amazon S3 refused UploadPart: HTTP 403 AccessDenied.");
    // A refused part leaves the journal in place, since the upload is still open in S3 and can be
    // continued.
    ASSERT_TRUE(fs::exists(journal_for(key)));

    // The fault has no end of its own, so it has to be lifted before the retry. Clearing the log
    // leaves only the resumed run's requests to count.
    shared_aws().server->clear_faults();
    shared_aws().server->clear_requests();
    // As after a restart: a new workspace with nothing but the journal.
    AwsS3Workspace restarted{std::make_shared<AwsSdkClientFactory>(shared_aws().client(),
                                                                   stand_in::aws_test_environment(home.path()))};
    // The same bundle, profile and stage id give the same key and so the same journal file.
    run(restarted.stage_bundle(b, profile, stage_id));
    EXPECT_THAT(puts_to("/bundle/big.bin"), ElementsAre(MIB8));  // part 2 only
    // The upload id comes from the journal, so no new upload is created, and a single listing
    // tells which parts S3 already has.
    EXPECT_EQ(count("POST", "?uploads"), 0);
    EXPECT_EQ(count("GET", "/bundle/big.bin?uploadId="), 1);
    EXPECT_FALSE(fs::exists(journal_for(key)));
    EXPECT_EQ(factory->s3(profile)->head_object(s3_bucket(), key).content_length,
              static_cast<std::int64_t>(big.size()));
}

// A slow part holds up only itself: while the first part's upload waits
// (up to 10 s) the other lanes send every later part, the sixth among them,
// which parts sent four by four would hold back until the first had gone.
TEST_F(AwsS3Stage, ASlowPartDoesNotHoldBackThePartsAfterIt) {
    // Five full parts and a last one of a single byte, six in all.
    std::string big;
    for (char c : std::string("abcde")) big += std::string(MIB8, c);
    big += "f";
    JobBundle b = bundle({{"big.bin", big}});
    const std::string key = prefix() + "/bundle/big.bin";
    auto http = shared_aws().client();
    // Built over the very client that gets the hook, so that its sends pass through it.
    AwsS3Workspace watched{std::make_shared<AwsSdkClientFactory>(http, stand_in::aws_test_environment(home.path()))};
    std::mutex mutex;
    std::condition_variable changed;
    bool sixth_sent = false, sixth_before_first = false;
    // The hook holds up part 1's send until part 6 has been seen. If the parts could not overtake
    // one another, the wait would run out after 10 s and the test would fail rather than hang.
    http->on_send([&](const stand_in::TestClient::SentRequest& request) {
        if (request.method != "PUT" || request.url.find("uploadId=") == std::string::npos) return;
        std::unique_lock lock(mutex);
        // The number has to be followed by "&" or end the URL, so the order of the query
        // parameters does not matter and part 1 is not confused with part 10.
        if (request.url.find("partNumber=6&") != std::string::npos || request.url.ends_with("partNumber=6")) {
            sixth_sent = true;
            changed.notify_all();
        } else if (request.url.find("partNumber=1&") != std::string::npos || request.url.ends_with("partNumber=1")) {
            // Waiting releases the mutex, so part 6's hook can get in. The predicate also covers a
            // sixth part sent before the wait began, and its final value is what wait_for returns.
            sixth_before_first = changed.wait_for(lock, std::chrono::seconds(10), [&] { return sixth_sent; });
        }
    });
    run(watched.stage_bundle(b, profile, stage_id));
    // Removes the hook before the mutex and flags it refers to go out of scope.
    http->on_send({});
    EXPECT_TRUE(sixth_before_first);
    EXPECT_THAT(puts_to("/bundle/big.bin"), UnorderedElementsAre(MIB8, MIB8, MIB8, MIB8, MIB8, 1));
    EXPECT_FALSE(fs::exists(journal_for(key)));
    EXPECT_EQ(factory->s3(profile)->head_object(s3_bucket(), key).content_length,
              static_cast<std::int64_t>(big.size()));
}

// A store without ListParts (it answers 501 NotImplemented) still takes a
// file in parts: an upload just created has nothing to list. Only an upload
// resumed from its journal asks what S3 holds.
TEST_F(AwsS3Stage, AFreshMultipartUploadIsNotListedAndAResumedOneIs) {
    const std::string big = std::string(MIB8, 'x') + std::string(MIB8, 'y') + "z";
    JobBundle b = bundle({{"big.bin", big}});
    const std::string key = prefix() + "/bundle/big.bin";
    // With listing switched off, a fresh upload that asked for its parts would get an error.
    shared_aws().set_settings(Json::object({{"list_parts", Json(false)}}));
    stage(b);
    EXPECT_EQ(count("POST", "/bundle/big.bin?uploads"), 1);
    EXPECT_THAT(puts_to("/bundle/big.bin"), UnorderedElementsAre(MIB8, MIB8, 1));
    EXPECT_EQ(count("GET", "/bundle/big.bin?uploadId="), 0);
    EXPECT_EQ(factory->s3(profile)->head_object(s3_bucket(), key).metadata["quvela-sha256"], sha256_hex(big));

    // Interrupted after its first part, the upload of another stage lists
    // its parts once when it resumes, and not before.
    shared_aws().set_settings(Json::object());
    stage_id = Uuid::random_v4();
    // Taken after the new stage id, so it names another key with a journal of its own.
    const std::string second = prefix() + "/bundle/big.bin";
    // The fault is spent after one refusal, so the second attempt needs no clear_faults(). That a
    // single 403 fails the staging also shows that it is not retried.
    shared_aws().server->set_faults(Json::array({Json::object(
        {{"method", Json("PUT")}, {"path", Json("/" + second + "?partNumber=2")}, {"status", Json(403)},
         {"body", Json("<Error><Code>AccessDenied</Code></Error>")}, {"times", Json(1)}})}));
    shared_aws().server->clear_requests();
    EXPECT_EQ(failure<std::exception>([&] { stage(b); }), "Amazon S3 refused UploadPart: HTTP 403 AccessDenied.");
    EXPECT_EQ(count("GET", "/bundle/big.bin?uploadId="), 0);
    shared_aws().server->clear_requests();
    stage(b);
    EXPECT_EQ(count("GET", "/bundle/big.bin?uploadId="), 1);
    EXPECT_EQ(count("POST", "?uploads"), 0);
    // Only the refused middle part goes up again; the 1-byte third part had been accepted.
    EXPECT_THAT(puts_to("/bundle/big.bin"), ElementsAre(MIB8));
    EXPECT_FALSE(fs::exists(journal_for(second)));
}

// The same with a real end: the staging's process is killed while its
// second part is on the way, and a fresh one has only what it left behind.
TEST_F(AwsS3Stage, AStagingKilledMidMultipartSendsOnlyTheMissingPartsAfterARestart) {
    const std::string big = std::string(MIB8, 'x') + std::string(MIB8, 'y') + "z";
    JobBundle b = bundle({{"big.bin", big}});
    const std::string key = prefix() + "/bundle/big.bin";
    // The second part's answer never comes.
    shared_aws().server->set_faults(Json::array({Json::object({{"method", Json("PUT")},
                                                               {"path", Json("/" + key + "?partNumber=2")},
                                                               {"delay", Json(30)},
                                                               {"drop", Json("before_reply")}})}));
    quvela::testing::TempDir child_dir;
    // The child gets the stage id and bundle paths as JSON, so it works on the same key and
    // journal directory as this process.
    const Json work = Json::object(
        {{"stage", Json::object({{"stage_id", Json(stage_id.str())},
                                 {"bundle_id", Json(b.id.str())},
                                 {"root", Json(b.root)},
                                 {"manifest_path", Json(b.manifest_path)},
                                 {"manifest_sha256", Json(b.manifest_sha256)}})}});
    process::Child child = stand_in::start_aws_work(profile, work, child_dir.path());
    // Waits until all three parts have reached the server, with the second still unanswered. A
    // child that ends early stops the wait at once instead of using up the 90 s.
    const bool in_flight = quvela::testing::eventually(
        [&] { return puts_to("/bundle/big.bin").size() == 3 || !child.running(); }, std::chrono::seconds(90));
    // Both conditions are needed: if the child had already exited, killing it would interrupt
    // nothing. Its log is printed to tell why.
    ASSERT_TRUE(in_flight && child.running()) << files::read_file_if_exists(child_dir.path() / "work.log").value_or("");
    // SIGKILL cannot be caught, so no cleanup code runs in the child and the journal has to be on
    // disk already.
    child.signal(SIGKILL);
    // Once the child is reaped it can send nothing more into the log that is cleared below.
    child.wait();
    ASSERT_TRUE(fs::exists(journal_for(key)));

    shared_aws().server->clear_faults();
    shared_aws().server->clear_requests();
    // The fixture's workspace has not staged anything yet, so it knows of the upload only through
    // the journal.
    run(workspace.stage_bundle(b, profile, stage_id));
    // Parts 1 and 3 were acknowledged before the kill (S3 lists them with
    // their checksums): part 2 only.
    EXPECT_THAT(puts_to("/bundle/big.bin"), ElementsAre(MIB8));
    EXPECT_EQ(count("POST", "?uploads"), 0);
    EXPECT_FALSE(fs::exists(journal_for(key)));
    auto s3 = factory->s3(profile);
    EXPECT_EQ(s3->head_object(s3_bucket(), key).content_length, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(s3->head_object(s3_bucket(), key).metadata["quvela-sha256"], sha256_hex(big));
}

TEST_F(AwsS3Stage, AnUploadS3NoLongerKnowsStartsAgainAndA200ErrorFails) {
    const std::string big = std::string(MIB8, 'x') + "tail";
    JobBundle b = bundle({{"big.bin", big}});
    const std::string key = prefix() + "/bundle/big.bin";
    shared_aws().set_settings(Json::object({{"complete_error", Json("InternalError")}}));
    // The completion's failure arrives inside a 200 answer.
    const std::string message = failure<std::exception>([&] { stage(b); });
    EXPECT_EQ(message, "Amazon S3 refused CompleteMultipartUpload: HTTP 200 InternalError.");
    // A failed completion keeps the journal too, as the uploaded parts are still there to be
    // completed.
    ASSERT_TRUE(fs::exists(journal_for(key)));
    // The journal is a JSON object that keeps the S3 upload id under "session_id".
    std::string upload_id = parse_json(*files::read_file_if_exists(journal_for(key))).at("session_id").as_string();
    // Aborting behind the workspace's back leaves a journal that names an upload S3 has forgotten.
    factory->s3(profile)->abort_multipart_upload(s3_bucket(), key, upload_id);

    shared_aws().set_settings(Json::object());
    shared_aws().server->clear_requests();
    stage(b);
    EXPECT_EQ(count("POST", "/bundle/big.bin?uploads"), 1);
    // Nothing of the lost upload is reused: the full part and the 4 bytes of "tail" are both sent
    // again.
    EXPECT_THAT(puts_to("/bundle/big.bin"), UnorderedElementsAre(MIB8, 4));
    EXPECT_FALSE(fs::exists(journal_for(key)));
}

TEST_F(AwsS3Stage, ASourceThatChangesDuringItsUploadAbortsIt) {
    JobBundle b = bundle({{"big.bin", std::string(MIB8, 'x') + "tail"}});
    const std::string key = prefix() + "/bundle/big.bin";
    // Makes the server overwrite the local source file when a part arrives, so the change falls in
    // the middle of the upload.
    shared_aws().set_settings(Json::object({{"overwrite_on_part", Json((work.path() / "bundle" / "big.bin").string())}}));
    EXPECT_EQ(failure<std::exception>([&] { stage(b); }), "bundle file changed during S3 multipart staging");
    shared_aws().set_settings(Json::object());
    // Unlike a refused part, a changed source makes the upload useless: it is aborted in S3 and
    // its journal removed, so a later staging starts afresh.
    EXPECT_EQ(count("DELETE", "/bundle/big.bin?uploadId="), 1);
    EXPECT_FALSE(fs::exists(journal_for(key)));
    EXPECT_THAT(failure<std::exception>([&] { factory->s3(profile)->head_object(s3_bucket(), key); }), HasSubstr("404"));
}

TEST_F(AwsS3Stage, OutputsAreFetchedInVerifiedRangesAndACutFetchResumes) {
    JobBundle b = bundle({});
    CloudStage staged = stage(b);
    // No outputs yet: nothing listed, nothing created.
    SyncResult none = run(workspace.fetch_files(staged, {.include_all = true}, work.path() / "none"));
    // An empty listing is a success with a default result, not an error.
    EXPECT_EQ(none, SyncResult{});
    EXPECT_FALSE(fs::exists(work.path() / "none"));

    auto s3 = factory->s3(profile);
    const std::string big = std::string(MIB8, 'a') + "bc";
    // The body's checksum is always right while the recorded digest is up to the caller, so S3
    // accepts outputs whose digest is absent or wrong and the fetch has to notice.
    auto put_output = [&](const std::string& name, const std::string& bytes, std::optional<std::string> digest) {
        std::map<std::string, std::string> metadata;
        if (digest) metadata["quvela-sha256"] = *digest;
        s3->put_object(s3_bucket(), {.key = prefix() + "/outputs/" + name, .body = bytes,
                                     .checksum_sha256 = checksum_sha256(sha256_hex(bytes)), .metadata = metadata});
    };
    // The upper-case digest has to be accepted, as the fetches below succeed with it.
    put_output("result-manifest.json", "{}", text::upper(sha256_hex("{}")));
    put_output("traj/big.xtc", big, sha256_hex(big));
    put_output("bad/none.txt", "x", std::nullopt);
    put_output("bad/wrong.txt", "x", sha256_hex("y"));

    const fs::path out = work.path() / "out";
    // The second range fails: the first stays in the partial file.
    shared_aws().server->set_faults(Json::array({Json::object(
        {{"method", Json("GET")}, {"path", Json("/" + prefix() + "/outputs/traj/big.xtc")}, {"after", Json(1)},
         {"status", Json(403)}, {"times", Json(1)}})}));
    ArtifactSelection selection{.logical_names = {"result-manifest.json", "traj/big.xtc"}};
    EXPECT_EQ(failure<std::exception>([&] { run(workspace.fetch_files(staged, selection, out)); }), "Amazon S3 refused GetObject: HTTP 403.");
    shared_aws().server->clear_requests();
    SyncResult result = run(workspace.fetch_files(staged, selection, out));
    // The first attempt had completed this file, so it is verified in place and not fetched again.
    EXPECT_THAT(result.skipped, ElementsAre((out / "result-manifest.json").string()));
    EXPECT_THAT(result.transferred, ElementsAre((out / "traj/big.xtc").string()));
    // Counts what this call moved: of 8388610 bytes, 8388608 were already in the partial file and
    // 2 were missing.
    EXPECT_EQ(result.bytes_transferred, 2);
    EXPECT_EQ(*files::read_file_if_exists(out / "traj/big.xtc"), big);
    std::vector<std::string> ranges;
    // at() throws on a GET without a range, so this also shows that fetching by name lists
    // nothing.
    for (const auto& request : logged())
        if (request.method == "GET") ranges.push_back(request.headers.at("range"));
    EXPECT_THAT(ranges, ElementsAre("bytes=8388608-8388609"));

    // A fresh fetch asks from byte 0 in 8 MiB ranges.
    shared_aws().server->clear_requests();
    run(workspace.fetch_files(staged, selection, work.path() / "again"));
    ranges.clear();
    for (const auto& request : logged())
        if (request.method == "GET") ranges.push_back(request.headers.at("range"));
    // Range ends are inclusive and cut to the object's size: the 2-byte manifest is "0-1", and the
    // last two bytes of the big file are 8388608 and 8388609.
    EXPECT_THAT(ranges, ElementsAre("bytes=0-1", "bytes=0-8388607", "bytes=8388608-8388609"));

    struct Case {
        std::string name;
        std::string message;
    };
    // The first two fail on what S3 holds, a missing digest and one made from other bytes. The
    // last two fail on the name itself, one for leaving the destination and one for its empty
    // component.
    const Case cases[] = {
        {"bad/none.txt", "S3 output is missing a valid Quvela checksum: bad/none.txt"},
        {"bad/wrong.txt", "S3 artifact checksum verification failed: bad/wrong.txt"},
        {"../up", "object name must be a normalized relative path"},
        {"a//b", "object name must be a normalized relative path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactSelection one{.logical_names = {c.name}};
        EXPECT_EQ(failure<std::exception>([&] { run(workspace.fetch_files(staged, one, work.path() / "bad")); }), c.message);
    }
    stand_in::expect_linked_destinations_refused(workspace, staged, work.path());

    // All outputs are listed in code-point order: the first bad one stops the fetch.
    EXPECT_EQ(failure<std::exception>([&] { run(workspace.fetch_files(staged, {.include_all = true}, work.path() / "all")); }),
              "S3 output is missing a valid Quvela checksum: bad/none.txt");
}

TEST_F(AwsS3Stage, CleanupDeletesAThousandKeysARequestAndNeedsTheStageContext) {
    JobBundle b = bundle({{"x.txt", "x"}});
    CloudStage staged = stage(b);
    https::Request seed;
    // The server creates these objects itself, through a control address that is not part of S3.
    seed.method = "POST";
    seed.url = shared_aws().server->url("/_state/seed");
    seed.body = write_json(Json::object({{"bucket", Json(bucket)}, {"prefix", Json(prefix() + "/outputs/o")},
                                         {"count", Json(2498)}}));
    shared_aws().client()->perform(seed);
    // With the index, the bundle's two files and the seeded outputs: 2,501.
    auto state = [&] {
        https::Request read;
        read.url = shared_aws().server->url("/_state/objects");
        return parse_json(shared_aws().client()->perform(read).body);
    };
    // The server's list of deletes may hold entries from earlier tests, so only those added after
    // this point are counted.
    auto before = state().at("deletes").size();
    EXPECT_TRUE(run(workspace.cleanup_stage(staged)));
    auto deletes = state().at("deletes").as_array();
    std::vector<std::int64_t> batches;
    for (std::size_t i = before; i < deletes.size(); ++i) batches.push_back(deletes[i].as_int64());
    // 2501 keys make two full requests and a last one of 501.
    EXPECT_THAT(batches, ElementsAre(1000, 1000, 501));
    EXPECT_TRUE(factory->s3(profile)->list_objects_v2(s3_bucket(), prefix() + "/", std::nullopt).keys.empty());

    // The context went with the stage.
    EXPECT_EQ(failure<std::exception>([&] { run(workspace.cleanup_stage(staged)); }),
              "S3 stage context is unavailable; restore it before transfer");
    AwsBatchProfileConfig other = profile;
    // With this prefix the profile leads to another URI than the stage's, so restoring is refused
    // instead of binding the stage to the wrong settings.
    other.object_prefix = "elsewhere";
    EXPECT_EQ(failure<std::exception>([&] { workspace.restore_stage(staged, other); }),
              "S3 stage URI does not match the compute profile");
    workspace.restore_stage(staged, profile);
    // Cleaning a stage that is already empty succeeds, so a cleanup can be repeated once the
    // context is restored.
    EXPECT_TRUE(run(workspace.cleanup_stage(staged)));
}

}  // namespace
}  // namespace quvela::compute::cloud::aws
