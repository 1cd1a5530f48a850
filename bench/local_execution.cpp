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
// Then the same chatty child launched by the lease worker of a serving
// application (HTTP server, worker, orchestrator and local backend on one
// loop) while a second job is staged and run: the liveness route's latency
// while the backlog is stored, beside its idle latency in the same run and
// beside its latency while two children that store nothing keep two cores
// busy (what the machine alone costs it).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "api/app.hpp"
#include "compute/local/local_backend.hpp"
#include "compute/local/supervisor_files.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "domain/records.hpp"
#include "domain/state_machine.hpp"
#include "persistence/repository.hpp"
#include "portable/json.hpp"
#include "support/api/http_client.hpp"
#include "support/api/server_thread.hpp"
#include "support/api/token.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/eventually.hpp"
#include "support/local/execution.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"
#include "support/workflows/runs.hpp"
#include "workflows/bundle_builder.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quvela;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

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
    double store_seconds = 0;  // in the store's transactions
    std::size_t store_batches = 0;
};

SupervisedRun supervised(const fs::path& root, std::int64_t lines) {
    fs::path dir = root / ("quvela-bench-local-" + Uuid::random_v4().hex());
    fs::create_directories(dir / "bundle/workflow");
    SupervisedRun out;
    {
        persistence::SQLiteRepository store(dir / "quvela.db");
        const domain::ComputeProfile profile = e2e::local_profile();
        store.save_compute_profile(profile);
        const e2e::SubmittedJob submitted = e2e::submitted_job(store, profile);
        const domain::Job& job = submitted.job;
        const domain::JobAttempt& attempt = submitted.attempt;

        std::ofstream(dir / "bundle/manifest.json") << "{}";
        std::ofstream(dir / "bundle/workflow/entrypoint.py") << printer(lines);
        compute::JobBundle bundle;
        bundle.run_spec_id = job.run_spec_id;
        bundle.id = job.run_spec_id;
        bundle.attempt_id = attempt.id;
        bundle.root = (dir / "bundle").string();
        bundle.manifest_path = (dir / "bundle/manifest.json").string();
        bundle.manifest_sha256 = sha256_file(dir / "bundle/manifest.json");
        bundle.command.executable = "python3";
        bundle.command.arguments = {"workflow/entrypoint.py"};
        bundle = domain::build(bundle);

        compute::local::LocalBackend backend({dir / "local-jobs", e2e::PROGRAM});
        asio::io_context loop;
        auto go = [&]() -> asio::awaitable<void> {
            compute::StagedJob staged = co_await backend.stage(bundle, profile);
            PeakWatcher peak(fs::path(staged.staged_root) / compute::local::STATUS_FILE);
            auto start = SteadyClock::now();
            compute::Submission submission = co_await backend.submit(staged, profile);
            compute::EventSink sink = [&](std::vector<compute::BackendEvent> batch) -> asio::awaitable<void> {
                std::vector<persistence::ProviderEvent> records;
                for (const compute::BackendEvent& e : batch)
                    records.push_back(e2e::provider_event(e, job.id, attempt.id));
                const auto stored_from = SteadyClock::now();
                store.record_provider_events(records);
                out.store_seconds += std::chrono::duration<double>(SteadyClock::now() - stored_from).count();
                ++out.store_batches;
                for (const compute::BackendEvent& e : batch)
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
    const fs::path root = on_disk ? fs::temp_directory_path() : quvela::testing::memory_backed_root();
    SupervisedRun run, baseline, small;
    for (auto _ : state) {
        run = supervised(root, lines);
        baseline = piped(lines);
        small = supervised(root, 10);
    }
    if (run.stored_lines != static_cast<std::size_t>(lines)) state.SkipWithError("lines were lost");
    state.counters["seconds_to_store"] = run.seconds;
    state.counters["store_transactions_seconds"] = run.store_seconds;
    state.counters["store_transactions"] = static_cast<double>(run.store_batches);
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

using quvela::api::testing::TEST_TOKEN;

double milliseconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// One liveness request's round trip in milliseconds; negative when it failed.
double liveness_ms(unsigned short port) {
    auto start = SteadyClock::now();
    api::testing::Reply reply =
        api::testing::request(port, "GET", "/api/v1/health/live", api::testing::auth());
    return reply.status == 200 ? milliseconds_since(start) : -1;
}

// One small store write through the service (a new project) in
// milliseconds; negative when it failed. Made on the loop, it waits for
// whatever transaction holds the store's write lock.
double store_write_ms(unsigned short port) {
    auto start = SteadyClock::now();
    api::testing::HeaderList headers = api::testing::auth();
    headers.emplace_back("Content-Type", "application/json");
    api::testing::Reply reply =
        api::testing::request(port, "POST", "/api/v1/projects", headers, R"({"name":"bench","description":""})");
    return reply.status == 201 ? milliseconds_since(start) : -1;
}

// Children that keep a core busy for `seconds` each and write nothing: the
// load of the chatty job's printer and supervisor without a single event.
std::vector<pid_t> start_burners(int count, double seconds) {
    const std::string code = "import time\nend = time.time() + " + std::to_string(seconds) + "\nwhile time.time() < end: pass\n";
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                                   const_cast<char*>(code.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
    }
    return pids;
}

bool burners_running(std::vector<pid_t>& pids) {
    std::erase_if(pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
    return !pids.empty();
}

// Seconds this process's threads other than the calling one spent on a CPU
// and waiting for one (runnable, not running), from the scheduler's own
// counts: the server's loop and the offload pool in this bench.
struct ThreadTimes {
    double on_cpu = 0;
    double waiting = 0;
};
ThreadTimes other_threads_times() {
    ThreadTimes times;
    const std::string self = std::to_string(::gettid());
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run = 0, wait = 0;
        if (in >> run >> wait) {
            times.on_cpu += static_cast<double>(run) / 1e9;
            times.waiting += static_cast<double>(wait) / 1e9;
        }
    }
    return times;
}

void BM_ChattyJobBesideLivenessAndStaging(benchmark::State& state) {
    const std::int64_t lines = state.range(0);
    const fs::path root = quvela::testing::memory_backed_root();
    double seconds_to_store = 0, idle_p50 = 0, idle_p99 = 0, busy_p50 = 0, busy_p99 = 0, busy_max = 0;
    double stored_in_order = 0, second_succeeded = 0, failed_requests = 0, busy_requests = 0;
    double burners_p50 = 0, burners_p99 = 0;
    double write_idle_p99 = 0, write_busy_p50 = 0, write_busy_p99 = 0, write_busy_max = 0;
    ThreadTimes busy_times;
    for (auto _ : state) {
        const fs::path dir = root / ("quvela-bench-chatty-" + Uuid::random_v4().hex());
        fs::create_directories(dir);
        {
            auto store = std::make_shared<persistence::SQLiteRepository>(dir / "quvela.db");
            domain::ComputeProfile profile;
            profile.name = "this computer";
            profile.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
            profile = domain::build(profile);
            store->save_compute_profile(profile);
            const domain::RunSpec chatty_spec = workflows::testing::basic_md_run();
            const domain::RunSpec second_spec = workflows::testing::basic_md_run();
            auto builder = std::make_shared<workflows::BundleBuilder>(
                dir / "bundles", workflows::WorkflowCompiler(), fs::path(quvela::testing::resource_dir()));
            const std::string script = printer(lines);
            api::AppOptions options;
            options.repository = store;
            options.launch_token = TEST_TOKEN;
            options.data_directory = dir;
            options.enable_worker = true;
            options.compute_backends = api::BackendMap{
                {domain::ComputeBackendType::local,
                 std::make_shared<compute::local::LocalBackend>(
                     compute::local::LocalBackend::Settings{dir / "local-jobs", e2e::PROGRAM})}};
            options.job_bundle_builder = [builder, dir, script, chatty = chatty_spec.id](const domain::RunSpec& r) {
                return r.id == chatty ? compute::testing::script_bundle(dir / "scripts", script) : builder->build(r);
            };
            std::unique_ptr<api::Application> app = api::create_app(std::move(options));
            api::testing::ServerThread server(*app);

            std::vector<double> idle, busy;
            for (int i = 0; i < 500; ++i) idle.push_back(liveness_ms(server.port()));
            std::vector<double> writes_idle, writes_busy;
            for (int i = 0; i < 100; ++i) writes_idle.push_back(store_write_ms(server.port()));
            // The machine's share: two busy children that store nothing.
            std::vector<double> beside_burners;
            std::vector<pid_t> burners = start_burners(2, 3.0);
            while (burners_running(burners))
                for (int i = 0; i < 20; ++i) beside_burners.push_back(liveness_ms(server.port()));
            burners_p50 = percentile(beside_burners, 0.50);
            burners_p99 = percentile(beside_burners, 0.99);

            auto submit = [&](const domain::RunSpec& spec) {
                domain::Job job = store->create_job(spec);
                return store->transition_job(job.id, domain::JobState::validating,
                                             {.event_kind = "state", .target_profile_id = profile.id});
            };
            auto start = SteadyClock::now();
            const ThreadTimes before = other_threads_times();
            const domain::Job chatty = submit(chatty_spec);
            const domain::Job second = submit(second_spec);
            // Every line, the two start events and the exit: the chatty
            // attempt's cursor reaches lines + 3.
            auto chatty_done = [&] {
                std::vector<domain::JobAttempt> attempts = store->list_attempts(chatty.id);
                return !attempts.empty() && attempts[0].provider_event_cursor >= Nat(static_cast<std::uint64_t>(lines + 3));
            };
            auto second_done = [&] { return domain::is_terminal(store->get_job(second.id)->state); };
            bool stored = false;
            const quvela::testing::Deadline deadline(600s);
            while (!deadline.passed()) {
                for (int i = 0; i < 20; ++i) {
                    double ms = liveness_ms(server.port());
                    if (ms < 0) ++failed_requests;
                    else if (!stored) busy.push_back(ms);
                }
                if (!stored) {
                    double ms = store_write_ms(server.port());
                    if (ms < 0) ++failed_requests;
                    else writes_busy.push_back(ms);
                }
                if (!stored && chatty_done()) {
                    stored = true;
                    seconds_to_store = std::chrono::duration<double>(SteadyClock::now() - start).count();
                    const ThreadTimes after = other_threads_times();
                    busy_times = {after.on_cpu - before.on_cpu, after.waiting - before.waiting};
                }
                if (stored && second_done()) break;
            }
            std::vector<std::string> got;
            for (const domain::JobEvent& e : store->list_events(chatty.id))
                if (e.kind == "provider_stdout") got.push_back(e.message);
            bool in_order = got.size() == static_cast<std::size_t>(lines);
            for (std::size_t i = 0; in_order && i < got.size(); ++i)
                in_order = got[i].rfind(std::to_string(i) + " ", 0) == 0;
            stored_in_order = in_order ? 1 : 0;
            second_succeeded = store->get_job(second.id)->state == domain::JobState::succeeded ? 1 : 0;
            idle_p50 = percentile(idle, 0.50);
            idle_p99 = percentile(idle, 0.99);
            busy_p50 = percentile(busy, 0.50);
            busy_p99 = percentile(busy, 0.99);
            busy_max = busy.empty() ? 0 : *std::max_element(busy.begin(), busy.end());
            busy_requests = static_cast<double>(busy.size());
            write_idle_p99 = percentile(writes_idle, 0.99);
            write_busy_p50 = percentile(writes_busy, 0.50);
            write_busy_p99 = percentile(writes_busy, 0.99);
            write_busy_max = writes_busy.empty() ? 0 : *std::max_element(writes_busy.begin(), writes_busy.end());
            server.stop();
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    if (stored_in_order == 0) state.SkipWithError("lines were lost or reordered");
    state.counters["seconds_to_store"] = seconds_to_store;
    state.counters["every_line_once_in_order"] = stored_in_order;
    state.counters["second_job_succeeded"] = second_succeeded;
    state.counters["live_idle_p50_ms"] = idle_p50;
    state.counters["live_idle_p99_ms"] = idle_p99;
    state.counters["live_busy_p50_ms"] = busy_p50;
    state.counters["live_busy_p99_ms"] = busy_p99;
    state.counters["live_busy_max_ms"] = busy_max;
    state.counters["live_busy_p99_minus_idle_ms"] = busy_p99 - idle_p99;
    state.counters["live_busy_p99_over_idle"] = idle_p99 > 0 ? busy_p99 / idle_p99 : 0;
    // While the backlog was stored: how long the server's threads waited for
    // a CPU beside the time they ran (a share near 1 is a machine too busy).
    state.counters["server_threads_cpu_s"] = busy_times.on_cpu;
    state.counters["server_threads_runqueue_wait_s"] = busy_times.waiting;
    state.counters["server_threads_wait_over_cpu"] = busy_times.on_cpu > 0 ? busy_times.waiting / busy_times.on_cpu : 0;
    state.counters["live_burners_p50_ms"] = burners_p50;
    state.counters["live_burners_p99_ms"] = burners_p99;
    state.counters["live_busy_p99_over_burners"] = burners_p99 > 0 ? busy_p99 / burners_p99 : 0;
    state.counters["live_busy_requests"] = busy_requests;
    // A store write made on the loop meanwhile waits for the slice that holds
    // the write lock: its latency beside its idle figure.
    state.counters["write_idle_p99_ms"] = write_idle_p99;
    state.counters["write_busy_p50_ms"] = write_busy_p50;
    state.counters["write_busy_p99_ms"] = write_busy_p99;
    state.counters["write_busy_max_ms"] = write_busy_max;
    state.counters["live_failed_requests"] = failed_requests;
}

}  // namespace

BENCHMARK(BM_ChattyJobBesideLivenessAndStaging)
    ->ArgNames({"lines"})
    ->Args({100'000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_SupervisedLinesIntoStore)
    ->ArgNames({"lines", "on_disk"})
    ->Args({100'000, 0})
    ->Args({2'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
