// Building a job bundle around a 1 GiB input, beside `cp` + `sha256sum` (and
// `cp` + `sync` + `sha256sum`, since the builder syncs what it writes) of the
// same file in the same run, and the builder's peak memory with a 64 MiB and
// a 1 GiB input: streaming in 1 MiB chunks, it must not grow with the input.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "portable/json.hpp"
#include "support/bench.hpp"
#include "support/workflows/run_spec_json.hpp"
#include "workflows/bundle_builder.hpp"

namespace {

namespace fs = std::filesystem;
using quvela::Json;

// The two inputs are 1,073,741,824 and 67,108,864 bytes, a factor of 16 apart, so a peak that
// followed the input size would stand out clearly between the two runs.
constexpr std::int64_t LARGE = std::int64_t{1} << 30;
constexpr std::int64_t SMALL = std::int64_t{64} << 20;
using quvela::workflows::testing::input_ref;
using quvela::workflows::testing::RUN_ID;
using quvela::workflows::testing::run_spec_json;

struct Workspace {
    fs::path root, large, small;
    Workspace() {
        root = quvela::bench::make_bench_dir();
        large = root / "large.bin";
        small = root / "small.bin";
        quvela::bench::write_random_file(large, LARGE);
        quvela::bench::write_random_file(small, SMALL);
    }
    ~Workspace() { fs::remove_all(root); }
};

// The files are written on the first call, so a run that filters the benchmark out does not pay
// for them, and they are removed when the process exits normally.
Workspace& workspace() {
    static Workspace w;
    return w;
}

quvela::workflows::BundlePlan plan_for(const fs::path& input) {
    quvela::workflows::BundlePlan plan;
    plan.run_spec = run_spec_json("protein.basic_md", "demo", {input_ref("structure", "file://" + input.string())});
    plan.workflow_script = "scripts/workflows/basic_md.py";
    plan.quvela_version = "0.1.0";
    // The key "structure" must match the name given to input_ref above, because at() throws when
    // the map has no such entry.
    plan.configure = [](const std::map<std::string, std::string>& staged) {
        return Json::object({{"output", "outputs"}, {"execution_mode", "demo"}, {"run_spec_id", RUN_ID},
                             {"input", staged.at("structure")}, {"engine", "gromacs"}});
    };
    return plan;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One build in a forked child; returns its wall time and peak resident set.
std::pair<double, long> build_in_child(const fs::path& input, const fs::path& output) {
    // Clearing the old bundle comes before the clock starts, so the deletion is not charged to the
    // build.
    fs::remove_all(output);
    fs::create_directories(output);
    const auto start = std::chrono::steady_clock::now();
    // A process's peak resident set never goes down, so builds sharing one process would hide each
    // other's peak. A child for each build gives each its own figure. The time measured includes
    // the fork and the wait.
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        try {
            quvela::workflows::build_bundle_directory(output, quvela::workflows::default_resource_root(),
                                                      plan_for(input));
        } catch (...) {
            // An exception must not leave the child, or it would unwind into the copied benchmark
            // run. Status 1 makes the parent abort instead.
            _exit(1);
        }
        // _exit skips static destructors. A plain exit could run the copied Workspace's destructor
        // and delete the input files that the parent still needs.
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the usage of this one child, where getrusage would combine all the children
    // waited for.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return {seconds_since(start), usage.ru_maxrss};
}

double run_seconds(std::vector<std::vector<std::string>> commands) {
    const auto start = std::chrono::steady_clock::now();
    for (auto& command : commands) quvela::bench::run_quietly(std::move(command));
    return seconds_since(start);
}

void BM_bundle_build_1GiB_input(benchmark::State& state) {
    Workspace& w = workspace();
    const fs::path output = w.root / "bundles";
    const fs::path copy = w.root / "copy.bin";
    const double mb = static_cast<double>(LARGE) / 1e6;
    double ours = 0, cp_sha = 0, cp_sync_sha = 0;
    long rss_small = 0, rss_large = 0;
    for (auto _ : state) {
        rss_small = build_in_child(w.small, output).second;
        auto [seconds, rss] = build_in_child(w.large, output);
        ours = seconds;
        rss_large = rss;
        // Removing the copy first makes cp create a new file each time instead of truncating an
        // existing one.
        fs::remove(copy);
        cp_sha = run_seconds({{"cp", w.large.string(), copy.string()}, {"sha256sum", copy.string()}});
        fs::remove(copy);
        cp_sync_sha = run_seconds(
            {{"cp", w.large.string(), copy.string()}, {"sync", copy.string()}, {"sha256sum", copy.string()}});
        // Only the build of the large input is reported as the benchmark's time; the small build
        // and the command runs stay out of it.
        state.SetIterationTime(ours);
    }
    fs::remove_all(output);
    fs::remove(copy);
    // Rates are in decimal megabytes: 1 GiB is about 1073.7 MB, so a 2 s build gives about 537
    // MB/s.
    state.counters["build_MBps"] = mb / ours;
    state.counters["cp_sha256sum_MBps"] = mb / cp_sha;
    state.counters["cp_sync_sha256sum_MBps"] = mb / cp_sync_sha;
    // The ratios divide the commands' time by ours, so above 1 means the builder is faster: 3 s
    // against 2 s gives 1.5.
    state.counters["ratio_vs_cp_sha256sum"] = cp_sha / ours;
    state.counters["ratio_vs_cp_sync_sha256sum"] = cp_sync_sha / ours;
    // Linux gives ru_maxrss in KiB, so dividing by 1024 gives MiB.
    state.counters["peak_rss_MiB_64MiB_input"] = static_cast<double>(rss_small) / 1024.0;
    state.counters["peak_rss_MiB_1GiB_input"] = static_cast<double>(rss_large) / 1024.0;
}
BENCHMARK(BM_bundle_build_1GiB_input)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
