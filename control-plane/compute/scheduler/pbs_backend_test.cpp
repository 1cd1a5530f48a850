// The PBS backend against our PBS fake on a private sshd: jobs start in the
// home directory and must change into the submission directory, finished
// jobs leave qstat -f for the history, and faults are injected by files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "compute/scheduler/pbs.hpp"
#include "compute/ssh/workspace.hpp"
#include "domain/state_machine.hpp"
#include "core/files.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/error_text.hpp"
#include "support/pbs/pbs_fake.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::scheduler {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

// The order of the members matters: they are built from top to bottom, and pbs, runner, workspace
// and profile read those above them. pbs_profile() in particular needs sshd and pbs to exist
// already.
class PbsBackendTest : public ::testing::Test {
protected:
    qt::PrivateSshd& sshd = qt::shared_sshd();
    qt::PbsFake pbs{sshd};
    std::shared_ptr<ssh::OpenSshRunner> runner = std::make_shared<ssh::OpenSshRunner>(sshd.ssh_program().string());
    std::shared_ptr<ssh::OpenSshWorkspace> workspace =
        std::make_shared<ssh::OpenSshWorkspace>(runner, sshd.sftp_program().string());
    SchedulerBackend backend{std::make_unique<PbsDialect>(), runner, workspace};
    qt::TempDir local;
    domain::ComputeProfile profile = pbs_profile();

    // Runs after a failed test too, so a fault that a test did not get to clear is not left
    // behind. Add the name of a new fault here.
    void TearDown() override {
        for (const char* fault : {"fail-qsub", "fail-qstat", "no-history", "comment", "queue-seconds", "hold"})
            pbs.clear(fault);
    }

    // The commands are the fake's own paths, so the tests need no PBS on the search path. The
    // short poll interval keeps the streams quick, and the cancel limit bounds the wait for a
    // killed job.
    domain::ComputeProfile pbs_profile(int connect_timeout = 120) const {
        domain::ComputeProfile p;
        p.name = "pbs fake";
        p.backend_type = ComputeBackendType::pbs;
        p.config = Json::object({
            {"host", Json("127.0.0.1")},
            {"user", Json("quvtest")},
            {"port", Json(static_cast<std::int64_t>(sshd.port()))},
            {"remote_root", Json(sshd.remote_root().string())},
            {"known_hosts_file", Json(sshd.known_hosts().string())},
            {"connect_timeout_seconds", Json(std::int64_t{connect_timeout})},
            {"qsub_command", Json(pbs.qsub().string())},
            {"qstat_command", Json(pbs.qstat().string())},
            {"qdel_command", Json(pbs.qdel().string())},
            {"poll_interval_seconds", Json(0.2)},
            {"cancel_timeout_seconds", Json(60.0)},
        });
        return domain::build(std::move(p));
    }

    JobBundle bundle(const std::string& script) { return testing::script_bundle(local / "bundles", script); }

    // `on_event` runs as each event arrives, before the next poll.
    std::vector<BackendEvent> stream(const Submission& submission,
                                     std::function<void(const BackendEvent&)> on_event = {}) {
        std::vector<BackendEvent> events;
        // on_event comes first because the event is moved away in the next step. The backend
        // awaits the sink, so what on_event changes in the fake is in place when it polls again.
        EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
            if (on_event) on_event(e);
            events.push_back(std::move(e));
            co_return;
        };
        // Returns only after a terminal state, so a job that never ends would block the test here.
        qt::run(backend.stream_events(submission, 0, std::move(sink)));
        return events;
    }

    // Counts logged calls that begin with the prefix: "qdel" counts those for every job, "qdel
    // 7.quvpbs" those for one.
    std::size_t calls_starting(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& call : pbs.calls()) n += call.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(PbsBackendTest, RunsOnceInTheSubmissionDirectoryAndReadsTheHistoryAtTheEnd) {
    // The job waits for a file that the test writes once it saw it run.
    JobBundle b = bundle(
        "import os, time\n"
        "while not os.path.exists('release'):\n"
        "    time.sleep(0.05)\n"
        "print('working in', os.getcwd(), flush=True)\n"
        "os.makedirs('outputs', exist_ok=True)\n"
        "open('outputs/result.txt', 'w').write('pbs ran me')\n");
    // Keeps the job queued until the stream has reported it so; a fast start could otherwise slip
    // between two polls and the queued event would be missing.
    pbs.inject("hold", "");
    StagedJob staged = qt::run(backend.stage(b, profile));
    EXPECT_EQ(staged.id, pbs_stage_id(profile.id, b));
    EXPECT_EQ(staged.idempotency_key, "pbs:" + profile.id.str() + ":" + b.attempt_id->str());
    Submission submission = qt::run(backend.submit(staged, profile));
    EXPECT_TRUE(submission.provider_job_id.ends_with(".quvpbs")) << submission.provider_job_id;
    EXPECT_EQ(submission.metadata, Json::object({{"remote_root", Json(staged.staged_root)}}));

    // Each event opens the gate to the next state: queued lifts the hold, running writes the file
    // the script waits for. So all three states are seen however fast the host is. The file is put
    // in the stage directory, and a script started elsewhere would never find it.
    std::vector<BackendEvent> events = stream(submission, [&](const BackendEvent& e) {
        if (e.state == JobState::queued) pbs.clear("hold");
        if (e.state == JobState::running) std::ofstream(fs::path(staged.staged_root) / "release") << "go";
    });
    std::vector<std::string> seen;
    for (const BackendEvent& e : events) seen.push_back(std::string(domain::to_text(*e.state)));
    EXPECT_EQ(seen, (std::vector<std::string>{"queued", "running", "succeeded"}));
    // The stream began at cursor 0 and numbers its events without gaps, so the last of three has
    // sequence 3.
    EXPECT_EQ(events.back().sequence, Nat(events.size()));
    // A finished job is no longer in plain qstat -f, so its success can only have come from the
    // history.
    EXPECT_GE(calls_starting("qstat -x -f " + submission.provider_job_id), 1u);

    // A repeated stage is the same stage; its submit runs no second qsub.
    StagedJob again = qt::run(backend.stage(b, profile));
    EXPECT_EQ(again.id, staged.id);
    EXPECT_EQ(again.staged_root, staged.staged_root);
    // The guard finds the recorded id, prints it and exits before it reaches qsub.
    EXPECT_EQ(qt::run(backend.submit(again, profile)).provider_job_id, submission.provider_job_id);
    EXPECT_EQ(calls_starting("qsub"), 1u);

    // The script prints its own working directory, which shows that the cd into the submission
    // directory took place.
    EXPECT_EQ(files::read_file(fs::path(staged.staged_root) / "pbs-output.log"),
              "working in " + staged.staged_root + "\n");
    ArtifactSelection selection;
    selection.logical_names = {"outputs/result.txt"};
    SyncResult fetched = qt::run(backend.fetch_artifacts(submission, selection, local / "fetched"));
    EXPECT_TRUE(fetched.verified);
    EXPECT_EQ(files::read_file(local / "fetched" / "outputs" / "result.txt"), "pbs ran me");
    // Comes last, as it removes the remote files read above. It is granted because the job has
    // ended.
    EXPECT_TRUE(qt::run(backend.cleanup(submission)).removed);
}

TEST_F(PbsBackendTest, CancelDeletesTheRunningJob) {
    // The sleep far outlasts the wait below, 300 rounds of 100 ms plus the calls, so the job
    // cannot end by itself before it is canceled.
    StagedJob staged = qt::run(backend.stage(bundle("import time\ntime.sleep(600)\n"), profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    for (int i = 0; i < 300 && qt::run(backend.status(submission)).state != JobState::running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CancelResult result = qt::run(backend.cancel(submission));
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.confirmed);
    // A nonzero exit code alone would read as failed; after an accepted cancel the job counts as
    // canceled and keeps its code.
    EXPECT_EQ(result.status.state, JobState::canceled);
    EXPECT_EQ(result.status.exit_code, 271);
    EXPECT_EQ(calls_starting("qdel " + submission.provider_job_id), 1u);

    // Deleted already: nothing more is asked of qdel.
    CancelResult again = qt::run(backend.cancel(submission));
    // Not accepted but confirmed is the answer for a job that had ended before the call.
    EXPECT_FALSE(again.accepted);
    EXPECT_TRUE(again.confirmed);
    EXPECT_EQ(calls_starting("qdel"), 1u);
}

// The faults run in a fixed order and each is cleared before the next, since the later steps need
// a working qsub and qstat. Most of them use the same job.
TEST_F(PbsBackendTest, InjectedFaults) {
    pbs.inject("fail-qsub", "qsub: Job violates queue and/or server resource limits\n");
    StagedJob staged = qt::run(backend.stage(bundle("print('x')\n"), profile));
    // Under set -e the failing qsub ends the guard at once, and its exit code and error text come
    // through in the exception.
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.submit(staged, profile)); }),
              "SshCommandError: SSH command failed with exit code 1: qsub: Job violates queue and/or server "
              "resource limits");
    pbs.clear("fail-qsub");

    // No record was written: the next submit runs qsub.
    Submission submission = qt::run(backend.submit(staged, profile));

    // A scheduler that answers nothing useful leaves the job unknown.
    pbs.inject("fail-qstat", "qstat: cannot connect to server quvpbs (errno=111)\n");
    // The fault hits both the live and the history query, and the message is the error text of the
    // second.
    BackendStatus down = qt::run(backend.status(submission));
    EXPECT_EQ(down.state, JobState::submitted);
    EXPECT_EQ(down.provider_state, "UNKNOWN");
    EXPECT_EQ(down.message, "qstat: cannot connect to server quvpbs (errno=111)");
    pbs.clear("fail-qstat");

    // A finished job on a server without history: unknown for ever.
    BackendStatus status;
    // The job has to end before its history is taken away; otherwise the next part would read a
    // live job.
    for (int i = 0; i < 300; ++i) {
        status = qt::run(backend.status(submission));
        if (domain::is_terminal(status.state)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status.state, JobState::succeeded);
    pbs.inject("no-history", "");
    // The success read just before is not remembered: each status asks the server anew.
    BackendStatus forgotten = qt::run(backend.status(submission));
    EXPECT_EQ(forgotten.provider_state, "UNKNOWN");
    EXPECT_EQ(forgotten.message, "qstat: Unknown Job Id " + submission.provider_job_id);
    pbs.clear("no-history");

    // A long comment: qstat wraps it, and its first line is the message.
    pbs.inject("comment", std::string(6000, 'c'));
    StagedJob commented = qt::run(backend.stage(bundle("print(1)\n"), profile));
    Submission queued = qt::run(backend.submit(commented, profile));
    BackendStatus long_comment = qt::run(backend.status(queued));
    // The wrapped line has 79 characters and "    comment = " takes 14 of them, which leaves 65.
    // The following lines hold no " = " and are skipped.
    EXPECT_EQ(long_comment.message, std::string(79 - std::string("    comment = ").size(), 'c'));
}

TEST_F(PbsBackendTest, DiscoversQueuesAndAsksForARestore) {
    domain::CapabilitySnapshot snapshot = qt::run(backend.discover_capabilities(profile));
    EXPECT_EQ(snapshot.scheduler, "pbs");
    // The listing's heading is dropped and its order kept.
    EXPECT_EQ(snapshot.queues, (std::vector<std::string>{"workq", "gpuq"}));

    // A backend that has staged nothing knows no settings, as after a restart. Settings are looked
    // up before the metadata, so the first error appears although remote_root is present. Once
    // restored, the same job with empty metadata gets as far as the second error.
    SchedulerBackend fresh{std::make_unique<PbsDialect>(), runner, workspace};
    Submission job;
    job.staged_job_id = Uuid::random_v4();
    job.provider_job_id = "7.quvpbs";
    job.metadata = Json::object({{"remote_root", Json("/tmp/x")}});
    EXPECT_EQ(qt::error_text([&] { qt::run(fresh.status(job)); }),
              "LookupError: PBS submission profile is unavailable; restore the submission first");
    job.metadata = Json::object();
    qt::run(fresh.restore_submission(job, profile));
    EXPECT_EQ(qt::error_text([&] { qt::run(fresh.status(job)); }),
              "ValueError: PBS submission metadata does not contain a remote workspace");
}

}  // namespace
}  // namespace quvela::compute::scheduler
