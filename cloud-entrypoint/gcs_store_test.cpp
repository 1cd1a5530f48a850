// The worker's Cloud Storage store against the fake Cloud Storage of the
// Google stand-in: its token from the metadata server, create-only uploads
// whose "already there" answers count as written, and a whole stage that
// the control plane's workspace wrote, ran and fetched back.
#include "gcs_store.hpp"

#include <gtest/gtest.h>

#include "compute/cloud/gcp/workspace.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/cloud/worker_https_seams.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::worker {
namespace {

namespace fs = std::filesystem;
namespace gcp = compute::cloud::gcp;
using cloud::testing::shared_gcp;

// The worker's client with the stand-in behind Cloud Storage's name; the
// metadata server is plain HTTP on loopback and needs no map.
testing::SeamedClient gcs_client() {
    const auto& google = shared_gcp();
    // Requests keep the production host name, so the store's fixed https URL is used as it is and
    // only the connection goes elsewhere.
    return testing::SeamedClient(google.ca.cert.string(),
                                 {google.server->connect_to(std::string(gcs::STORAGE_HOST))});
}

// Names other than GCE_METADATA_HOST read as unset. The host is copied into the function, which
// can outlive the argument.
gcs::Environment with_metadata_host(std::string host) {
    return [host](const std::string& name) -> std::optional<std::string> {
        if (name == "GCE_METADATA_HOST") return host;
        return std::nullopt;
    };
}

// These faults belong to the metadata server alone; those of storage requests go through
// server->set_faults. An empty array clears them.
void set_metadata_faults(const quvela::Json& faults) {
    files::write_atomic(shared_gcp().dir / "metadata" / "faults.json", write_json(faults), {.sync = false});
}

// Gives "kind: message", so one string comparison covers both. Other exception types pass through
// and fail the test, and "no failure" matches none of the expected texts.
template <class F>
std::string failure_of(F&& call) {
    try {
        call();
    } catch (const WorkerError& error) {
        return std::string(error.kind()) + ": " + error.what();
    }
    return "no failure";
}

struct WorkerGcsStore : ::testing::Test {
    quvela::testing::TempDir work;
    std::string bucket = "worker-" + Uuid::random_v4().str().substr(0, 8);

    void SetUp() override {
        shared_gcp().set_settings(quvela::Json::object());
        shared_gcp().server->clear_faults();
        shared_gcp().set_storage_settings(quvela::Json::object());
        shared_gcp().clear_storage_log();
        set_metadata_faults(quvela::Json::array());
    }
};

TEST_F(WorkerGcsStore, TheTokenComesFromTheMetadataServerAlone) {
    testing::SeamedClient client = gcs_client();
    const std::string token = gcs::metadata_token(client, with_metadata_host(shared_gcp().metadata_host()));
    ASSERT_FALSE(shared_gcp().tokens().empty());
    EXPECT_EQ(shared_gcp().tokens().back().at("token").as_string(), token);
    EXPECT_EQ(shared_gcp().tokens().back().at("grant").as_string(), "metadata");
    // The stand-in, as the metadata server, answers no request without the header.
    https::Request bare;
    bare.url = "http://" + shared_gcp().metadata_host() + std::string(gcs::TOKEN_PATH);
    EXPECT_EQ(failure_of([&] { client.perform(bare); }).substr(0, 18), "ProviderHttpError:");

    struct Case {
        std::string what;
        std::string host;
        quvela::Json faults;
    };
    // Each row stops metadata_token at another point: the header comparison, the search for
    // access_token, the character check before a request is made, and the connection. The first
    // row's body holds a well-formed token, so only the absent header can be the cause.
    const Case cases[] = {
        {"an answer without Metadata-Flavor", shared_gcp().metadata_host(),
         quvela::Json::array({quvela::Json::object({{"status", 200}, {"body", R"({"access_token": "ya29.x"})"}})})},
        {"an answer without a token", shared_gcp().metadata_host(),
         quvela::Json::array({quvela::Json::object(
             {{"status", 200}, {"body", "{}"}, {"headers", quvela::Json::array({quvela::Json::array({"Metadata-Flavor", "Google"})})}})})},
        {"a host that carries a path", "127.0.0.1/other", quvela::Json::array()},
        {"a closed port", "127.0.0.1:9", quvela::Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in each round, so the last two rows clear whatever the second left.
        set_metadata_faults(c.faults);
        EXPECT_EQ(failure_of([&] { gcs::metadata_token(client, with_metadata_host(c.host)); }).substr(0, 24),
                  "DefaultCredentialsError:");
    }
}

TEST_F(WorkerGcsStore, UploadsAreCreateOnlyAndAnObjectAlreadyThereCountsAsWritten) {
    testing::SeamedClient client = gcs_client();
    gcs::GcsStore store(client, gcs::metadata_token(client, with_metadata_host(shared_gcp().metadata_host())), bucket);
    const fs::path file = work.path() / "out.bin";
    // 300003 bytes in all, with a different end so that a cut or shifted body shows.
    const std::string bytes = std::string(300000, 'q') + "end";
    files::write_atomic(file, bytes, {.sync = false});
    const std::string digest = quvela::sha256_hex(bytes);

    // The first answer is lost after the object was written: the repeat
    // meets it (412) and counts as written.
    shared_gcp().server->set_faults(quvela::Json::array(
        {quvela::Json::object({{"method", "POST"}, {"path", "/upload/"}, {"then_fail", true}})}));
    // The slashes and the space in the name check that upload's JSON and the encoded URL of the
    // reads name the same object.
    store.upload("stage/outputs/out bin", file, digest);
    std::vector<std::string> statuses;
    for (const quvela::Json& entry : shared_gcp().storage_log()) {
        EXPECT_EQ(entry.at("query").at("ifGenerationMatch").as_string(), "0");
        EXPECT_EQ(entry.at("metadata").at("quvela-sha256").as_string(), digest);
        statuses.push_back(std::to_string(entry.at("status").as_int64()));
    }
    // One upload call makes two requests: the first wrote the object, and the second met it and
    // got 412, which upload takes as success.
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "412"}));
    // This call also records 300003 as the size, which the download below uses as its cap.
    ObjectFacts facts = store.facts("stage/outputs/out bin");
    EXPECT_EQ(facts.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(facts.sha256_metadata, digest);
    EXPECT_EQ(store.read_limited("stage/outputs/out bin", 1 << 20), bytes);
    store.download("stage/outputs/out bin", work.path() / "back.bin");
    EXPECT_EQ(files::read_file_if_exists(work.path() / "back.bin"), bytes);

    // Other bytes under the same name: the upload answers as written, and
    // the metadata still shows the first object.
    files::write_atomic(file, "other", {.sync = false});
    // No exception is expected, though the stored bytes differ: upload can't tell its own lost
    // answer from an object of another run, and leaves that to the reader of the digest.
    store.upload("stage/outputs/out bin", file, quvela::sha256_hex("other"));
    EXPECT_EQ(store.facts("stage/outputs/out bin").sha256_metadata, digest);

    // A refusal that is not a precondition ends the call.
    shared_gcp().server->set_faults(quvela::Json::array(
        {quvela::Json::object({{"method", "POST"}, {"path", "/upload/"}, {"status", 403}})}));
    // 403 is neither 409 nor 412, so already_exists is false and upload throws again.
    EXPECT_EQ(failure_of([&] { store.upload("stage/outputs/new", file, quvela::sha256_hex("other")); }),
              "ProviderHttpError: HTTPS request failed: refused (HTTP 403)");
    // A name without an object raises an error in facts rather than giving an empty result.
    EXPECT_EQ(failure_of([&] { store.facts("stage/outputs/missing"); }).substr(0, 22), "ProviderHttpError: HTT");
}

TEST_F(WorkerGcsStore, AStageTheWorkspaceWroteRunsAndComesBackAndARerunWithOtherBytesFails) {
    // The control plane stages the bundle.
    const fs::path root = work.path() / "bundle";
    files::create_private_directories(root / "inputs");
    files::write_atomic(root / "manifest.json", "{\"manifest\": 1}", {.sync = false});
    // 8388609 bytes: when the worker's download checks the MD5, file_md5 takes eight full chunks
    // and a ninth of one byte.
    files::write_atomic(root / "inputs" / "big.dat", std::string(8388608, 'i') + "+", {.sync = false});
    compute::JobBundle bundle;
    bundle.root = root.string();
    bundle.manifest_path = (root / "manifest.json").string();
    bundle.manifest_sha256 = quvela::sha256_file(root / "manifest.json");
    quvela::testing::TempDir home;
    auto factory = std::make_shared<gcp::GoogleCloudClientFactory>(
        shared_gcp().client(), cloud::testing::gcs_test_environment(home.path()));
    gcp::GcsWorkspace workspace(factory);
    compute::cloud::GcpBatchProfileConfig profile;
    profile.project_id = "quvela-test";
    profile.region = "us-central1";
    profile.gcs_bucket = bucket;
    profile.default_image = "worker:1";
    const Uuid stage_id = Uuid::random_v4();
    const compute::cloud::CloudStage stage = quvela::testing::run(workspace.stage_bundle(bundle, profile, stage_id));

    // The worker runs it with its own store.
    testing::SeamedClient client = gcs_client();
    const StageLocation location = parse_stage_uri(stage.uri);
    ASSERT_EQ(location.kind, StoreKind::gcs);
    gcs::GcsStore store(client, gcs::metadata_token(client, with_metadata_host(shared_gcp().metadata_host())),
                        location.bucket);
    // The script first requires a non-empty big.dat, which shows that the inputs arrived, then
    // writes out.txt and a result manifest with the measured size and digest. The text is a printf
    // format inside single quotes, so it must hold no quote, percent sign or backslash.
    auto command = [](const std::string& text) {
        return std::vector<std::string>{
            "/bin/sh", "-c",
            "test -s inputs/big.dat && printf '" + text +
                "' > out.txt && s=$(sha256sum out.txt | cut -d' ' -f1) && printf "
                "'{\"schema_version\":\"1.0\",\"status\":\"succeeded\",\"artifacts\":[{\"path\":\"out.txt\","
                "\"size_bytes\":%s,\"sha256\":\"%s\"}]}' $(wc -c < out.txt) \"$s\" > result-manifest.json"};
    };
    EXPECT_EQ(execute_stage(store, gcs_texts(), location, quvela::text::ascii_lower(bundle.manifest_sha256),
                            command("hello")),
              0);

    // The control plane fetches what it wrote.
    const fs::path out = work.path() / "fetched";
    const compute::SyncResult fetched =
        quvela::testing::run(workspace.fetch_files(stage, {.include_all = true}, out));
    EXPECT_EQ(fetched.transferred.size(), 2u);
    EXPECT_EQ(files::read_file_if_exists(out / "out.txt"), "hello");

    // Run again writing other bytes: the create-only upload keeps the first
    // objects, and the check of the first (the result manifest, which names
    // the new digest) fails the stage.
    EXPECT_EQ(failure_of([&] {
                  // "other" is as long as "hello", 5 bytes, so the sizes agree and only the
                  // digests tell the two runs apart.
                  execute_stage(store, gcs_texts(), location, quvela::text::ascii_lower(bundle.manifest_sha256),
                                command("other"));
              }),
              "CloudStageError: uploaded GCS artifact could not be verified: " + location.prefix +
                  "/outputs/result-manifest.json");
}

TEST_F(WorkerGcsStore, TheWorkerRenewsItsTokenForACommandThatOutlivesIt) {
    ASSERT_TRUE(shared_gcp().host_map) << "the stand-in could not have port 443";
    testing::SeamedClient client = gcs_client();
    const auto metadata = with_metadata_host(shared_gcp().metadata_host());
    struct Row {
        const char* name;
        quvela::Json settings;
        const char* sleep;
    };
    // The first row reaches half its token's life at 1.5 s, inside the 5 s sleep. In the second,
    // half of 3600 s is never reached, so only the 401 that send catches can bring a new token.
    const Row rows[] = {
        // Renewed at half its short life, before the uploads need it.
        {"a token of 3 s and a command of 5 s", quvela::Json::object({{"expires_in", 3}}), "5"},
        // Stated to last an hour, it ends first: the service's 401 renews it.
        {"a token that ends before its stated time",
         quvela::Json::object({{"expires_in", 3600}, {"token_lifetime", 1}}), "2"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own prefix: uploads are create-only, so at a used one the second row
        // would keep the first row's objects.
        const std::string prefix = "stages/renewal-" + std::to_string(++number);
        // The stage: manifest.json and run.sh, which writes out.txt and its result manifest.
        shared_gcp().set_settings(quvela::Json::object());
        // Made after the settings are reset, so the seeding token does not end early as the row's
        // would.
        gcs::GcsStore seeder(client, gcs::metadata_token(client, metadata), bucket);
        const std::string manifest = "{\"renewal\": " + std::to_string(number) + "}";
        // out.txt is "hi" and a newline, 3 bytes, which is the size_bytes written here. The
        // manifest is an argument to '%s', so the shell's printf leaves its contents alone.
        const std::string script = "printf 'hi\\n' > out.txt\n"
                                   "printf '%s' '{\"schema_version\":\"1.0\",\"status\":\"succeeded\",\"artifacts\":"
                                   "[{\"path\":\"out.txt\",\"size_bytes\":3,\"sha256\":\"" +
                                   quvela::sha256_hex("hi\n") + "\"}]}' > result-manifest.json\n";
        std::string files_json;
        for (const auto& [name, content] : {std::pair<std::string, std::string>{"manifest.json", manifest},
                                            std::pair<std::string, std::string>{"run.sh", script}}) {
            files::write_atomic(work.path() / name, content, {.sync = false});
            seeder.upload(prefix + "/bundle/" + name, work.path() / name, quvela::sha256_hex(content));
            files_json += std::string(files_json.empty() ? "" : ",") + "{\"path\":\"" + name +
                          "\",\"size\":" + std::to_string(content.size()) + ",\"sha256\":\"" +
                          quvela::sha256_hex(content) + "\"}";
        }
        const std::string index = "{\"schema_version\":\"1.0\",\"manifest_sha256\":\"" +
                                  quvela::sha256_hex(manifest) + "\",\"files\":[" + files_json + "]}";
        files::write_atomic(work.path() / "stage.json", index, {.sync = false});
        seeder.upload(prefix + "/stage.json", work.path() / "stage.json", quvela::sha256_hex(index));

        // Only now does the row's token life apply, and the list of issued tokens is emptied, so
        // the count below holds the worker's own and not the seeder's.
        shared_gcp().set_settings(row.settings);
        shared_gcp().clear_tokens();
        // The sleep comes before run.sh, so the outputs are uploaded after the first token's time
        // is over.
        process::Options options = shared_gcp().by_production_names(
            QUVELA_CLOUD_ENTRYPOINT, {"--stage-uri", "gs://" + bucket + "/" + prefix, "--manifest-sha256",
                                      quvela::sha256_hex(manifest), "--", "/bin/sh", "-c",
                                      std::string("sleep ") + row.sleep + " && exec /bin/sh run.sh"});
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        options.environment = process::Environment{{"PATH", "/usr/bin:/bin"},
                                                   {"GCE_METADATA_HOST", shared_gcp().metadata_host()}};
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        EXPECT_EQ(done.exit_status, 0) << done.error;
        // Only a lower bound is checked below, since the number of renewals in the first row
        // depends on timing.
        int taken = 0;
        for (const quvela::Json& issued : shared_gcp().tokens())
            if (issued.at("grant").as_string() == "metadata") ++taken;
        // The first token and at least one renewal.
        EXPECT_GE(taken, 2);

        // The reader gets a token under the ordinary settings, so a failure here speaks of the
        // outputs and not of an expired token.
        shared_gcp().set_settings(quvela::Json::object());
        gcs::GcsStore reader(client, gcs::metadata_token(client, metadata), bucket);
        EXPECT_EQ(reader.facts(prefix + "/outputs/out.txt").sha256_metadata, quvela::sha256_hex("hi\n"));
        EXPECT_EQ(reader.facts(prefix + "/outputs/result-manifest.json").size > 0, true);
    }
}

}  // namespace
}  // namespace quvela::worker
