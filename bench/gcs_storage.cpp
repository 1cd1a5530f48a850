// The Cloud Storage stage workspace against the fake Cloud Storage of the
// Google stand-in on loopback, beside Google's Node library
// (@google-cloud/storage, one create-only upload or one download per file)
// moving the same files to and from the same fake: a bundle of one 1 GiB
// file and one of 1,000 small files staged, and outputs of the same sizes
// fetched.
#include <benchmark/benchmark.h>

#include "cloud_bench.hpp"
#include "compute/cloud/gcp/workspace.hpp"
#include "core/files.hpp"
#include "support/cloud/gcp_stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
using namespace quvela::compute::cloud;
using namespace quvela::compute::cloud::gcp;
namespace stand = quvela::cloud::testing;

// The profile, the seeded outputs and the Node calls all use this bucket; prefix_of also relies on
// its length.
constexpr const char* BUCKET = "bench-bucket";

// Every file below `root` by its path relative to it.
std::map<std::string, fs::path> files_below(const fs::path& root) {
    // The map is ordered by relative path, so the files come in the same order whatever order the
    // directory walk yields.
    std::map<std::string, fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out[entry.path().lexically_relative(root).string()] = entry.path();
    return out;
}

// Adds to the shared stage files a client factory, a profile and two stages already holding
// outputs, one large file and many small ones. The fetch benchmarks read these stages and do not
// refill them.
struct Bed : bench::StageFiles {
    stand::SharedGcp& google = stand::shared_gcp();
    std::shared_ptr<GoogleCloudClientFactory> factory;
    GcpBatchProfileConfig profile;
    CloudStage big_outputs;
    CloudStage small_outputs;

    Bed() {
        // The base class is constructed first, so its directory is there for the test environment.
        factory = std::make_shared<GoogleCloudClientFactory>(google.client(), stand::gcs_test_environment(dir));
        profile.project_id = "quvela-bench";
        profile.region = "us-central1";
        profile.gcs_bucket = BUCKET;
        profile.default_image = "worker:1";
        // outputs_stage uses both the factory and the profile, so these calls have to come after
        // the assignments above.
        big_outputs = outputs_stage(StageFiles::big_outputs());
        small_outputs = outputs_stage(StageFiles::small_outputs());
    }

    std::string prefix_of(const CloudStage& stage) const {
        return stage.uri.substr(std::string("gs://").size() + std::string(BUCKET).size() + 1);
    }

    // Outputs as a job leaves them: each object with its digest.
    CloudStage outputs_stage(const std::map<std::string, fs::path>& files) {
        GcsWorkspace workspace(factory);
        // Staging an empty bundle yields a real stage with its own random id; the outputs are then
        // placed beside the bundle under that stage's prefix.
        CloudStage stage =
            quvela::testing::run(workspace.stage_bundle(bench::bundle_at(empty_bundle()), profile, Uuid::random_v4()));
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

    // Hands a whole list of operations to the Node library in one call, so a benchmark makes one
    // such call per iteration, not one per file.
    void node(const Json& calls) { stand::run_gcs_sdk(dir, BUCKET, calls); }
};

// The first call builds the stages and uploads their outputs, which is slow; main makes that call
// before the benchmarks start.
Bed& bed() {
    static Bed instance;
    return instance;
}

void stage_with_workspace(benchmark::State& state, const fs::path& root) {
    bench::stage_with_workspace<GcsWorkspace>(state, bed().factory, bed().profile, root);
}

// Uploads the files below root with the Node library, to a new stage in each iteration. The
// directory is listed once ahead of the loop and is not timed.
void stage_with_node(benchmark::State& state, const fs::path& root) {
    const auto files = files_below(root);
    for (auto _ : state) {
        CloudStage stage;
        // The stage is filled in by hand because no workspace made it. A new id gives new object
        // names, which create-only uploads need, and the same record lets remove_stage find the
        // objects afterwards.
        stage.id = Uuid::random_v4();
        stage.uri = std::string("gs://") + BUCKET + "/quvela/stages/" + stage.id.str();
        JsonArray calls;
        for (const auto& [name, path] : files)
            calls.push_back(Json::object({{"op", "upload"}, {"name", bed().prefix_of(stage) + "/bundle/" + name},
                                          {"path", path.string()}}));
        bed().node(Json(std::move(calls)));
        // Removal is kept out of the time, and it stops the fake from gathering another copy of
        // the bundle with each iteration.
        state.PauseTiming();
        bench::remove_stage<GcsWorkspace>(bed().factory, bed().profile, stage);
        state.ResumeTiming();
    }
}

void fetch_with_workspace(benchmark::State& state, const CloudStage& stage) {
    bench::fetch_with_workspace<GcsWorkspace>(state, bed(), bed().factory, bed().profile, stage);
}

// Downloads the named outputs of a stage with the Node library. The names are relative to the
// stage's outputs prefix and must match those that outputs_stage uploaded.
void fetch_with_node(benchmark::State& state, const CloudStage& stage, const std::vector<std::string>& names) {
    for (auto _ : state) {
        // Each iteration's files are deleted with the clock stopped, so downloaded gigabytes do
        // not pile up on disk.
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

// The large-file benchmarks also report bytes per second. The ones over many small files report
// time alone, as the cost per file matters there more than the volume.
void BM_workspace_stage_1GiB(benchmark::State& state) {
    stage_with_workspace(state, bed().big_bundle);
    state.SetBytesProcessed(state.iterations() * bench::STAGE_BIG_BYTES);
}
void BM_node_stage_1GiB(benchmark::State& state) {
    stage_with_node(state, bed().big_bundle);
    state.SetBytesProcessed(state.iterations() * bench::STAGE_BIG_BYTES);
}
void BM_workspace_stage_1000_files(benchmark::State& state) { stage_with_workspace(state, bed().small_bundle); }
void BM_node_stage_1000_files(benchmark::State& state) { stage_with_node(state, bed().small_bundle); }
void BM_workspace_fetch_1GiB(benchmark::State& state) {
    fetch_with_workspace(state, bed().big_outputs);
    state.SetBytesProcessed(state.iterations() * bench::STAGE_BIG_BYTES);
}
void BM_node_fetch_1GiB(benchmark::State& state) {
    // The name has to be the one under which StageFiles lists its large output, since it becomes
    // part of the object's name.
    fetch_with_node(state, bed().big_outputs, {"big.bin"});
    state.SetBytesProcessed(state.iterations() * bench::STAGE_BIG_BYTES);
}
void BM_workspace_fetch_1000_files(benchmark::State& state) { fetch_with_workspace(state, bed().small_outputs); }
void BM_node_fetch_1000_files(benchmark::State& state) {
    // The list is built before fetch_with_node starts its loop, so this work is not timed.
    std::vector<std::string> names;
    for (int n = 0; n < bench::STAGE_SMALL_FILES; ++n) names.push_back(bench::StageFiles::small_output(n));
    fetch_with_node(state, bed().small_outputs, names);
}

// Each workspace benchmark is followed by its Node counterpart over the same files. Real time is
// used because much of the work happens outside the benchmark's own thread.
BENCHMARK(BM_workspace_stage_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_node_stage_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_workspace_stage_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_node_stage_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_workspace_fetch_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_node_fetch_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_workspace_fetch_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_node_fetch_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The stand-in, the bundles and the outputs before any timing.
    bed();
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    bench::print_stage_pairs(reporter, "node");
    benchmark::Shutdown();
    return 0;
}
