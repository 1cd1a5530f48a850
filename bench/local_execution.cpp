// Local execution under the detached supervisor: a child printing many
// lines, each stamped with the time it was printed, run through the local
// backend with every event stored in a real job store. Figures, each beside
// a baseline of the same run:
//   - time until every line is an event in the store, against the same
//     child read straight from a pipe;
//   - print-to-stored lag p50/p99, against print-to-read lag of that pipe;
//   - the supervisor's peak memory, against its peak on a ten-line child.
// On tmpfs the figures show the pipeline's own cost; on disk (second_arg 1)
// the per-line sync of the journal and the store's commits dominate.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compute/local/local_backend.hpp"
#include "compute/local/supervisor_files.hpp"
#include "domain/records.hpp"
#include "files.hpp"
#include "fs_guards.hpp"
#include "json.hpp"
#include "persistence/repository.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quvela;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

fs::path supervisor_program() { return fs::path(QUVELA_BINARY_DIR) / "control-plane/quvela-control-plane"; }

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string printer(std::int64_t lines) {
    return "import sys, time\n"
           "for i in range(" + std::to_string(lines) + "):\n"
           "    sys.stdout.write('%d %.6f\\n' % (i, time.time()))\n"
           "    sys.stdout.flush()\n";
}

// The printed time of a line "index time", as seconds.
double printed_at(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    return std::stod(std::string(line.substr(space + 1)));
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Peak resident memory of a process in KiB, sampled until it ends.
class PeakWatcher {
public:
    explicit PeakWatcher(fs::path status_file) : thread_([this, status_file] { watch(status_file); }) {}
    ~PeakWatcher() { stop(); }
    long stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    void watch(const fs::path& status_file) {
        pid_t pid = 0;
        while (!done_) {
            if (pid == 0) {
                try {
                    Json status = parse_json(files::read_file(status_file));
                    pid = static_cast<pid_t>(status.at("supervisor_pid").as_int64());
                } catch (const std::exception&) {
                }
            }
            if (pid != 0) {
                std::ifstream in("/proc/" + std::to_string(pid) + "/status");
                std::string line;
                while (std::getline(in, line))
                    if (line.rfind("VmHWM:", 0) == 0) peak_ = std::max(peak_.load(), std::stol(line.substr(6)));
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

struct SupervisedRun {
    double seconds = 0;
    std::vector<double> lags;
    long supervisor_peak_kib = 0;
    std::size_t stored_lines = 0;
};

SupervisedRun supervised(const fs::path& root, std::int64_t lines) {
    fs::path dir = root / ("quvela-bench-local-" + Uuid::random_v4().hex());
    fs::create_directories(dir / "bundle/workflow");
    SupervisedRun out;
    {
        persistence::SQLiteRepository store(dir / "quvela.db");
        domain::ComputeProfile profile;
        profile.name = "bench";
        profile.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
        profile = domain::build(profile);
        store.save_compute_profile(profile);
        domain::RunSpec spec;
        spec.project_id = Uuid::random_v4();
        spec.workflow_id = "protein.basic_md";
        spec.workflow_version = "1";
        domain::Job job = store.create_job(domain::build(spec));
        for (domain::JobState s : {domain::JobState::validating, domain::JobState::staging, domain::JobState::submitted})
            job = store.transition_job(job.id, s, {.event_kind = "state", .target_profile_id = profile.id});
        domain::JobAttempt attempt = store.create_attempt(
            {job.id, profile.id, domain::ComputeBackendType::local, "job:" + job.id.str() + ":attempt:1"});

        std::ofstream(dir / "bundle/manifest.json") << "{}";
        std::ofstream(dir / "bundle/workflow/entrypoint.py") << printer(lines);
        compute::JobBundle bundle;
        bundle.run_spec_id = spec.id;
        bundle.id = spec.id;
        bundle.attempt_id = attempt.id;
        bundle.root = (dir / "bundle").string();
        bundle.manifest_path = (dir / "bundle/manifest.json").string();
        bundle.manifest_sha256 = sha256_file(dir / "bundle/manifest.json");
        bundle.command.executable = "python3";
        bundle.command.arguments = {"workflow/entrypoint.py"};
        bundle = domain::build(bundle);

        compute::local::LocalBackend backend({dir / "local-jobs", supervisor_program()});
        asio::io_context loop;
        auto go = [&]() -> asio::awaitable<void> {
            compute::StagedJob staged = co_await backend.stage(bundle, profile);
            PeakWatcher peak(fs::path(staged.staged_root) / compute::local::STATUS_FILE);
            auto start = SteadyClock::now();
            compute::Submission submission = co_await backend.submit(staged, profile);
            compute::EventSink sink = [&](compute::BackendEvent e) -> asio::awaitable<void> {
                persistence::ProviderEvent event;
                event.job_id = job.id;
                event.attempt_id = attempt.id;
                event.provider_sequence = e.sequence;
                event.provider_job_id = e.provider_job_id;
                event.kind = std::string(domain::to_text(e.kind));
                event.state = e.state;
                event.message = e.message;
                event.allow_state_transition = e.state != domain::JobState::succeeded;
                store.record_provider_event(event);
                if (e.kind == compute::BackendEventKind::stdout_text) {
                    out.lags.push_back(wall_seconds() - printed_at(e.message));
                    ++out.stored_lines;
                }
                co_return;
            };
            co_await backend.stream_events(submission, 0, sink);
            out.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
            out.supervisor_peak_kib = peak.stop();
        };
        auto done = asio::co_spawn(loop, go(), asio::use_future);
        loop.run();
        done.get();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return out;
}

// The same child with its output read straight from a pipe, line by line.
SupervisedRun piped(std::int64_t lines) {
    SupervisedRun out;
    process::Options o;
    o.executable = "/usr/bin/python3";
    o.arguments = {"-c", printer(lines)};
    o.standard_output = process::Stream::pipe();
    auto start = SteadyClock::now();
    process::Child child = process::Child::spawn(o);
    std::string pending;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(child.standard_output().get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t begin = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', begin)) {
            out.lags.push_back(wall_seconds() - printed_at(std::string_view(pending).substr(begin, end - begin)));
            ++out.stored_lines;
            begin = end + 1;
        }
        pending.erase(0, begin);
    }
    child.wait();
    out.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return out;
}

void BM_SupervisedLinesIntoStore(benchmark::State& state) {
    const std::int64_t lines = state.range(0);
    const bool on_disk = state.range(1) != 0;
    fs::path root = !on_disk && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    SupervisedRun run, baseline, small;
    for (auto _ : state) {
        run = supervised(root, lines);
        baseline = piped(lines);
        small = supervised(root, 10);
    }
    if (run.stored_lines != static_cast<std::size_t>(lines)) state.SkipWithError("lines were lost");
    state.counters["seconds_to_store"] = run.seconds;
    state.counters["pipe_seconds"] = baseline.seconds;
    state.counters["store_over_pipe_time"] = run.seconds / baseline.seconds;
    state.counters["lag_p50_ms"] = percentile(run.lags, 0.50) * 1e3;
    state.counters["lag_p99_ms"] = percentile(run.lags, 0.99) * 1e3;
    state.counters["pipe_lag_p50_ms"] = percentile(baseline.lags, 0.50) * 1e3;
    state.counters["pipe_lag_p99_ms"] = percentile(baseline.lags, 0.99) * 1e3;
    state.counters["supervisor_peak_kib"] = static_cast<double>(run.supervisor_peak_kib);
    state.counters["peak_over_10_line_peak"] =
        small.supervisor_peak_kib > 0
            ? static_cast<double>(run.supervisor_peak_kib) / static_cast<double>(small.supervisor_peak_kib)
            : 0;
}

}  // namespace

BENCHMARK(BM_SupervisedLinesIntoStore)
    ->ArgNames({"lines", "on_disk"})
    ->Args({100'000, 0})
    ->Args({2'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
