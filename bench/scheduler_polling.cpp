// The Slurm backend's polling against the real single-node cluster of the
// tests (tests/support/slurm), over loopback ssh: the commands one monitored
// job costs per minute at the profile's default poll interval (a job squeue
// shows, and one only sacct finds), each status read beside one bare
// `ssh host true` of the same connection; and the time from a job's end at
// the scheduler (its last instruction) to its terminal event at the stream's
// sink, at the default interval and at a short one.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "compute/scheduler/slurm.hpp"
#include "compute/ssh/workspace.hpp"
#include "domain/state_machine.hpp"
#include "files.hpp"
#include "support/bench.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/run_loop.hpp"
#include "support/slurm/cluster.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
using namespace std::chrono_literals;

constexpr double DEFAULT_POLL_SECONDS = 2.0;
constexpr double SHORT_POLL_SECONDS = 0.2;
constexpr auto POLLING_WINDOW = 30s;

// Counts the commands the backend runs, each one ssh connection.
class CountingRunner : public ssh::SshRunner {
public:
    explicit CountingRunner(std::shared_ptr<const ssh::SshRunner> inner) : inner_(std::move(inner)) {}
    asio::awaitable<ssh::SshCommandResult> run(ssh::SshConnectionConfig config, ssh::SshCommand command) const override {
        ++count;
        co_return co_await inner_->run(std::move(config), std::move(command));
    }
    mutable std::atomic<std::int64_t> count{0};

private:
    std::shared_ptr<const ssh::SshRunner> inner_;
};

struct Bed {
    quvela::testing::SlurmCluster& cluster = quvela::testing::shared_slurm_cluster();
    std::shared_ptr<ssh::OpenSshRunner> plain =
        std::make_shared<ssh::OpenSshRunner>(cluster.sshd().ssh_program().string());
    std::shared_ptr<CountingRunner> counting = std::make_shared<CountingRunner>(plain);
    std::shared_ptr<ssh::OpenSshWorkspace> workspace =
        std::make_shared<ssh::OpenSshWorkspace>(plain, cluster.sshd().sftp_program().string());
    fs::path local = bench::make_bench_dir();

    domain::ComputeProfile profile(double poll, bool accounting = true) {
        auto& sshd = cluster.sshd();
        Json config = Json::object({{"host", Json("127.0.0.1")},
                                    {"user", Json("quvtest")},
                                    {"port", Json(static_cast<std::int64_t>(sshd.port()))},
                                    {"remote_root", Json(sshd.remote_root().string())},
                                    {"known_hosts_file", Json(sshd.known_hosts().string())},
                                    {"connect_timeout_seconds", Json(std::int64_t{120})},
                                    {"poll_interval_seconds", Json(poll)}});
        if (accounting) config = config.with("sacct_command", Json(cluster.accounting_program().string()));
        domain::ComputeProfile p;
        p.name = "bench slurm";
        p.backend_type = ComputeBackendType::slurm;
        p.config = config;
        return domain::build(std::move(p));
    }

    // A job that waits for `release` in its stage directory, then writes
    // the time of its end and exits.
    std::pair<Submission, std::string> held_job(scheduler::SlurmSshBackend& backend, double poll) {
        JobBundle b = compute::testing::script_bundle(local / "bundles",
                                             "import os, time\n"
                                             "while not os.path.exists('release'):\n"
                                             "    time.sleep(0.02)\n"
                                             "open('ended', 'w').write(repr(time.time()))\n");
        StagedJob staged = quvela::testing::run(backend.stage(b, profile(poll)));
        Submission submission = quvela::testing::run(backend.submit(staged, profile(poll)));
        return {submission, staged.staged_root};
    }
};

Bed& bed() {
    static Bed instance;
    return instance;
}

double seconds_since_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A stream over a job for a fixed window; the commands it ran per minute.
double commands_per_minute(scheduler::SlurmSshBackend& backend, const Submission& submission) {
    asio::io_context loop;
    const std::int64_t before = bed().counting->count;
    const auto start = std::chrono::steady_clock::now();
    EventSink sink = [](BackendEvent) -> asio::awaitable<void> { co_return; };
    auto stream = asio::co_spawn(loop, backend.stream_events(submission, 0, std::move(sink)), asio::use_future);
    loop.run_for(POLLING_WINDOW);
    loop.stop();
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
    return static_cast<double>(bed().counting->count - before) / minutes;
}

void BM_status_polling_commands_per_minute(benchmark::State& state) {
    const bool visible = state.range(0) == 1;
    scheduler::SlurmSshBackend backend{bed().counting, bed().workspace};
    Submission submission;
    std::string root;
    if (visible) {
        std::tie(submission, root) = bed().held_job(backend, DEFAULT_POLL_SECONDS);
    } else {
        // A job no squeue shows, which sacct (the real one: no accounting
        // daemon) cannot find either: the two-command pass.
        submission.staged_job_id = Uuid::random_v4();
        submission.provider_job_id = "999999";
        submission.metadata = Json::object({{"remote_root", Json(bed().cluster.sshd().remote_root().string())}});
        quvela::testing::run(backend.restore_submission(submission, bed().profile(DEFAULT_POLL_SECONDS, false)));
    }
    double per_minute = 0;
    for (auto _ : state) per_minute = commands_per_minute(backend, submission);
    if (visible) std::ofstream(fs::path(root) / "release") << "go";

    // One status read beside one bare ssh round trip.
    const auto read_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) quvela::testing::run(backend.status(submission));
    const double read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - read_start).count() / 5;
    const auto bare_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        bench::run_quietly({bed().cluster.sshd().ssh_program().string(), "-p",
                            std::to_string(bed().cluster.sshd().port()), "-o",
                            "UserKnownHostsFile=" + bed().cluster.sshd().known_hosts().string(), "-o",
                            "BatchMode=yes", "quvtest@127.0.0.1", "true"});
    const double bare_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bare_start).count() / 5;

    state.counters["commands_per_minute"] = per_minute;
    state.counters["status_read_s"] = read_seconds;
    state.counters["bare_ssh_s"] = bare_seconds;
    state.counters["read_vs_bare_ssh"] = read_seconds / bare_seconds;
    std::printf("status polling (%s): %.1f commands per minute at a %.1f s interval; one status read %.3f s, "
                "%.2fx a bare ssh round trip (%.3f s)\n",
                visible ? "job in squeue" : "job in neither squeue nor sacct", per_minute, DEFAULT_POLL_SECONDS,
                read_seconds, read_seconds / bare_seconds, bare_seconds);
}
BENCHMARK(BM_status_polling_commands_per_minute)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_job_end_to_terminal_event(benchmark::State& state) {
    const double poll = state.range(0) == 0 ? DEFAULT_POLL_SECONDS : SHORT_POLL_SECONDS;
    scheduler::SlurmSshBackend backend{bed().plain, bed().workspace};
    double latency = 0;
    for (auto _ : state) {
        auto [submission, root] = bed().held_job(backend, poll);
        double terminal_at = 0;
        EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
            if (e.state == JobState::running) std::ofstream(fs::path(root) / "release") << "go";
            if (e.state && domain::is_terminal(*e.state)) terminal_at = seconds_since_epoch();
            co_return;
        };
        quvela::testing::run(backend.stream_events(submission, 0, std::move(sink)));
        const double ended_at = std::stod(files::read_file(fs::path(root) / "ended"));
        latency = terminal_at - ended_at;
    }
    state.counters["end_to_terminal_s"] = latency;
    state.counters["vs_poll_interval"] = latency / poll;
    std::printf("job end to terminal event: %.2f s at a %.1f s poll interval (%.2fx the interval)\n", latency, poll,
                latency / poll);
}
BENCHMARK(BM_job_end_to_terminal_event)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The cluster stops before static destruction.
    return 0;
}
