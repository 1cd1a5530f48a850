// One list_events poll of the Kubernetes gateway over a finished Job whose
// Pod log holds 10^4, 10^5 and 10^6 lines, asked for its last thousand lines
// so that the whole log is read and numbered, beside Debian's
// python3-kubernetes reading the same log with timestamps from the same
// API stand-in (its own read time, without the interpreter's start).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "compute/kubernetes/gateway.hpp"
#include "support/bench.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "support/run_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute::kubernetes;
namespace stand = quvela::cloud::testing;

constexpr const char* IMAGE =
    "registry.test/quvela/runtime@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The Arg values of both benchmarks must be among these sizes: the Bed makes one Job for each, and
// logs.at throws for a size it does not hold.
const std::int64_t SIZES[] = {10000, 100000, 1000000};

// The gateway is asked by Job name, the Python client by Pod name, so both are kept.
struct Logged {
    std::string job;
    std::string pod;
};

struct Bed {
    stand::SharedKube& kube = stand::shared_kube();
    // Members are initialised in the order they are declared, so dir must stay ahead of
    // kubeconfig, which is built from it.
    fs::path dir = bench::make_bench_dir();
    fs::path kubeconfig = dir / "kubeconfig";
    std::shared_ptr<OfficialKubernetesClientFactory> factory;
    KubernetesProfileConfig profile;
    std::map<std::int64_t, Logged> logs;

    Bed() {
        kube.write_kubeconfig(kubeconfig, stand::KubeAuth::token);
        KubeconfigEnvironment environment;
        environment.variables = process::Environment{{"KUBECONFIG", kubeconfig.string()}, {"HOME", dir.string()}};
        factory = std::make_shared<OfficialKubernetesClientFactory>(environment);
        profile.namespace_ = "quvela";
        profile.default_image = IMAGE;
        profile.persistent_volume_claim = "workspace";
        KubernetesSdkGateway gateway(factory);
        for (const std::int64_t lines : SIZES) {
            const std::string name = "quvela-bench" + std::to_string(lines);
            // The line breaks between statements are real, while the doubled backslash leaves an
            // escape for Python to read inside its string. For 10,000 lines the script prints step
            // 0 to step 9999.
            const std::string script = "import sys\nw = sys.stdout.write\nfor i in range(" + std::to_string(lines) +
                                       "): w('step %d of the bench run, energy -1234.5678\\n' % i)\n";
            // The script holds quotes and line breaks, so write_json turns it into a JSON string;
            // the name and image need no escaping and are pasted in as they are. With no retries
            // and no restarts the Job has a single Pod, and the job-name label set here is what
            // the listing below selects by.
            const Json manifest = parse_json(
                R"({"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": ")" + name +
                R"(", "namespace": "quvela"}, "spec": {"backoffLimit": 0, "template": {"metadata": {"labels": {"job-name": ")" +
                name + R"("}}, "spec": {"restartPolicy": "Never", "containers": [{"name": "workflow", "image": ")" +
                IMAGE + R"(", "command": [")" + QUVELA_TEST_PYTHON + R"("], "args": ["-c", )" +
                write_json(Json(script)) + R"(]}]}}}})");
            quvela::testing::run(gateway.create_job(profile, manifest, name));
            // The wait comes before the Pod is looked up and before any poll, since the benchmarks
            // count on a log that has reached its full length.
            kube.hook("wait", Json::object({{"namespace", Json("quvela")}, {"job", Json(name)}}));
            ApiCall listing;
            listing.path = "/namespaces/quvela/pods";
            listing.query = {{"labelSelector", "job-name=" + name}};
            const Json pods = factory->core(profile)->call(listing);
            logs[lines] = {name, pods.at("items").at(0).at("metadata").at("name").as_string()};
        }
    }
    ~Bed() { fs::remove_all(dir); }
};

// python3-kubernetes's own read time by log size, for the ratios.
std::map<std::int64_t, double> python_read_ms;

Bed& bed() {
    static Bed instance;
    return instance;
}

void BM_gateway_poll(benchmark::State& state) {
    const std::int64_t lines = state.range(0);
    const Logged& logged = bed().logs.at(lines);
    // The cursor stands one poll's worth of events before the end of the log: with 1,000 events
    // per poll and 10,000 lines it is the base plus 9,000. A size below one poll would put it
    // under the base.
    const Nat cursor(static_cast<std::uint64_t>(KUBERNETES_LOG_SEQUENCE_BASE + lines - KUBERNETES_LOG_EVENTS_PER_POLL));
    // Made outside the loop, so its construction is not timed and the iterations share one
    // gateway.
    KubernetesSdkGateway gateway(bed().factory);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto events = quvela::testing::run(gateway.list_events(bed().profile, logged.job, cursor));
        // The last thousand lines; the terminal state comes in the next poll.
        if (events.size() != KUBERNETES_LOG_EVENTS_PER_POLL) state.SkipWithError("events lost");
        // Adding up the message sizes is bookkeeping and is kept out of the measured time. The sum
        // restarts in each iteration, so the counter shows the bytes of one poll.
        state.PauseTiming();
        bytes = 0;
        for (const auto& event : events) bytes += static_cast<std::int64_t>(event.message.size());
        state.ResumeTiming();
    }
    state.counters["event_bytes"] = static_cast<double>(bytes);
}

void BM_python_kubernetes_read(benchmark::State& state) {
    const Logged& logged = bed().logs.at(state.range(0));
    double read_seconds = 0;
    double bytes = 0;
    for (auto _ : state) {
        const Json answer = stand::run_python_kubernetes(
            bed().kubeconfig, Json::object({{"do", Json("log")}, {"namespace", Json("quvela")}, {"pod", Json(logged.pod)}}));
        // Overwritten in each iteration, so the counters and the ratio use the last read. The
        // benchmark's own time is longer, as it also covers starting the interpreter.
        read_seconds = answer.at("seconds").as_double();
        bytes = static_cast<double>(answer.at("bytes").as_int64());
        if (answer.at("lines").as_int64() != state.range(0)) state.SkipWithError("lines lost");
    }
    state.counters["read_ms"] = read_seconds * 1000;
    // Left for main, which prints its comparison after the benchmarks have run.
    python_read_ms[state.range(0)] = read_seconds * 1000;
    state.counters["log_bytes"] = bytes;
}

// Real time is used because much of the work happens in other processes, which this thread's CPU
// time would miss. The fixed iteration count and the real-time setting become part of the run's
// name, which main spells out in its lookups.
BENCHMARK(BM_gateway_poll)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_python_kubernetes_read)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The stand-in and the three finished Jobs before any timing.
    bed();
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const std::int64_t lines : SIZES) {
        const std::string n = std::to_string(lines);
        // The key must match the full run name, such as
        // BM_gateway_poll/10000/iterations:3/real_time; after a change to the registration the
        // lookup finds nothing and the line is not printed.
        const auto ours = reporter.times.find("BM_gateway_poll/" + n + "/iterations:3/real_time");
        const auto python = reporter.times.find("BM_python_kubernetes_read/" + n + "/iterations:3/real_time");
        // For a size that was filtered out this inserts and returns 0, which the check below turns
        // into a skipped line instead of a division by zero.
        const double read = python_read_ms[lines];
        if (ours != reporter.times.end() && python != reporter.times.end() && python->second > 0 && read > 0)
            std::printf("one poll over %8s lines: ours %8.1f ms; python3-kubernetes reading the log %8.1f ms "
                        "(%8.1f ms with its start); ours/its read %.2f\n",
                        n.c_str(), ours->second, read, python->second, ours->second / read);
    }
    benchmark::Shutdown();
    return 0;
}
