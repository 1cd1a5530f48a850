// The volume transfer program on a 256 MiB tree over pipes: send (archive
// the tree, stream it) and receive-status + receive (decode, sync each line,
// unpack, publish the stage), beside tar with gzip -9 and sha256sum of the
// same tree in the same run. The tree is half random, half text, so that
// gzip has work of both kinds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "transfer/archive.hpp"
#include "support/bench.hpp"
#include "transfer/archive.hpp"

namespace {

namespace fs = std::filesystem;
using quvela::bench::run_pipeline;

constexpr int FILES = 64;
constexpr std::int64_t FILE_BYTES = std::int64_t{4} << 20;
// 64 files of 4 MiB make 256 MiB. FILE_BYTES is 64 bits wide, so the product is computed in that
// width.
constexpr std::int64_t TREE_BYTES = FILES * FILE_BYTES;

// Inputs shared by all benchmarks: the source stage, its archive with size and digest, and a
// recorded send stream. The constructor builds them in that order, as each step reads what the one
// before wrote.
struct Workspace {
    fs::path root, volume, stage, stream, archive;
    std::int64_t archive_size = 0;
    std::string archive_sha256, manifest_sha256;
    Workspace() {
        root = quvela::bench::make_bench_dir();
        volume = root / "volume";
        // Must match the subpath "runs/source" that the send commands are given relative to the
        // volume.
        stage = volume / "runs" / "source";
        fs::create_directories(stage / "outputs");
        std::mt19937_64 random(5);
        std::vector<std::string> names;
        for (int i = 0; i < FILES; ++i) {
            std::string content(static_cast<std::size_t>(FILE_BYTES), '\0');
            // Even files are random bytes that gzip can hardly shrink. Odd ones draw from 26
            // characters, with the index kept below 26 so that the literal's terminating zero is
            // never picked.
            if (i % 2 == 0) {
                for (auto& c : content) c = static_cast<char>(random());
            } else {
                for (std::size_t at = 0; at < content.size(); ++at)
                    content[at] = "ATOM  HETATM 0123456789.-\n"[random() % 26];
            }
            // File 0 takes the manifest's name but holds random bytes like the other even files;
            // the code here uses only its digest.
            const std::string name = i == 0 ? "manifest.json" : "outputs/file-" + std::to_string(i) + ".dat";
            // The temporary stream closes at the end of the statement, so the file is complete
            // before it is hashed and archived.
            std::ofstream(stage / name, std::ios::binary) << content;
            names.push_back(name);
        }
        manifest_sha256 = quvela::sha256_file(stage / "manifest.json");
        archive = root / "tree.tar.gz";
        // BM_pvc_receive announces this size and digest but feeds in the stream recorded from
        // send, so both routes have to produce the same archive bytes.
        const auto digest = quvela::transfer::create_archive(stage, names, archive);
        archive_size = digest.size;
        archive_sha256 = digest.sha256;
        stream = root / "stream.txt";
        // Recorded once, so that receiving can be timed without running send. The arguments are
        // the same as in BM_pvc_send.
        run_pipeline({{QUVELA_PVC_TRANSFER, "send", "--root", volume.string(), "--subpath", "runs/source",
                       "--selection", "eyJpbmNsdWRlX2FsbCI6dHJ1ZX0"},
                      {"tee", stream.string()}});
    }
    ~Workspace() { fs::remove_all(root); }
};

// Each benchmark calls this before its timed loop, so the setup on first use is not measured.
Workspace& workspace() {
    static Workspace w;
    return w;
}

// Every benchmark reports throughput in bytes of the unpacked tree, whatever amount passes through
// its pipes.
void record(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * TREE_BYTES); }

void BM_pvc_send(benchmark::State& state) {
    Workspace& w = workspace();
    for (auto _ : state)
        run_pipeline({{QUVELA_PVC_TRANSFER, "send", "--root", w.volume.string(), "--subpath", "runs/source",
                       "--selection", "eyJpbmNsdWRlX2FsbCI6dHJ1ZX0"},
                      {"cat"}});
    record(state);
}

void BM_tar_gzip9_sha256sum(benchmark::State& state) {
    Workspace& w = workspace();
    for (auto _ : state)
        run_pipeline({{"tar", "-cf", "-", "-C", w.stage.string(), "."}, {"gzip", "-9", "-n"}, {"tee", (w.root / "tar.gz").string()},
                      {"sha256sum"}});
    record(state);
}

void BM_pvc_receive(benchmark::State& state) {
    Workspace& w = workspace();
    int round = 0;
    for (auto _ : state) {
        // Each pass receives into a directory of its own, so it never meets a stage that an
        // earlier pass published.
        const std::string subpath = "runs/received-" + std::to_string(round++);
        // Both sub-commands get the same list, so the status query and the transfer refer to one
        // stage and one archive.
        const std::vector<std::string> identity = {"--root", w.volume.string(), "--subpath", subpath,
                                                   "--manifest-sha256", w.manifest_sha256, "--archive-size",
                                                   std::to_string(w.archive_size), "--archive-sha256", w.archive_sha256};
        std::vector<std::string> status = {QUVELA_PVC_TRANSFER, "receive-status"};
        status.insert(status.end(), identity.begin(), identity.end());
        // The status call runs to its end before the receive starts, and both count towards the
        // measured time.
        run_pipeline({status});
        std::vector<std::string> receive = {QUVELA_PVC_TRANSFER, "receive"};
        receive.insert(receive.end(), identity.begin(), identity.end());
        run_pipeline({{"cat", w.stream.string()}, receive});
        // Deleting the received tree is left out of the time but has to happen within the loop, or
        // each pass would leave another 256 MiB on the volume.
        state.PauseTiming();
        fs::remove_all(w.volume / subpath);
        state.ResumeTiming();
    }
    record(state);
}

void BM_sha256sum_gunzip_untar(benchmark::State& state) {
    Workspace& w = workspace();
    for (auto _ : state) {
        const fs::path out = w.root / "untarred";
        fs::create_directories(out);
        // The archive is hashed in full before it is unpacked, so this baseline reads the file
        // twice.
        quvela::bench::run_quietly({"sha256sum", w.archive.string()});
        run_pipeline({{"cat", w.archive.string()}, {"gzip", "-dc"}, {"tar", "-xf", "-", "-C", out.string()}});
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    record(state);
}

// The work happens in child processes, whose CPU time is not this process's own, so real time is
// what has to be measured.
BENCHMARK(BM_pvc_send)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_tar_gzip9_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_pvc_receive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_sha256sum_gunzip_untar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quvela::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Matches by prefix because the library appends the run's settings to the reported name. A
    // benchmark that did not run gives 0, which ratio() turns into 0 instead of a division by
    // zero.
    const auto time = [&](const char* name) {
        for (const auto& [key, value] : reporter.times)
            if (key.rfind(name, 0) == 0) return value;
        return 0.0;
    };
    const auto ratio = [](double ours, double baseline) { return baseline > 0 ? ours / baseline : 0.0; };
    std::printf("\nsend (archive + stream)      %.0f ms   tar | gzip -9 | sha256sum          %.0f ms   time ratio %.2f\n",
                time("BM_pvc_send"), time("BM_tar_gzip9_sha256sum"),
                ratio(time("BM_pvc_send"), time("BM_tar_gzip9_sha256sum")));
    std::printf("receive (decode, unpack)     %.0f ms   sha256sum; gzip -dc | tar -x       %.0f ms   time ratio %.2f\n",
                time("BM_pvc_receive"), time("BM_sha256sum_gunzip_untar"),
                ratio(time("BM_pvc_receive"), time("BM_sha256sum_gunzip_untar")));
    const Workspace& w = workspace();
    // Rounds up, so a partly filled last line counts as one: 49152 bytes give 1 line and 49153
    // give 2. The sync rate printed below is calculated from this, not measured, and comes to
    // about 21845 per GiB.
    const double lines = static_cast<double>((w.archive_size + 49151) / 49152);
    std::printf("archive %.1f MiB of a %.0f MiB tree; receive syncs once per data line: %.0f syncs per GiB received\n",
                static_cast<double>(w.archive_size) / (1 << 20), static_cast<double>(TREE_BYTES) / (1 << 20),
                lines / (static_cast<double>(w.archive_size) / (1 << 30)));
    benchmark::Shutdown();
    return 0;
}
