// A job on an SSH workstation over loopback ssh to a private sshd
// (tests/support/ssh): create-to-succeeded through the workstation backend
// (stage, launch, supervised run, the event stream to its terminal event)
// beside the same entry script run by `ssh host python3 ...` in a copy of
// the bundle; the ssh connections one monitored job costs per minute; and,
// from the time one connection spends before it is authenticated, how many
// jobs one sshd with the default MaxStartups (10:30:100) can monitor before
// it starts refusing connections.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "compute/ssh/rsync_workspace.hpp"
#include "compute/ssh/workstation.hpp"
#include "support/bench.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/run_loop.hpp"
#include "support/ssh/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute::ssh;
using namespace std::chrono_literals;
using quvela::compute::JobBundle;

// The demo workflow's shape: a few lines of output and one result file.
const char* const DEMO_SCRIPT =
    "import json, os\n"
    "for step in range(5):\n"
    "    print('demo step %d' % step, flush=True)\n"
    "os.makedirs('outputs', exist_ok=True)\n"
    "json.dump({'mode': 'demo'}, open('outputs/demo-result.json', 'w'))\n"
    "json.dump({'artifacts': ['outputs/demo-result.json']}, open('result-manifest.json', 'w'))\n";

// MaxStartups 10:30:100: from 10 unauthenticated connections on, sshd
// refuses new ones with a probability of 30 %.
constexpr double MAX_STARTUPS_BEGIN = 10;

// Measured by BM_monitoring_connections, printed by main.
double monitored_connections_per_minute = 0;

// Counts the commands the backend runs, each one ssh connection.
class CountingRunner : public SshRunner {
public:
    explicit CountingRunner(std::shared_ptr<const SshRunner> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<SshCommandResult> run(SshConnectionConfig config, SshCommand command) const override {
        ++count;
        co_return co_await inner_->run(std::move(config), std::move(command));
    }
    mutable std::atomic<long> count{0};

private:
    std::shared_ptr<const SshRunner> inner_;
};

struct Peer {
    explicit Peer(bool sharing) : sshd(options(sharing)) { start(); }
    static testing::SshdOptions options(bool sharing) {
        testing::SshdOptions o;
        o.connection_sharing = sharing;
        return o;
    }
    testing::PrivateSshd sshd;
    fs::path dir = bench::make_bench_dir();
    std::shared_ptr<OpenSshRunner> ssh = std::make_shared<OpenSshRunner>(sshd.ssh_program().string());
    std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>(ssh);
    std::shared_ptr<RoutedSshWorkspace> routed = std::make_shared<RoutedSshWorkspace>(
        std::make_shared<OpenSshWorkspace>(runner, sshd.sftp_program().string()),
        std::make_shared<RsyncSshWorkspace>(ssh, sshd.rsync_program().string()));
    SshWorkstationBackend backend{runner, routed, SshWorkstationBackend::Settings{}};
    domain::ComputeProfile profile;

    void start() {
        sshd.add_fake_program("python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
        const SshConnectionConfig c = sshd.connection();
        profile.name = "workstation";
        profile.backend_type = domain::ComputeBackendType::ssh;
        profile.config = Json::object({{"host", Json(c.host)},
                                       {"user", Json(*c.user)},
                                       {"port", Json(c.port)},
                                       {"remote_root", Json(c.remote_root)},
                                       {"known_hosts_file", Json(*c.known_hosts_file)},
                                       {"python_command", Json("/usr/bin/python3")}});
        profile = domain::build(profile);
    }
    ~Peer() { fs::remove_all(dir); }

    JobBundle bundle(const std::string& script) { return compute::testing::script_bundle(dir / "bundles", script); }
    std::vector<std::string> ssh_command(std::vector<std::string> remote) const {
        std::vector<std::string> argv{sshd.ssh_program().string(), "-o",
                                      "UserKnownHostsFile=" + sshd.known_hosts().string(), "-p",
                                      std::to_string(sshd.port()), "quvtest@127.0.0.1"};
        argv.insert(argv.end(), remote.begin(), remote.end());
        return argv;
    }
};

Peer& peer() {
    static Peer p(false);
    return p;
}

// The same server with the user's configuration sharing one connection.
Peer& shared_peer() {
    static Peer p(true);
    return p;
}

// The TCP connections made to a port while it runs: the local ports of the
// established loopback connections to it, sampled every 10 ms from
// /proc/net/tcp (a connection lives far longer than that: it authenticates).
class ConnectionCounter {
public:
    explicit ConnectionCounter(int port) : port_(port), thread_([this] { sample(); }) {}
    ~ConnectionCounter() { stop(); }
    std::size_t stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return seen_.size();
    }

private:
    void sample() {
        char port_hex[8];
        std::snprintf(port_hex, sizeof port_hex, "%04X", port_);
        while (!done_) {
            std::ifstream in("/proc/net/tcp");
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                if (state != "01" || remote.size() < 5 || remote.substr(remote.size() - 4) != port_hex) continue;
                seen_.insert(local);
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    int port_;
    std::atomic<bool> done_{false};
    std::set<std::string> seen_;
    std::thread thread_;
};

// TCP connections per minute of the last monitoring run, by peer.
double tcp_per_minute[2] = {0, 0};

void stream_to_end(Peer& p, const compute::Submission& s) {
    testing::run(p.backend.stream_events(s, Integer(0), [](std::vector<compute::BackendEvent>) -> boost::asio::awaitable<void> {
        co_return;
    }));
}

void demo_job(benchmark::State& state, Peer& p) {
    long commands = 0;
    for (auto _ : state) {
        const JobBundle b = p.bundle(DEMO_SCRIPT);
        const long before = p.runner->count;
        const compute::StagedJob staged = testing::run(p.backend.stage(b, p.profile));
        const compute::Submission s = testing::run(p.backend.submit(staged, p.profile));
        stream_to_end(p, s);
        commands += p.runner->count - before;
    }
    state.counters["ssh_commands"] = static_cast<double>(commands) / static_cast<double>(state.iterations());
}

void BM_workstation_demo_job(benchmark::State& state) { demo_job(state, peer()); }
void BM_workstation_demo_job_shared(benchmark::State& state) { demo_job(state, shared_peer()); }

// The same entry script in a bundle copy already on the host.
void BM_ssh_python_directly(benchmark::State& state) {
    Peer& p = peer();
    const JobBundle b = p.bundle(DEMO_SCRIPT);
    const fs::path copy = p.sshd.remote_root() / "direct";
    fs::create_directories(copy);
    fs::copy(b.root, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    p.sshd.give_to_remote_user(copy);
    for (auto _ : state)
        bench::run_quietly(p.ssh_command({"cd", copy.string(), "&&", "python3", "workflow/entrypoint.py"}));
}

// Commands one monitored job's stream runs while the job runs quietly, at
// the default poll interval, scaled to a minute.
void monitoring(benchmark::State& state, Peer& p, int which) {
    const JobBundle b = p.bundle("import time\ntime.sleep(12)\n");
    const compute::StagedJob staged = testing::run(p.backend.stage(b, p.profile));
    const compute::Submission s = testing::run(p.backend.submit(staged, p.profile));
    double per_minute = 0;
    for (auto _ : state) {
        const long before = p.runner->count;
        const auto started = std::chrono::steady_clock::now();
        ConnectionCounter tcp(p.sshd.port());
        stream_to_end(p, s);
        const std::size_t connections = tcp.stop();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        per_minute = static_cast<double>(p.runner->count - before) * 60.0 / seconds;
        tcp_per_minute[which] = static_cast<double>(connections) * 60.0 / seconds;
    }
    state.counters["commands_per_minute"] = per_minute;
    state.counters["tcp_per_minute"] = tcp_per_minute[which];
    if (which == 0) monitored_connections_per_minute = per_minute;
}

void BM_monitoring_connections(benchmark::State& state) { monitoring(state, peer(), 0); }
void BM_monitoring_connections_shared(benchmark::State& state) { monitoring(state, shared_peer(), 1); }

// The time of a connection that only authenticates: an upper bound of the
// time it counts against MaxStartups.
void BM_ssh_connection(benchmark::State& state) {
    Peer& p = peer();
    for (auto _ : state) bench::run_quietly(p.ssh_command({"true"}));
}

BENCHMARK(BM_workstation_demo_job)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ssh_python_directly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_monitoring_connections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ssh_connection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_workstation_demo_job_shared)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_monitoring_connections_shared)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double job = reporter.time_of("BM_workstation_demo_job/iterations:3/real_time"),
                 direct = reporter.time_of("BM_ssh_python_directly/iterations:3/real_time"),
                 connection = reporter.time_of("BM_ssh_connection/iterations:10/real_time");
    if (job > 0 && direct > 0)
        std::printf("\ndemo job create-to-succeeded %.0f ms, ssh python3 directly %.0f ms, ratio %.1f\n", job, direct,
                    job / direct);
    if (connection > 0) {
        // Connections per minute that keep fewer than MAX_STARTUPS_BEGIN
        // unauthenticated at once, each counted for a whole connection's time.
        const double sustainable_per_minute = MAX_STARTUPS_BEGIN / (connection / 1e3) * 60.0;
        std::printf("one connection %.0f ms: at most %.0f connections per minute before MaxStartups 10:30:100 "
                    "refuses any\n",
                    connection, sustainable_per_minute);
        if (monitored_connections_per_minute > 0)
            std::printf("one monitored job: %.0f connections per minute; one sshd monitors about %.0f jobs\n",
                        monitored_connections_per_minute, sustainable_per_minute / monitored_connections_per_minute);
    }
    const double shared_job = reporter.time_of("BM_workstation_demo_job_shared/iterations:3/real_time");
    if (shared_job > 0 && direct > 0)
        std::printf("with connection sharing: demo job %.0f ms, ratio %.1f to ssh python3 directly\n", shared_job,
                    shared_job / direct);
    if (tcp_per_minute[0] > 0 || tcp_per_minute[1] > 0)
        std::printf("one monitored job, TCP connections to sshd per minute: %.0f without sharing, %.0f with\n",
                    tcp_per_minute[0], tcp_per_minute[1]);
    benchmark::Shutdown();
    return 0;
}
