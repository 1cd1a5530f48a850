// What the benches of the cloud stage workspaces share: a bundle of one
// 1 GiB file and one of 1,000 small files, outputs of the same sizes, the
// timed loops of a workspace staging and fetching them; and, for the cloud
// benches, our time printed beside a peer's on the same work.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "compute/cloud/stage.hpp"
#include "support/bench.hpp"
#include "support/cloud/stage_testing.hpp"
#include "support/run_loop.hpp"
#include "core/uuid.hpp"

namespace quvela::bench {

inline constexpr std::int64_t STAGE_BIG_BYTES = std::int64_t{1} << 30;
inline constexpr int STAGE_SMALL_FILES = 1000;

using quvela::cloud::testing::bundle_at;

// The two bundles in a bench directory of their own, and the files a job's
// outputs of the same sizes are made of.
struct StageFiles {
    std::filesystem::path dir = make_bench_dir();
    std::filesystem::path big_bundle = dir / "big";
    std::filesystem::path small_bundle = dir / "small";
    int runs = 0;

    StageFiles() {
        std::filesystem::create_directories(big_bundle);
        std::filesystem::create_directories(small_bundle / "inputs");
        std::ofstream(big_bundle / "manifest.json") << "{\"manifest\": \"big\"}";
        std::ofstream(small_bundle / "manifest.json") << "{\"manifest\": \"small\"}";
        write_random_file(big_bundle / "big.bin", STAGE_BIG_BYTES);
        for (int n = 0; n < STAGE_SMALL_FILES; ++n)
            std::ofstream(small_input(n)) << "small file " << n << "\n" << std::string(1000, 's');
    }
    StageFiles(const StageFiles&) = delete;
    StageFiles& operator=(const StageFiles&) = delete;
    ~StageFiles() { std::filesystem::remove_all(dir); }

    std::filesystem::path small_input(int n) const { return small_bundle / "inputs" / (std::to_string(n) + ".txt"); }
    // Output names (below outputs/) and the files they hold.
    std::map<std::string, std::filesystem::path> big_outputs() const { return {{"big.bin", big_bundle / "big.bin"}}; }
    std::map<std::string, std::filesystem::path> small_outputs() const {
        std::map<std::string, std::filesystem::path> out;
        for (int n = 0; n < STAGE_SMALL_FILES; ++n) out[small_output(n)] = small_input(n);
        return out;
    }
    static std::string small_output(int n) { return "out/" + std::to_string(n) + ".txt"; }
    // A bundle of nothing but a manifest: the stage that outputs are put in.
    std::filesystem::path empty_bundle() {
        const std::filesystem::path root = fresh("empty");
        std::filesystem::create_directories(root);
        std::ofstream(root / "manifest.json") << "{}";
        return root;
    }
    std::filesystem::path fresh(const std::string& what) { return dir / (what + "-" + std::to_string(++runs)); }
};

// A new stage each time, so that every byte is sent again; deleted after
// it, untimed, since the stand-ins keep their objects in memory.
template <class Workspace, class Factory, class Profile>
void stage_with_workspace(benchmark::State& state, const std::shared_ptr<Factory>& factory, const Profile& profile,
                          const std::filesystem::path& root) {
    for (auto _ : state) {
        Workspace workspace(factory);
        compute::cloud::CloudStage stage =
            quvela::testing::run(workspace.stage_bundle(bundle_at(root), profile, Uuid::random_v4()));
        state.PauseTiming();
        quvela::testing::run(workspace.cleanup_stage(stage));
        state.ResumeTiming();
    }
}

// A stage written outside the workspace, restored into a new one and
// deleted, untimed.
template <class Workspace, class Factory, class Profile>
void remove_stage(const std::shared_ptr<Factory>& factory, const Profile& profile,
                  const compute::cloud::CloudStage& stage) {
    Workspace workspace(factory);
    workspace.restore_stage(stage, profile);
    quvela::testing::run(workspace.cleanup_stage(stage));
}

// All of a stage's outputs into a new directory each time.
template <class Workspace, class Factory, class Profile>
void fetch_with_workspace(benchmark::State& state, StageFiles& files, const std::shared_ptr<Factory>& factory,
                          const Profile& profile, const compute::cloud::CloudStage& stage) {
    for (auto _ : state) {
        Workspace workspace(factory);
        workspace.restore_stage(stage, profile);
        const std::filesystem::path out = files.fresh("fetched");
        quvela::testing::run(workspace.fetch_files(stage, {.include_all = true}, out));
        state.PauseTiming();
        std::filesystem::remove_all(out);
        state.ResumeTiming();
    }
}

// "WHAT  ours N ms  PEER N ms  ours/PEER R" for two benchmarks run three
// times each; nothing when either did not run.
inline void print_pair(const TimesReporter& reporter, const char* what, const std::string& ours, const char* peer,
                       const std::string& theirs) {
    const double a = reporter.time_of(ours + "/iterations:3/real_time");
    const double b = reporter.time_of(theirs + "/iterations:3/real_time");
    if (a > 0 && b > 0) std::printf("%-22s ours %8.0f ms  %s %8.0f ms  ours/%s %.2f\n", what, a, peer, b, peer,
                                    a / b);
}

// The stage benches' four pairs: BM_workspace_stage_1GiB beside
// BM_PEER_stage_1GiB, and so on.
inline void print_stage_pairs(const TimesReporter& reporter, const std::string& peer) {
    static constexpr std::pair<const char*, const char*> CASES[] = {{"stage 1 GiB", "stage_1GiB"},
                                                                     {"stage 1,000 files", "stage_1000_files"},
                                                                     {"fetch 1 GiB", "fetch_1GiB"},
                                                                     {"fetch 1,000 files", "fetch_1000_files"}};
    for (const auto& [what, name] : CASES)
        print_pair(reporter, what, std::string("BM_workspace_") + name, peer.c_str(), "BM_" + peer + "_" + name);
}

}  // namespace quvela::bench
