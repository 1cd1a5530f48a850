// Create-to-succeeded latency of a demo molecular-dynamics job on this
// computer: a job created and moved to validating, claimed by the worker,
// built, staged, run under the detached supervisor, its events stored, its
// result verified and recorded; once in process through the store and the
// worker, once over HTTP on the real control-plane program (created and
// submitted through the routes, its state read until it succeeded).
// Baseline in the same run: the same bundle's entry script run directly by
// /usr/bin/python3 in a copy of the bundle, which is all the work the job
// itself needs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.hpp"
#include "persistence/repository.hpp"
#include "core/process.hpp"
#include "support/api/server_process.hpp"
#include "support/bench.hpp"
#include "support/local/execution.hpp"
#include "support/programs.hpp"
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

// The bundle's entry command in a fresh copy of the bundle, in seconds.
double direct_run(const compute::JobBundle& bundle, const fs::path& data, benchmark::State& state) {
    fs::path copy = data / ("direct-" + Uuid::random_v4().hex());
    fs::copy(bundle.root, copy, fs::copy_options::recursive);
    process::Options o;
    o.executable = "/usr/bin/python3";
    o.arguments = bundle.command.arguments;
    o.working_directory = copy;
    o.environment = process::inherited_environment();
    for (const JsonMember& variable : bundle.command.environment.as_object())
        process::set_variable(*o.environment, variable.first, variable.second.as_string());
    auto start = SteadyClock::now();
    process::Completed ran = process::run(o);
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (ran.exit_status != 0) state.SkipWithError("the bundle command failed");
    return seconds;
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
            direct.push_back(direct_run(cp.builder.build(spec), data, state));
        }
    }
    std::error_code ignored;
    fs::remove_all(data, ignored);
    state.counters["latency_ms_median"] = median(latencies) * 1e3;
    state.counters["direct_ms_median"] = median(direct) * 1e3;
    state.counters["latency_over_direct"] = median(latencies) / median(direct);
}

// Milliseconds from the create request to each stored event (by kind and
// state), as the events' times tell them, and to the moment the bench read
// the end: medians over the runs.
std::map<std::string, std::vector<double>> phases;

void note_phases(const Time& first, const Json& events, const Time& seen_end) {
    std::map<std::string, int> seen;
    for (const Json& event : events.as_array()) {
        std::string name = event.at("kind").as_string();
        if (event.contains("state") && !event.at("state").is_null()) name += " " + event.at("state").as_string();
        name += " #" + std::to_string(++seen[name]);
        const Time at = Time::parse(event.at("created_at").as_string());
        phases[name].push_back(static_cast<double>(at.micros() - first.micros()) / 1e3);
    }
    phases["(the end read over HTTP)"].push_back(static_cast<double>(seen_end.micros() - first.micros()) / 1e3);
}

void BM_DemoJobOverHttpCreateToSucceeded(benchmark::State& state) {
    const fs::path data = bench::make_bench_dir();
    std::vector<double> latencies, direct;
    {
        api::testing::ServerProcess server(quvela::testing::control_plane_program(), data / "control-plane");
        workflows::BundleBuilder builder(data / "bundles", workflows::WorkflowCompiler(),
                                         fs::path(quvela::testing::resource_dir()));
        const std::string create = R"({"project_id":")" + server.project_id() +
                                   R"(","workflow_id":"protein.basic_md","mode":"demo","inputs":)"
                                   R"([{"logical_name":"structure","uri":"pdb:6EQE"}],"parameters":{}})";
        const std::string profile = parse_json(server.get("/api/v1/compute-profiles").body).at(0).at("id").as_string();
        for (auto _ : state) {
            const Time started = utc_now();
            auto start = SteadyClock::now();
            api::testing::Reply created = server.post("/api/v1/jobs", create);
            if (created.status != 201) {
                state.SkipWithError("the job was not created");
                break;
            }
            const std::string id = parse_json(created.body).at("job").at("id").as_string();
            if (server.post("/api/v1/jobs/" + id + "/submit", R"({"profile_id":")" + profile + R"("})").status != 200) {
                state.SkipWithError("the job was not submitted");
                break;
            }
            // Read often enough that the reading adds little to the figure.
            std::string job_state;
            const quvela::testing::Deadline deadline(std::chrono::minutes(2));
            while (!deadline.passed()) {
                job_state = parse_json(server.get("/api/v1/jobs/" + id).body).at("state").as_string();
                if (job_state == "succeeded" || job_state == "failed" || job_state == "canceled") break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            latencies.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
            const Time seen_end = utc_now();
            if (job_state != "succeeded") {
                state.SkipWithError("the demo job did not succeed");
                break;
            }
            note_phases(started, parse_json(server.get("/api/v1/jobs/" + id + "/events").body), seen_end);
            direct.push_back(direct_run(builder.build(workflows::testing::basic_md_run()), data, state));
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
BENCHMARK(BM_DemoJobOverHttpCreateToSucceeded)->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!phases.empty()) {
        std::printf("\nover HTTP, from the job's first event (median ms):\n");
        std::vector<std::pair<double, std::string>> order;
        for (auto& [name, times] : phases) order.emplace_back(median(times), name);
        std::sort(order.begin(), order.end());
        for (const auto& [at, name] : order) std::printf("  %9.1f  %s\n", at, name.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
