// Idle local jobs: 100 jobs whose child only sleeps, each followed by a
// monitor's event stream into a real job store on one loop, as the control
// plane runs them. Figures: the CPU this process (the monitors) and the 100
// supervisors spend per second of wall time, beside this process idle with
// no job in the same run; and the time from a child's last output before it
// exits to its terminal event in the store.
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compute/local/local_backend.hpp"
#include "compute/local/supervisor_files.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "domain/records.hpp"
#include "domain/state_machine.hpp"
#include "persistence/repository.hpp"
#include "portable/json.hpp"
#include "support/local/execution.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quvela;
using namespace std::chrono_literals;

constexpr int JOBS = 100;
constexpr auto WINDOW = 6s;

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// CPU time read from the scheduler's own count (the process's CPU-time
// clock): the tick-sampled utime and stime of getrusage and /proc/PID/stat
// can report a start-up's time seconds later, inside the window.
double clock_seconds(clockid_t clock) {
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double self_cpu_seconds() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// The CPU time of a process, in seconds; 0 when it is gone.
double process_cpu_seconds(pid_t pid) {
    clockid_t clock{};
    if (::clock_getcpuclockid(pid, &clock) != 0) return 0;
    return clock_seconds(clock);
}

compute::JobBundle bundle_for(const fs::path& dir, const domain::Job& job, const domain::JobAttempt& attempt,
                              const std::string& script) {
    fs::create_directories(dir / "workflow");
    std::ofstream(dir / "manifest.json") << "{}";
    std::ofstream(dir / "workflow/entrypoint.py") << script;
    compute::JobBundle bundle;
    bundle.run_spec_id = job.run_spec_id;
    bundle.id = job.run_spec_id;
    bundle.attempt_id = attempt.id;
    bundle.root = dir.string();
    bundle.manifest_path = (dir / "manifest.json").string();
    bundle.manifest_sha256 = sha256_file(dir / "manifest.json");
    bundle.command.executable = "python3";
    bundle.command.arguments = {"workflow/entrypoint.py"};
    return domain::build(bundle);
}

struct Shared {
    compute::local::LocalBackend& backend;
    persistence::SQLiteRepository& store;
    const domain::ComputeProfile& profile;
    std::vector<pid_t>& supervisors;
    std::vector<double>& ended_at;
    std::atomic<int>& started;
    std::atomic<int>& finished;
};

// One job as the orchestrator runs it: staged, submitted, its events stored
// until its terminal one.
asio::awaitable<void> monitor(Shared& s, int index, compute::JobBundle bundle, e2e::SubmittedJob submitted) {
    compute::StagedJob staged = co_await s.backend.stage(bundle, s.profile);
    compute::Submission submission = co_await s.backend.submit(staged, s.profile);
    if (index < JOBS) {
        Json status = parse_json(files::read_file(fs::path(staged.staged_root) / compute::local::STATUS_FILE));
        s.supervisors[static_cast<std::size_t>(index)] = static_cast<pid_t>(status.at("supervisor_pid").as_int64());
    }
    ++s.started;
    const Uuid job_id = submitted.job.id, attempt_id = submitted.attempt.id;
    compute::EventSink sink = [&s, index, job_id,
                               attempt_id](std::vector<compute::BackendEvent> batch) -> asio::awaitable<void> {
        std::vector<persistence::ProviderEvent> records;
        for (const compute::BackendEvent& e : batch) records.push_back(e2e::provider_event(e, job_id, attempt_id));
        s.store.record_provider_events(records);
        for (const compute::BackendEvent& e : batch)
            if (e.state && domain::is_terminal(*e.state)) s.ended_at[static_cast<std::size_t>(index)] = wall_seconds();
        co_return;
    };
    co_await s.backend.stream_events(submission, 0, sink);
    ++s.finished;
}

struct Run {
    double monitors_core = 0;     // this process, cores
    double supervisors_core = 0;  // the supervisors together, cores
    double idle_core = 0;         // this process with no job
    std::vector<double> end_lags;  // seconds
};

Run measure(const fs::path& root) {
    Run out;
    persistence::SQLiteRepository store(root / "quvela.db");
    const domain::ComputeProfile profile = e2e::local_profile();
    store.save_compute_profile(profile);
    std::unique_ptr<compute::local::LocalBackend> owned_backend = e2e::local_backend(root);
    compute::local::LocalBackend& backend = *owned_backend;
    asio::io_context loop;
    auto work_guard = asio::make_work_guard(loop);
    std::thread serving([&] { loop.run(); });

    // The loop alone, for the same window.
    {
        double cpu = self_cpu_seconds();
        std::this_thread::sleep_for(WINDOW);
        out.idle_core = (self_cpu_seconds() - cpu) / std::chrono::duration<double>(WINDOW).count();
    }

    std::vector<pid_t> supervisors(JOBS, 0);
    std::vector<double> ended_at(JOBS + 5, 0);
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    Shared shared{backend, store, profile, supervisors, ended_at, started, finished};
    auto launch = [&](int index, const std::string& script) {
        const e2e::SubmittedJob submitted = e2e::submitted_job(store, profile);
        compute::JobBundle bundle =
            bundle_for(root / ("bundle-" + std::to_string(index)), submitted.job, submitted.attempt, script);
        asio::co_spawn(loop, monitor(shared, index, bundle, submitted), asio::detached);
    };

    const std::string sleeper = "import time\ntime.sleep(40)\n";
    for (int i = 0; i < JOBS; ++i) launch(i, sleeper);
    while (started < JOBS) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(6s);  // past start-up
    std::vector<double> before(JOBS);
    for (int i = 0; i < JOBS; ++i) before[i] = process_cpu_seconds(supervisors[i]);
    double cpu = self_cpu_seconds();
    std::this_thread::sleep_for(WINDOW);
    const double window = std::chrono::duration<double>(WINDOW).count();
    out.monitors_core = (self_cpu_seconds() - cpu) / window;
    double supervisors_cpu = 0;
    for (int i = 0; i < JOBS; ++i) supervisors_cpu += process_cpu_seconds(supervisors[i]) - before[i];
    out.supervisors_core = supervisors_cpu / window;

    // Jobs that end while the 100 sleep: the child writes when it is about
    // to exit, and the time its terminal event was stored is taken.
    std::vector<std::string> marks;
    for (int i = 0; i < 5; ++i) {
        const fs::path mark = root / ("ended-" + std::to_string(i));
        launch(JOBS + i, "import time\ntime.sleep(1.5)\nopen(" + write_json(Json(mark.string())) +
                             ", 'w').write(repr(time.time()))\n");
        marks.push_back(mark.string());
    }
    while (finished < 5) std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 5; ++i) {
        std::ifstream in(marks[static_cast<std::size_t>(i)]);
        double written = 0;
        in >> written;
        out.end_lags.push_back(ended_at[static_cast<std::size_t>(JOBS + i)] - written);
    }
    for (pid_t pid : supervisors)
        if (pid > 1) ::kill(-pid, SIGTERM);
    for (pid_t pid : supervisors)
        if (pid > 1) ::kill(pid, SIGTERM);
    while (finished < JOBS + 5) std::this_thread::sleep_for(50ms);
    work_guard.reset();
    loop.stop();
    serving.join();
    return out;
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("quvela-bench-idle-" + std::to_string(::getpid()));
    fs::create_directories(root);
    Run run = measure(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::sort(run.end_lags.begin(), run.end_lags.end());
    std::printf("%d sleeping local jobs over %.0f s: monitors (this process) %.1f%% of a core, supervisors %.1f%% "
                "together, %.1f%% in all; this process idle with no job %.1f%%\n",
                JOBS, std::chrono::duration<double>(WINDOW).count(), run.monitors_core * 100,
                run.supervisors_core * 100, (run.monitors_core + run.supervisors_core) * 100, run.idle_core * 100);
    std::printf("child exit to terminal event stored: median %.0f ms, max %.0f ms (5 jobs)\n",
                run.end_lags[run.end_lags.size() / 2] * 1000, run.end_lags.back() * 1000);
    return 0;
}
