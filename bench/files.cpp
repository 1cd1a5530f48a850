// File hashing and the verified copy on a 1 GiB file, beside sha256sum and
// cp + sha256sum on the same file in the same run. The file is written once
// and stays in the page cache, so the figures compare the work done per byte.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "compute/resume/verified_copy.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;

// The 64-bit type matters in record, where three iterations make 3221225472 bytes, more than a
// 32-bit int holds.
constexpr std::int64_t FILE_BYTES = std::int64_t{1} << 30;

// The shared input file, its digest and the destination directory. The constructor writes and
// hashes the whole file, and the destructor removes the tree with any copies left in it.
struct Workspace {
    fs::path root, source_root, destination_root, file;
    std::string digest;
    Workspace() {
        root = quvela::bench::make_bench_dir();
        source_root = root / "src";
        destination_root = root / "dst";
        fs::create_directories(source_root);
        fs::create_directories(destination_root);
        file = source_root / "data.bin";
        quvela::bench::write_random_file(file, FILE_BYTES);
        digest = quvela::sha256_file(file);
    }
    ~Workspace() { fs::remove_all(root); }
};

// Built on the first call and kept until the program exits. The benchmarks call it ahead of their
// loops, so writing the gigabyte is not timed.
Workspace& workspace() {
    static Workspace w;
    return w;
}

using quvela::bench::run_quietly;

void record(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * FILE_BYTES); }

void BM_sha256_file(benchmark::State& state) {
    Workspace& w = workspace();
    // DoNotOptimize keeps the compiler from dropping a digest that nothing reads.
    for (auto _ : state) benchmark::DoNotOptimize(quvela::sha256_file(w.file));
    record(state);
}

void BM_sha256sum(benchmark::State& state) {
    Workspace& w = workspace();
    // The time includes starting the sha256sum process, a small share at this file size.
    for (auto _ : state) run_quietly({"sha256sum", w.file.string()});
    record(state);
}

// Copies to the same destination name in each iteration and passes the digest computed once in
// Workspace, so no separate hashing of the source is timed here.
void BM_copy_verified(benchmark::State& state) {
    Workspace& w = workspace();
    for (auto _ : state)
        quvela::compute::copy_verified_file(w.source_root, w.destination_root, w.file,
                                            w.destination_root / "copy.bin", w.digest);
    record(state);
}

// The second command hashes the copy, not the source, so the bytes are read back after cp has
// written them.
void BM_cp_and_sha256sum(benchmark::State& state) {
    Workspace& w = workspace();
    const std::string target = (w.destination_root / "cp.bin").string();
    for (auto _ : state) {
        run_quietly({"cp", w.file.string(), target});
        run_quietly({"sha256sum", target});
    }
    record(state);
}

// Real time is needed for a fair comparison: the command-line tools work in child processes, whose
// CPU time is not charged to this one.
BENCHMARK(BM_sha256_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_copy_verified)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_cp_and_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Collects each run's real time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores each run's rate under its full name, then lets the base class print the usual table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // The accumulated time covers all iterations, so it is divided back to one pass. A
            // pass of 0.5 s gives 1073741824 / 0.5 / 1e6, about 2147 MB/s in decimal megabytes.
            double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            rates[run.benchmark_name()] = FILE_BYTES / seconds / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Looks up by prefix, since the library appends suffixes such as "/iterations:3/real_time" to
    // the registered name. A benchmark left out by a filter gives 0, and its ratio is then printed
    // as 0.00.
    auto rate = [&](const char* name) {
        for (const auto& [key, value] : reporter.rates)
            if (key.rfind(name, 0) == 0) return value;
        return 0.0;
    };
    const double ours = rate("BM_sha256_file"), baseline = rate("BM_sha256sum");
    const double copy = rate("BM_copy_verified"), copy_baseline = rate("BM_cp_and_sha256sum");
    std::printf("\nsha256_file     %8.0f MB/s   sha256sum        %8.0f MB/s   ratio %.2f\n", ours,
                baseline, baseline > 0 ? ours / baseline : 0.0);
    std::printf("copy_verified   %8.0f MB/s   cp + sha256sum   %8.0f MB/s   ratio %.2f\n", copy,
                copy_baseline, copy_baseline > 0 ? copy / copy_baseline : 0.0);
    std::printf("(copy_verified hashes each chunk as it writes it and syncs the copy to disk)\n");
    benchmark::Shutdown();
    return 0;
}
