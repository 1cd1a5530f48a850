// The worker's Blob store against Azurite with the managed identity of the
// token stand-in: a stage the control plane's Blob workspace wrote is run
// by the stage procedure, its files arriving in MD5-checked ranges of at
// most 4 MiB, and its outputs uploaded create-only and fetched back.
#include "blob_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "compute/cloud/azure/workspace.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/cloud/azure_stand_in.hpp"
#include "support/cloud/worker_https_seams.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::worker {
namespace {

namespace fs = std::filesystem;
namespace azure = compute::cloud::azure;
using cloud::testing::AZURE_TEST_IDENTITY_HEADER;
using cloud::testing::shared_azure;

// The returned function keeps its own copy of the map, so it stays valid after the argument is
// gone. A name that is not in the map reads as unset (nullopt), not as an empty text.
s3::Environment identity_variables(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Byte i is (i * 13 + seed) % 251, so the pattern repeats after 251 bytes. 4 MiB is no multiple of
// 251 (the remainder is 94), so ranges put together in the wrong order give other bytes: with seed
// 7 the byte at offset 0 is 7 and the one at 4194304 is 225.
std::string blob_bytes_of(std::size_t length, unsigned seed) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 13 + seed) % 251);
    return out;
}

// Names such as "data/big.bin" need their directory made first, as the stream makes none. The
// stream is a temporary that closes at the end of the statement, so the file is complete when the
// caller goes on to hash it. A file already there is replaced.
void blob_write_bytes(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Writes "out/result.txt" from its argument and the result manifest.
constexpr const char* BLOB_RUN_PY = R"(import hashlib, json, os, sys
os.makedirs("out", exist_ok=True)
data = ("result " + sys.argv[1]).encode()
open("out/result.txt", "wb").write(data)
json.dump({"schema_version": "1.0", "status": "succeeded",
           "artifacts": [{"path": "out/result.txt", "size_bytes": len(data),
                          "sha256": hashlib.sha256(data).hexdigest()}]}, open("result-manifest.json", "w"))
)";

// Both sides of a stage for one test: `factory` gives the control plane's workspace its Blob
// client, while `client` and `identity` are what the worker's store works with. The members are
// initialized in the order they are declared, so `setup` must stay above `factory`, which takes
// it.
struct WorkerBlobStore : ::testing::Test {
    quvela::testing::TempDir work;
    std::shared_ptr<cloud::testing::TestClient> setup = shared_azure().client();
    std::shared_ptr<azure::AzureSdkClientFactory> factory =
        std::make_shared<azure::AzureSdkClientFactory>(setup, shared_azure().secret_environment());
    compute::cloud::AzureBatchProfileConfig profile;
    testing::SeamedClient client{shared_azure().ca.cert.string(), {shared_azure().blob_connect_to()}};
    s3::Environment identity = identity_variables({{"IDENTITY_ENDPOINT", shared_azure().identity_endpoint()},
                                          {"IDENTITY_HEADER", AZURE_TEST_IDENTITY_HEADER}});

    // The bundle of run.py with `files`, staged by the control plane's workspace.
    compute::cloud::CloudStage staged_bundle(azure::AzureBlobWorkspace& workspace,
                                             const std::map<std::string, std::string>& files) {
        // The root is the same for each call within a test. A second call overwrites run.py and
        // the names it is given again, and leaves other files of the first call in place.
        const fs::path root = work.path() / "bundle";
        blob_write_bytes(root / "run.py", BLOB_RUN_PY);
        for (const auto& [name, bytes] : files) blob_write_bytes(root / name, bytes);
        compute::JobBundle bundle;
        // A new bundle id for each call, as the renewal test stages twice in one container.
        bundle.id = Uuid::random_v4();
        bundle.root = root.string();
        bundle.manifest_path = (root / "manifest.json").string();
        // `files` must hold a "manifest.json": this function writes run.py itself but not the
        // manifest, and it hashes the manifest from disk here.
        bundle.manifest_sha256 = sha256_file(root / "manifest.json");
        return quvela::testing::run(workspace.stage_bundle(bundle, profile, Uuid::random_v4()));
    }

    void SetUp() override {
        shared_azure().set_settings();
        profile.account_url = "https://quvela.westeurope.batch.azure.com";
        profile.blob_account_url = cloud::testing::AZURE_TEST_BLOB_URL;
        profile.pool_id = "pool";
        // A container for each test keeps their stages apart in the shared service. "wk-" and the
        // first 8 characters of a UUID make 11 characters of lower-case hex, letters and a hyphen,
        // which fits the service's rules for container names.
        profile.blob_container = "wk-" + Uuid::random_v4().str().substr(0, 8);
        factory->blob(profile)->create_container(profile.blob_container);
    }
};

// Asks for a token directly, without a store, under four sets of variables. The outcome is one
// text for each case: empty when a token came, otherwise the error's kind with or without its
// message.
TEST_F(WorkerBlobStore, TheManagedIdentityIsAskedByItsDocumentedVariables) {
    const std::string endpoint = shared_azure().identity_endpoint();
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        std::string failure;  // empty: a token
    };
    // The failing cases stop at different points: the endpoint answers but refuses the header, the
    // endpoint's address is not accepted at all, and no endpoint is named.
    const std::vector<Case> cases = {
        {"user-assigned",
         {{"IDENTITY_ENDPOINT", endpoint}, {"IDENTITY_HEADER", AZURE_TEST_IDENTITY_HEADER}, {"AZURE_CLIENT_ID", "uami"}},
         ""},
        {"a wrong identity header", {{"IDENTITY_ENDPOINT", endpoint}, {"IDENTITY_HEADER", "guess"}}, "ProviderHttpError"},
        {"clear http to another machine",
         {{"IDENTITY_ENDPOINT", "http://10.1.2.3/msi/token"}, {"IDENTITY_HEADER", AZURE_TEST_IDENTITY_HEADER}},
         "CredentialUnavailableError: IDENTITY_ENDPOINT must be https or on this machine"},
        // Here no instance metadata service can answer.
        {"nothing named", {}, "CredentialUnavailableError: no managed identity answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        try {
            const blob::AccessToken token = blob::managed_identity_token(client, identity_variables(c.values));
            const Json last = shared_azure().issued().back();
            EXPECT_EQ(last.at("token").as_string(), token.value);
            EXPECT_EQ(last.at("resource").as_string(), "https://storage.azure.com/");
            EXPECT_EQ(last.at("client_id").as_string(), "uami");
            EXPECT_GT(token.expires, std::chrono::system_clock::now());
        } catch (const WorkerError& error) {
            // An HTTP failure is compared by its kind alone, "ProviderHttpError". For other kinds
            // the message is part of what is tested, as in "CredentialUnavailableError: no managed
            // identity answered".
            outcome = std::string(error.kind());
            if (error.kind() != https::HTTP_FAILURE) outcome += std::string(": ") + error.what();
        }
        EXPECT_EQ(outcome, c.failure);
    }
}

// One stage is run three times against the same output names: first to write them, then with the
// same argument, then with another. The staged file of 9 MiB and 3 bytes is large enough to need
// more than two ranges.
TEST_F(WorkerBlobStore, AStageRunsWithRangedDownloadsAndCreateOnlyUploads) {
    azure::AzureBlobWorkspace workspace(factory);
    const compute::cloud::CloudStage staged = staged_bundle(
        workspace, {{"manifest.json", "{\"manifest\": 2}"}, {"data/big.bin", blob_bytes_of(9 * 1024 * 1024 + 3, 7)}});

    // The store's account URL and the stage location come from the same staged URI, so the store's
    // check that the two agree passes.
    const StageLocation location = parse_stage_uri(staged.uri);
    // Each run makes a new store, so no blob size or token is carried over from the run before.
    // The lambda returns execute_stage's status and lets a WorkerError through, which the last
    // step of the test relies on.
    const auto run_stage = [&](const std::string& argument) {
        blob::BlobStore store(client, location.account_url,
                              [this] { return blob::managed_identity_token(client, identity); }, location);
        return execute_stage(store, blob_texts(), location, staged.manifest_sha256,
                             {"/usr/bin/python3", "run.py", argument});
    };
    // Drops what was recorded before, so that the list read below holds this run's requests.
    client.clear_sent();
    EXPECT_EQ(run_stage("one"), 0);
    std::vector<std::string> big_ranges;
    // Picks out the GET requests for the large file. One sent without x-ms-range would add an
    // empty text to the list and fail the comparison, so a download of the whole blob at once
    // cannot pass unnoticed.
    for (const auto& request : client.sent()) {
        if (request.method != "GET") continue;
        std::string range;
        for (const auto& [name, value] : request.headers)
            if (name == "x-ms-range") range = value;
        if (request.url.ends_with("/data/big.bin")) big_ranges.push_back(range);
    }
    // The file has 9 * 1048576 + 3 = 9437187 bytes and both ends of a range are inclusive. Two
    // full ranges of 4194304 bytes end at 8388607, and the last one takes the remaining 1048579
    // bytes up to 9437186. The order counts too.
    EXPECT_EQ(big_ranges, (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-9437186"}));

    // The control plane fetches what the worker wrote, verified.
    compute::ArtifactSelection all;
    all.include_all = true;
    const compute::SyncResult fetched = quvela::testing::run(workspace.fetch_files(staged, all, work.path() / "out"));
    // The two files are out/result.txt and result-manifest.json. The first keeps its relative path
    // below the chosen directory "out", hence the doubled "out" in the next line.
    EXPECT_EQ(fetched.transferred.size(), 2u);
    EXPECT_EQ(files::read_file(work.path() / "out" / "out" / "result.txt"), "result one");

    // The same outputs again are accepted as they stand; other bytes under
    // the same names are not.
    EXPECT_EQ(run_stage("one"), 0);
    // "result two" is as long as "result one", so sizes cannot tell the runs apart and the digests
    // must. Both outputs differ from the stored ones, as the manifest carries the digest of the
    // result, and the error expected here names the manifest.
    const std::string refused = quvela::testing::failure<WorkerError>([&] { run_stage("two"); });
    EXPECT_EQ(refused, "uploaded Azure Blob could not be verified: " + location.prefix + "/outputs/result-manifest.json");
}

// Runs the entrypoint as a process of its own, so that the option parsing, the choice of store and
// the error line are covered along with the store. The three cases share one stage, which works
// because the first alone gets as far as writing outputs.
TEST_F(WorkerBlobStore, TheWorkerProgramRunsABlobStageUnderTheProductionName) {
    azure::AzureBlobWorkspace workspace(factory);
    const compute::cloud::CloudStage staged = staged_bundle(workspace, {{"manifest.json", "{\"manifest\": 3}"}});
    struct Case {
        const char* name;
        std::string identity_header;
        std::vector<std::string> options;
        int exit_status;
        std::string error_line;
    };
    // The owner in the last case has the right 12 digits, so the kind of store is the one reason
    // to refuse it. entry_main does so before it makes a store.
    const std::vector<Case> cases = {
        {"a managed identity", AZURE_TEST_IDENTITY_HEADER, {}, 0, ""},
        {"an identity the endpoint refuses", "guess", {}, 70, "Quvela cloud entrypoint failed (ProviderHttpError).\n"},
        {"an S3 option", AZURE_TEST_IDENTITY_HEADER, {"--expected-bucket-owner", "123456789012"}, 70,
         "Quvela cloud entrypoint failed (CloudStageError).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--stage-uri", staged.uri, "--manifest-sha256", staged.manifest_sha256};
        // The extra options must come before "--", since the program takes what follows it as the
        // command.
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        // "by the program" is a single argument with spaces. It reaches run.py as sys.argv[1], so
        // the result reads "result by the program".
        arguments.insert(arguments.end(), {"--", "/usr/bin/python3", "run.py", "by the program"});
        process::Options options = shared_azure().by_production_names(QUVELA_CLOUD_ENTRYPOINT, arguments);
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        options.environment = process::Environment{{"PATH", "/usr/bin:/bin"},
                                                   {"IDENTITY_ENDPOINT", shared_azure().identity_endpoint()},
                                                   {"IDENTITY_HEADER", c.identity_header}};
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        EXPECT_EQ(done.exit_status, c.exit_status) << done.error;
        // The whole of standard error is compared, so a successful run must have written nothing
        // there.
        EXPECT_EQ(done.error, c.error_line);
        // Only the map's name was asked for: none of a name server.
        EXPECT_EQ(shared_azure().host_map->queries_received(), 0);
    }
    // Fetched once after the loop: the outputs are those of the first case, and the refused cases
    // must have left them as they were.
    compute::ArtifactSelection all;
    all.include_all = true;
    quvela::testing::run(workspace.fetch_files(staged, all, work.path() / "out"));
    EXPECT_EQ(files::read_file(work.path() / "out" / "out" / "result.txt"), "result by the program");
}

// Tests the constructor alone. No method is called on either store, so the stage path need not
// exist in the container.
TEST_F(WorkerBlobStore, AClientForAnotherAccountIsRefused) {
    const StageLocation location =
        parse_stage_uri(std::string(cloud::testing::AZURE_TEST_BLOB_URL) + "/" + profile.blob_container + "/quvela/x");
    // A fixed text in place of a real token, already at its expiry. It is enough here because
    // these lines ask the stores for nothing.
    const auto token = [] { return blob::AccessToken{"unused", std::chrono::system_clock::now()}; };
    EXPECT_EQ(quvela::testing::failure<WorkerError>([&] {
                  blob::BlobStore store(client, "https://other.blob.core.windows.net", token, location);
              }),
              "Azure Blob client does not match the stage account");
    // A trailing "/" is not another account.
    blob::BlobStore same(client, std::string(cloud::testing::AZURE_TEST_BLOB_URL) + "/", token, location);
}

// The command sleeps past the life of the token that served the downloads, so the uploads succeed
// only with a new one. The two rows reach that renewal by different ways: by the stated expiry,
// and by the service's refusal.
TEST_F(WorkerBlobStore, TheWorkerRenewsItsTokenForACommandThatOutlivesIt) {
    azure::AzureBlobWorkspace workspace(factory);
    struct Row {
        const char* name;
        Json settings;
        const char* sleep;
    };
    // In the first row the stated life is true, 3 s against 5 s of sleep. In the second the token
    // ends after 1 s while 3600 s are stated, so the clock gives no reason to renew it during a
    // command of 2 s.
    const Row rows[] = {
        // Renewed at half its short life, before the uploads need it.
        {"a token of 3 s and a command of 5 s", Json::object({{"expires_in", 3}}), "5"},
        // Stated to last an hour, it ends first: the service's refusal renews it.
        {"a token that ends before its stated time", Json::object({{"expires_in", 1}, {"stated_expires_in", 3600}}),
         "2"},
    };
    // Counts the rows from 1. It makes each manifest's content differ and names the directory the
    // row's outputs are fetched into, out-1 and out-2.
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The control plane stages under the default settings. The row's short token life is set
        // only afterwards, so that it applies to the worker's run and not to the staging.
        shared_azure().set_settings();
        const compute::cloud::CloudStage staged =
            staged_bundle(workspace, {{"manifest.json", "{\"renewal\": " + std::to_string(++number) + "}"}});
        shared_azure().set_settings(row.settings);
        const auto identity_tokens = [] {
            int count = 0;
            for (const Json& issued : shared_azure().issued())
                if (issued.at("grant").as_string() == "managed_identity") ++count;
            return count;
        };
        const int before = identity_tokens();
        process::Options options = shared_azure().by_production_names(
            QUVELA_CLOUD_ENTRYPOINT,
            {"--stage-uri", staged.uri, "--manifest-sha256", staged.manifest_sha256, "--", "/bin/sh", "-c",
             std::string("sleep ") + row.sleep + " && exec /usr/bin/python3 run.py renewed"});
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        options.environment = process::Environment{{"PATH", "/usr/bin:/bin"},
                                                   {"IDENTITY_ENDPOINT", shared_azure().identity_endpoint()},
                                                   {"IDENTITY_HEADER", AZURE_TEST_IDENTITY_HEADER}};
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        EXPECT_EQ(done.exit_status, 0) << done.error;
        // The first token and at least one renewal.
        EXPECT_GE(identity_tokens() - before, 2);

        // Back to the default token life before the control plane fetches the outputs.
        shared_azure().set_settings();
        compute::ArtifactSelection all;
        all.include_all = true;
        const fs::path out = work.path() / ("out-" + std::to_string(number));
        quvela::testing::run(workspace.fetch_files(staged, all, out));
        EXPECT_EQ(files::read_file(out / "out" / "result.txt"), "result renewed");
    }
}

}  // namespace
}  // namespace quvela::worker
