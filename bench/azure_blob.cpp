// The Blob stage workspace against Azurite on loopback (HTTPS, OAuth), beside
// the Blob SDK for Node (uploadFile at one request at a time and at its
// default concurrency) and bare Put Block and Put Block List calls of the
// same client, all moving the same 1 GiB file in the same 8 MiB blocks
// through the same emulator; and the worker's peak memory fetching
// that 1 GiB blob in a process of its own, beside its peak fetching a blob
// of 1 MiB.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "blob_store.hpp"
#include "compute/cloud/azure/workspace.hpp"
#include "compute/cloud/azure/credentials.hpp"
#include "core/digest.hpp"
#include "portable/stage_layout.hpp"
#include "support/bench.hpp"
#include "support/cloud/azure_stand_in.hpp"
#include "support/cloud/host_map.hpp"
#include "support/cloud/worker_https_seams.hpp"
#include "support/run_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
using namespace quvela::compute::cloud;
using namespace quvela::compute::cloud::azure;
namespace stand = quvela::cloud::testing;

constexpr std::int64_t BIG_BYTES = std::int64_t{1} << 30;
constexpr std::int64_t SMALL_BYTES = std::int64_t{1} << 20;
constexpr std::int64_t BLOCK = 8388608;

struct Bed {
    stand::SharedAzure& azure = stand::shared_azure();
    fs::path dir = bench::make_bench_dir();
    fs::path bundle = dir / "big";
    std::shared_ptr<AzureSdkClientFactory> factory;
    AzureBatchProfileConfig profile;
    std::string prefix = "quvela/bench-" + Uuid::random_v4().str();
    int runs = 0;

    Bed() {
        azure.set_settings();
        factory = std::make_shared<AzureSdkClientFactory>(azure.client(), azure.secret_environment());
        profile.account_url = "https://quvela.westeurope.batch.azure.com";
        profile.blob_account_url = stand::AZURE_TEST_BLOB_URL;
        profile.pool_id = "bench";
        profile.blob_container = "bench-" + Uuid::random_v4().str().substr(0, 8);
        factory->blob(profile)->create_container(profile.blob_container);
        fs::create_directories(bundle);
        std::ofstream(bundle / "manifest.json") << "{\"manifest\": \"big\"}";
        bench::write_random_file(bundle / "big.bin", BIG_BYTES);
        bench::write_random_file(dir / "small.bin", SMALL_BYTES);
        // The worker's inputs, as a staging leaves them.
        for (const auto& [name, path] : {std::pair{"big.bin", bundle / "big.bin"}, std::pair{"small.bin", dir / "small.bin"}})
            bare_blocks(prefix + "/" + name, path, sha256_file(path));
    }
    ~Bed() { fs::remove_all(dir); }

    JobBundle job_bundle() const {
        JobBundle b;
        b.id = Uuid::random_v4();
        b.root = bundle.string();
        b.manifest_path = (bundle / "manifest.json").string();
        b.manifest_sha256 = sha256_file(bundle / "manifest.json");
        return b;
    }

    // The same client's Put Block for each 8 MiB of the file, one after
    // another and sent from the file, then its list.
    void bare_blocks(const std::string& name, const fs::path& path, const std::string& digest) const {
        auto blob = factory->blob(profile);
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        std::vector<std::string> ids;
        for (std::int64_t offset = 0, number = 1; offset < size; offset += BLOCK, ++number) {
            ids.push_back(block_id(number));
            blob->put_block(profile.blob_container, name, ids.back(),
                            https::FileRange(path, static_cast<std::uint64_t>(offset),
                                             static_cast<std::uint64_t>(std::min(BLOCK, size - offset))));
        }
        blob->put_block_list(profile.blob_container, name, ids, {{std::string(stage_layout::AZURE_METADATA_SHA256_KEY), digest}},
                             false);
    }
};

Bed& bed() {
    static Bed instance;
    return instance;
}

void BM_workspace_stage_1GiB(benchmark::State& state) {
    for (auto _ : state) {
        AzureBlobWorkspace workspace(bed().factory);
        const CloudStage stage =
            quvela::testing::run(workspace.stage_bundle(bed().job_bundle(), bed().profile, Uuid::random_v4()));
        state.PauseTiming();
        quvela::testing::run(workspace.cleanup_stage(stage));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_bare_blocks_1GiB(benchmark::State& state) {
    const std::string digest = sha256_file(bed().bundle / "big.bin");
    for (auto _ : state) {
        const std::string name = "quvela/bare-" + std::to_string(++bed().runs) + "/big.bin";
        bed().bare_blocks(name, bed().bundle / "big.bin", digest);
        state.PauseTiming();
        bed().factory->blob(bed().profile)->delete_blob(bed().profile.blob_container, name, std::nullopt);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

// The SDK's upload of the same file, in a process of its own run where the
// account's production name leads to the emulator; its own timing of the
// upload (the Node start-up left out). Concurrency 0: the SDK's default.
double sdk_upload_ms(int concurrency) {
    const std::string name = "quvela/sdk-" + std::to_string(++bed().runs) + "/big.bin";
    EntraCredential credential(bed().azure.client(), bed().azure.secret_environment());
    JsonObject spec{{"account_url", Json(std::string(stand::AZURE_TEST_BLOB_URL))},
                    {"container", Json(bed().profile.blob_container)},
                    {"name", Json(name)},
                    {"file", Json((bed().bundle / "big.bin").string())},
                    {"token", Json(credential.access_token(STORAGE_SCOPE))},
                    {"api_version", Json(std::string(STORAGE_API_VERSION))}};
    if (concurrency > 0) spec.emplace_back("concurrency", Json(static_cast<std::int64_t>(concurrency)));
    process::Options options = bed().azure.by_production_names(
        "/usr/bin/node", {std::string(QUVELA_SOURCE_DIR) + "/tests/support/cloud/blob_sdk_upload.js",
                          write_json(Json(std::move(spec)), JsonFormat::compact_utf8())});
    options.environment = process::Environment{{"PATH", "/usr/bin:/bin"},
                                               {"HOME", bed().dir.string()},
                                               {"NODE_EXTRA_CA_CERTS", "/etc/ssl/certs/ca-certificates.crt"}};
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(600);
    const process::Completed done = process::run(options, limits);
    if (done.exit_status != 0) {
        std::fprintf(stderr, "blob_sdk_upload.js failed: %s\n", done.error.c_str());
        return -1;
    }
    bed().factory->blob(bed().profile)->delete_blob(bed().profile.blob_container, name, std::nullopt);
    return parse_json(done.output).at("ms").as_double();
}

void BM_sdk_upload_file_1GiB(benchmark::State& state) {
    for (auto _ : state) {
        const double ms = sdk_upload_ms(static_cast<int>(state.range(0)));
        if (ms < 0) {
            state.SkipWithError("the SDK's upload failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

// The worker's side of one fetch, in a process of its own (this program run
// with "--worker-fetch"), so that its peak memory is the download's alone:
// the CA, the emulator's connect-to entry, the identity endpoint, the stage
// URI, the blob's name and the file to write.
int worker_fetch(char** argv) {
    try {
        using namespace quvela::worker;
        quvela::worker::testing::SeamedClient client(argv[0], {argv[1]});
        const std::string endpoint = argv[2];
        const s3::Environment identity = [endpoint](const std::string& variable) -> std::optional<std::string> {
            if (variable == "IDENTITY_ENDPOINT") return endpoint;
            if (variable == "IDENTITY_HEADER") return std::string(stand::AZURE_TEST_IDENTITY_HEADER);
            return std::nullopt;
        };
        const StageLocation location = parse_stage_uri(argv[3]);
        blob::BlobStore store(client, location.account_url,
                              [&] { return blob::managed_identity_token(client, identity); }, location);
        const std::string name = location.prefix + "/" + argv[4];
        store.facts(name);
        store.download(name, argv[5]);
        // The high-water mark of this process's own memory: getrusage's
        // figure would carry the spawning parent's over the exec.
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) std::ofstream(std::string(argv[5]) + ".hwm") << line.substr(6);
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

// Its peak resident set in KiB.
long worker_fetch_peak_kib(const std::string& name) {
    const fs::path to = bed().dir / "fetched.bin";
    const std::string uri =
        std::string(stand::AZURE_TEST_BLOB_URL) + "/" + bed().profile.blob_container + "/" + bed().prefix;
    std::vector<std::string> argv_text = {"/proc/self/exe", "--worker-fetch", bed().azure.ca.cert.string(),
                                          bed().azure.blob_connect_to(), bed().azure.identity_endpoint(), uri, name,
                                          to.string()};
    argv_text[0] = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    long kib = 0;
    std::ifstream(to.string() + ".hwm") >> kib;
    fs::remove(to);
    fs::remove(to.string() + ".hwm");
    return kib;
}

void BM_worker_fetch_peak_memory(benchmark::State& state) {
    long small = 0, big = 0;
    for (auto _ : state) {
        small = worker_fetch_peak_kib("small.bin");
        big = worker_fetch_peak_kib("big.bin");
    }
    state.counters["peak_rss_MiB_1MiB_blob"] = static_cast<double>(small) / 1024.0;
    state.counters["peak_rss_MiB_1GiB_blob"] = static_cast<double>(big) / 1024.0;
    state.counters["ratio_1GiB_vs_1MiB"] = static_cast<double>(big) / static_cast<double>(small);
}

BENCHMARK(BM_workspace_stage_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_bare_blocks_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
// One request at a time, and the SDK's default.
BENCHMARK(BM_sdk_upload_file_1GiB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_worker_fetch_peak_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string_view(argv[1]) == "--worker-fetch") return worker_fetch(argv + 2);
    benchmark::Initialize(&argc, argv);
    // The emulator, the file and the worker's inputs before any timing.
    bed();
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.time_of("BM_workspace_stage_1GiB/iterations:3/real_time");
    const double bare = reporter.time_of("BM_bare_blocks_1GiB/iterations:3/real_time");
    const double sdk_one = reporter.time_of("BM_sdk_upload_file_1GiB/1/iterations:3/manual_time");
    const double sdk_default = reporter.time_of("BM_sdk_upload_file_1GiB/0/iterations:3/manual_time");
    if (ours > 0 && bare > 0)
        std::printf("\nstage 1 GiB: workspace %8.0f ms  bare blocks %8.0f ms  workspace/bare %.2f\n", ours, bare,
                    ours / bare);
    if (ours > 0 && sdk_one > 0 && sdk_default > 0)
        std::printf("stage 1 GiB: SDK uploadFile at one request at a time %8.0f ms, at its default %8.0f ms; "
                    "workspace/SDK one at a time %.2f, workspace/SDK default %.2f\n",
                    sdk_one, sdk_default, ours / sdk_one, ours / sdk_default);
    benchmark::Shutdown();
    return 0;
}
