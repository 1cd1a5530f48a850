// The Slurm backend's polling against the real single-node cluster of the
// tests (tests/support/slurm), over loopback ssh: the commands one monitored
// job costs per minute at the profile's default poll interval (a job squeue
// shows, and one only sacct finds), each status read beside one bare
// `ssh host true` of the same connection; and the time from a job's end at
// the scheduler (its last instruction) to its terminal event at the stream's
// sink, at the default interval and at a short one; and the same time up to
// the store, with the real control-plane program driven over HTTP: the
// provider's terminal event as a row of the store's event table, the job's
// terminal state in its row, and that state as the HTTP API shows it.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "compute/scheduler/slurm.hpp"
#include "compute/ssh/workspace.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "domain/state_machine.hpp"
#include "persistence/sqlite.hpp"
#include "portable/json.hpp"
#include "support/api/server_process.hpp"
#include "support/bench.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"
#include "support/run_loop.hpp"
#include "support/slurm/cluster.hpp"
#include "support/ssh/agent.hpp"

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
    std::pair<Submission, std::string> held_job(scheduler::SchedulerBackend& backend, double poll) {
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
double commands_per_minute(scheduler::SchedulerBackend& backend, const Submission& submission) {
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
    scheduler::SchedulerBackend backend{std::make_unique<scheduler::SlurmDialect>(), bed().counting, bed().workspace};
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
    scheduler::SchedulerBackend backend{std::make_unique<scheduler::SlurmDialect>(), bed().plain, bed().workspace};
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

// ------------------------------------------------ up to the store, over HTTP

bool is_terminal_text(std::string_view state) {
    return state == "succeeded" || state == "failed" || state == "canceled";
}

// The real control plane (this build's program) with a Slurm profile per
// poll interval on the same cluster; ssh finds the key through an agent, as
// a user's would hand it over. The job's python3 on the login host appends
// the time it returned to a file: the job's last instruction.
struct ControlPlaneBed {
    quvela::testing::SlurmCluster& cluster = bed().cluster;
    fs::path dir = bench::make_bench_dir();
    quvela::testing::SshAgent agent{cluster.sshd(), dir / "agent"};
    api::testing::ServerProcess server{quvela::testing::control_plane_program(), dir / "cp",
                                       {agent.environment_entry()}};
    fs::path python_ends = cluster.sshd().remote_root() / "python-ends";
    std::map<double, std::string> profiles;

    ControlPlaneBed() {
        auto& sshd = cluster.sshd();
        const std::string fakes = sshd.fake_bin().string();
        sshd.add_fake_program("python3", "#!/bin/sh\n"
                                         "/usr/bin/python3 \"$@\"\n"
                                         "status=$?\n"
                                         "date +%s.%N >> " + python_ends.string() + "\n"
                                         "exit $status\n");
        // The job script's login shell resets PATH: a site-style sbatch puts
        // the fakes first again in a copy of the script it submits.
        sshd.add_fake_program("path-sbatch", "#!/bin/sh\n"
                                             "sed 's|^set -eu$|set -eu\\nexport PATH=" + fakes + ":$PATH|' submit.sbatch"
                                             " > .quvela-bench.sbatch\n"
                                             "exec sbatch --parsable .quvela-bench.sbatch\n");
    }
    ~ControlPlaneBed() {
        cluster.sshd().remove_fake_program("python3");
        cluster.sshd().remove_fake_program("path-sbatch");
        fs::remove_all(dir);
    }

    std::string profile(double poll) {
        auto found = profiles.find(poll);
        if (found != profiles.end()) return found->second;
        auto& sshd = cluster.sshd();
        const Json config = Json::object({{"host", Json("127.0.0.1")},
                                          {"user", Json("quvtest")},
                                          {"port", Json(static_cast<std::int64_t>(sshd.port()))},
                                          {"remote_root", Json(sshd.remote_root().string())},
                                          {"known_hosts_file", Json(sshd.known_hosts().string())},
                                          {"connect_timeout_seconds", Json(std::int64_t{120})},
                                          {"poll_interval_seconds", Json(poll)},
                                          {"sacct_command", Json(cluster.accounting_program().string())},
                                          {"sbatch_command", Json((sshd.fake_bin() / "path-sbatch").string())}});
        const Json body = Json::object(
            {{"name", Json("bench slurm " + std::to_string(poll))}, {"backend_type", Json("slurm")}, {"config", config}});
        const auto created = server.post("/api/v1/compute-profiles", write_json(body));
        if (created.status != 201) throw std::runtime_error("profile: " + created.raw);
        return profiles.emplace(poll, parse_json(created.body).at("id").as_string()).first->second;
    }

    std::string submit(double poll) {
        const std::string body = R"({"project_id":")" + server.project_id() +
                                 R"(","workflow_id":"protein.basic_md","mode":"demo","inputs":)"
                                 R"([{"logical_name":"structure","uri":"pdb:6EQE"}],"parameters":{}})";
        const auto created = server.post("/api/v1/jobs", body);
        if (created.status != 201) throw std::runtime_error("job: " + created.raw);
        const std::string id = parse_json(created.body).at("job").at("id").as_string();
        const auto submitted =
            server.post("/api/v1/jobs/" + id + "/submit", R"({"profile_id":")" + profile(poll) + R"("})");
        if (submitted.status != 200) throw std::runtime_error("submit: " + submitted.raw);
        return id;
    }
};

std::unique_ptr<ControlPlaneBed>& control_plane_slot() {
    static std::unique_ptr<ControlPlaneBed> slot;
    return slot;
}
ControlPlaneBed& control_plane() {
    auto& slot = control_plane_slot();
    if (!slot) slot = std::make_unique<ControlPlaneBed>();
    return *slot;
}

// When each of the three was first seen, by polling the store (a read-only
// connection of our own) and the HTTP API every 10 ms while the job runs.
struct StoreTimes {
    double provider_row = 0;  // the provider's terminal event in job_events
    double job_row = 0;       // jobs.state terminal
    double http = 0;          // GET /api/v1/jobs/{id} terminal
    std::string state;
    // ssh connections the login host accepted between the first two.
    std::int64_t connections_between = 0;
};

// Connections the login host's sshd has accepted so far, from its log.
std::int64_t accepted_connections(const quvela::testing::PrivateSshd& sshd) {
    const std::string log = files::read_file(sshd.directory() / "sshd.log");
    std::int64_t n = 0;
    for (std::size_t at = log.find("Accepted publickey"); at != std::string::npos;
         at = log.find("Accepted publickey", at + 1))
        ++n;
    return n;
}

StoreTimes watch_until_terminal(ControlPlaneBed& cp, const std::string& job) {
    persistence::ConnectionSettings settings;
    settings.create = false;
    auto db = persistence::Connection::open(cp.server.dir() / "data" / "quvela.db", settings);
    StoreTimes seen;
    const quvela::testing::Deadline deadline(10min);
    while (seen.http == 0 || seen.provider_row == 0 || seen.job_row == 0) {
        if (deadline.passed()) throw std::runtime_error("the job did not end: " + job);
        if (seen.provider_row == 0) {
            auto rows = db.prepare("SELECT payload_json FROM job_events WHERE job_id = ?1 ORDER BY sequence");
            rows.bind(1, job);
            while (rows.step()) {
                const Json payload = parse_json(rows.text(0));
                const Json* state = payload.find("state");
                if (payload.find("provider_payload") && state && state->is_string() &&
                    is_terminal_text(state->as_string())) {
                    seen.provider_row = seconds_since_epoch();
                    seen.connections_between = -accepted_connections(cp.cluster.sshd());
                    break;
                }
            }
        }
        if (seen.job_row == 0) {
            auto row = db.prepare("SELECT state FROM jobs WHERE id = ?1");
            row.bind(1, job);
            if (row.step() && is_terminal_text(row.text(0))) {
                seen.job_row = seconds_since_epoch();
                seen.connections_between += accepted_connections(cp.cluster.sshd());
            }
        }
        if (seen.http == 0) {
            const auto reply = cp.server.get("/api/v1/jobs/" + job);
            if (reply.status == 200) {
                const std::string state = parse_json(reply.body).at("state").as_string();
                if (is_terminal_text(state)) {
                    seen.http = seconds_since_epoch();
                    seen.state = state;
                }
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return seen;
}

double last_python_end(const fs::path& path) {
    const auto lines = text::split(text::strip(files::read_file(path)), '\n');
    if (lines.empty() || lines.back().empty()) throw std::runtime_error("the job's python3 left no end time");
    return std::stod(lines.back());
}

struct StoreLatency {
    double poll = 0;
    std::vector<double> provider_row, job_row, http, connections_between;
};
std::vector<StoreLatency>& store_latencies() {
    static std::vector<StoreLatency> measured;
    return measured;
}
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_job_end_to_terminal_in_store(benchmark::State& state) {
    const double poll = state.range(0) == 0 ? DEFAULT_POLL_SECONDS : SHORT_POLL_SECONDS;
    ControlPlaneBed& cp = control_plane();
    StoreLatency measured;
    measured.poll = poll;
    for (auto _ : state) {
        fs::remove(cp.python_ends);
        const std::string job = cp.submit(poll);
        const StoreTimes seen = watch_until_terminal(cp, job);
        if (seen.state != "succeeded") throw std::runtime_error("the job ended " + seen.state);
        const double ended = last_python_end(cp.python_ends);
        measured.provider_row.push_back(seen.provider_row - ended);
        measured.job_row.push_back(seen.job_row - ended);
        measured.http.push_back(seen.http - ended);
        measured.connections_between.push_back(static_cast<double>(seen.connections_between));
    }
    state.counters["provider_row_s"] = median(measured.provider_row);
    state.counters["job_row_s"] = median(measured.job_row);
    state.counters["http_s"] = median(measured.http);
    store_latencies().push_back(measured);
}
BENCHMARK(BM_job_end_to_terminal_in_store)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

// The baseline of the figures above: one bare `ssh host true` of the same
// connection, as the status reads make one per command.
void BM_bare_ssh_true(benchmark::State& state) {
    auto& sshd = bed().cluster.sshd();
    for (auto _ : state)
        bench::run_quietly({sshd.ssh_program().string(), "-p", std::to_string(sshd.port()), "-o",
                            "UserKnownHostsFile=" + sshd.known_hosts().string(), "-o", "BatchMode=yes",
                            "quvtest@127.0.0.1", "true"});
}
BENCHMARK(BM_bare_ssh_true)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto bare = reporter.times.find("BM_bare_ssh_true/iterations:10/real_time");
    const double bare_s = bare == reporter.times.end() ? 0 : bare->second / 1e3;
    if (!store_latencies().empty()) std::printf("\njob end at the scheduler to its terminal state (median of runs; "
                                                "s, and in poll intervals / bare ssh round trips)\n");
    for (const StoreLatency& m : store_latencies()) {
        auto all = [](const std::vector<double>& values) {
            std::string text;
            for (double v : values) {
                char cell[32];
                std::snprintf(cell, sizeof cell, "%s%.2f", text.empty() ? "" : " ", v);
                text += cell;
            }
            return text;
        };
        auto line = [&](const char* what, const std::vector<double>& values) {
            const double mid = median(values);
            std::printf("  %.1f s poll, %-32s %6.2f s  %5.2fx interval  %5.1fx ssh  (runs: %s)\n", m.poll, what, mid,
                        mid / m.poll, bare_s > 0 ? mid / bare_s : 0.0, all(values).c_str());
        };
        line("provider event row in the store", m.provider_row);
        line("job row terminal in the store", m.job_row);
        line("terminal state over HTTP", m.http);
        std::printf("  %.1f s poll, ssh connections from the provider's row to the job's: median %.0f (runs: %s)\n",
                    m.poll, median(m.connections_between), all(m.connections_between).c_str());
    }
    if (bare_s > 0) std::printf("bare ssh true %.3f s\n", bare_s);
    control_plane_slot().reset();
    benchmark::Shutdown();
    // The cluster stops before static destruction.
    return 0;
}
