// The Blob stage workspace against Azurite over HTTPS with OAuth checks,
// under the production account name. Requests are judged by our client's
// own log, as they left it: the emulator's log is not ours.
#include "compute/cloud/azure/workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "compute/cloud/azure/errors.hpp"
#include "core/digest.hpp"
#include "portable/base64.hpp"
#include "portable/encoding.hpp"
#include "portable/stage_layout.hpp"
#include "sigv4.hpp"
#include "core/files.hpp"
#include "support/cloud/azure_stand_in.hpp"
#include "support/run_loop.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::azure {
namespace {

namespace fs = std::filesystem;
using quvela::cloud::testing::shared_azure;
using quvela::cloud::testing::TestClient;
using quvela::testing::run;

constexpr std::int64_t MIB8 = 8388608;

// The pattern repeats every 251 bytes, which does not divide 8 MiB: with seed 1 the first block
// starts with byte 1 and the second with byte 62. Blocks joined in the wrong order would therefore
// change the digest.
std::string bytes_of(std::int64_t length, unsigned seed) {
    std::string out(static_cast<std::size_t>(length), '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
    return out;
}

void write_bytes(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}


// What kind of Blob request one of ours was, by its method and query.
std::string operation(const TestClient::SentRequest& request) {
    const std::string query = request.url.find('?') == std::string::npos ? "" : request.url.substr(request.url.find('?'));
    // Must come before the test for comp=block, which is also the beginning of comp=blocklist and
    // would claim both.
    if (request.method == "PUT" && query.find("comp=blocklist") != std::string::npos) return "Put Block List";
    if (request.method == "PUT" && query.find("comp=block") != std::string::npos) return "Put Block";
    if (request.method == "PUT") return "Put Blob";
    if (request.method == "HEAD") return "Get Blob Properties";
    if (request.method == "GET" && query.find("comp=blocklist") != std::string::npos) return "Get Block List";
    if (request.method == "GET" && query.find("comp=list") != std::string::npos) return "List Blobs";
    if (request.method == "GET") return "Get Blob";
    if (request.method == "DELETE") return "Delete Blob";
    // Any other request keeps its bare method as its name, so it still shows up in a comparison.
    return request.method;
}

// The workspace and the tests' own blob client come from one factory and so share one HTTP client,
// whose log holds the requests of both. Tests clear that log before the part they want to judge.
struct AzureBlobStage : ::testing::Test {
    quvela::testing::TempDir work;
    std::shared_ptr<TestClient> http = shared_azure().client();
    std::shared_ptr<AzureSdkClientFactory> factory =
        std::make_shared<AzureSdkClientFactory>(http, shared_azure().secret_environment());
    AzureBlobWorkspace workspace{factory};
    AzureBatchProfileConfig profile;
    // Tests that run several cases replace this id, which moves each case to a fresh prefix in the
    // same container.
    Uuid stage_id = Uuid::random_v4();
    std::shared_ptr<BlobServiceClient> blob;

    void SetUp() override {
        shared_azure().set_settings();
        profile.account_url = "https://quvela.westeurope.batch.azure.com";
        profile.blob_account_url = quvela::cloud::testing::AZURE_TEST_BLOB_URL;
        profile.pool_id = "pool";
        // A container of its own lets a test list and count blobs without meeting those of
        // another.
        profile.blob_container = "ws-" + Uuid::random_v4().str().substr(0, 8);
        blob = factory->blob(profile);
        blob->create_container(profile.blob_container);
        // Forgets the request that created the container, which would otherwise count as a Put
        // Blob.
        http->clear_sent();
    }
    // Removes a hook left by a test that ended early; such hooks refer to that test's local
    // variables.
    void TearDown() override { http->on_send({}); }

    // Always writes the manifest and adds the given files to the same directory. Files of an
    // earlier call stay there unless the test removes them.
    JobBundle bundle(const std::map<std::string, std::string>& files) {
        const fs::path root = work.path() / "bundle";
        write_bytes(root / "manifest.json", "{\"manifest\": 1}");
        for (const auto& [name, bytes] : files) write_bytes(root / name, bytes);
        JobBundle b;
        b.id = Uuid::random_v4();
        b.root = root.string();
        b.manifest_path = (root / "manifest.json").string();
        // Upper case on purpose: staging has to accept a digest in either case.
        b.manifest_sha256 = text::upper(sha256_file(root / "manifest.json"));
        return b;
    }
    CloudStage stage(const JobBundle& b) { return run(workspace.stage_bundle(b, profile, stage_id)); }
    std::string prefix() const { return "quvela/stages/" + stage_id.str(); }
    // Rebuilds the path that the workspace derives: the SHA-256 of account URL, container and full
    // blob name, in a directory beside the bundle. The name passed in must include the stage
    // prefix.
    fs::path journal_for(const std::string& name) const {
        return work.path() / ".quvela-upload-journals" /
               (sha256_hex(std::string(quvela::cloud::testing::AZURE_TEST_BLOB_URL) + "/" + profile.blob_container + "/" +
                           name) +
                ".json");
    }
    // The operations sent since the last call, with their blob's last name.
    std::vector<std::string> sent_writes() {
        std::vector<std::string> out;
        for (const auto& request : http->sent()) {
            const std::string kind = operation(request);
            if (kind.starts_with("Put")) {
                // Cuts off the query. Without one, find gives npos and substr keeps the whole URL.
                std::string path = request.url.substr(0, request.url.find('?'));
                out.push_back(kind + " " + path.substr(path.rfind('/') + 1));
            }
        }
        // Clearing the log limits the next call to newer requests. It also empties block_ids_sent,
        // so a test that needs both reads the ids first.
        http->clear_sent();
        return out;
    }
    // Returns the ids in the order the requests went out, which varies between runs; callers sort
    // them before comparing.
    std::vector<std::string> block_ids_sent() {
        std::vector<std::string> out;
        for (const auto& request : http->sent())
            if (operation(request) == "Put Block") out.push_back(block_id_of(request));
        return out;
    }
    static std::string block_id_of(const TestClient::SentRequest& request) {
        // Takes everything after the parameter's name, so it relies on blockid being the last one
        // in the query.
        const std::string encoded = request.url.substr(request.url.find("blockid=") + 8);
        // The id travels as base64 with URL escapes, and both are undone here. Text that is not
        // base64 becomes a question mark and matches no expected id.
        return base64_decode(signing_decode(encoded)).value_or("?");
    }
    static std::string signing_decode(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // An escape needs two more characters, so a percent sign too near the end is copied as
            // it is. For a closing %3D the index plus 2 is the last position, and it is still
            // decoded to an equals sign.
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                // A plus sign is kept and not read as a space, since it is a digit of base64.
                out += text[i];
            }
        }
        return out;
    }
    // Stores an output as a job would leave it. The digest is taken as given, so a test can
    // declare a wrong or malformed one.
    void put_output(const std::string& name, const std::string& bytes, const std::string& digest) const {
        blob->put_blob(profile.blob_container, prefix() + "/outputs/" + name, bytes,
                       {{std::string(stage_layout::AZURE_METADATA_SHA256_KEY), digest}}, true);
    }
};

// Tests both sides of the limit: 8388608 bytes must go as one Put Blob and 8388609 as two blocks,
// with sizes 8388608 and 1.
TEST_F(AzureBlobStage, FilesUpTo8MiBGoInOnePutBlobAndLargerOnesAsBlocks) {
    const std::string exact = bytes_of(MIB8, 1);
    const std::string over = bytes_of(MIB8 + 1, 2);
    const JobBundle b = bundle({{"exact.bin", exact}, {"over.bin", over}});
    const CloudStage staged = stage(b);
    EXPECT_EQ(staged.uri, std::string(quvela::cloud::testing::AZURE_TEST_BLOB_URL) + "/" + profile.blob_container + "/" +
                              prefix());
    // Copied before sent_writes below clears the log, because the headers and body sizes are
    // examined afterwards.
    const std::vector<TestClient::SentRequest> sent = http->sent();
    // Blocks go up a few at a time, in any order.
    std::vector<std::string> ids = block_ids_sent();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
    // The files go in name order with the index last. The two Put Block entries look alike here,
    // so the order of the blocks does not matter.
    EXPECT_EQ(sent_writes(), (std::vector<std::string>{"Put Blob exact.bin", "Put Blob manifest.json",
                                                        "Put Block over.bin", "Put Block over.bin",
                                                        "Put Block List over.bin", "Put Blob stage.json"}));
    std::vector<std::uint64_t> block_sizes;
    for (const auto& request : sent) {
        const std::string kind = operation(request);
        if (kind == "Put Block") block_sizes.push_back(request.body_size);
        if (kind == "Put Blob" || kind == "Put Block List") {
            // Create-only, with the digest under the name Blob metadata allows.
            EXPECT_EQ(request.header("if-none-match"), "*");
            EXPECT_TRUE(request.header("x-ms-meta-quvela_sha256"));
        }
        if (kind == "Put Blob" && request.url.ends_with("/exact.bin")) EXPECT_EQ(request.body_size, 8388608u);
        // Put List requests are left out because their body is only the list of ids, while the
        // requests that carry file bytes must have an MD5.
        if (kind.starts_with("Put") && kind != "Put Block List") EXPECT_TRUE(request.header("content-md5"));
    }
    std::sort(block_sizes.begin(), block_sizes.end());
    EXPECT_EQ(block_sizes, (std::vector<std::uint64_t>{1, 8388608}));
    const BlobProperties properties = blob->get_properties(profile.blob_container, prefix() + "/bundle/over.bin");
    EXPECT_EQ(properties.size, MIB8 + 1);
    EXPECT_EQ(properties.metadata.at("quvela_sha256"), sha256_hex(over));
    // A leftover journal would mean that the upload was not brought to its end.
    EXPECT_FALSE(fs::exists(journal_for(prefix() + "/bundle/over.bin")));

    // A second staging of the same bundle and stage id writes nothing: the
    // files verify as they are, and the index's create-only put is refused
    // and its blob judged equal, unchanged.
    const auto index_tag = [&] { return blob->get_properties(profile.blob_container, prefix() + "/stage.json").etag; };
    const auto tag_before = index_tag();
    // Drops the property request made for the tag, so that only the second staging is judged.
    http->clear_sent();
    EXPECT_EQ(stage(b), staged);
    EXPECT_EQ(sent_writes(), std::vector<std::string>{"Put Blob stage.json"});
    // An equal ETag proves that the index was not written again, which equal content alone would
    // not show.
    EXPECT_EQ(index_tag(), tag_before);
}

TEST_F(AzureBlobStage, AnInterruptedUploadSendsOnlyTheBlocksThatAreMissing) {
    // Three blocks, sent together; the third fails as it goes out, the
    // others are acknowledged, and the next staging finds what the journal
    // and the service both hold.
    struct Case {
        const char* name;
        bool drop_journal;
        std::vector<std::string> resent;
    };
    const std::vector<Case> cases = {
        {"journal kept", false, {"0000000000000003"}},
        {"journal lost", true, {"0000000000000001", "0000000000000002", "0000000000000003"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id for each case, so the second finds neither a committed blob nor blocks from
        // the first.
        stage_id = Uuid::random_v4();
        // 16777217 bytes make three blocks, the third a single byte. The seed is 0 or 1, so the
        // two cases also differ in content.
        const std::string big = bytes_of(2 * MIB8 + 1, static_cast<unsigned>(c.drop_journal));
        const JobBundle b = bundle({{"big.bin", big}});
        http->on_send([](const TestClient::SentRequest& request) {
            // The hook throws while the request is going out, so the service never receives block
            // 3, and the other lanes can still finish theirs.
            if (operation(request) == "Put Block" && block_id_of(request) == "0000000000000003")
                throw RuntimeError("the upload was cut");
        });
        // The source is unchanged, so the lane's own error must come through and not the message
        // about a changed file.
        EXPECT_EQ(quvela::testing::failure<std::exception>([&] { stage(b); }), "the upload was cut");
        http->on_send({});
        const fs::path journal = journal_for(prefix() + "/bundle/big.bin");
        // An assertion, because the next line reads the file.
        ASSERT_TRUE(fs::exists(journal));
        EXPECT_NE(files::read_file(journal).find("azure-blocks-v1"), std::string::npos);
        // The service still holds blocks 1 and 2, but without the journal nothing vouches for
        // their content, so all three are expected again.
        if (c.drop_journal) fs::remove(journal);
        http->clear_sent();
        stage(b);
        std::vector<std::string> resent = block_ids_sent();
        std::sort(resent.begin(), resent.end());
        EXPECT_EQ(resent, c.resent);
        // Reads the committed blob back: reused and newly sent blocks must join into the original
        // bytes.
        EXPECT_EQ(sha256_hex(blob->get_range(profile.blob_container, prefix() + "/bundle/big.bin", 0, 2 * MIB8 + 1)),
                  sha256_hex(big));
        EXPECT_FALSE(fs::exists(journal));
        http->clear_sent();
    }
}

// Four blocks are in flight at once: each Put Block waits (up to 2 s) until
// four have gone out, which one at a time never happens.
TEST_F(AzureBlobStage, BlocksGoUpFourAtATime) {
    // Five blocks, one more than the lanes, so the peak also shows that the fifth waits for a free
    // lane.
    const JobBundle b = bundle({{"big.bin", bytes_of(4 * MIB8 + 1, 5)}});
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0, most = 0;
    http->on_send([&](const TestClient::SentRequest& request) {
        if (operation(request) != "Put Block") return;
        std::unique_lock lock(mutex);
        // Counts the request before waiting and keeps the highest count seen.
        most = std::max(most, ++in_flight);
        changed.notify_all();
        // Waits on the peak and not on the current count: once four have met, requests still
        // waiting pass even after the first have left, and the fifth block does not wait at all.
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return most >= 4; });
        --in_flight;
    });
    stage(b);
    http->on_send({});
    // Checks both directions: fewer than four means that blocks were held back, more than four
    // that the limit did not hold.
    EXPECT_EQ(most, 4);
    EXPECT_EQ(block_ids_sent().size(), 5u);
    EXPECT_EQ(sha256_hex(blob->get_range(profile.blob_container, prefix() + "/bundle/big.bin", 0, 4 * MIB8 + 1)),
              sha256_hex(bytes_of(4 * MIB8 + 1, 5)));
}

// A slow block holds up only itself: while the first block's Put Block
// waits (up to 10 s) the other three lanes send every later block, the
// sixth among them, which blocks sent four by four would hold back until
// the first had gone.
TEST_F(AzureBlobStage, ASlowBlockDoesNotHoldBackTheBlocksAfterIt) {
    // 41943041 bytes make six blocks, the sixth being a single byte.
    const std::string big = bytes_of(5 * MIB8 + 1, 6);
    const JobBundle b = bundle({{"big.bin", big}});
    std::mutex mutex;
    std::condition_variable changed;
    bool sixth_sent = false, sixth_before_first = false;
    http->on_send([&](const TestClient::SentRequest& request) {
        if (operation(request) != "Put Block") return;
        // The wait below releases this lock, so the requests of other lanes can enter the hook
        // while the first block is held.
        std::unique_lock lock(mutex);
        if (block_id_of(request) == "0000000000000006") {
            sixth_sent = true;
            changed.notify_all();
        } else if (block_id_of(request) == "0000000000000001") {
            // Gives true only if the sixth block went out within the time allowed. The condition
            // is tested before waiting, so a sixth block that came earlier counts too.
            sixth_before_first = changed.wait_for(lock, std::chrono::seconds(10), [&] { return sixth_sent; });
        }
    });
    stage(b);
    http->on_send({});
    EXPECT_TRUE(sixth_before_first);
    EXPECT_EQ(block_ids_sent().size(), 6u);
    EXPECT_EQ(sha256_hex(blob->get_range(profile.blob_container, prefix() + "/bundle/big.bin", 0, 5 * MIB8 + 1)),
              sha256_hex(big));
    EXPECT_FALSE(fs::exists(journal_for(prefix() + "/bundle/big.bin")));
}

TEST_F(AzureBlobStage, ASourceChangedDuringBlockStagingLeavesNoJournalAndNoBlob) {
    const JobBundle b = bundle({{"big.bin", bytes_of(MIB8 + 10, 3)}});
    const fs::path source = fs::path(b.root) / "big.bin";
    // Each block sent makes the file one byte longer and leaves the staged bytes as they were, so
    // the blocks can be accepted. It is the second look at size and digest that has to notice the
    // change.
    http->on_send([&source](const TestClient::SentRequest& request) {
        if (operation(request) == "Put Block") std::ofstream(source, std::ios::binary | std::ios::app) << "x";
    });
    EXPECT_EQ(quvela::testing::failure<std::exception>([&] { stage(b); }), "bundle file changed during Azure block staging");
    http->on_send({});
    EXPECT_FALSE(fs::exists(journal_for(prefix() + "/bundle/big.bin")));
    // No commit may be attempted once the source differs from what was hashed.
    for (const auto& request : http->sent()) EXPECT_NE(operation(request), "Put Block List");
    // The 404 shows that the name is free, so a later staging can use it.
    EXPECT_NE(quvela::testing::failure<std::exception>([&] { blob->get_properties(profile.blob_container, prefix() + "/bundle/big.bin"); }).find("404"),
              std::string::npos);
}

// Covers a file below the block limit and one above it. Both are stopped by the check of the
// existing blob, which comes before the choice of upload path.
TEST_F(AzureBlobStage, ANameHoldingOtherContentIsRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {{"small.bin", "mine"}, {"large.bin", bytes_of(MIB8 + 1, 4)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stage_id = Uuid::random_v4();
        // Someone else's blob of the same name, with its own honest digest.
        blob->put_blob(profile.blob_container, prefix() + "/bundle/" + c.name, std::string("theirs"),
                       {{std::string(stage_layout::AZURE_METADATA_SHA256_KEY), sha256_hex("theirs")}}, true);
        // The helper only adds files, so small.bin from the first case would otherwise be part of
        // the second bundle.
        fs::remove_all(work.path() / "bundle");
        const JobBundle b = bundle({{c.name, c.bytes}});
        EXPECT_EQ(quvela::testing::failure<std::exception>([&] { stage(b); }), "immutable Azure Blob stage name already exists with different content");
    }
}

TEST_F(AzureBlobStage, ASymbolicLinkFailsStagingBeforeAnyWrite) {
    const JobBundle b = bundle({{"a.txt", "a"}});
    // The link sorts after a.txt. Had the check been made file by file during the upload, a.txt
    // would already have been sent.
    fs::create_symlink("a.txt", fs::path(b.root) / "z-link");
    EXPECT_EQ(quvela::testing::failure<std::exception>([&] { stage(b); }), "bundle staging rejects symbolic links");
    // Not even the first file may have gone out, which shows that the bundle is checked as a whole
    // beforehand.
    EXPECT_EQ(sent_writes(), std::vector<std::string>{});
}

// The client splits an 8 MiB chunk into requests of 4 MiB, whereas the journal counts whole
// chunks. Resuming therefore starts at a chunk boundary.
TEST_F(AzureBlobStage, OutputsArriveInVerified4MiBRangesAndACutFetchResumes) {
    const JobBundle b = bundle({});
    const CloudStage staged = stage(b);
    // 8388613 bytes: one full chunk fetched in two requests, and a second chunk of 5 bytes.
    const std::string big = bytes_of(MIB8 + 5, 5);
    put_output("result-manifest.json", "{}", sha256_hex("{}"));
    put_output("data/big.bin", big, sha256_hex(big));
    http->clear_sent();
    int ranges = 0;
    http->on_send([&ranges](const TestClient::SentRequest& request) {
        // The first two requests complete the first chunk; the third, for the last 5 bytes, is the
        // one that is cut.
        if (operation(request) == "Get Blob" && ++ranges == 3) throw RuntimeError("the fetch was cut");
    });
    const fs::path out = work.path() / "out";
    ArtifactSelection all;
    all.include_all = true;
    // The manifest sorts after "data/": the cut comes in the big file's
    // second 8 MiB chunk, after its first chunk was journaled.
    EXPECT_EQ(quvela::testing::failure<std::exception>([&] { run(workspace.fetch_files(staged, all, out)); }), "the fetch was cut");
    http->on_send({});
    std::vector<std::string> asked;
    for (const auto& request : http->sent())
        if (operation(request) == "Get Blob") {
            asked.push_back(request.header("x-ms-range").value_or(""));
            EXPECT_EQ(request.header("x-ms-range-get-content-md5"), "true");
        }
    // The cut request is in the log too, because the hook sees it as it goes out. The manifest was
    // not reached.
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-8388612"}));
    http->clear_sent();
    const SyncResult resumed = run(workspace.fetch_files(staged, all, out));
    asked.clear();
    for (const auto& request : http->sent())
        if (operation(request) == "Get Blob") asked.push_back(request.header("x-ms-range").value_or(""));
    // Only the missing 5 bytes of the big file are asked for again, followed by the 2 bytes of the
    // manifest.
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=8388608-8388612", "bytes=0-1"}));
    EXPECT_EQ(resumed.transferred.size(), 2u);
    // Counts what this call moved and not the file sizes: the 8388608 bytes from the cut fetch are
    // left out.
    EXPECT_EQ(resumed.bytes_transferred, 5 + 2);
    EXPECT_TRUE(resumed.verified);
    EXPECT_EQ(sha256_file(out / "data" / "big.bin"), sha256_hex(big));

    // A second fetch transfers nothing.
    const SyncResult again = run(workspace.fetch_files(staged, all, out));
    // Both files are already in place with the right digests, so they are reported as skipped.
    EXPECT_TRUE(again.transferred.empty());
    EXPECT_EQ(again.skipped.size(), 2u);
}

TEST_F(AzureBlobStage, FetchRefusesBadNamesAndOutputsWithoutAChecksum) {
    const CloudStage staged = stage(bundle({}));
    // Three faulty outputs: one with no digest at all, one whose digest is not 64 hexadecimal
    // digits, and one with a well-formed digest of other content. Only the last can be found out
    // by downloading it.
    blob->put_blob(profile.blob_container, prefix() + "/outputs/plain.txt", std::string("x"), {}, true);
    put_output("hyphen.txt", "y", "not-a-digest");
    put_output("wrong.txt", "what arrived", sha256_hex("what was declared"));
    struct Case {
        std::string name;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"../x", "blob name must be a normalized relative path"},
        {"/x", "blob name must be a normalized relative path"},
        {"./x", "blob name must be a normalized relative path"},
        {"a//b", "blob name must be a normalized relative path"},
        {"plain.txt", "Azure Blob output is missing a valid Quvela checksum: plain.txt"},
        {"hyphen.txt", "Azure Blob output is missing a valid Quvela checksum: hyphen.txt"},
        // Fetched twice, failing its digest both times.
        {"wrong.txt", "Azure Blob artifact checksum verification failed: wrong.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactSelection selection;
        // Naming a single output keeps the other faulty ones from failing the case first.
        selection.logical_names = {c.name};
        EXPECT_EQ(quvela::testing::failure<std::exception>([&] { run(workspace.fetch_files(staged, selection, work.path() / "out")); }), c.message);
    }
    ArtifactSelection all;
    all.include_all = true;
    fs::path empty = work.path() / "empty";
    // Shares the factory but starts without any known stage, like a new process.
    AzureBlobWorkspace other{factory};
    EXPECT_EQ(quvela::testing::failure<std::exception>([&] { run(other.fetch_files(staged, all, empty)); }),
              "Azure Blob stage context is unavailable; restore it first");
    AzureBatchProfileConfig moved = profile;
    // Another object prefix changes the computed URI, so the stage must not be accepted under this
    // profile.
    moved.object_prefix = "elsewhere";
    EXPECT_EQ(quvela::testing::failure<std::exception>([&] { other.restore_stage(staged, moved); }),
              "Azure Blob stage URI does not match the compute profile");
    // The unchanged profile is accepted without an exception, which shows that the refusal above
    // came from the prefix.
    other.restore_stage(staged, profile);
}

TEST_F(AzureBlobStage, ABlobChangedAfterTheListingFailsCleanupUntilItIsRepeated) {
    const CloudStage staged = stage(bundle({{"a.txt", "a"}}));
    // A factory of its own, so the interfering writer does not go through the workspace's client
    // object.
    auto writer = std::make_shared<AzureSdkClientFactory>(shared_azure().client(), shared_azure().secret_environment())
                      ->blob(profile);
    const std::string index = prefix() + "/stage.json";
    bool changed = false;
    http->on_send([&](const TestClient::SentRequest& request) {
        // The flag is set before the writer sends anything, so the replacement happens once, at
        // the first delete of the cleanup.
        if (operation(request) != "Delete Blob" || changed) return;
        changed = true;
        // Another writer replaces the index between our listing and its delete.
        writer->delete_blob(profile.blob_container, index, std::nullopt);
        // The new blob has the same name but another ETag, so the delete conditioned on the listed
        // one is refused.
        writer->put_blob(profile.blob_container, index, std::string("{}"), {}, false);
    });
    // The refused delete is reported as false and not thrown, and the workspace still knows the
    // stage.
    EXPECT_FALSE(run(workspace.cleanup_stage(staged)));
    http->on_send({});
    // Looks at every delete that was sent: one without the condition could remove a blob written
    // after the listing.
    for (const auto& request : http->sent())
        if (operation(request) == "Delete Blob") EXPECT_TRUE(request.header("if-match"));
    // The repetition lists again, sees the new ETag and can delete the replaced index.
    EXPECT_TRUE(run(workspace.cleanup_stage(staged)));
    EXPECT_TRUE(blob->list_blobs(profile.blob_container, prefix() + "/", std::nullopt).items.empty());
    // A completed cleanup forgets the profile, so a third call has nothing to work with.
    EXPECT_EQ(quvela::testing::failure<std::exception>([&] { run(workspace.cleanup_stage(staged)); }),
              "Azure Blob stage context is unavailable; restore it first");
}

TEST_F(AzureBlobStage, TheEmulatorHoldsOurRequestsToTheServiceRules) {
    // Why the digest's name has an underscore: the hyphenated name of the
    // stage layout is refused outright.
    const std::string refused = quvela::testing::failure<std::exception>([&] {
        // Puts the digest under the hyphenated name directly through the client, since the
        // workspace uses only the other one.
        blob->put_blob(profile.blob_container, "hyphen", std::string("x"), {{"quvela-sha256", sha256_hex("x")}}, true);
    });
    EXPECT_NE(refused.find("400"), std::string::npos) << refused;
    EXPECT_NE(refused.find("InvalidMetadata"), std::string::npos) << refused;
    // A token for another audience (the Batch scope) is refused.
    https::Request request;
    // Built by hand because the token has to be chosen here: a listing of the container that
    // differs from a proper one in the token's scope.
    request.url = std::string(quvela::cloud::testing::AZURE_TEST_BLOB_URL) + "/" + profile.blob_container +
                  "?restype=container&comp=list";
    EntraCredential credential(http, shared_azure().secret_environment());
    request.headers = {{"x-ms-version", std::string(STORAGE_API_VERSION)},
                       {"x-ms-date", encoding::http_date(std::chrono::system_clock::now())},
                       {"Authorization", "Bearer " + credential.access_token(BATCH_SCOPE)}};
    // Lets the client read the service's own error code from the failed response.
    request.service_code = azure_service_code;
    const std::string other = quvela::testing::failure<std::exception>([&] { http->perform(request); });
    // 403 and not 400: the request is well formed, and it is the token that the emulator turns
    // down.
    EXPECT_NE(other.find("403"), std::string::npos) << other;
}

}  // namespace
}  // namespace quvela::compute::cloud::azure
