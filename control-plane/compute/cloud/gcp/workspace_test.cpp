// The Cloud Storage client and stage workspace against the fake Cloud
// Storage of the Google stand-in, which Google's own Node library checks:
// names, preconditions, compose and ranges on the wire; single writes and
// composed components at the 8 MiB edge, resumption from the bucket alone,
// the retried component, generation-pinned fetches and cleanup by
// generation.
#include "compute/cloud/gcp/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "compute/cloud/gcp/errors.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/cloud/stage_testing.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using stand_in::shared_gcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using quvela::testing::failure;
using quvela::testing::run;

// How a refusal of Cloud Storage reads: the service, the request's method and
// path, and the status (the JSON API's refusals here carry no code of theirs).
::testing::Matcher<std::string> refused_with(int status) {
    // MatchesRegex must match the whole text, so a message with anything after the status and its
    // full stop fails.
    return ::testing::MatchesRegex("Cloud Storage refused [A-Z]+ /[^ ]*: HTTP " + std::to_string(status) + "\\.");
}

// The largest file that still goes in a single write, and the smallest size of a component that is
// not the last.
constexpr std::int64_t MIB8 = 8388608;

// object_prefix keeps its default, which the expected names below spell out as "quvela".
GcpBatchProfileConfig profile_for(const std::string& bucket) {
    GcpBatchProfileConfig config;
    config.project_id = "quvela-test";
    config.region = "us-central1";
    config.gcs_bucket = bucket;
    config.default_image = "us-docker.pkg.dev/quvela/worker:1";
    return config;
}

// The logged uploads and composes of names that contain `fragment`.
std::vector<Json> storage_log(const std::string& fragment = "") {
    // Matches anywhere in the name, and an empty fragment matches every entry. The key of a
    // composed file also finds its components, whose names extend that key; entries keep the log's
    // order, so back() is the latest of them.
    std::vector<Json> out;
    for (const Json& entry : shared_gcp().storage_log())
        if (entry.at("name").as_string().find(fragment) != std::string::npos) out.push_back(entry);
    return out;
}

// The live objects of `bucket`: name -> size.
std::map<std::string, std::int64_t> live_objects(const std::string& bucket) {
    https::Request read;
    read.url = shared_gcp().server->url("/_gcs/objects");
    std::map<std::string, std::int64_t> out;
    const Json state = parse_json(shared_gcp().client()->perform(read).body);
    for (const Json& object : state.at("objects").as_array())
        if (object.at("bucket").as_string() == bucket)
            out[object.at("name").as_string()] = object.at("size").as_int64();
    return out;
}

struct GcsFixture : ::testing::Test {
    quvela::testing::TempDir home;
    quvela::testing::TempDir work;
    std::shared_ptr<GoogleCloudClientFactory> factory =
        std::make_shared<GoogleCloudClientFactory>(shared_gcp().client(), stand_in::gcs_test_environment(home.path()));
    std::string bucket = "gcs-" + Uuid::random_v4().str().substr(0, 8);
    GcpBatchProfileConfig profile = profile_for(bucket);
    std::shared_ptr<StorageClient> storage = factory->storage(profile);

    void SetUp() override {
        shared_gcp().server->clear_faults();
        shared_gcp().server->clear_requests();
        shared_gcp().set_storage_settings(Json::object());
        shared_gcp().clear_storage_log();
    }
    // Writes past the workspace. The metadata goes in as given, so a test can plant a missing or
    // wrong digest; without a generation the write replaces whatever the name holds.
    GcsObject put(const std::string& name, const std::string& bytes, std::map<std::string, std::string> metadata,
                  std::optional<std::int64_t> if_generation_match = std::nullopt) const {
        return storage->insert(bucket, {.name = name,
                                        .body = bytes,
                                        .md5_base64 = md5_base64(bytes),
                                        .metadata = std::move(metadata),
                                        .content_type = std::nullopt,
                                        .if_generation_match = if_generation_match});
    }
};

using GcsJsonApi = GcsFixture;

TEST_F(GcsJsonApi, NamesPreconditionsComposeRangesAndPagesAgreeWithGooglesNodeLibrary) {
    // A name with "/", a space, "+", "?" and "#" travels as one path segment.
    const std::string name = "dir/a b+c?#.txt";
    // Generation 0 as precondition means that no live object may hold the name, which makes the
    // write create-only.
    const GcsObject written = put(name, "ours", {{"quvela-sha256", sha256_hex("ours")}}, 0);
    ASSERT_TRUE(written.generation);
    // Taken right after the insert, since back() is the newest request. The path shows only the
    // upload type and the precondition; the object's name is not in it.
    const Json logged = shared_gcp().server->requests().back();
    EXPECT_EQ(logged.at("path").as_string(), "/upload/storage/v1/b/" + bucket + "/o?uploadType=multipart&ifGenerationMatch=0");
    EXPECT_THAT(failure<std::exception>([&] { put(name, "again", {}, 0); }), refused_with(412));
    // The name is new, so the precondition holds and only the MD5 of other bytes can cause the
    // refusal.
    EXPECT_THAT(failure<std::exception>([&] { storage->insert(bucket, {.name = "bad-md5", .body = std::string("x"),
                                                         .md5_base64 = md5_base64("y"), .metadata = {},
                                                         .content_type = std::nullopt, .if_generation_match = 0}); }),
              refused_with(400));

    const std::string big(300, 'b');
    // The answers come back by position, one for each operation. The second save repeats the name
    // of the first under generation 0, so answer 3 must be a refusal.
    const Json node = stand_in::run_gcs_sdk(home.path(), bucket, Json::array({
        Json::object({{"op", "metadata"}, {"name", name}}),
        Json::object({{"op", "download"}, {"name", name}}),
        Json::object({{"op", "save"}, {"name", "node/one.txt"}, {"data", big},
                      {"metadata", Json::object({{"quvela-sha256", sha256_hex(big)}})}, {"ifGenerationMatch", 0}}),
        Json::object({{"op", "save"}, {"name", "node/one.txt"}, {"data", "x"}, {"ifGenerationMatch", 0}}),
    }));
    // Stops here if an answer is missing, before the indexing below, and prints what came back.
    ASSERT_EQ(node.as_array().size(), 4u) << write_json(node, JsonFormat::compact_utf8());
    EXPECT_EQ(node.at(0).at("generation").as_string(), std::to_string(*written.generation));
    EXPECT_EQ(node.at(0).at("size").as_int64(), 4);
    EXPECT_EQ(node.at(0).at("metadata").at("quvela-sha256").as_string(), sha256_hex("ours"));
    EXPECT_EQ(node.at(1).at("data").as_string(), "ours");
    EXPECT_EQ(node.at(3).at("error").as_int64(), 412);

    // What Node wrote, we read: metadata, a range pinned to its generation,
    // and the precondition of a generation that is not the live one.
    const GcsObject theirs = storage->get_metadata(bucket, "node/one.txt");
    EXPECT_EQ(theirs.size, 300);
    EXPECT_EQ(theirs.metadata.at("quvela-sha256"), sha256_hex(big));
    // Offset 10 and length 5: the third number is a length, not an end position.
    EXPECT_EQ(storage->read_range(bucket, "node/one.txt", 10, 5, theirs.generation), "bbbbb");
    EXPECT_THAT(failure<std::exception>([&] { storage->read_range(bucket, "node/one.txt", 0, 5, *theirs.generation - 1); }),
              refused_with(412));
    EXPECT_THAT(failure<std::exception>([&] { storage->get_metadata(bucket, "missing"); }), refused_with(404));

    // Compose by generation: in order, a stale source refused, at most 32.
    const GcsObject second = put("parts/2", "-two", {});
    // Each source carries the generation its write returned, and the order here is the order of
    // the bytes in the result.
    const std::vector<GcsComposeSource> sources{{name, *written.generation}, {"parts/2", *second.generation}};
    // The 4 bytes of "ours" and the 4 of "-two" give 8. The metadata is the caller's and is not
    // checked against the content, so "d" passes as a digest.
    const GcsObject composed = storage->compose(bucket, "whole", sources, {{"quvela-sha256", "d"}}, 0);
    EXPECT_EQ(composed.size, 8);
    EXPECT_EQ(storage->read(bucket, "whole"), "ours-two");
    const Json compose_entry = storage_log("whole").back();
    EXPECT_EQ(compose_entry.at("query").at("ifGenerationMatch").as_string(), "0");
    EXPECT_EQ(compose_entry.at("sources").at(1).at("ifGenerationMatch").as_string(), std::to_string(*second.generation));
    // A source generation that does not exist answers 404, not the 412 of a failed precondition on
    // the target.
    EXPECT_THAT(failure<std::exception>([&] {
                  storage->compose(bucket, "other", {{"parts/2", *second.generation + 1}}, {}, 0);
              }),
              refused_with(404));
    // 33 copies of a source that was valid a moment ago, one more than GCS_COMPOSE_LIMIT, so only
    // the count can be at fault.
    EXPECT_THAT(failure<std::exception>([&] {
                  storage->compose(bucket, "other", std::vector<GcsComposeSource>(33, sources[1]), {}, 0);
              }),
              refused_with(400));

    // Listing in pages of two: ours and Node's see the same names.
    shared_gcp().set_storage_settings(Json::object({{"max_results", 2}}));
    std::vector<std::string> ours;
    std::optional<std::string> token;
    int pages = 0;
    // Four names in pages of two: the second page is full but carries no token, so the loop ends
    // after two requests and not three.
    do {
        GcsObjectsPage page = storage->list(bucket, "", token);
        for (const auto& item : page.items) ours.push_back(item.name);
        token = page.next_page_token;
        ++pages;
    } while (token);
    // The names come in sorted order, and the refused writes to "bad-md5" and "other" left nothing
    // behind.
    EXPECT_THAT(ours, ElementsAre(name, "node/one.txt", "parts/2", "whole"));
    EXPECT_EQ(pages, 2);
    const Json listed = stand_in::run_gcs_sdk(home.path(), bucket, Json::array({
        Json::object({{"op", "list"}, {"prefix", ""}}),
        Json::object({{"op", "delete"}, {"name", "whole"}, {"ifGenerationMatch", *composed.generation + 1}}),
    }));
    std::vector<std::string> theirs_listed;
    for (const Json& item : listed.at(0).at("names").as_array()) theirs_listed.push_back(item.as_string());
    EXPECT_EQ(theirs_listed, ours);
    EXPECT_EQ(listed.at(1).at("error").as_int64(), 412);

    // Deletion by generation.
    EXPECT_THAT(failure<std::exception>([&] { storage->remove(bucket, "whole", *composed.generation + 1); }),
              refused_with(412));
    // The right generation removes the object; the unconditional removal after it finds nothing
    // and answers 404.
    storage->remove(bucket, "whole", composed.generation);
    EXPECT_THAT(failure<std::exception>([&] { storage->remove(bucket, "whole", std::nullopt); }), refused_with(404));
}

TEST(GcsComponentPlan, ComponentsStayWithinOneComposeAndTheAlignment) {
    struct Case {
        std::int64_t size;
        std::int64_t component;
        std::int64_t count;
        std::int64_t last;
    };
    // Up to 268435456 bytes, which is 32 times 8 MiB, the minimum size is enough. One byte more
    // needs at least 8388609 bytes per component, rounded up to 33 times 262144 = 8650752; 31 of
    // those leave 262145 for the last. 10 GiB divides by 32 into 335544320, already a multiple of
    // 262144.
    const Case cases[] = {
        {MIB8 + 1, MIB8, 2, 1},
        {268435456, MIB8, 32, MIB8},
        {268435457, 8650752, 32, 262145},
        {10LL * 1024 * 1024 * 1024, 335544320, 32, 335544320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::int64_t component = gcs_component_size(c.size);
        EXPECT_EQ(component, c.component);
        EXPECT_EQ(component % GCS_COMPONENT_ALIGNMENT, 0);
        // Division rounded up: for 8388609 bytes in components of 8388608 this gives 2, and the
        // line below leaves 1 byte for the last.
        EXPECT_EQ((c.size + component - 1) / component, c.count);
        EXPECT_EQ(c.size - (c.count - 1) * component, c.last);
    }
    // The digest in the name keeps the components of different contents under one key apart, and
    // the padded number makes name order equal to component order.
    EXPECT_EQ(gcs_component_name("p/bundle/x.bin", "ab", 1), "p/bundle/x.bin.quvela-parts/ab/00000001");
}

// stage_id stays the same for a whole test unless the test changes it, so a second stage() repeats
// the same staging and meets the objects of the first.
struct GcsStage : GcsFixture {
    GcsWorkspace workspace{factory};
    Uuid stage_id = Uuid::random_v4();

    JobBundle bundle(const std::map<std::string, std::string>& files) {
        return stand_in::write_bundle(work.path() / "bundle", files);
    }
    CloudStage stage(const JobBundle& b) { return run(workspace.stage_bundle(b, profile, stage_id)); }
    std::string prefix() const { return "quvela/stages/" + stage_id.str(); }
    // Looks through the whole bucket, not one stage, and keeps only the number after the last
    // slash.
    std::vector<std::string> parts_left() const {
        std::vector<std::string> out;
        for (const auto& [name, size] : live_objects(bucket))
            if (name.find(".quvela-parts/") != std::string::npos) out.push_back(name.substr(name.rfind('/') + 1));
        return out;
    }
    // The component numbers of the logged uploads of `key`, with their status.
    std::vector<std::string> component_uploads(const std::string& key) const {
        std::vector<std::string> out;
        for (const Json& entry : storage_log(key + ".quvela-parts/"))
            if (entry.at("op").as_string() == "insert")
                out.push_back(entry.at("name").as_string().substr(entry.at("name").as_string().rfind('/') + 1) + ":" +
                              std::to_string(entry.at("status").as_int64()));
        return out;
    }
};

TEST_F(GcsStage, UpTo8MiBGoesInOneWriteAndMoreAsComponentsComposedThenDeleted) {
    const std::string exact(MIB8, 'e');
    // One byte over the edge, so this file takes two components, the second holding only the "!".
    const std::string over = std::string(MIB8, 'o') + "!";
    JobBundle b = bundle({{"a/exact.bin", exact}, {"a.txt", "small"}, {"over.bin", over}});
    const CloudStage staged = stage(b);
    EXPECT_EQ(staged.uri, "gs://" + bucket + "/" + prefix());
    EXPECT_EQ(staged.manifest_sha256, b.manifest_sha256);

    // Every write is create-only with its digest; the walk order is kept and
    // the index comes last, the only one with a content type.
    std::vector<std::string> order;
    for (const Json& entry : storage_log()) {
        if (entry.at("op").as_string() != "insert") continue;
        EXPECT_EQ(entry.at("query").at("ifGenerationMatch").as_string(), "0");
        // A SHA-256 is 64 hexadecimal digits; an MD5 of 16 bytes is 24 characters in base64.
        EXPECT_EQ(entry.at("metadata").at("quvela-sha256").as_string().size(), 64u);
        EXPECT_EQ(entry.at("md5Hash").as_string().size(), 24u);
        order.push_back(entry.at("name").as_string().substr(prefix().size()));
    }
    const std::string parts = "/bundle/over.bin.quvela-parts/" + sha256_hex(over) + "/";
    // a/exact.bin comes before a.txt because the walk compares path parts, "a" before "a.txt";
    // sorting the plain strings would turn them round, as "." sorts before "/". The index comes
    // after everything else, so its presence means that the files before it went through.
    EXPECT_THAT(order, ElementsAre("/bundle/a/exact.bin", "/bundle/a.txt", "/bundle/manifest.json",
                                   parts + "00000001", parts + "00000002", "/stage.json"));
    const Json compose = storage_log("/bundle/over.bin").back();
    ASSERT_EQ(compose.at("op").as_string(), "compose");
    EXPECT_EQ(compose.at("query").at("ifGenerationMatch").as_string(), "0");
    EXPECT_EQ(compose.at("metadata").at("quvela-sha256").as_string(), sha256_hex(over));
    ASSERT_EQ(compose.at("sources").as_array().size(), 2u);
    // Each source is named by generation and also conditioned on it, so a component replaced after
    // its upload cannot slip into the object.
    for (const Json& source : compose.at("sources").as_array())
        EXPECT_EQ(source.at("ifGenerationMatch").as_string(), source.at("generation").as_string());

    const auto objects = live_objects(bucket);
    EXPECT_EQ(objects.at(prefix() + "/bundle/over.bin"), MIB8 + 1);
    EXPECT_EQ(objects.at(prefix() + "/bundle/a/exact.bin"), MIB8);
    EXPECT_THAT(parts_left(), ElementsAre());
    EXPECT_EQ(storage->get_metadata(bucket, prefix() + "/stage.json").content_type, "application/json");
    // The index depends only on the bundle, the stage id and the file hashes, so the same staging
    // yields the same bytes. The repeat below relies on that to recognize its own copy.
    EXPECT_EQ(storage->read(bucket, prefix() + "/stage.json"),
              stage_index_bytes(b.id, stage_id, text::ascii_lower(b.manifest_sha256), hash_bundle(b.root)));

    // Again: nothing is written but the index, which meets its own copy.
    shared_gcp().clear_storage_log();
    // The result must be equal too, so a caller can repeat a staging without noticing a
    // difference.
    EXPECT_EQ(stage(b), staged);
    std::vector<std::string> again;
    for (const Json& entry : storage_log())
        again.push_back(entry.at("name").as_string().substr(prefix().size()) + ":" +
                        std::to_string(entry.at("status").as_int64()));
    // The create-only write of the index is refused with 412 because it exists, and the staging
    // still succeeds since the content is the same. The bundle files cause no write at all.
    EXPECT_THAT(again, ElementsAre("/stage.json:412"));
}

TEST_F(GcsStage, AFileOver256MiBTakes32LargerComponentsInOneCompose) {
    // Sparse, with a mark at the start of every component, so that the
    // composed object shows the order of its sources.
    constexpr std::int64_t SIZE = 268435457;
    // The component size for SIZE: 8 MiB would need 33 components, one more than a compose takes.
    constexpr std::int64_t COMPONENT = 8650752;
    JobBundle b = bundle({});
    const fs::path path = fs::path(b.root) / "huge.bin";
    {
        std::ofstream out(path, std::ios::binary);
        for (std::int64_t number = 0; number < 32; ++number) {
            // Seeking past the end leaves a gap that reads as zeros. The last mark lies at 31 *
            // 8650752 = 268173312, which leaves 262145 bytes up to SIZE.
            out.seekp(number * COMPONENT);
            out << "component " << number + 1;
        }
    }
    // Runs after the stream has closed and flushed, and extends the file from the end of the last
    // mark to its full size.
    fs::resize_file(path, SIZE);
    stage(b);
    const std::string key = prefix() + "/bundle/huge.bin";
    const std::vector<std::string> uploads = component_uploads(key);
    // Has to hold before front() and back() are used, as both need a list that is not empty.
    ASSERT_EQ(uploads.size(), 32u);
    EXPECT_EQ(uploads.front(), "00000001:200");
    EXPECT_EQ(uploads.back(), "00000032:200");
    const Json compose = storage_log(key).back();
    ASSERT_EQ(compose.at("op").as_string(), "compose");
    EXPECT_EQ(compose.at("sources").as_array().size(), 32u);
    EXPECT_EQ(live_objects(bucket).at(key), SIZE);
    // "component 32" is 12 characters long. Finding it at the start of the 32nd slot shows that
    // the sources were composed in number order.
    EXPECT_EQ(storage->read_range(bucket, key, 31 * COMPONENT, 12, std::nullopt), "component 32");
    EXPECT_EQ(storage->read_range(bucket, key, 30 * COMPONENT, 12, std::nullopt), "component 31");
    EXPECT_THAT(parts_left(), ElementsAre());
}

TEST_F(GcsStage, AStoppedStagingSendsOnlyTheMissingComponentsAndLeftoversGoOnceTheObjectVerifies) {
    // Two full components and a third of one byte, each with a letter of its own, so a mix-up
    // would show in the content.
    const std::string big = std::string(MIB8, 'x') + std::string(MIB8, 'y') + "z";
    JobBundle b = bundle({{"big.bin", big}});
    const std::string key = prefix() + "/bundle/big.bin";
    // The second upload (the second component) is refused every time.
    shared_gcp().server->set_faults(Json::array({Json::object({{"method", "POST"}, {"path", "/upload/"},
                                                               {"after", 1}, {"status", 403}, {"times", -1}})}));
    EXPECT_THAT(failure<std::exception>([&] { stage(b); }), refused_with(403));
    // The failed staging leaves its finished component in the bucket, and that is all a later one
    // needs to carry on.
    EXPECT_THAT(parts_left(), ElementsAre("00000001"));

    // As after a restart: a new workspace with nothing but the bucket.
    shared_gcp().server->clear_faults();
    shared_gcp().clear_storage_log();
    // The same key and the same file digest lead to the same component names, so the new workspace
    // finds the first component without any memory of it.
    GcsWorkspace restarted{std::make_shared<GoogleCloudClientFactory>(shared_gcp().client(),
                                                                      stand_in::gcs_test_environment(home.path()))};
    run(restarted.stage_bundle(b, profile, stage_id));
    EXPECT_THAT(component_uploads(key), ElementsAre("00000002:200", "00000003:200"));
    // Reads across the border of components 2 and 3: the last "y" and the single "z".
    EXPECT_EQ(storage->read_range(bucket, key, 2 * MIB8 - 1, 2, std::nullopt), "yz");
    EXPECT_THAT(parts_left(), ElementsAre());

    // A component left beside an object that is present and equal is
    // deleted, and nothing is uploaded.
    const std::string leftover = gcs_component_name(key, sha256_hex(big), 7);
    put(leftover, "old", {});
    shared_gcp().clear_storage_log();
    run(restarted.stage_bundle(b, profile, stage_id));
    EXPECT_THAT(component_uploads(key), ElementsAre());
    EXPECT_THAT(parts_left(), ElementsAre());
}

TEST_F(GcsStage, AComponentWhoseAnswerWasLostAndThatMeetsItselfOnTheRepeatCounts) {
    const std::string big = std::string(MIB8, 'x') + "tail";
    JobBundle b = bundle({{"big.bin", big}});
    const std::string key = prefix() + "/bundle/big.bin";
    // The first component is written, then its answer is lost; the client
    // sends the create-only write again.
    shared_gcp().server->set_faults(
        Json::array({Json::object({{"method", "POST"}, {"path", "/upload/"}, {"then_fail", true}})}));
    stage(b);
    // The repeat gets 412 from the object its own first attempt wrote. As the digest there is the
    // expected one, the component counts as sent and the staging goes on to the second.
    EXPECT_THAT(component_uploads(key), ElementsAre("00000001:200", "00000001:412", "00000002:200"));
    EXPECT_EQ(live_objects(bucket).at(key), MIB8 + 4);
    EXPECT_THAT(parts_left(), ElementsAre());
}

// Each case puts an obstacle in place after the bundle is written and before it is staged, then
// checks the message, the components that remain and that no index was written.
TEST_F(GcsStage, RefusalsLeaveWhatIsThere) {
    struct Case {
        std::string what;
        std::function<void(const JobBundle&)> arrange;
        std::string message;
        std::vector<std::string> parts_left;
    };
    const std::string big = std::string(MIB8, 'x') + "tail";
    const fs::path source = work.path() / "bundle" / "big.bin";
    // A function and not a fixed string, because each case takes a new stage_id and the key must
    // follow it.
    auto key = [&] { return prefix() + "/bundle/big.bin"; };
    // In the first case big.bin comes before manifest.json in the walk, so it is already composed
    // and its components deleted when the refusal comes. In the other two the staging stops before
    // composing, so both components stay.
    const Case cases[] = {
        {"other content under a small file's key",
         [&](const JobBundle&) { put(prefix() + "/bundle/manifest.json", "theirs", {}); },
         "immutable GCS stage key already exists with different content", {}},
        {"other content under a component's name",
         [&](const JobBundle&) {
             // The planted component records a digest that fits its own bytes but not those
             // expected for component 2. It is neither overwritten nor deleted.
             put(gcs_component_name(key(), sha256_hex(big), 2), "theirs", {{"quvela-sha256", sha256_hex("theirs")}});
         },
         "immutable GCS stage key already exists with different content", {"00000001", "00000002"}},
        {"a source that changes while its components are sent",
         [&](const JobBundle&) {
             shared_gcp().set_storage_settings(Json::object({{"overwrite_on_upload", source.string()}}));
         },
         "bundle file changed during GCS component staging", {"00000001", "00000002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stage_id = Uuid::random_v4();
        JobBundle b = bundle({{"big.bin", big}});
        c.arrange(b);
        EXPECT_EQ(failure<std::exception>([&] { stage(b); }), c.message);
        // Reset at once, or the overwriting would also apply to the next case.
        shared_gcp().set_storage_settings(Json::object());
        EXPECT_THAT(parts_left(), ::testing::ElementsAreArray(c.parts_left));
        // The index is written last, so a staging that failed must not have one.
        EXPECT_FALSE(live_objects(bucket).contains(prefix() + "/stage.json"));
        // parts_left() sees the whole bucket, so this case's objects must go before the next one
        // counts. The loop runs over a copy of the listing, so removing objects does not disturb
        // it.
        for (const auto& [name, size] : live_objects(bucket))
            if (name.starts_with(prefix())) storage->remove(bucket, name, std::nullopt);
    }
}

TEST_F(GcsStage, OutputsComeInRangesPinnedToTheGenerationInspected) {
    JobBundle b = bundle({});
    const CloudStage staged = stage(b);
    // No outputs: the destination is made all the same.
    const SyncResult none = run(workspace.fetch_files(staged, {.include_all = true}, work.path() / "none"));
    EXPECT_EQ(none, SyncResult{});
    EXPECT_TRUE(fs::is_directory(work.path() / "none"));

    const std::string big = std::string(MIB8, 'a') + "bc";
    // Without a digest the metadata entry is left out altogether, which is different from an empty
    // one.
    auto output = [&](const std::string& name, const std::string& bytes, std::optional<std::string> digest) {
        std::map<std::string, std::string> metadata;
        if (digest) metadata["quvela-sha256"] = *digest;
        put(prefix() + "/outputs/" + name, bytes, metadata);
    };
    // Recorded in upper case on purpose: the comparison must not depend on the case of the digits.
    output("result-manifest.json", "{}", text::upper(sha256_hex("{}")));
    output("traj/big.xtc", big, sha256_hex(big));

    const fs::path out = work.path() / "out";
    shared_gcp().server->clear_requests();
    // One name is given twice and out of order; the result lists each file once, sorted.
    ArtifactSelection selection{.logical_names = {"traj/big.xtc", "result-manifest.json", "traj/big.xtc"}};
    const SyncResult result = run(workspace.fetch_files(staged, selection, out));
    EXPECT_THAT(result.transferred, ElementsAre((out / "result-manifest.json").string(), (out / "traj/big.xtc").string()));
    // 2 bytes of "{}" plus 8388610 of the big file; the repeated name is not counted again.
    EXPECT_EQ(result.bytes_transferred, 2 + MIB8 + 2);
    EXPECT_EQ(*files::read_file_if_exists(out / "traj/big.xtc"), big);
    const GcsObject held = storage->get_metadata(bucket, prefix() + "/outputs/traj/big.xtc");
    std::vector<std::string> ranges;
    for (const Json& request : shared_gcp().server->requests()) {
        const std::string& path = request.at("path").as_string();
        // Keeps only the content reads of the big file; metadata reads carry no alt=media.
        if (path.find("big.xtc?alt=media") == std::string::npos) continue;
        EXPECT_THAT(path, HasSubstr("ifGenerationMatch=" + std::to_string(*held.generation)));
        for (const Json& header : request.at("headers").as_array())
            if (text::ascii_lower(header.at(0).as_string()) == "range") ranges.push_back(header.at(1).as_string());
    }
    // Both ends of a range are inclusive, so 8388610 bytes split into 8388608 and a last range of
    // 2.
    EXPECT_THAT(ranges, ElementsAre("bytes=0-8388607", "bytes=8388608-8388609"));
    // Complete and verified: one metadata read each, nothing fetched.
    EXPECT_EQ(run(workspace.fetch_files(staged, selection, out)).skipped.size(), 2u);

    // Replaced between its metadata read and its range read: the read fails
    // on the generation, and a later fetch takes the new generation whole.
    output("late.txt", "first", sha256_hex("first"));
    shared_gcp().set_storage_settings(Json::object({{"replace_before_range", prefix() + "/outputs/late.txt"}}));
    ArtifactSelection late{.logical_names = {"late.txt"}};
    EXPECT_THAT(failure<std::exception>([&] { run(workspace.fetch_files(staged, late, work.path() / "late")); }),
              refused_with(412));
    // A failed read must not leave a partial file under the final name.
    EXPECT_FALSE(fs::exists(work.path() / "late" / "late.txt"));

    output("bad/none.txt", "x", std::nullopt);
    output("bad/wrong.txt", "x", sha256_hex("y"));
    struct Case {
        std::string name;
        std::string message;
    };
    // An empty message stands for the 404 of Cloud Storage, as the check in the loop shows. The
    // last name is refused for its form, with a message that is not one of the service's.
    const Case cases[] = {
        {"bad/none.txt", "GCS output is missing a valid Quvela checksum: bad/none.txt"},
        {"bad/wrong.txt", "GCS artifact checksum verification failed: bad/wrong.txt"},
        {"missing.txt", ""},
        {"../up", "object name must be a normalized relative path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactSelection one{.logical_names = {c.name}};
        const std::string got = failure<std::exception>([&] { run(workspace.fetch_files(staged, one, work.path() / "bad")); });
        if (c.message.empty()) EXPECT_THAT(got, refused_with(404));
        else EXPECT_EQ(got, c.message);
    }
    stand_in::expect_linked_destinations_refused(workspace, staged, work.path());
}

TEST_F(GcsStage, CleanupDeletesByListedGenerationAndAnswersFalseOnAChange) {
    JobBundle b = bundle({{"x.txt", "x"}, {"y.txt", "y"}});
    const CloudStage staged = stage(b);
    // The first object listed changes generation before its deletion.
    shared_gcp().set_storage_settings(Json::object({{"replace_before_delete", prefix() + "/bundle/manifest.json"}}));
    EXPECT_FALSE(run(workspace.cleanup_stage(staged)));
    auto left = [&] {
        std::vector<std::string> names;
        for (const auto& [name, size] : live_objects(bucket)) names.push_back(name.substr(prefix().size()));
        return names;
    };
    // The three objects behind it are still there too: the cleanup stops at the first change
    // instead of deleting the rest.
    EXPECT_THAT(left(), ElementsAre("/bundle/manifest.json", "/bundle/x.txt", "/bundle/y.txt", "/stage.json"));
    // The context stays, and the next cleanup takes the new generation.
    EXPECT_TRUE(run(workspace.cleanup_stage(staged)));
    EXPECT_THAT(left(), ElementsAre());
    // A successful cleanup forgets the stage, so a third call has no profile to work with and
    // throws until the stage is restored.
    EXPECT_EQ(failure<std::exception>([&] { run(workspace.cleanup_stage(staged)); }),
              "GCS stage context is unavailable; restore it before transfer");

    // A restore must fit the stage's URI to the profile. First only the object prefix differs,
    // then only the bucket, and either is enough for a refusal.
    GcpBatchProfileConfig other = profile;
    other.object_prefix = "elsewhere";
    EXPECT_EQ(failure<std::exception>([&] { workspace.restore_stage(staged, other); }),
              "GCS stage URI does not match the compute profile");
    other = profile;
    other.gcs_bucket = bucket + "-other";
    EXPECT_EQ(failure<std::exception>([&] { workspace.restore_stage(staged, other); }),
              "GCS stage URI does not match the compute profile");
    // With the context back, cleaning up a stage that holds no objects any more still answers
    // true, so a cleanup can be repeated after a restart.
    workspace.restore_stage(staged, profile);
    EXPECT_TRUE(run(workspace.cleanup_stage(staged)));
}

}  // namespace
}  // namespace quvela::compute::cloud::gcp
