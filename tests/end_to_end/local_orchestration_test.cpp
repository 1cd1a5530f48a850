// Jobs from created to their end through the worker, the orchestrator and
// the local backend with the real program as supervisor: demo and dry-run
// molecular dynamics with verified artifacts, a restart of the control-plane
// process in the middle of a run, and cancels left over from the last start,
// also of a job whose submission was never stored.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "compute/local/supervisor_files.hpp"
#include "domain/state_machine.hpp"
#include "jobs/orchestrator.hpp"
#include "jobs/worker.hpp"
#include "core/process.hpp"
#include "support/api/server_process.hpp"
#include "support/eventually.hpp"
#include "support/local/execution.hpp"
#include "support/temp_dir.hpp"
#include "support/workflows/runs.hpp"
#include "workflows/bundle_builder.hpp"

namespace quvela::e2e {
namespace {

using namespace std::chrono_literals;
using domain::JobState;

// The job's own states in the order its events record them. The provider's
// report of its end is left out: only finalisation makes the job succeed.
std::vector<std::string> states_of(const std::vector<domain::JobEvent>& events) {
    std::vector<std::string> out;
    for (const domain::JobEvent& e : events) {
        if (!e.state) continue;
        if (e.provider_payload.find("provider_sequence") && domain::is_terminal(*e.state)) continue;
        std::string state(domain::to_text(*e.state));
        if (out.empty() || out.back() != state) out.push_back(state);
    }
    return out;
}

const std::vector<std::string> FROM_VALIDATING_TO_SUCCEEDED{"validating", "staging",    "submitted",
                                                            "running",    "finalizing", "succeeded"};

// The job's stored provider events carry the supervisor's sequence 1..n,
// each once, in order, and end with the successful exit.
void expect_provider_events_whole(const std::vector<domain::JobEvent>& all) {
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].sequence, all[i].sequence);
    std::vector<domain::JobEvent> events;
    for (const domain::JobEvent& e : all)
        if (e.provider_payload.find("provider_sequence")) events.push_back(e);
    ASSERT_GE(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(Nat::from_json(*events[i].provider_payload.find("provider_sequence")), Nat(i + 1));
    EXPECT_EQ(events[0].message, "Detached process submitted");
    EXPECT_EQ(events[1].message, "Detached process running");
    EXPECT_EQ(events.back().message, "Process exited with code 0");
}

void expect_verified_artifacts(ControlPlane& cp, const domain::Job& job, const std::string& result_name) {
    std::vector<domain::Artifact> artifacts = cp.store.list_artifacts(job.id);
    bool result_found = false;
    for (const domain::Artifact& a : artifacts) {
        SCOPED_TRACE(a.logical_name);
        ASSERT_TRUE(a.local_uri);
        ASSERT_TRUE(a.local_uri->starts_with("file://"));
        fs::path file = a.local_uri->substr(7);
        ASSERT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(sha256_file(file), a.sha256);
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), a.size_bytes);
        EXPECT_EQ(a.sync_state, domain::ArtifactSyncState::verified);
        if (a.logical_name.ends_with(result_name)) result_found = true;
    }
    EXPECT_TRUE(result_found) << result_name << " was not recorded";
}

TEST(LocalOrchestration, NonScientificMolecularDynamicsGoesFromCreatedToSucceeded) {
    struct Case {
        domain::ExecutionMode mode;
        const char* result;
    } cases[] = {{domain::ExecutionMode::demo, "demo-result.json"},
                 {domain::ExecutionMode::dry_run, "dry_run-result.json"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        testing::TempDir dir;
        ControlPlane cp(dir.path());
        domain::ComputeProfile profile = local_profile();
        cp.store.save_compute_profile(profile);
        domain::Job job = cp.submit(workflows::testing::basic_md_run(c.mode), profile);

        EXPECT_TRUE(run(cp.loop, cp.worker.run_once()));
        domain::Job done = run(cp.loop, cp.orchestrator.wait(job.id));
        EXPECT_EQ(done.state, JobState::succeeded);
        EXPECT_FALSE(run(cp.loop, cp.worker.run_once())) << "nothing else was claimable";

        std::vector<domain::JobEvent> events = cp.store.list_events(job.id);
        EXPECT_EQ(states_of(events), FROM_VALIDATING_TO_SUCCEEDED);
        expect_provider_events_whole(events);
        expect_verified_artifacts(cp, job, c.result);
        std::vector<domain::JobAttempt> attempts = cp.store.list_attempts(job.id);
        ASSERT_EQ(attempts.size(), 1u);
        EXPECT_TRUE(attempts[0].provider_job_id->starts_with("local-"));
    }
}

std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

// The first control-plane process of the restart test: launches the job and
// monitors it until it is killed.
TEST(LocalOrchestration, DISABLED_ControlPlaneProcess) {
    ControlPlane cp(required_env("QUVELA_E2E_DATA_DIR"));
    ASSERT_TRUE(run(cp.loop, cp.worker.run_once()));
    run(cp.loop, cp.orchestrator.wait(Uuid::parse_or_throw(required_env("QUVELA_E2E_JOB"))));
}

// The job's status record, once its supervisor has published one.
std::optional<Json> published_status(const fs::path& data) {
    std::error_code ec;
    for (const fs::directory_entry& stage : fs::directory_iterator(data / "local-jobs", ec)) {
        const fs::path file = stage.path() / compute::local::STATUS_FILE;
        if (fs::exists(file)) return parse_json(files::read_file(file));
    }
    return std::nullopt;
}

// Holds the job's whole process group stopped, so that the control plane is
// surely killed while the job runs; lets it go on when released or left.
class HeldGroup {
public:
    explicit HeldGroup(pid_t leader) : leader_(leader) { ::kill(-leader_, SIGSTOP); }
    ~HeldGroup() { release(); }
    void release() {
        if (leader_ > 0) ::kill(-leader_, SIGCONT);
        leader_ = -1;
    }

private:
    pid_t leader_;
};

TEST(LocalOrchestration, KilledControlPlaneIsReconnectedAndTheJobFinishes) {
    testing::TempDir dir;
    domain::ComputeProfile profile = local_profile();
    domain::Job job;
    {
        ControlPlane first(dir.path());
        first.store.save_compute_profile(profile);
        job = first.submit(workflows::testing::basic_md_run(domain::ExecutionMode::demo), profile);
    }
    process::Options o;
    o.executable = fs::read_symlink("/proc/self/exe").string();
    o.arguments = {"--gtest_filter=LocalOrchestration.DISABLED_ControlPlaneProcess", "--gtest_also_run_disabled_tests"};
    o.environment = process::inherited_environment();
    process::set_variable(*o.environment, "QUVELA_E2E_DATA_DIR", dir.path().string());
    process::set_variable(*o.environment, "QUVELA_E2E_JOB", job.id.str());
    o.standard_output = process::Stream::file(dir / "control-plane.log");
    o.standard_error = process::Stream::merged();
    o.grouping = process::Grouping::process_group;
    process::Child control_plane = process::Child::spawn(o);
    auto log = [&] { return files::read_file(dir / "control-plane.log"); };

    // The entry script is held from its first moment on, until the second
    // control plane is up.
    const quvela::testing::Deadline deadline(60s);
    std::optional<Json> status;
    while (!(status = published_status(dir.path()))) {
        ASSERT_FALSE(deadline.passed()) << log();
        ASSERT_FALSE(control_plane.try_wait()) << log();
        std::this_thread::sleep_for(1ms);
    }
    HeldGroup held(static_cast<pid_t>(status->at("child_pid").as_int64()));
    ASSERT_EQ(published_status(dir.path())->at("state").as_string(), "running") << "the job ended before it was held";

    // Killed once its monitor has stored the run's start.
    persistence::SQLiteRepository store(dir / "quvela.db");
    while (store.get_job(job.id)->state != JobState::running) {
        ASSERT_FALSE(deadline.passed()) << log();
        ASSERT_FALSE(control_plane.try_wait()) << log();
        std::this_thread::sleep_for(5ms);
    }
    control_plane.kill_and_reap();
    const std::size_t stored_before = store.list_events(job.id).size();
    const Nat cursor_before = store.list_attempts(job.id).at(0).provider_event_cursor;
    EXPECT_EQ(cursor_before, Nat(2)) << "submitted and running were stored by the first process";

    // A new process: the job is found again from the store and its stage.
    ControlPlane second(dir.path());
    auto reconnect_then_let_go = [&]() -> asio::awaitable<domain::Job> {
        EXPECT_EQ(co_await second.worker.reconcile_once(), 1);
        EXPECT_TRUE(second.orchestrator.has_monitor(job.id));
        held.release();
        co_return co_await second.orchestrator.wait(job.id);
    };
    domain::Job done = run(second.loop, reconnect_then_let_go());
    EXPECT_EQ(done.state, JobState::succeeded);

    std::vector<domain::JobEvent> events = second.store.list_events(job.id);
    EXPECT_GT(events.size(), stored_before);
    expect_provider_events_whole(events);
    EXPECT_EQ(states_of(events), FROM_VALIDATING_TO_SUCCEEDED);
    expect_verified_artifacts(second, job, "demo-result.json");
    EXPECT_EQ(second.store.list_attempts(job.id).size(), 1u);
    // A later start has nothing left to reconnect.
    ControlPlane third(dir.path());
    EXPECT_EQ(run(third.loop, third.worker.reconcile_once()), 0);
}

// A job left canceling by a program that stopped while its run, which
// ignores SIGTERM (noting each one in a file "terminated" beside it), went
// on.
domain::Job stopped_while_canceling(const fs::path& data, const domain::ComputeProfile& profile) {
    ControlPlane first(data);
    first.store.save_compute_profile(profile);
    compute::JobBundle long_run = script_bundle(
        data / "scripts", "import signal, time\n"
                          "signal.signal(signal.SIGTERM, lambda *_: open('terminated', 'a').close())\n"
                          "print('working', flush=True)\ntime.sleep(120)\n");
    jobs::Orchestrator orchestrator(first.store, [long_run](const domain::RunSpec&) { return long_run; },
                                    {{domain::ComputeBackendType::local, first.backend}}, data / "artifacts");
    jobs::OrchestrationWorker worker(first.store, orchestrator);
    domain::Job stubborn = first.submit(workflows::testing::basic_md_run(domain::ExecutionMode::demo), profile);
    // Launched, then the program stops with the run going on.
    auto launch_then_stop = [&]() -> asio::awaitable<bool> {
        const bool claimed = co_await worker.run_once();
        co_await orchestrator.shutdown();
        co_return claimed;
    };
    EXPECT_TRUE(run(first.loop, launch_then_stop()));
    EXPECT_FALSE(domain::is_terminal(first.store.get_job(stubborn.id)->state));
    // The cancel route had moved it on when the program stopped.
    first.store.transition_job(stubborn.id, JobState::canceling,
                               {.event_kind = "state", .event_message = "Cancellation requested."});
    return stubborn;
}

// A job that was canceling when the program stopped is cancelled again at the
// next start in a task of its own: the worker claims and finishes another job
// while the first one's run, which ignores SIGTERM, is still being ended.
TEST(LocalOrchestration, CancelingJobIsReconciledWithoutBlockingClaims) {
    testing::TempDir dir;
    domain::ComputeProfile profile = local_profile();
    const domain::Job stubborn = stopped_while_canceling(dir.path(), profile);
    ASSERT_FALSE(::testing::Test::HasFailure());

    ControlPlane second(dir.path());
    domain::Job next = second.submit(workflows::testing::basic_md_run(domain::ExecutionMode::demo), profile);
    auto start = [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await second.worker.reconcile_once(), 1);
        EXPECT_TRUE(co_await second.worker.run_once());
        EXPECT_EQ(second.store.get_job(stubborn.id)->state, JobState::canceling) << "the claim waited for the cancel";
        EXPECT_EQ((co_await second.orchestrator.wait(next.id)).state, JobState::succeeded);
        co_await second.worker.settle();
    };
    run(second.loop, start());
    EXPECT_EQ(second.store.get_job(stubborn.id)->state, JobState::canceled);
    const std::vector<domain::JobEvent> events = provider_events(second.store, stubborn.id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "Process exited with code -9");
}

// The program itself, started over a store with such a job: its start-up
// cancels the job again in a task of its own, and a stop while that task
// waits for the run's end is clean (under the sanitizers too: the task's
// timer must not outlive the program's event loop).
TEST(LocalOrchestration, AStopWhileAReconciledCancelWaitsEndsTheProgramCleanly) {
    testing::TempDir dir;
    domain::ComputeProfile profile = local_profile();
    const domain::Job stubborn = stopped_while_canceling(dir / "data", profile);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const fs::path stages = dir / "data" / "local-jobs";
    auto terminated = [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(stages, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().filename() == "terminated") return true;
        return false;
    };
    {
        api::testing::ServerProcess server(quvela::testing::control_plane_program(), dir.path());
        ASSERT_TRUE(quvela::testing::eventually(terminated, 30s)) << api::testing::read_text_file(dir / "server.err");
        const int status = server.stop();
        const std::string err = api::testing::read_text_file(dir / "server.err");
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    }

    // The next start ends the run.
    ControlPlane next(dir / "data");
    auto reconcile = [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await next.worker.reconcile_once(), 1);
        co_await next.worker.settle();
    };
    run(next.loop, reconcile());
    EXPECT_EQ(next.store.get_job(stubborn.id)->state, JobState::canceled);
}

// A job cancelled while it was being launched, the control plane then
// stopped before the launch stored its submission: the job is in canceling
// and its latest attempt names no provider job. At the next start it is
// finished: a run the launch had started is found by the attempt's stage on
// disk and cancelled through its events; otherwise the job is canceled at
// once. Either way it ends canceled, without a warning, and can be retried.
TEST(LocalOrchestration, CancelingJobWhoseSubmissionWasNeverStoredIsFinished) {
    enum class Reached { validating, staging, stage_copied, supervisor_started };
    struct Case {
        const char* name;
        Reached reached;
    } cases[] = {{"cancelled in validating, nothing staged", Reached::validating},
                 {"attempt bound, nothing copied", Reached::staging},
                 {"stage copied, never submitted", Reached::stage_copied},
                 {"supervisor started, submission not stored", Reached::supervisor_started}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        domain::ComputeProfile profile = local_profile();
        domain::Job job;
        std::optional<domain::JobAttempt> attempt;
        std::optional<compute::StagedJob> staged;
        std::optional<compute::Submission> submission;
        {
            ControlPlane first(dir.path());
            first.store.save_compute_profile(profile);
            job = first.submit(workflows::testing::basic_md_run(domain::ExecutionMode::demo), profile);
            if (c.reached != Reached::validating) {
                attempt = first.store.create_attempt({job.id, profile.id, domain::ComputeBackendType::local,
                                                      jobs::attempt_idempotency_key(job.id, profile.id, 1)});
                first.store.transition_job(job.id, JobState::staging,
                                           {.expected_state = JobState::validating,
                                            .event_kind = "state",
                                            .event_message = "RunSpec validated; staging immutable job bundle.",
                                            .event_attempt_id = attempt->id});
            }
            if (c.reached == Reached::stage_copied || c.reached == Reached::supervisor_started) {
                compute::JobBundle bundle =
                    script_bundle(dir / "scripts", "import time\nprint('working', flush=True)\ntime.sleep(120)\n");
                bundle.attempt_id = attempt->id;
                staged = run(first.loop, first.backend->stage(bundle, profile));
            }
            if (c.reached == Reached::supervisor_started)
                submission = run(first.loop, first.backend->submit(*staged, profile));
            // The cancel route's move while the launch was under way; then the
            // program stopped before the launch went on.
            first.store.transition_job(job.id, JobState::canceling,
                                       {.event_kind = "state",
                                        .event_message = "Cancellation requested; awaiting backend confirmation."});
        }

        ControlPlane second(dir.path());
        auto start = [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await second.worker.reconcile_once(), 1);
            co_await second.worker.settle();
        };
        run(second.loop, start());
        EXPECT_EQ(second.store.get_job(job.id)->state, JobState::canceled);
        const std::vector<domain::JobEvent> events = second.store.list_events(job.id);
        for (const domain::JobEvent& e : events) EXPECT_NE(e.kind, "reconciliation_warning") << e.message;
        if (submission) {
            // The run was found, recorded on its attempt and ended through its
            // own events.
            EXPECT_EQ(second.store.get_attempt(attempt->id)->provider_job_id, submission->provider_job_id);
            bool recovered = false;
            for (const domain::JobEvent& e : events)
                recovered |= e.message == "Recovered staged attempt as " + submission->provider_job_id + ".";
            EXPECT_TRUE(recovered);
            const std::vector<domain::JobEvent> provider = provider_events(second.store, job.id);
            ASSERT_FALSE(provider.empty());
            EXPECT_EQ(provider.back().message, "Process exited with code -15");
            EXPECT_EQ(provider.back().state, JobState::canceled);
            const Json status =
                parse_json(files::read_file(fs::path(staged->staged_root) / compute::local::STATUS_FILE));
            EXPECT_EQ(status.at("state").as_string(), "canceled");
            EXPECT_EQ(::kill(-static_cast<pid_t>(status.at("child_pid").as_int64()), 0), -1) << "the run goes on";
        } else {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().message, "Canceled before provider submission.");
            EXPECT_EQ(events.back().attempt_id, attempt ? std::optional<Uuid>(attempt->id) : std::nullopt);
            EXPECT_TRUE(provider_events(second.store, job.id).empty());
        }
        EXPECT_EQ(second.store.retry_job(job.id, {}).state, JobState::validating);
    }
}

}  // namespace
}  // namespace quvela::e2e
