// Create-to-succeeded latency of a demo molecular-dynamics job on this
// computer: a job created and moved to validating, claimed by the worker,
// built, staged, run under the detached supervisor, its events stored, its
// result verified and recorded. Baseline in the same run: the same bundle's
// entry script run directly by /usr/bin/python3 in a copy of the bundle,
// which is all the work the job itself needs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "domain/records.hpp"
#include "persistence/repository.hpp"
#include "process.hpp"
#include "support/bench.hpp"
#include "support/local/execution.hpp"
#include "support/run_loop.hpp"
#include "support/workflows/runs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using SteadyClock = std::chrono::steady_clock;

using quvela::testing::run;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_DemoJobCreateToSucceeded(benchmark::State& state) {
    const fs::path data = bench::make_bench_dir();
    std::vector<double> latencies, direct;
    {
        e2e::ControlPlane cp(data);
        const domain::ComputeProfile profile = e2e::local_profile();
        cp.store.save_compute_profile(profile);

        for (auto _ : state) {
            auto start = SteadyClock::now();
            domain::Job job = cp.validating(workflows::testing::basic_md_run(), profile);
            run(cp.loop, cp.worker.run_once());
            domain::Job done = run(cp.loop, cp.orchestrator.wait(job.id));
            latencies.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
            if (done.state != domain::JobState::succeeded) state.SkipWithError("the demo job did not succeed");

            // The same command in a fresh copy of the bundle.
            domain::RunSpec spec = *cp.store.get_run_spec(job.run_spec_id);
            compute::JobBundle bundle = cp.builder.build(spec);
            fs::path copy = data / ("direct-" + Uuid::random_v4().hex());
            fs::copy(bundle.root, copy, fs::copy_options::recursive);
            process::Options o;
            o.executable = "/usr/bin/python3";
            o.arguments = bundle.command.arguments;
            o.working_directory = copy;
            o.environment = process::inherited_environment();
            for (const JsonMember& variable : bundle.command.environment.as_object())
                process::set_variable(*o.environment, variable.first, variable.second.as_string());
            start = SteadyClock::now();
            process::Completed ran = process::run(o);
            direct.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
            if (ran.exit_status != 0) state.SkipWithError("the bundle command failed");
        }
    }
    std::error_code ignored;
    fs::remove_all(data, ignored);
    state.counters["latency_ms_median"] = median(latencies) * 1e3;
    state.counters["direct_ms_median"] = median(direct) * 1e3;
    state.counters["latency_over_direct"] = median(latencies) / median(direct);
}

}  // namespace

BENCHMARK(BM_DemoJobCreateToSucceeded)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
