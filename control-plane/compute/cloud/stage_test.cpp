/*
 * Checks the stage contract against literal expected values: index bytes, path order, the bundle
 * walk, object names and URIs, the record's JSON and the worker's arguments. The index and walk
 * tests build a real tree in a temporary directory and hand it to hash_bundle or walk_bundle; the
 * remaining tests work on values in memory. The shared ids are also spelled out inside the
 * expected JSON, so the two must change together.
 */
#include "compute/cloud/stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::cloud {
namespace {

namespace fs = std::filesystem;

// Differs from STAGE in every digit group, so that swapping the two ids anywhere would show in the
// expected text.
const Uuid BUNDLE = Uuid::parse_or_throw("11111111-1111-4111-8111-111111111111");
const Uuid STAGE = Uuid::parse_or_throw("22222222-2222-4222-8222-222222222222");

// Makes the parent directories first, so a test can name a nested file in one call. These files
// need not outlive the test, hence no sync.
void put(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    files::write_atomic(path, content, {.sync = false});
}

// The names are chosen so that a plain byte sort would fail: '.' (0x2E) sorts before '/' (0x2F),
// which would put "a.txt" ahead of "a/b", while the index must list "a/b" first.
TEST(StageIndex, BytesAreCanonicalAndInBundlePathOrder) {
    quvela::testing::TempDir dir;
    put(dir / "manifest.json", "{}");
    put(dir / "a.txt", "t");
    put(dir / "a" / "b", "b");
    put(dir / "\xc3\xa9.txt", "e");
    // An empty directory adds no entry: the expected index lists four files only.
    fs::create_directories(dir / "empty");
    // The SHA-256 of "{}" in upper case. The index must carry it in lower case, equal to the
    // digest computed for manifest.json.
    const std::string manifest = "44136FA355B3678A1146AD16F7E8649E94FB4FC21FE77E8310C060F61CAAFF8A";
    const std::string bytes = stage_index_bytes(BUNDLE, STAGE, manifest, hash_bundle(dir.path()));
    // Python's json.dumps(index, sort_keys=True, separators=(",", ":"))
    // over the same content gives these bytes.
    EXPECT_EQ(bytes,
              R"({"bundle_id":"11111111-1111-4111-8111-111111111111","files":[)"
              R"({"path":"a/b","sha256":"3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d","size":1},)"
              R"({"path":"a.txt","sha256":"e3b98a4da31a127d4bde6e43033f66ba274cab0eb7eb1c70ec41402bf6273dd8","size":1},)"
              R"({"path":"manifest.json","sha256":"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},)"
              R"({"path":"\u00e9.txt","sha256":"3f79bb7b435b05321651daefd374cdc681dc06faa65e374e38337b88ca046dea","size":1}],)"
              R"("manifest_sha256":"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",)"
              R"("schema_version":"1.0","stage_id":"22222222-2222-4222-8222-222222222222"})");
    // Staged again: the same bytes, whatever order the files come in.
    auto files = hash_bundle(dir.path());
    // hash_bundle already returns bundle path order, so only a shuffled list shows that
    // stage_index_bytes sorts for itself.
    std::reverse(files.begin(), files.end());
    EXPECT_EQ(stage_index_bytes(BUNDLE, STAGE, manifest, files), bytes);
}

TEST(StageIndex, PathsCompareComponentByComponent) {
    struct Case {
        std::string a, b;
        bool less;
    };
    // In the first case the leading components are "a" and "a.txt", and the shorter one wins. "z"
    // before U+00E9 needs bytes compared as unsigned, since 0xC3 is negative as a signed char.
    // Equal paths must give false, as a strict ordering for sorting requires.
    for (const Case& test : std::vector<Case>{{"a/b", "a.txt", true},
                                              {"a.txt", "a/b", false},
                                              {"a/b", "a/b/c", true},
                                              {"a/z", "ab", true},
                                              {"z", "\xc3\xa9", true},
                                              {"a", "a", false}}) {
        EXPECT_EQ(bundle_path_less(test.a, test.b), test.less) << test.a << " < " << test.b;
    }
}

// Each case starts from a fresh directory holding manifest.json and an empty "sub", then adds one
// thing that decides whether the walk succeeds.
TEST(BundleWalk, ListsRegularFilesAndRefusesWhatCannotBeStaged) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> add;
        std::string error;  // "" walks
    };
    const std::vector<Case> cases = {
        {"hidden files", [](const fs::path& d) { put(d / ".hidden" / ".env", "x"); }, ""},
        {"a file link", [](const fs::path& d) { fs::create_symlink("manifest.json", d / "link"); },
         "cloud bundle contains a symbolic link: link"},
        {"a directory link",
         [](const fs::path& d) {
             fs::create_directories(d / "real");
             fs::create_directory_symlink("real", d / "sub" / "dir");
         },
         "cloud bundle contains a symbolic link: sub/dir"},
        {"a name that is not UTF-8", [](const fs::path& d) { put(d / "bad\xff", "x"); },
         "cloud bundle contains a file name that is not UTF-8"},
        {"a fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); },
         "cloud bundle contains an unsupported file type: pipe"},
        {"no manifest", [](const fs::path& d) { fs::remove(d / "manifest.json"); },
         "cloud bundle does not contain manifest.json"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        quvela::testing::TempDir dir;
        put(dir / "manifest.json", "{}");
        fs::create_directories(dir / "sub");
        test.add(dir.path());
        if (test.error.empty()) {
            std::vector<std::string> paths;
            for (const BundleFile& f : walk_bundle(dir.path())) paths.push_back(f.path);
            // Hidden names are listed like others and come first here because '.' sorts before
            // 'm'; the empty "sub" leaves no trace.
            EXPECT_EQ(paths, (std::vector<std::string>{".hidden/.env", "manifest.json"}));
            continue;
        }
        // Caught by hand rather than with EXPECT_THROW because the exact message, including the
        // relative path it names, is part of what is checked.
        try {
            walk_bundle(dir.path());
            // Reached only when the walk returned without refusing the bundle.
            ADD_FAILURE() << "walked";
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), test.error);
        }
    }
}

// Only the AWS profile sets object_prefix; the other two show the default prefix "quvela". The
// Azure URI keeps the capital letter of the account URL as configured.
TEST(StageLayout, PrefixesAndUrisOfTheThreeStores) {
    AwsBatchProfileConfig aws;
    aws.s3_bucket = "bucket";
    aws.object_prefix = "team/quvela";
    GcpBatchProfileConfig gcp;
    gcp.gcs_bucket = "gbucket";
    AzureBatchProfileConfig azure;
    azure.blob_account_url = "https://Acct.blob.core.windows.net";
    azure.blob_container = "stage";
    const std::string id = STAGE.str();
    EXPECT_EQ(stage_prefix(aws, STAGE), "team/quvela/stages/" + id);
    EXPECT_EQ(stage_uri(aws, STAGE), "s3://bucket/team/quvela/stages/" + id);
    EXPECT_EQ(stage_uri(gcp, STAGE), "gs://gbucket/quvela/stages/" + id);
    EXPECT_EQ(stage_uri(azure, STAGE), "https://Acct.blob.core.windows.net/stage/quvela/stages/" + id);
    const std::string prefix = stage_prefix(gcp, STAGE);
    EXPECT_EQ(bundle_object_name(prefix, "a/b"), prefix + "/bundle/a/b");
    EXPECT_EQ(stage_index_object_name(prefix), prefix + "/stage.json");
    EXPECT_EQ(output_object_name(prefix, "result-manifest.json"), prefix + "/outputs/result-manifest.json");
}

TEST(StageRecord, TravelsAsItsFourKeysAndComesBackEqual) {
    const CloudStage stage{STAGE, BUNDLE, "s3://bucket/quvela/stages/" + STAGE.str(), std::string(64, 'A')};
    const Json json = domain::to_json(stage);
    // Keys follow the order in which the schema declares them, not the sorted order of the stage
    // index, and the upper-case digest is written unchanged.
    EXPECT_EQ(write_json(json, JsonFormat::compact_utf8()),
              R"({"id":"22222222-2222-4222-8222-222222222222","bundle_id":"11111111-1111-4111-8111-111111111111",)"
              R"("uri":"s3://bucket/quvela/stages/22222222-2222-4222-8222-222222222222","manifest_sha256":")" +
                  std::string(64, 'A') + R"("})");
    EXPECT_EQ(domain::read<CloudStage>(json), stage);
    // With the id alone, the other three required fields are absent and the read must fail.
    EXPECT_THROW(domain::read<CloudStage>(Json::object({{"id", Json(STAGE.str())}})), ValidationError);
}

TEST(WorkerArguments, CarryTheStageAndOnlyAwsTheOwnerPair) {
    StagedJob staged;
    staged.command.executable = "python3";
    staged.command.arguments = {"workflow/entrypoint.py", "--x"};
    const CloudStage stage{STAGE, BUNDLE, "s3://b/p", std::string(64, 'C')};
    const std::string lower(64, 'c');
    // No owner is passed, so the option is left out entirely instead of appearing with an empty
    // value. The digest goes in as 'C's and comes out in lower case.
    EXPECT_EQ(_bootstrap_arguments(staged, stage, "quvela-cloud-entrypoint"),
              (std::vector<std::string>{"quvela-cloud-entrypoint", "--stage-uri", "s3://b/p", "--manifest-sha256", lower,
                                        "--", "python3", "workflow/entrypoint.py", "--x"}));
    // The owner pair must stand before "--", because what follows belongs to the job's command,
    // including its own "--x".
    EXPECT_EQ(_bootstrap_arguments(staged, stage, "/opt/entry", std::string("123456789012")),
              (std::vector<std::string>{"/opt/entry", "--stage-uri", "s3://b/p", "--manifest-sha256", lower,
                                        "--expected-bucket-owner", "123456789012", "--", "python3",
                                        "workflow/entrypoint.py", "--x"}));
}

}  // namespace
}  // namespace quvela::compute::cloud
