// The exec channel's memory under a peer that sends faster than it is
// read: a download stream (header, base64 lines, "END") of 512 MiB of
// random bytes, printed by the API stand-in's exec as fast as it can, drained
// into the download sink, which syncs every chunk it writes. The drain runs
// in a process of its own (this program run with "--drain") so that its peak
// resident set is the drain's alone; the same drain of a 16 MiB stream is the
// baseline. --flood_mib=N sets the large stream's size.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "compute/kubernetes/pvc_workspace.hpp"
#include "core/digest.hpp"
#include "core/process.hpp"
#include "support/bench.hpp"
#include "support/cloud/kube_stand_in.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
using namespace quvela::compute::kubernetes;
namespace stand = quvela::cloud::testing;

constexpr const char* IMAGE = "registry.test/quvela/runtime:1";
constexpr std::int64_t BASELINE_MIB = 16;
std::int64_t flood_mib = 512;

KubeconfigEnvironment environment_for(const fs::path& kubeconfig, const fs::path& home) {
    KubeconfigEnvironment environment;
    environment.variables = process::Environment{{"KUBECONFIG", kubeconfig.string()}, {"HOME", home.string()}};
    return environment;
}

KubernetesProfileConfig profile() {
    KubernetesProfileConfig config;
    config.namespace_ = "quvela";
    config.default_image = IMAGE;
    config.persistent_volume_claim = "workspace";
    return config;
}

// The drain: the stream of `file` (its size and digest in the header) read
// from the Pod's exec into the sink, as the workspace's download drains it.
// Writes the process's high-water mark (KiB) to `report`.
int drain(char** argv) {
    try {
        const fs::path kubeconfig = argv[0], home = argv[1], file = argv[3], report = argv[6];
        const std::string pod = argv[2], size = argv[4], sha = argv[5];
        OfficialKubernetesClientFactory factory(environment_for(kubeconfig, home));
        const std::string header =
            "{\"schema_version\":\"1.0\",\"size\":" + size + ",\"sha256\":\"" + sha + "\",\"offset\":0}";
        const std::vector<std::string> command = {
            "/bin/sh", "-c", "printf '%s\\n' \"$0\" && base64 -w 65536 \"$1\" && echo END", header, file.string()};
        auto session = ExecSession::open(*factory.core(profile(), true)->client(),
                                         ExecRequest{"quvela", pod, "transfer", command, false},
                                         std::chrono::seconds(60));
        const fs::path archive = home / "fetched.tar.gz";
        ResumableArchiveSink sink(archive, "pvc://workspace/runs/flood#selection=e30");
        while (session->is_open()) {
            session->update(std::chrono::seconds(1));
            if (session->waiting_stdout() > 0) sink.write(session->take_stdout());
            session->take_stderr();
        }
        sink.write(session->take_stdout());
        sink.finish();
        fs::remove(archive);
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) std::ofstream(report) << line.substr(6);
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

struct Bed {
    fs::path dir = bench::make_bench_dir();
    const stand::SharedKube& kube = stand::shared_kube();
    fs::path kubeconfig = dir / "kube" / "config";
    std::string pod;
    struct Flood {
        fs::path file;
        std::int64_t size = 0;
        std::string sha;
    } small, large;

    Bed() {
        kube.write_kubeconfig(kubeconfig, stand::KubeAuth::token);
        kube.hook("settings", Json::object({{"path", Json(fs::path(QUVELA_PVC_TRANSFER).parent_path().string() +
                                                            ":/usr/bin:/bin")},
                                            {"exec", Json::object()}}));
        kube.hook("reset");
        small = make_flood("small.bin", BASELINE_MIB, 1);
        large = make_flood("large.bin", flood_mib, 2);
        // A helper Pod to exec in, as a transfer makes one.
        const KubernetesStage stage{Uuid::random_v4(), Uuid::random_v4(), "pvc://workspace/runs/flood", "runs/flood",
                                    std::string(64, 'a')};
        OfficialKubernetesClientFactory factory(environment_for(kubeconfig, dir));
        ApiCall create;
        create.method = "POST";
        create.path = "/namespaces/quvela/pods";
        create.body = KubernetesExecPvcTransfer::pod_manifest(profile(), stage);
        factory.core(profile())->call(create);
        pod = KubernetesExecPvcTransfer::pod_name(stage);
    }
    ~Bed() { fs::remove_all(dir); }

    Flood make_flood(const std::string& name, std::int64_t mib, unsigned seed) const {
        Flood out;
        out.file = dir / name;
        bench::write_random_file(out.file, mib << 20, seed);
        out.size = mib << 20;
        out.sha = sha256_file(out.file);
        return out;
    }

    // The drain's peak resident set in KiB.
    long drain_peak_kib(const Flood& flood) const {
        const fs::path report = dir / "drain.hwm";
        const fs::path home = dir / "drain-home";
        fs::create_directories(home);
        std::vector<std::string> argv_text = {fs::read_symlink("/proc/self/exe").string(),
                                              "--drain",
                                              kubeconfig.string(),
                                              home.string(),
                                              pod,
                                              flood.file.string(),
                                              std::to_string(flood.size),
                                              flood.sha,
                                              report.string()};
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        long kib = 0;
        std::ifstream(report) >> kib;
        fs::remove(report);
        return kib;
    }
};

Bed& bed() {
    static Bed instance;
    return instance;
}

void BM_exec_flood_peak_memory(benchmark::State& state) {
    long small = 0, large = 0;
    for (auto _ : state) {
        small = bed().drain_peak_kib(bed().small);
        large = bed().drain_peak_kib(bed().large);
    }
    state.counters["peak_rss_MiB_16MiB_stream"] = static_cast<double>(small) / 1024.0;
    state.counters["peak_rss_MiB_large_stream"] = static_cast<double>(large) / 1024.0;
    state.counters["stream_MiB"] = static_cast<double>(flood_mib);
    state.counters["ratio_large_vs_16MiB"] = static_cast<double>(large) / static_cast<double>(small);
}

BENCHMARK(BM_exec_flood_peak_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 9 && std::string_view(argv[1]) == "--drain") return drain(argv + 2);
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--flood_mib=")) flood_mib = std::atoll(argv[i] + 12);
    benchmark::Initialize(&argc, argv);
    bed();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
