// FASTA inspection against the floor of reading the same file in the same
// chunks, and run validation against parsing the run's parameters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "portable/json.hpp"
#include "support/bench.hpp"
#include "workflows/compiler.hpp"
#include "workflows/fasta.hpp"

namespace {

namespace fs = std::filesystem;

// About 25 MB: 200,000 records of 100 residues in lines of 60.
const fs::path& fasta_file() {
    // Written once, on the first call, which the benchmarks make before their timed loops. The
    // process id in the name keeps concurrent runs apart, and the stream closes as the lambda
    // returns, so readers see the complete file.
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / ("quvela-bench-" + std::to_string(::getpid()) + ".fasta");
        std::ofstream out(p, std::ios::binary);
        const std::string residues = "MKTAYIAKQRQISFVKSHFSRQLEERLGLIEVQAPILSRVGDGTQDNLSGAEKAVQVKVKALPDAQFEVVHSLAKWKRQTLGQHDFSAGEGLYTHMKALR";
        // The last record shows the size: a 26-byte header line, then 61 and 41 bytes of residues
        // with their newlines, 128 in all. Times 200,000 that is about 25.6 MB.
        for (int i = 0; i < 200000; ++i)
            out << ">sp|P" << i << "|record " << i << "\n" << residues.substr(0, 60) << "\n" << residues.substr(60, 40) << "\n";
        return p;
    }();
    return path;
}

// Counting newlines makes the loop touch every byte it reads, so the floor includes a minimal scan
// and not just the system calls.
void BM_read_file_baseline(benchmark::State& state) {
    const fs::path& path = fasta_file();
    char buffer[1 << 16];
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::size_t lines = 0;
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
        ::close(fd);
        // Without this the compiler could drop the counting loop, as nothing else uses the result.
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_read_file_baseline)->Unit(benchmark::kMillisecond);

void BM_inspect_fasta(benchmark::State& state) {
    const fs::path& path = fasta_file();
    for (auto _ : state) benchmark::DoNotOptimize(quvela::workflows::inspect_fasta(path));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_inspect_fasta)->Unit(benchmark::kMillisecond);

// Both parameter benchmarks use this one text, so their ratio compares work on the same input.
const char* const DOCKING_PARAMETERS =
    R"({"center": [1.5, -2, 3.25], "box_size": [20, 22.5, 18], "protonation_reviewed": true,
        "exhaustiveness": 16, "num_modes": 9, "energy_range": 3.0, "label": "Kinase pocket"})";

void BM_parse_parameters_baseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(quvela::parse_json(DOCKING_PARAMETERS));
}
BENCHMARK(BM_parse_parameters_baseline);

// The run, its parsed parameters and the compiler are built before the loop. Only `validate` is
// timed, so the ratio sets validation alone against parsing alone.
void BM_validate_docking_run(benchmark::State& state) {
    quvela::domain::RunSpec run;
    run.workflow_id = "drug.protein_ligand";
    run.workflow_version = "0.1.0";
    for (const char* name : {"receptor", "ligand"}) {
        quvela::domain::InputRef ref;
        ref.logical_name = name;
        ref.uri = std::string("file:///data/") + name;
        run.inputs.push_back(ref);
    }
    run.parameters = quvela::parse_json(DOCKING_PARAMETERS);
    const quvela::workflows::WorkflowCompiler compiler;
    for (auto _ : state) compiler.validate(run);
}
BENCHMARK(BM_validate_docking_run);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quvela::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* baseline, const char* ours) {
        const auto b = reporter.times.find(baseline);
        const auto o = reporter.times.find(ours);
        // A benchmark left out by a command-line filter has no entry, so its pair is skipped. The
        // check on the baseline comes before the division.
        if (b == reporter.times.end() || o == reporter.times.end() || b->second <= 0) return;
        // With a baseline of 20 and a measured time of 30 in the same unit, this prints 1.50x.
        std::printf("%s takes %.2fx the time of %s\n", ours, o->second / b->second, baseline);
    };
    ratio("BM_read_file_baseline", "BM_inspect_fasta");
    ratio("BM_parse_parameters_baseline", "BM_validate_docking_run");
    // The error code overload keeps a failed removal from throwing. If a filter skipped both file
    // benchmarks, `fasta_file()` writes the file here first, and it is then removed.
    std::error_code ec;
    fs::remove(fasta_file(), ec);
    benchmark::Shutdown();
}
