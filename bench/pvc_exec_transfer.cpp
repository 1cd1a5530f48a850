// A tree of about 1 GiB staged onto a claim and fetched back by the volume
// workspace through the API stand-in's exec channel, which runs the real
// quvela-pvc-transfer in a directory standing for the claim; beside it
// tar with gzip -9 and sha256sum of the same tree, in the same run. The tree
// is 15/16 random bytes (four large files, incompressible like trajectories)
// and 1/16 coordinate text (one large file and 256 small ones, which gzip
// shrinks to under a third). --tree_mib=N (a multiple of 32) sets its size
// for a quick run.
//
// The syncs of each receiving side are counted in one more pass before the
// timed ones, with strace: the helper's receive-status and receive through a
// wrapper on the Pods' search path (strace --seccomp-bpf stops only at the
// sync calls), and this process itself while it fetches (strace attached to
// every thread). The fetched tree of that pass is compared with the source.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compute/kubernetes/pvc_workspace.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/bench.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "support/run_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
using namespace quvela::compute::kubernetes;
namespace stand = quvela::cloud::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* IMAGE = "registry.test/quvela/runtime:1";
constexpr const char* SYNC_CALLS = "trace=fsync,fdatasync,syncfs,sync_file_range";
constexpr int REPETITIONS = 3;
constexpr int SMALL_FILES = 256;
constexpr double MIB = 1 << 20;
constexpr double GIB = 1 << 30;

// main sets this from --tree_mib before its first call to bed(), whose constructor sizes the tree
// from it; a later change has no effect on the files.
std::int64_t tree_mib = 1024;

// PDB-style atom lines with random coordinates, `bytes` of them (cut at the
// end).
void write_coordinate_text(const fs::path& path, std::int64_t bytes, unsigned seed) {
    // The fixed seed gives a file the same text in each run of one build, and callers pass
    // different seeds so that no two text files share a sequence.
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> coordinate(-99.0, 99.0);
    std::string text;
    // The loop stops at the first line that reaches `bytes`, so the text overshoots by less than
    // one line. A line is about 80 characters, which the spare 128 bytes cover without a
    // reallocation.
    text.reserve(static_cast<std::size_t>(bytes) + 128);
    char line[128];
    for (int serial = 1; static_cast<std::int64_t>(text.size()) < bytes; ++serial) {
        const int n =
            std::snprintf(line, sizeof line, "ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f  1.00%6.2f           C\n",
                          serial % 100000, static_cast<int>(random() % 10000), coordinate(random), coordinate(random),
                          coordinate(random), static_cast<double>(random() % 10000) / 100);
        text.append(line, static_cast<std::size_t>(n));
    }
    // Cutting the overshoot makes the file exactly `bytes` long; the 15/16 to 1/16 split of the
    // tree depends on exact sizes.
    text.resize(static_cast<std::size_t>(bytes));
    files::write_atomic(path, text, {.sync = false});
}

// Sync calls in strace's output files (one line per call; "resumed" halves
// of interrupted calls do not start with the name), by call name.
std::map<std::string, std::int64_t> count_sync_calls(const std::vector<fs::path>& traces) {
    std::map<std::string, std::int64_t> counts;
    for (const fs::path& trace : traces) {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            // With -f and -o, strace puts the thread's id before the call, so the digits and
            // padding are skipped first. In "1234 fsync(5) = 0" the name starts at offset 5, and
            // "fsync(" is compared there.
            std::size_t at = line.find_first_not_of("0123456789 ");
            if (at == std::string::npos) continue;
            // The opening parenthesis is part of the comparison, so a longer call name with the
            // same beginning is not counted. A call that never occurs gets no entry at all, which
            // describe() relies on to print "none".
            for (const char* name : {"fsync", "fdatasync", "syncfs", "sync_file_range"})
                if (line.compare(at, std::strlen(name) + 1, std::string(name) + "(") == 0) ++counts[name];
        }
    }
    return counts;
}

std::int64_t total_of(const std::map<std::string, std::int64_t>& counts) {
    std::int64_t total = 0;
    for (const auto& [name, count] : counts) total += count;
    return total;
}

std::string describe(const std::map<std::string, std::int64_t>& counts) {
    std::string out;
    for (const auto& [name, count] : counts) out += (out.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    return out.empty() ? "none" : out;
}

// Returns the 1-minute average, or -1 when the system can't supply one, so a failed reading can't
// pass for an idle machine.
double load_now() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The timed passes of one benchmark: record() appends to both vectors together, so equal indexes
// belong to the same pass.
struct Samples {
    std::vector<double> seconds;
    std::vector<double> load;
    // Takes a copy because it sorts. Three values give the middle one, index 1; an even count
    // gives the upper of the two middle ones, so four give index 2. No values give 0, which main
    // treats as a missing baseline.
    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
};
// Keyed by "baseline", "stage" and "fetch". The names passed to record() must match those in
// main's result table, or a row is silently left out.
std::map<std::string, Samples> samples;

// The state shared by all benchmarks: the source tree, the claim's directory, the workspace under
// test and the counts from the untimed passes. Members initialise in declaration order, so `dir`
// has to stay ahead of `tree`, which is built from it.
struct Bed {
    stand::SharedKube& kube = stand::shared_kube();
    fs::path dir = bench::make_bench_dir();
    fs::path tree = dir / "tree";
    std::int64_t tree_bytes = 0;
    // 262 with the present layout: the manifest, four random files, one large text file and 256
    // small ones. count_fetch() checks the number of fetched files against it.
    int file_count = 0;
    std::map<std::string, std::string> digests;  // relative name: SHA-256
    JobBundle bundle;
    KubernetesProfileConfig profile;
    std::shared_ptr<KubernetesPvcWorkspace> workspace;
    KubernetesStage source;  // staged once, fetched by every timed fetch
    std::int64_t archive_bytes = 0;
    std::map<std::string, std::int64_t> receive_syncs, receive_status_syncs, fetch_syncs;
    std::int64_t fetched_bytes = 0;

    // The order matters. make_tree() fills the bundle that is staged, the kubeconfig and profile
    // must be ready before the first workspace call, and count_staging() sets `source`, which
    // count_fetch() and the timed fetches read.
    Bed() {
        make_tree();
        const fs::path kubeconfig = dir / "kube" / "config";
        kube.write_kubeconfig(kubeconfig, stand::KubeAuth::token);
        KubeconfigEnvironment environment;
        // The client gets an environment of just these two variables, both leading into the bench
        // directory, instead of the caller's own kubeconfig and home.
        environment.variables = process::Environment{{"KUBECONFIG", kubeconfig.string()}, {"HOME", dir.string()}};
        auto factory = std::make_shared<OfficialKubernetesClientFactory>(environment);
        workspace = std::make_shared<KubernetesPvcWorkspace>(std::make_shared<KubernetesExecPvcTransfer>(factory));
        profile.namespace_ = "quvela";
        profile.default_image = IMAGE;
        profile.persistent_volume_claim = "workspace";
        // One wait bounds a whole download's drain: the helper's archive
        // build and the stream of a GiB on a loaded machine.
        profile.transfer_timeout_seconds = 3600;
        profile.poll_interval_seconds = 0.05;
        count_staging();
        count_fetch();
    }
    ~Bed() { fs::remove_all(dir); }

    void make_tree() {
        // For 1024 MiB the random files take 256, 256, 256 and 192 MiB, together 960; the large
        // text file takes 32 MiB and the 256 small ones 128 KiB each, another 32. For the minimum
        // of 32 MiB the random part is 8, 8, 8 and 6 MiB, and each small file is 4 KiB.
        const std::int64_t total = tree_mib << 20;
        fs::create_directories(tree / "outputs" / "frames");
        files::write_atomic(tree / "manifest.json", "{\"schema_version\":\"1.0\",\"bench\":true}", {.sync = false});
        for (unsigned i = 0; i < 4; ++i)
            bench::write_random_file(tree / "outputs" / ("trajectory-" + std::to_string(i) + ".bin"),
                                     i < 3 ? total / 4 : total * 3 / 16, i + 1);
        write_coordinate_text(tree / "outputs" / "coordinates.pdb", total / 32, 7);
        for (int i = 0; i < SMALL_FILES; ++i)
            write_coordinate_text(tree / "outputs" / "frames" / ("frame-" + std::to_string(i) + ".pdb"),
                                  total / 32 / SMALL_FILES, 100 + static_cast<unsigned>(i));
        // Digests are taken from disk after all files are written. Keys are paths relative to the
        // tree with forward slashes, so count_fetch() can append them to its destination
        // directory.
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            if (!entry.is_regular_file()) continue;
            digests[entry.path().lexically_relative(tree).generic_string()] = sha256_file(entry.path());
            // The manifest is counted too, so the total is a few bytes above tree_mib.
            tree_bytes += static_cast<std::int64_t>(entry.file_size());
            ++file_count;
        }
        bundle.root = tree.string();
        bundle.manifest_path = (tree / "manifest.json").string();
        // at() throws if the walk did not find the manifest, so a bundle can't go out with an
        // empty digest.
        bundle.manifest_sha256 = digests.at("manifest.json");
    }

    // Sets the path on which the Pods look up the helper. The setting stays until the next call,
    // so count_staging() has to put the plain path back after its traced stage.
    void use_search_path(const std::string& path) const { kube.hook("settings", Json::object({{"path", Json(path)}})); }

    fs::path volume() const { return kube.volumes() / profile.persistent_volume_claim; }

    // Passes a new random id each time and blocks until the stage is complete, so a clock read
    // around the call covers all of it. The caller removes the staged directory.
    KubernetesStage stage_once() {
        return quvela::testing::run(workspace->stage_bundle(bundle, profile, Uuid::random_v4()));
    }

    // Reads `source`, so it works only after count_staging() has run. Each fetch selects every
    // file, and the caller picks and later removes the destination.
    SyncResult fetch_once(const fs::path& destination) {
        ArtifactSelection everything;
        everything.include_all = true;
        return quvela::testing::run(workspace->fetch_files(source, everything, destination));
    }

    // The helper's search path leads to a wrapper that runs every
    // sub-command but serve (which lives as long as its Pod) under strace.
    void count_staging() {
        const fs::path wrappers = dir / "wrappers";
        const fs::path traces = dir / "helper-traces";
        fs::create_directories(wrappers);
        fs::create_directories(traces);
        // The wrapper has the helper's own command name, and its directory comes first on the
        // search path, so it is found in place of the real program.
        const fs::path wrapper = wrappers / DEFAULT_TRANSFER_HELPER_COMMAND;
        // The shell expands "$1" and $$ in the -o path, so each invocation writes its own trace
        // named after the sub-command and the shell's process id, such as receive.4711. The real
        // helper is called by its full path, since its bare name would lead back to this wrapper.
        files::write_atomic(wrapper,
                            "#!/bin/sh\ncase \"$1\" in serve) exec " + std::string(QUVELA_PVC_TRANSFER) +
                                " \"$@\";; esac\nexec /usr/bin/strace -f --seccomp-bpf -qq -e " + SYNC_CALLS + " -o " +
                                (traces / "\"$1\".$$").string() + " " + QUVELA_PVC_TRANSFER + " \"$@\"\n",
                            {.sync = false});
        // The Pods start the wrapper as a command, so it needs the execute bit.
        fs::permissions(wrapper, fs::perms::owner_all);
        use_search_path(wrappers.string() + ":/usr/bin:/bin");
        source = stage_once();
        // From here on the Pods find the real helper directly, so neither the counted fetch nor
        // the timed passes have the helper under strace.
        use_search_path(fs::path(QUVELA_PVC_TRANSFER).parent_path().string() + ":/usr/bin:/bin");
        std::vector<fs::path> receives, statuses;
        for (const auto& entry : fs::directory_iterator(traces)) {
            const std::string name = entry.path().filename().string();
            // The dot after the sub-command separates the two kinds: "receive-status.4711" does
            // not begin with "receive.", so the status calls are not added to the receive count.
            if (name.rfind("receive.", 0) == 0) receives.push_back(entry.path());
            if (name.rfind("receive-status.", 0) == 0) statuses.push_back(entry.path());
        }
        receive_syncs = count_sync_calls(receives);
        receive_status_syncs = count_sync_calls(statuses);
        // The archive the helper received, from the stage's marker.
        const Json marker = parse_json(files::read_file(volume() / source.mount_subpath / ".quvela-stage.json"));
        archive_bytes = marker.at("archive_size").as_int64();
    }

    // strace attached to this process (every thread, and threads started
    // later) while it fetches the staged tree once.
    void count_fetch() {
        const fs::path trace = dir / "fetch-trace";
        process::Options options;
        options.executable = "/usr/bin/strace";
        options.arguments = {"-f", "-qq", "-e", SYNC_CALLS, "-o", trace.string(), "-p", std::to_string(::getpid())};
        process::Child tracer = process::Child::spawn(options);
        // True once each thread listed under /proc/self/task names strace as its tracer. A thread
        // that ends between the listing and the read has no status to open and counts as untraced,
        // which only costs another round.
        const auto attached = [&] {
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                std::ifstream status(task.path() / "status");
                std::string line;
                bool traced = false;
                while (std::getline(status, line))
                    if (line.rfind("TracerPid:", 0) == 0) traced = std::stol(line.substr(10)) == tracer.pid();
                if (!traced) return false;
            }
            return true;
        };
        // The fetch must not begin before strace is attached, or early syncs would be missing from
        // the count. The loop looks every 20 ms and gives up after 30 seconds, or at once if
        // strace has exited, for instance because tracing is not permitted.
        for (const auto deadline = Clock::now() + std::chrono::seconds(30); !attached();) {
            if (Clock::now() > deadline || !tracer.running()) {
                std::fprintf(stderr, "strace did not attach to this process\n");
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const fs::path destination = dir / "fetched-counted";
        const SyncResult result = fetch_once(destination);
        // The interrupt makes strace detach and exit. Waiting for it before the trace is read
        // ensures that the file is complete, and leaves this process untraced for the timed
        // passes.
        tracer.signal(SIGINT);
        tracer.wait();
        fetch_syncs = count_sync_calls({trace});
        fetched_bytes = result.bytes_transferred;
        // The round trip is byte for byte.
        if (static_cast<int>(result.transferred.size()) != file_count) std::abort();
        // The digests cover the source's names only, so a surplus file would go unnoticed here;
        // the count comparison before this loop catches that case.
        for (const auto& [name, digest] : digests)
            if (sha256_file(destination / name) != digest) {
                std::fprintf(stderr, "fetched %s differs from its source\n", name.c_str());
                std::abort();
            }
        fs::remove_all(destination);
    }
};

// Built on the first call. main makes that call after parsing --tree_mib and before running the
// benchmarks, so the long setup falls outside all timings.
Bed& bed() {
    static Bed instance;
    return instance;
}

// Call it directly after the measured work: the clock is read first, before the load is sampled
// and before the caller cleans up. The benchmarks use manual time, so the value set here is the
// one the library reports.
void record(benchmark::State& state, const char* name, Clock::time_point started) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    samples[name].seconds.push_back(seconds);
    samples[name].load.push_back(load_now());
}

void BM_stage_through_exec(benchmark::State& state) {
    Bed& b = bed();
    for (auto _ : state) {
        const auto started = Clock::now();
        const KubernetesStage staged = b.stage_once();
        record(state, "stage", started);
        // Removed after record(), so the deletion is not timed, and staged trees don't pile up on
        // the claim between passes.
        fs::remove_all(b.volume() / staged.mount_subpath);
    }
    // All three benchmarks count the bytes of the tree, not of the compressed archive, so their
    // rates compare directly.
    state.SetBytesProcessed(state.iterations() * b.tree_bytes);
}

void BM_fetch_through_exec(benchmark::State& state) {
    Bed& b = bed();
    int round = 0;
    for (auto _ : state) {
        // `round` starts at 0 again for each repetition, so the directory name recurs; this works
        // because every pass deletes its directory.
        const fs::path destination = b.dir / ("fetched-" + std::to_string(round++));
        const auto started = Clock::now();
        b.fetch_once(destination);
        record(state, "fetch", started);
        fs::remove_all(destination);
    }
    state.SetBytesProcessed(state.iterations() * b.tree_bytes);
}

void BM_tar_gzip9_sha256sum(benchmark::State& state) {
    Bed& b = bed();
    for (auto _ : state) {
        const auto started = Clock::now();
        bench::run_pipeline({{"tar", "-cf", "-", "-C", b.tree.string(), "."}, {"gzip", "-9", "-n"}, {"sha256sum"}});
        record(state, "baseline", started);
    }
    state.SetBytesProcessed(state.iterations() * b.tree_bytes);
}

// One iteration in each of three repetitions gives three separate samples per name, from which
// main takes median, minimum and maximum.
BENCHMARK(BM_tar_gzip9_sha256sum)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)->Repetitions(REPETITIONS);
BENCHMARK(BM_stage_through_exec)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)->Repetitions(REPETITIONS);
BENCHMARK(BM_fetch_through_exec)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)->Repetitions(REPETITIONS);

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes the library's own flags out of argv, so the loop below sees only what is
    // left.
    benchmark::Initialize(&argc, argv);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--tree_mib=", 0) == 0) {
            // 11 is the length of "--tree_mib=". Text that is not a number converts to 0 and is
            // refused by the range check.
            tree_mib = std::atoll(argument.c_str() + 11);
            if (tree_mib < 32 || tree_mib % 32 != 0) {
                std::fprintf(stderr, "--tree_mib must be a multiple of 32\n");
                return 2;
            }
        } else {
            // Arguments that are not ours move down over the gaps, so the check for unrecognized
            // arguments sees them without --tree_mib and a mistyped flag still ends the program
            // before the tree is built.
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    // Read before the setup, so the start figures show the machine's load without the work of
    // building and staging the tree.
    double start_load[3] = {0, 0, 0};
    ::getloadavg(start_load, 3);
    // The tree, the stand-in, the counted passes and the fetched stage
    // before any timing.
    Bed& b = bed();
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double end_load[3] = {0, 0, 0};
    ::getloadavg(end_load, 3);

    std::printf(
        "\ntree %.0f MiB in %d files (15/16 random, 1/16 coordinate text); archive %.1f MiB; "
        "%u cores; load (1, 5, 15 min) %.1f %.1f %.1f at the start, %.1f %.1f %.1f at the end\n",
        static_cast<double>(b.tree_bytes) / MIB, b.file_count, static_cast<double>(b.archive_bytes) / MIB,
        std::thread::hardware_concurrency(), start_load[0], start_load[1], start_load[2], end_load[0], end_load[1],
        end_load[2]);
    // The reference stays valid while the loop below may insert missing names, because a map does
    // not move its elements.
    const Samples& baseline = samples["baseline"];
    const double base = Samples::median(baseline.seconds);
    for (const auto& [name, title] :
         std::vector<std::pair<std::string, std::string>>{{"baseline", "tar | gzip -9 | sha256sum       "},
                                                          {"stage", "stage through exec (status+receive)"},
                                                          {"fetch", "fetch through exec (send)          "}}) {
        const Samples& row = samples[name];
        // A benchmark left out by a filter has no samples; skipping it also keeps min_element and
        // max_element from being dereferenced on an empty range.
        if (row.seconds.empty()) continue;
        const double median = Samples::median(row.seconds);
        std::printf("%s median %6.1f s (min %6.1f, max %6.1f; %d runs) %6.1f MiB/s of tree; 1-min load %.1f",
                    title.c_str(), median, *std::min_element(row.seconds.begin(), row.seconds.end()),
                    *std::max_element(row.seconds.begin(), row.seconds.end()), static_cast<int>(row.seconds.size()),
                    static_cast<double>(b.tree_bytes) / MIB / median, Samples::median(row.load));
        // Above 1 means slower than the shell pipeline. Without a baseline run the median is 0 and
        // the ratio is left out.
        if (name != "baseline" && base > 0) std::printf("; ratio to tar | gzip -9 | sha256sum %.2f", median / base);
        std::printf("\n");
    }
    // Counts are scaled to one GiB of archive, not of tree: 100 syncs for a 512 MiB archive print
    // as 200 per GiB.
    const double archive_gib = static_cast<double>(b.archive_bytes) / GIB;
    std::printf("syncs on the receiving side (counted once, untimed, with strace):\n");
    std::printf("  helper receive on the claim: %s = %.0f per GiB of archive (receive-status: %s)\n",
                describe(b.receive_syncs).c_str(), static_cast<double>(total_of(b.receive_syncs)) / archive_gib,
                describe(b.receive_status_syncs).c_str());
    std::printf("  control plane fetching into its journal: %s = %.0f per GiB of archive (%.1f MiB appended)\n",
                describe(b.fetch_syncs).c_str(), static_cast<double>(total_of(b.fetch_syncs)) / archive_gib,
                static_cast<double>(b.fetched_bytes) / MIB);
    benchmark::Shutdown();
    return 0;
}
