// The Slurm backend against a real single-node cluster (Debian's munged,
// slurmctld and slurmd) reached through a private sshd: the job script runs
// under slurmd, squeue and scancel are the cluster's own; sacct, which has no
// accounting daemon here, is faked for its success path only.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "compute/scheduler/slurm.hpp"
#include "compute/ssh/workspace.hpp"
#include "domain/state_machine.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/slurm/cluster.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::scheduler {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

Json profile_config(qt::PrivateSshd& sshd) {
    return Json::object({
        {"host", Json("127.0.0.1")},
        {"user", Json("quvtest")},
        {"port", Json(static_cast<std::int64_t>(sshd.port()))},
        {"remote_root", Json(sshd.remote_root().string())},
        {"known_hosts_file", Json(sshd.known_hosts().string())},
        {"connect_timeout_seconds", Json(std::int64_t{120})},
        {"poll_interval_seconds", Json(0.2)},
        {"cancel_timeout_seconds", Json(60.0)},
    });
}

domain::ComputeProfile slurm_profile(Json config) {
    domain::ComputeProfile profile;
    profile.name = "single-node slurm";
    profile.backend_type = ComputeBackendType::slurm;
    profile.config = std::move(config);
    return domain::build(std::move(profile));
}

class SlurmBackendTest : public ::testing::Test {
protected:
    qt::SlurmCluster& cluster = qt::shared_slurm_cluster();
    qt::PrivateSshd& sshd = cluster.sshd();
    std::shared_ptr<ssh::OpenSshRunner> runner = std::make_shared<ssh::OpenSshRunner>(sshd.ssh_program().string());
    std::shared_ptr<ssh::OpenSshWorkspace> workspace =
        std::make_shared<ssh::OpenSshWorkspace>(runner, sshd.sftp_program().string());
    SchedulerBackend backend{std::make_unique<SlurmDialect>(), runner, workspace};
    qt::TempDir local;
    // squeue forgets a job once it has ended; sacct then reports it, here
    // from the cluster's job completion log.
    domain::ComputeProfile profile =
        slurm_profile(profile_config(sshd).with("sacct_command", Json(cluster.accounting_program().string())));

    JobBundle bundle(const std::string& script) { return testing::script_bundle(local / "bundles", script); }

    // `on_event` runs as each event arrives, before the next poll.
    std::vector<BackendEvent> stream(const Submission& submission, Integer cursor = 0,
                                     std::function<void(const BackendEvent&)> on_event = {}) {
        std::vector<BackendEvent> events;
        EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
            if (on_event) on_event(e);
            events.push_back(std::move(e));
            co_return;
        };
        qt::run(backend.stream_events(submission, cursor, std::move(sink)));
        return events;
    }

    // Polls until the job reaches `state` (or a terminal one).
    BackendStatus wait_for(const Submission& submission, JobState state) {
        for (int i = 0; i < 600; ++i) {
            BackendStatus s = qt::run(backend.status(submission));
            if (s.state == state || domain::is_terminal(s.state)) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return qt::run(backend.status(submission));
    }

    std::size_t jobs_named(const std::string& run_spec_prefix) {
        auto done = cluster.client("squeue", {"-h", "-t", "all", "-o", "%j"});
        std::size_t count = 0;
        for (const std::string& line : text::split(done.output, '\n'))
            if (line == "quvela-" + run_spec_prefix) ++count;
        return count;
    }
};

TEST_F(SlurmBackendTest, RunsOnceStreamsItsStatesAndFetchesVerifiedResults) {
    // The job waits for a file that the test writes once it saw it run.
    JobBundle b = bundle(
        "import os, time\n"
        "while not os.path.exists('release'):\n"
        "    time.sleep(0.05)\n"
        "os.makedirs('outputs', exist_ok=True)\n"
        "open('outputs/result.txt', 'w').write('slurm ran me in ' + os.getcwd())\n");
    StagedJob staged = qt::run(backend.stage(b, profile));
    Submission first = qt::run(backend.submit(staged, profile));
    EXPECT_TRUE(first.provider_job_id.find_first_not_of("0123456789") == std::string::npos) << first.provider_job_id;
    EXPECT_EQ(first.metadata.at("remote_root").as_string(), staged.staged_root);

    std::vector<BackendEvent> events = stream(first, 0, [&](const BackendEvent& e) {
        if (e.state == JobState::running) std::ofstream(fs::path(staged.staged_root) / "release") << "go";
    });
    ASSERT_FALSE(events.empty());
    std::vector<JobState> states;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, Nat(i + 1));
        EXPECT_EQ(events[i].kind, BackendEventKind::state);
        states.push_back(*events[i].state);
    }
    EXPECT_EQ(states.back(), JobState::succeeded);
    EXPECT_NE(std::find(states.begin(), states.end(), JobState::running), states.end())
        << events.front().message << " ... " << events.back().message;
    // Read from squeue, which keeps finished jobs for MinJobAge, with the
    // job's node list as its message.
    EXPECT_EQ(events.back().message, cluster.node());

    // A repeated stage lands in the same directory under a new id, and its
    // submit finds the first submission's record.
    StagedJob again = qt::run(backend.stage(b, profile));
    EXPECT_NE(again.id, staged.id);
    EXPECT_EQ(again.staged_root, staged.staged_root);
    Submission second = qt::run(backend.submit(again, profile));
    EXPECT_EQ(second.provider_job_id, first.provider_job_id);
    EXPECT_EQ(jobs_named(b.run_spec_id.str().substr(0, 8)), 1u);

    ArtifactSelection selection;
    selection.logical_names = {"outputs/result.txt"};
    SyncResult fetched = qt::run(backend.fetch_artifacts(first, selection, local / "fetched"));
    EXPECT_TRUE(fetched.verified);
    ASSERT_EQ(fetched.transferred.size(), 1u);
    EXPECT_EQ(files::read_file(local / "fetched" / "outputs" / "result.txt"),
              "slurm ran me in " + staged.staged_root);

    // A stream restarted from its cursor reports the current state again
    // under the next sequence.
    std::vector<BackendEvent> resumed = stream(first, Integer(static_cast<std::int64_t>(events.size())));
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].sequence, Nat(events.size() + 1));
    EXPECT_EQ(resumed[0].state, JobState::succeeded);

    CleanupResult cleaned = qt::run(backend.cleanup(first));
    EXPECT_TRUE(cleaned.removed) << cleaned.message;
    EXPECT_FALSE(fs::exists(staged.staged_root));
}

TEST_F(SlurmBackendTest, CancelOfARunningJobIsConfirmed) {
    JobBundle b = bundle("import time\ntime.sleep(600)\n");
    StagedJob staged = qt::run(backend.stage(b, profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    EXPECT_EQ(wait_for(submission, JobState::running).state, JobState::running);
    CleanupResult refused = qt::run(backend.cleanup(submission));
    EXPECT_FALSE(refused.removed);
    EXPECT_EQ(refused.message, "Cannot clean up a nonterminal SLURM job.");

    CancelResult result = qt::run(backend.cancel(submission));
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.status.state, JobState::canceled);
    EXPECT_EQ(result.status.provider_state, "CANCELLED");

    CancelResult again = qt::run(backend.cancel(submission));
    EXPECT_FALSE(again.accepted);
    EXPECT_TRUE(again.confirmed);
}

TEST_F(SlurmBackendTest, AJobSqueueNoLongerShowsIsReadFromSacctOrStaysUnknown) {
    Submission gone;
    gone.staged_job_id = Uuid::random_v4();
    gone.provider_job_id = "987654";
    gone.metadata = Json::object({{"remote_root", Json(sshd.remote_root().string() + "/gone")}});

    // No accounting daemon: the real sacct refuses, and the job stays
    // submitted with its answer.
    qt::run(backend.restore_submission(gone, slurm_profile(profile_config(sshd))));
    BackendStatus unknown = qt::run(backend.status(gone));
    EXPECT_EQ(unknown.state, JobState::submitted);
    EXPECT_EQ(unknown.provider_state, "UNKNOWN");
    EXPECT_EQ(unknown.message, "Slurm accounting storage is disabled");

    // With accounting: the job's line gives its state and exit code.
    const fs::path fake = sshd.fake_bin() / "fake-sacct";
    sshd.add_fake_program("fake-sacct",
                          "#!/bin/sh\n"
                          "echo \"$*\" >> " + (sshd.fake_bin() / "sacct-calls").string() + "\n"
                          "printf '987654|FAILED|2:0\\n987654.batch|FAILED|2:0\\n'\n");
    Json config = profile_config(sshd).with("sacct_command", Json(fake.string()));
    qt::run(backend.restore_submission(gone, slurm_profile(config)));
    BackendStatus failed = qt::run(backend.status(gone));
    EXPECT_EQ(failed.state, JobState::failed);
    EXPECT_EQ(failed.provider_state, "FAILED");
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_EQ(files::read_file(sshd.fake_bin() / "sacct-calls"),
              "--noheader --parsable2 --jobs 987654 --format=JobIDRaw,State,ExitCode\n");

    // A job neither command shows.
    sshd.add_fake_program("fake-sacct", "#!/bin/sh\nexit 0\n");
    BackendStatus invisible = qt::run(backend.status(gone));
    EXPECT_EQ(invisible.provider_state, "UNKNOWN");
    EXPECT_EQ(invisible.message, "Job is not currently visible in squeue or sacct.");
}

// A controller that cannot be reached (and no accounting to ask instead):
// after the bound the stream says so once, with the cause, so that the user
// can act.
TEST_F(SlurmBackendTest, AJobNoCommandCanReadIsReportedUnknownWithItsCause) {
    // The injectable clock moves a minute at each reading; no real waits.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    SchedulerBackend::Timing timing;
    timing.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    timing.now = [clock] { return *clock += std::chrono::minutes(1); };
    SchedulerBackend watched{std::make_unique<SlurmDialect>(), runner, workspace, timing};
    sshd.add_fake_program("unreachable-squeue",
                          "#!/bin/sh\n"
                          "echo 'slurm_load_jobs error: Unable to contact slurm controller (connect failure)' >&2\n"
                          "exit 1\n");
    Submission unread;
    unread.staged_job_id = Uuid::random_v4();
    unread.provider_job_id = "987655";
    unread.metadata = Json::object({{"remote_root", Json(sshd.remote_root().string() + "/unread")}});
    const Json config =
        profile_config(sshd).with("squeue_command", Json((sshd.fake_bin() / "unreachable-squeue").string()));
    qt::run(watched.restore_submission(unread, slurm_profile(config)));

    struct Enough {};
    std::vector<BackendEvent> events;
    EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
        events.push_back(std::move(e));
        if (events.back().kind == BackendEventKind::warning) throw Enough{};
        co_return;
    };
    EXPECT_THROW(qt::run(watched.stream_events(unread, 0, sink)), Enough);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].state, JobState::submitted);
    EXPECT_EQ(events[0].message, "Slurm accounting storage is disabled");
    EXPECT_EQ(events[1].sequence, Nat(2));
    EXPECT_FALSE(events[1].state);
    EXPECT_EQ(events[1].message,
              "The state of job 987655 could not be read for 300 s and is unknown: "
              "Slurm accounting storage is disabled");
}

// A job the controller no longer holds (purged MinJobAge after its end, as
// after a control plane away longer than that) on a cluster without
// accounting: after the wait its stage decides, where the job writes its
// result manifest last. A cancel finds nothing left to stop and judges at
// once, never calling a job canceled that completed.
TEST_F(SlurmBackendTest, AJobTheControllerNoLongerHoldsIsJudgedByItsStage) {
    struct Case {
        const char* name;
        bool result_manifest;
        bool cancel;
        JobState state;
        std::string message;
    };
    const std::string lost = "Slurm no longer lists job 987656";
    const std::vector<Case> cases = {
        {"ended with its results", true, false, JobState::succeeded,
         lost + ", whose end was not seen; its stage holds result-manifest.json."},
        {"ended without them", false, false, JobState::failed,
         lost + ", whose end was not seen, and its stage holds no result-manifest.json."},
        {"canceled after it completed", true, true, JobState::succeeded,
         lost + ", whose end was not seen; its stage holds result-manifest.json."},
        {"canceled without results", false, true, JobState::canceled,
         lost + ", which it was asked to cancel, and its stage holds no result-manifest.json."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The injectable clock moves a minute at each reading; no real waits.
        auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        SchedulerBackend::Timing timing;
        timing.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
        timing.now = [clock] { return *clock += std::chrono::minutes(1); };
        SchedulerBackend watched{std::make_unique<SlurmDialect>(), runner, workspace, timing};
        const fs::path stage = sshd.remote_root() / ("forgotten-" + Uuid::random_v4().str());
        fs::create_directories(stage);
        if (c.result_manifest) std::ofstream(stage / "result-manifest.json") << "{}";
        Submission gone;
        gone.staged_job_id = Uuid::random_v4();
        gone.provider_job_id = "987656";
        gone.metadata = Json::object({{"remote_root", Json(stage.string())}});
        qt::run(watched.restore_submission(gone, slurm_profile(profile_config(sshd))));

        // Within the wait it is not yet judged.
        const BackendStatus waiting = qt::run(watched.status(gone));
        EXPECT_EQ(waiting.state, JobState::submitted);
        EXPECT_EQ(waiting.provider_state, "UNKNOWN");

        BackendStatus end;
        if (c.cancel) {
            const CancelResult canceled = qt::run(watched.cancel(gone));
            EXPECT_TRUE(canceled.accepted);
            EXPECT_TRUE(canceled.confirmed);
            end = canceled.status;
        } else {
            std::vector<BackendEvent> events;
            EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
                events.push_back(std::move(e));
                co_return;
            };
            qt::run(watched.stream_events(gone, 0, sink));
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].state, JobState::submitted);
            EXPECT_EQ(events[1].state, c.state);
            EXPECT_EQ(events[1].message, c.message);
            end = qt::run(watched.status(gone));
        }
        EXPECT_EQ(end.state, c.state);
        EXPECT_EQ(end.provider_state, "GONE");
        EXPECT_EQ(end.message, c.message);
        EXPECT_EQ(end.exit_code, std::nullopt);
        // Judged once: every later read agrees, even with the stage changed.
        fs::remove_all(stage);
        EXPECT_EQ(qt::run(watched.status(gone)).state, c.state);
    }
}

TEST_F(SlurmBackendTest, AnUnreachableOrSlowHostIsAnUnknownStateNotAFailedStream) {
    Submission job;
    job.staged_job_id = Uuid::random_v4();
    job.provider_job_id = "424242";
    job.metadata = Json::object({{"remote_root", Json(sshd.remote_root().string() + "/x")}});

    // squeue that hangs past the connection's time limit.
    sshd.add_fake_program("slow-squeue", "#!/bin/sh\nsleep 30\n");
    Json slow = profile_config(sshd)
                    .with("connect_timeout_seconds", Json(std::int64_t{3}))
                    .with("squeue_command", Json((sshd.fake_bin() / "slow-squeue").string()));
    qt::run(backend.restore_submission(job, slurm_profile(slow)));
    BackendStatus timed_out = qt::run(backend.status(job));
    EXPECT_EQ(timed_out.state, JobState::submitted);
    EXPECT_EQ(timed_out.provider_state, "UNKNOWN");
    EXPECT_EQ(timed_out.message, "SSH command timed out");

    // No server on the port at all.
    Json closed = profile_config(sshd).with("port", Json(std::int64_t{1}));
    qt::run(backend.restore_submission(job, slurm_profile(closed)));
    BackendStatus unreachable = qt::run(backend.status(job));
    EXPECT_EQ(unreachable.provider_state, "UNKNOWN");
    EXPECT_NE(unreachable.message.find("Connection refused"), std::string::npos) << unreachable.message;

    // A stream over that host keeps polling with one event for the state.
    CancelResult cancel = qt::run(backend.cancel(job));
    EXPECT_FALSE(cancel.accepted);
    EXPECT_FALSE(cancel.confirmed);
}

TEST_F(SlurmBackendTest, DiscoversThePartitionAndRefusesMultiNodeBundles) {
    domain::CapabilitySnapshot snapshot = qt::run(backend.discover_capabilities(profile));
    EXPECT_EQ(snapshot.scheduler, "slurm");
    EXPECT_EQ(snapshot.queues, std::vector<std::string>{cluster.partition()});
    EXPECT_TRUE(snapshot.engines.contains("python"));
    EXPECT_EQ(snapshot.features,
              (std::set<std::string>{"ssh", "scheduler", "atomic_artifacts", "strict_host_keys", "idempotent_submit"}));

    JobBundle b = bundle("print('never')\n");
    b.resources.nodes = 2;
    const auto before = sshd.sftp_batches().size();
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.stage(b, profile)); }),
              "ValueError: multi-node SLURM launch is not released until an MPI launcher is configured");
    EXPECT_EQ(sshd.sftp_batches().size(), before);
}

TEST_F(SlurmBackendTest, OperationsOnAnUnrestoredJobAskForARestore) {
    SchedulerBackend fresh{std::make_unique<SlurmDialect>(), runner, workspace};
    Submission job;
    job.staged_job_id = Uuid::random_v4();
    job.provider_job_id = "1";
    job.metadata = Json::object({{"remote_root", Json("/tmp/x")}});
    EXPECT_EQ(qt::error_text([&] { qt::run(fresh.status(job)); }),
              "LookupError: SLURM submission profile is unavailable; restore the submission first");
}

}  // namespace
}  // namespace quvela::compute::scheduler
