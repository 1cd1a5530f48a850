// The Cloud Storage stage workspace against the fake Cloud Storage of the
// Google stand-in on loopback, beside Google's Node library
// (@google-cloud/storage, one create-only upload or one download per file)
// moving the same files to and from the same fake: a bundle of one 1 GiB
// file and one of 1,000 small files staged, and outputs of the same sizes
// fetched.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "compute/cloud/gcp/gcs_workspace.hpp"
#include "digest.hpp"
#include "files.hpp"
#include "support/bench.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/run_loop.hpp"
#include "text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
using namespace quvela::compute::cloud;
using namespace quvela::compute::cloud::gcp;
namespace stand = quvela::cloud::testing;

constexpr std::int64_t BIG_BYTES = std::int64_t{1} << 30;
constexpr int SMALL_FILES = 1000;
constexpr const char* BUCKET = "bench-bucket";

std::string small_content(int n) { return "small file " + std::to_string(n) + "\n" + std::string(1000, 's'); }

JobBundle bundle_at(const fs::path& root) {
    JobBundle b;
    b.root = root.string();
    b.manifest_path = (root / "manifest.json").string();
    b.manifest_sha256 = text::upper(sha256_file(root / "manifest.json"));
    return b;
}

// Every file below `root` by its path relative to it.
std::map<std::string, fs::path> files_below(const fs::path& root) {
    std::map<std::string, fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out[entry.path().lexically_relative(root).string()] = entry.path();
    return out;
}

struct Bed {
    stand::SharedGcp& google = stand::shared_gcp();
    fs::path dir = bench::make_bench_dir();
    fs::path big_bundle = dir / "big";
    fs::path small_bundle = dir / "small";
    std::shared_ptr<GoogleCloudClientFactory> factory;
    GcpBatchProfileConfig profile;
    CloudStage big_outputs;
    CloudStage small_outputs;
    int runs = 0;

    Bed() {
        factory = std::make_shared<GoogleCloudClientFactory>(google.client(), stand::gcs_test_environment(dir));
        profile.project_id = "quvela-bench";
        profile.region = "us-central1";
        profile.gcs_bucket = BUCKET;
        profile.default_image = "worker:1";

        fs::create_directories(big_bundle);
        fs::create_directories(small_bundle / "inputs");
        std::ofstream(big_bundle / "manifest.json") << "{\"manifest\": \"big\"}";
        std::ofstream(small_bundle / "manifest.json") << "{\"manifest\": \"small\"}";
        bench::write_random_file(big_bundle / "big.bin", BIG_BYTES);
        for (int n = 0; n < SMALL_FILES; ++n)
            std::ofstream(small_bundle / "inputs" / (std::to_string(n) + ".txt")) << small_content(n);

        // Outputs as a job leaves them: each object with its digest.
        big_outputs = outputs_stage({{"big.bin", big_bundle / "big.bin"}});
        std::map<std::string, fs::path> small;
        for (int n = 0; n < SMALL_FILES; ++n)
            small["out/" + std::to_string(n) + ".txt"] = small_bundle / "inputs" / (std::to_string(n) + ".txt");
        small_outputs = outputs_stage(small);
    }
    ~Bed() { fs::remove_all(dir); }

    std::string prefix_of(const CloudStage& stage) const {
        return stage.uri.substr(std::string("gs://").size() + std::string(BUCKET).size() + 1);
    }

    CloudStage outputs_stage(const std::map<std::string, fs::path>& files) {
        const fs::path root = dir / ("empty-" + std::to_string(++runs));
        fs::create_directories(root);
        std::ofstream(root / "manifest.json") << "{}";
        GcsWorkspace workspace(factory);
        CloudStage stage = quvela::testing::run(workspace.stage_bundle(bundle_at(root), profile, Uuid::random_v4()));
        auto storage = factory->storage(profile);
        for (const auto& [name, path] : files) {
            const auto size = static_cast<std::uint64_t>(fs::file_size(path));
            // Untimed: the whole file in memory once, for its MD5.
            storage->insert(BUCKET, {.name = prefix_of(stage) + "/outputs/" + name,
                                     .body = https::FileRange(path, 0, size),
                                     .md5_base64 = md5_base64(*files::read_file_if_exists(path)),
                                     .metadata = {{"quvela-sha256", sha256_file(path)}},
                                     .content_type = std::nullopt,
                                     .if_generation_match = 0});
        }
        return stage;
    }

    void node(const Json& calls) { stand::run_gcs_sdk(dir, BUCKET, calls); }
    fs::path fresh(const std::string& what) { return dir / (what + "-" + std::to_string(++runs)); }
};

Bed& bed() {
    static Bed instance;
    return instance;
}

// A new stage each time, so that every byte is sent again; deleted after
// it, untimed, since the stand-in keeps its objects in memory.
void stage_with_workspace(benchmark::State& state, const fs::path& root) {
    for (auto _ : state) {
        GcsWorkspace workspace(bed().factory);
        CloudStage stage =
            quvela::testing::run(workspace.stage_bundle(bundle_at(root), bed().profile, Uuid::random_v4()));
        state.PauseTiming();
        quvela::testing::run(workspace.cleanup_stage(stage));
        state.ResumeTiming();
    }
}

void stage_with_node(benchmark::State& state, const fs::path& root) {
    const auto files = files_below(root);
    for (auto _ : state) {
        CloudStage stage;
        stage.id = Uuid::random_v4();
        stage.uri = std::string("gs://") + BUCKET + "/quvela/stages/" + stage.id.str();
        JsonArray calls;
        for (const auto& [name, path] : files)
            calls.push_back(Json::object({{"op", "upload"}, {"name", bed().prefix_of(stage) + "/bundle/" + name},
                                          {"path", path.string()}}));
        bed().node(Json(std::move(calls)));
        state.PauseTiming();
        GcsWorkspace workspace(bed().factory);
        workspace.restore_stage(stage, bed().profile);
        quvela::testing::run(workspace.cleanup_stage(stage));
        state.ResumeTiming();
    }
}

void fetch_with_workspace(benchmark::State& state, const CloudStage& stage) {
    for (auto _ : state) {
        GcsWorkspace workspace(bed().factory);
        workspace.restore_stage(stage, bed().profile);
        const fs::path out = bed().fresh("fetched");
        quvela::testing::run(workspace.fetch_files(stage, {.include_all = true}, out));
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
}

void fetch_with_node(benchmark::State& state, const CloudStage& stage, const std::vector<std::string>& names) {
    for (auto _ : state) {
        const fs::path out = bed().fresh("node-fetched");
        JsonArray calls;
        for (const auto& name : names)
            calls.push_back(Json::object({{"op", "download_to"}, {"name", bed().prefix_of(stage) + "/outputs/" + name},
                                          {"path", (out / name).string()}}));
        bed().node(Json(std::move(calls)));
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
}

void BM_workspace_stage_1GiB(benchmark::State& state) {
    stage_with_workspace(state, bed().big_bundle);
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}
void BM_node_stage_1GiB(benchmark::State& state) {
    stage_with_node(state, bed().big_bundle);
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}
void BM_workspace_stage_1000_files(benchmark::State& state) { stage_with_workspace(state, bed().small_bundle); }
void BM_node_stage_1000_files(benchmark::State& state) { stage_with_node(state, bed().small_bundle); }
void BM_workspace_fetch_1GiB(benchmark::State& state) {
    fetch_with_workspace(state, bed().big_outputs);
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}
void BM_node_fetch_1GiB(benchmark::State& state) {
    fetch_with_node(state, bed().big_outputs, {"big.bin"});
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}
void BM_workspace_fetch_1000_files(benchmark::State& state) { fetch_with_workspace(state, bed().small_outputs); }
void BM_node_fetch_1000_files(benchmark::State& state) {
    std::vector<std::string> names;
    for (int n = 0; n < SMALL_FILES; ++n) names.push_back("out/" + std::to_string(n) + ".txt");
    fetch_with_node(state, bed().small_outputs, names);
}

BENCHMARK(BM_workspace_stage_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_node_stage_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_workspace_stage_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_node_stage_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_workspace_fetch_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_node_fetch_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_workspace_fetch_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_node_fetch_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The stand-in, the bundles and the outputs before any timing.
    bed();
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto pair = [&](const char* what, const std::string& ours, const std::string& node) {
        const double a = reporter.time_of(ours + "/iterations:3/real_time"), b = reporter.time_of(node + "/iterations:3/real_time");
        if (a > 0 && b > 0) std::printf("%-22s ours %8.0f ms  node %8.0f ms  ours/node %.2f\n", what, a, b, a / b);
    };
    std::printf("\n");
    pair("stage 1 GiB", "BM_workspace_stage_1GiB", "BM_node_stage_1GiB");
    pair("stage 1,000 files", "BM_workspace_stage_1000_files", "BM_node_stage_1000_files");
    pair("fetch 1 GiB", "BM_workspace_fetch_1GiB", "BM_node_fetch_1GiB");
    pair("fetch 1,000 files", "BM_workspace_fetch_1000_files", "BM_node_fetch_1000_files");
    benchmark::Shutdown();
    return 0;
}
