// The LSF, Grid Engine and HTCondor backends: Grid Engine against a real
// single-host cell (Debian's sge_qmaster and sge_execd behind a private
// sshd), LSF and HTCondor against our fakes of their commands, first on the
// remote PATH of the shared private sshd.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <functional>
#include <thread>

#include "compute/scheduler/htcondor.hpp"
#include "compute/scheduler/lsf.hpp"
#include "compute/scheduler/pbs.hpp"
#include "compute/scheduler/sge.hpp"
#include "compute/ssh/workspace.hpp"
#include "domain/state_machine.hpp"
#include "core/files.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/error_text.hpp"
#include "support/lsf_condor/fakes.hpp"
#include "support/pbs/pbs_fake.hpp"
#include "support/run_loop.hpp"
#include "support/sge/cluster.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::scheduler {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
using namespace std::chrono_literals;

// Makes a profile that reaches the given sshd on the loopback address. The poll interval of 0.2 s,
// against the default of 2 s, keeps the streams quick and makes short-lived states easier to
// catch.
domain::ComputeProfile scheduler_profile(ComputeBackendType type, const qt::PrivateSshd& sshd, Json extra = {}) {
    domain::ComputeProfile p;
    p.name = "scheduler";
    p.backend_type = type;
    Json config = Json::object({
        {"host", Json("127.0.0.1")},
        {"user", Json("quvtest")},
        {"port", Json(static_cast<std::int64_t>(sshd.port()))},
        {"remote_root", Json(sshd.remote_root().string())},
        {"known_hosts_file", Json(sshd.known_hosts().string())},
        {"connect_timeout_seconds", Json(std::int64_t{120})},
        {"poll_interval_seconds", Json(0.2)},
        {"cancel_timeout_seconds", Json(60.0)},
    });
    // Laid over the base record last, so a key in extra wins over the same key above. An extra
    // that is not an object, such as the default, adds nothing.
    if (extra.is_object())
        for (const auto& [key, value] : extra.as_object()) config = config.with(key, value);
    p.config = config;
    return domain::build(std::move(p));
}

// The bundle layout a workflow bundle has (HTCondor transfers these names).
JobBundle full_bundle(const fs::path& bundles, const std::string& script) {
    JobBundle b = testing::script_bundle(bundles, script);
    for (const char* directory : {"scripts", "inputs", "environment", "outputs"})
        fs::create_directories(fs::path(b.root) / directory);
    std::ofstream(fs::path(b.root) / "run-spec.json") << "{}";
    return b;
}

// Reduces a stream to the texts of its states, in order. The state of an event is optional and is
// read here without a test, so each event passed in must carry one.
std::vector<std::string> states_of(const std::vector<BackendEvent>& events) {
    std::vector<std::string> seen;
    for (const BackendEvent& e : events) seen.push_back(std::string(domain::to_text(*e.state)));
    return seen;
}

// Runs one stream to its end and returns what it delivered, so it blocks until the job is
// terminal. The cursor is the last sequence the caller already has: 0 starts at event 1, 5 starts
// at event 6.
template <class Backend>
std::vector<BackendEvent> collect(Backend& backend, const Submission& submission, Integer cursor = 0,
                                  std::function<void(const BackendEvent&)> on_event = {}) {
    std::vector<BackendEvent> events;
    EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
        // The callback comes before the push, because the push moves the event away. It runs
        // inside the stream's own sink, so the stream waits while it works.
        if (on_event) on_event(e);
        events.push_back(std::move(e));
        co_return;
    };
    qt::run(backend.stream_events(submission, cursor, std::move(sink)));
    return events;
}

// Reads the status until the predicate holds, at most 600 times with 100 ms between reads, which
// is 60 s of sleeping plus the reads themselves. On running out it returns the last status and
// does not fail, so callers must check the state they waited for.
template <class Backend>
BackendStatus wait_for(Backend& backend, const Submission& submission, std::function<bool(const BackendStatus&)> done) {
    BackendStatus status;
    for (int i = 0; i < 600; ++i) {
        status = qt::run(backend.status(submission));
        if (done(status)) break;
        std::this_thread::sleep_for(100ms);
    }
    return status;
}

// The job writes the name of its working directory into its result, which lets a test tell where
// the scheduler ran it. The manifest is written last, so once it exists the result file does too.
// A file hold-job in the working directory keeps the script waiting.
const char* const RESULT_SCRIPT =
    "import json, os, time\n"
    "while os.path.exists('hold-job'):\n"
    "    time.sleep(0.05)\n"
    "os.makedirs('outputs', exist_ok=True)\n"
    "open('outputs/result.txt', 'w').write('ran in ' + os.path.basename(os.getcwd()))\n"
    "json.dump({'artifacts': ['outputs/result.txt']}, open('result-manifest.json', 'w'))\n";

// ------------------------------------------------------------- Grid Engine

class SgeBackendTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: the sshd comes from the cell, the
    // runner needs the sshd, and the workspace and the backend need the runner. Reordering them
    // would use a member before it exists.
    qt::GridEngineCluster& cell = qt::shared_grid_engine();
    qt::PrivateSshd& sshd = cell.sshd();
    std::shared_ptr<ssh::OpenSshRunner> runner = std::make_shared<ssh::OpenSshRunner>(sshd.ssh_program().string());
    std::shared_ptr<ssh::OpenSshWorkspace> workspace =
        std::make_shared<ssh::OpenSshWorkspace>(runner, sshd.sftp_program().string());
    // Built without a Timing, so the default wait of two minutes applies before an unlisted job is
    // judged by its stage.
    SchedulerBackend backend{std::make_unique<SgeDialect>(), runner, workspace};
    qt::TempDir local;
    domain::ComputeProfile profile = scheduler_profile(ComputeBackendType::sge, sshd);
};

TEST_F(SgeBackendTest, AJobRunsOnceInItsStageDirectoryAndEndsFromTheAccounting) {
    JobBundle b = full_bundle(local / "bundles", RESULT_SCRIPT);
    StagedJob staged = qt::run(backend.stage(b, profile));
    // The key joins scheduler, profile and attempt, so staging the same attempt under the same
    // profile gives the same key.
    EXPECT_EQ(staged.idempotency_key, "sge:" + profile.id.str() + ":" + b.attempt_id->str());
    EXPECT_TRUE(fs::exists(fs::path(staged.staged_root) / "submit.sge"));
    EXPECT_TRUE(fs::exists(fs::path(staged.staged_root) / "submit-once.sh"));
    // The job file submit.sge stands in for a separate run.sh here; the HTCondor stage does have
    // one.
    EXPECT_FALSE(fs::exists(fs::path(staged.staged_root) / "run.sh"));
    Submission submission = qt::run(backend.submit(staged, profile));
    EXPECT_EQ(submission.metadata, Json::object({{"remote_root", Json(staged.staged_root)}}));
    // The guard's record: a second submit asks qsub nothing.
    EXPECT_EQ(qt::run(backend.submit(staged, profile)).provider_job_id, submission.provider_job_id);

    std::vector<BackendEvent> events = collect(backend, submission);
    const std::vector<std::string> seen = states_of(events);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "succeeded") << text::join(seen, ",");
    // Numbering starts at 1 after cursor 0 and has no gaps, so the last sequence equals the number
    // of events: three events end at 3.
    EXPECT_EQ(events.back().sequence, Nat(events.size()));
    // The prefix "sge state: " is made in queue_texts from the type's text, not from the display
    // name "Grid Engine".
    EXPECT_EQ(events.back().message, "sge state: DONE");
    EXPECT_EQ(qt::run(backend.status(submission)).exit_code, 0);

    ArtifactSelection selection;
    selection.logical_names = {"outputs/result.txt"};
    SyncResult fetched = qt::run(backend.fetch_artifacts(submission, selection, local / "fetched"));
    EXPECT_TRUE(fetched.verified);
    // Equal names show that the job ran in the stage directory itself and not in a scratch
    // directory.
    EXPECT_EQ(files::read_file(local / "fetched" / "outputs" / "result.txt"),
              "ran in " + fs::path(staged.staged_root).filename().string());
    // Cleanup removes the stage only because the job has ended; the next test has it refused for a
    // running one. It must follow the fetch, which reads from that stage.
    EXPECT_TRUE(qt::run(backend.cleanup(submission)).removed);
}

TEST_F(SgeBackendTest, CancelOfARunningJobReadsTheDeletionAsCanceled) {
    // The script sleeps for 600 s, far beyond the wait of about 60 s, so the job cannot end by
    // itself before the cancel.
    StagedJob staged = qt::run(backend.stage(full_bundle(local / "bundles", "import time\ntime.sleep(600)\n"), profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    BackendStatus running =
        wait_for(backend, submission, [](const BackendStatus& s) { return s.state == JobState::running; });
    ASSERT_EQ(running.state, JobState::running) << running.provider_state;
    EXPECT_EQ(running.provider_state, "r");
    // Asked while the job runs, cleanup answers with removed false and a message, and does not
    // throw.
    CleanupResult kept = qt::run(backend.cleanup(submission));
    EXPECT_FALSE(kept.removed);
    EXPECT_EQ(kept.message, "Cannot clean up a nonterminal scheduler job.");

    CancelResult result = qt::run(backend.cancel(submission));
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.status.state, JobState::canceled);
    // The accounting reads the deleted job as FAILED, and confirmed_cancel puts "CANCELED/" before
    // it. The message below is the one it fills in when the scheduler gave none.
    EXPECT_EQ(result.status.provider_state, "CANCELED/FAILED");
    EXPECT_EQ(result.status.message, "Scheduler confirmed termination after cancel request.");
    // The job is already terminal, so there is no new request to accept, yet its end is still
    // confirmed.
    CancelResult again = qt::run(backend.cancel(submission));
    EXPECT_FALSE(again.accepted);
    EXPECT_TRUE(again.confirmed);
}

TEST_F(SgeBackendTest, AnUnknownJobIsSubmittedAndUnknownAndQueuesAreDiscovered) {
    // A submission built by hand, with a job number this backend never submitted. It has the
    // remote root in its metadata but no settings in the backend yet.
    Submission job;
    job.staged_job_id = Uuid::random_v4();
    job.provider_job_id = "987654";
    job.metadata = Json::object({{"remote_root", Json(sshd.remote_root().string())}});
    // Without remembered settings there is no connection to ask over, so status throws instead of
    // reporting an unknown state.
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.status(job)); }),
              "LookupError: scheduler submission profile is unavailable; restore it first");
    // Restoring puts the profile's settings under the job's id, after which the same call reaches
    // the scheduler.
    qt::run(backend.restore_submission(job, profile));
    BackendStatus status = qt::run(backend.status(job));
    // The job has been unlisted for less than the two minutes of gone_wait, so it stays
    // nonterminal and its stage does not decide yet.
    EXPECT_EQ(status.state, JobState::submitted);
    EXPECT_EQ(status.provider_state, "UNKNOWN");
    EXPECT_EQ(status.message, "SGE job is not visible in qstat or qacct.");
    // Grid Engine refuses the qdel, and there is nothing left to stop: the
    // stage, which holds no result manifest, ends it canceled.
    CancelResult canceled = qt::run(backend.cancel(job));
    EXPECT_TRUE(canceled.accepted);
    EXPECT_TRUE(canceled.confirmed);
    EXPECT_EQ(canceled.status.state, JobState::canceled);
    EXPECT_EQ(canceled.status.message, "Grid Engine no longer lists job 987654, which it was asked to cancel, and its "
                                       "stage holds no result-manifest.json.");

    domain::CapabilitySnapshot snapshot = qt::run(backend.discover_capabilities(profile));
    EXPECT_EQ(snapshot.scheduler, "sge");
    EXPECT_EQ(snapshot.queues, std::vector<std::string>{cell.queue()});
}

// --------------------------------------------------------------------- LSF

class LsfBackendTest : public ::testing::Test {
protected:
    qt::PrivateSshd& sshd = qt::shared_sshd();
    // The fake is installed on the same sshd that the runner connects to, so the commands the
    // backend runs there are the ones whose calls this object counts.
    qt::SchedulerFake lsf = qt::install_lsf_fake(sshd);
    std::shared_ptr<ssh::OpenSshRunner> runner = std::make_shared<ssh::OpenSshRunner>(sshd.ssh_program().string());
    std::shared_ptr<ssh::OpenSshWorkspace> workspace =
        std::make_shared<ssh::OpenSshWorkspace>(runner, sshd.sftp_program().string());
    SchedulerBackend backend{std::make_unique<LsfDialect>(), runner, workspace};
    qt::TempDir local;
    domain::ComputeProfile profile = scheduler_profile(ComputeBackendType::lsf, sshd);
};

TEST_F(LsfBackendTest, ValidationIssuesInOrder) {
    // The copy carries three separate mistakes, to show that a wrong backend type does not stop
    // the later checks and that the issues keep their order: type, disabled, configuration.
    domain::ComputeProfile wrong = profile;
    wrong.backend_type = ComputeBackendType::slurm;
    wrong.enabled = false;
    wrong.config = wrong.config.with("queue", Json("two words"));
    ValidationReport report = qt::run(backend.validate_profile(wrong));
    ASSERT_EQ(report.issues.size(), 3u);
    EXPECT_EQ(report.issues[0].code, "lsf.backend_type");
    EXPECT_EQ(report.issues[0].message, "Backend requires a lsf compute profile.");
    EXPECT_EQ(report.issues[1].code, "profile.disabled");
    EXPECT_EQ(report.issues[2].code, "lsf.profile_config");
    EXPECT_EQ(report.issues[2].field, "config.queue");
    EXPECT_EQ(report.issues[2].message, "scheduler value contains unsupported characters");
    // An empty bundle is enough here, since the error expected is the profile's and not one about
    // the bundle.
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.stage(JobBundle{}, wrong)); }), "ValueError: invalid lsf profile");
}

TEST_F(LsfBackendTest, RunsInTheSubmissionDirectoryAndIsReadFromTheHistoryOnceForgotten) {
    // Held before it is submitted, so the job is still pending when the stream makes its first
    // read. Without this it could be running already, and the first message would not be PEND.
    lsf.inject("hold", "");
    JobBundle b = full_bundle(local / "bundles", RESULT_SCRIPT);
    StagedJob staged = qt::run(backend.stage(b, profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    EXPECT_EQ(qt::run(backend.submit(staged, profile)).provider_job_id, submission.provider_job_id);
    // Two submits gave one id and ran bsub once: the second answer came from the guard's record.
    EXPECT_EQ(lsf.calls_starting("bsub"), 1u);

    // Resumed at cursor 5, the stream's first event is number 6.
    lsf.inject("forget", "");
    // The hold is lifted only once the stream has reported the queued state, so that event cannot
    // be missed.
    std::vector<BackendEvent> events = collect(backend, submission, 5, [&](const BackendEvent& e) {
        if (e.state == JobState::queued) lsf.clear("hold");
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().sequence, Nat(6));
    EXPECT_EQ(events.front().message, "lsf state: PEND");
    EXPECT_EQ(states_of(events).back(), "succeeded");
    // At least one history call shows that the end was read from bhist, since the live listing had
    // been told to forget the job.
    EXPECT_GE(lsf.calls_starting("bhist -n 1 -noheader -o stat exit_code delimiter='|' " + submission.provider_job_id),
              1u);
    EXPECT_EQ(qt::run(backend.status(submission)).exit_code, 0);
    EXPECT_TRUE(fs::exists(fs::path(staged.staged_root) / ("lsf-" + submission.provider_job_id + ".out")));

    // Gone from both: unknown, not terminal.
    lsf.inject("no-history", "");
    // The job did succeed, but the default gone_wait has not passed, so one read without any
    // record gives submitted and not a guess from the stage.
    BackendStatus gone = qt::run(backend.status(submission));
    EXPECT_EQ(gone.state, JobState::submitted);
    EXPECT_EQ(gone.provider_state, "UNKNOWN");
    lsf.clear("no-history");
    lsf.clear("forget");

    domain::CapabilitySnapshot snapshot = qt::run(backend.discover_capabilities(profile));
    EXPECT_EQ(snapshot.queues, (std::vector<std::string>{"normal", "short"}));
}

TEST_F(LsfBackendTest, CancelEndsAsExitAndAnIgnoredKillIsNotConfirmed) {
    StagedJob staged = qt::run(backend.stage(full_bundle(local / "bundles", "import time\ntime.sleep(600)\n"), profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    ASSERT_EQ(wait_for(backend, submission, [](const BackendStatus& s) { return s.state == JobState::running; }).state,
              JobState::running);
    CancelResult result = qt::run(backend.cancel(submission));
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.status.state, JobState::canceled);
    // LSF's own word for the killed job is EXIT; what stands before it comes from
    // confirmed_cancel.
    EXPECT_EQ(result.status.provider_state, "CANCELED/EXIT");

    // A bkill the scheduler answers but does not carry out.
    domain::ComputeProfile impatient = profile;
    // The timeout belongs to the job's settings, taken from the profile it is submitted with. One
    // backend can therefore wait 60 s for the first job and 0.5 s for this one. The field accepts
    // 0.1 to 600.
    impatient.config = impatient.config.with("cancel_timeout_seconds", Json(0.5));
    StagedJob second =
        qt::run(backend.stage(full_bundle(local / "bundles", "import time\ntime.sleep(600)\n"), impatient));
    Submission stuck = qt::run(backend.submit(second, impatient));
    ASSERT_EQ(wait_for(backend, stuck, [](const BackendStatus& s) { return s.state == JobState::running; }).state,
              JobState::running);
    lsf.inject("ignore-bkill", "");
    CancelResult ignored = qt::run(backend.cancel(stuck));
    EXPECT_TRUE(ignored.accepted);
    // Accepted and confirmed are separate answers: the command exited 0, but the job was still
    // running when the 0.5 s were over.
    EXPECT_FALSE(ignored.confirmed);
    EXPECT_EQ(ignored.status.state, JobState::running);
    // Cleared before the second cancel, which otherwise would be ignored as well and leave the job
    // in its 600 s sleep.
    lsf.clear("ignore-bkill");
    EXPECT_TRUE(qt::run(backend.cancel(stuck)).confirmed);
}

TEST_F(LsfBackendTest, AStreamOfAJobThisProcessKilledEndsCanceledNotFailed) {
    // bkill ends the job as EXIT, which alone reads as failed.
    StagedJob staged = qt::run(backend.stage(full_bundle(local / "bundles", "import time\ntime.sleep(600)\n"), profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    // The stream and the cancel share one loop and one backend. The backend's job map and its set
    // of requested cancels are touched on the event loop only, so a second thread must not call
    // into it.
    boost::asio::io_context loop;
    std::vector<BackendEvent> events;
    // Empty until the first running event, which keeps a later one from starting a second cancel.
    std::optional<std::future<CancelResult>> canceled;
    EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
        // co_spawn only starts the cancel and returns at once. The sink must not wait for the
        // result, since the stream goes on only when the sink has returned.
        if (e.state == JobState::running && !canceled)
            canceled = boost::asio::co_spawn(loop, backend.cancel(submission), boost::asio::use_future);
        events.push_back(std::move(e));
        co_return;
    };
    qt::run(loop, backend.stream_events(submission, 0, std::move(sink)));
    ASSERT_TRUE(canceled);
    // This thread no longer drives the loop when it gets here, so the cancel has to have finished
    // during the run above for get to return.
    EXPECT_EQ(canceled->get().status.state, JobState::canceled);
    // The stream reads EXIT as canceled because this same backend recorded the cancel request; the
    // stream's own reads would give failed.
    EXPECT_EQ(states_of(events).back(), "canceled") << text::join(states_of(events), ",");
    EXPECT_EQ(events.back().message, "Scheduler confirmed termination after cancel request.");
}

// ---------------------------------------------------------------- HTCondor

class HtcondorBackendTest : public ::testing::Test {
protected:
    qt::PrivateSshd& sshd = qt::shared_sshd();
    qt::SchedulerFake condor = qt::install_condor_fake(sshd);
    std::shared_ptr<ssh::OpenSshRunner> runner = std::make_shared<ssh::OpenSshRunner>(sshd.ssh_program().string());
    std::shared_ptr<ssh::OpenSshWorkspace> workspace =
        std::make_shared<ssh::OpenSshWorkspace>(runner, sshd.sftp_program().string());
    // Uses the dialect's default limit for held jobs; the tests about holds build their own
    // backend with a short one.
    SchedulerBackend backend{std::make_unique<HtcondorDialect>(), runner, workspace};
    qt::TempDir local;
    domain::ComputeProfile profile = scheduler_profile(ComputeBackendType::htcondor, sshd);
};

TEST_F(HtcondorBackendTest, OutputsBelowTheOutputsFolderComeBackFromTheScratchDirectory) {
    JobBundle b = full_bundle(local / "bundles", RESULT_SCRIPT);
    StagedJob staged = qt::run(backend.stage(b, profile));
    // Here the submit file and the script are separate files, next to the submit guard.
    for (const char* name : {"submit.condor", "run.sh", "submit-once.sh"})
        EXPECT_TRUE(fs::exists(fs::path(staged.staged_root) / name)) << name;
    Submission submission = qt::run(backend.submit(staged, profile));
    EXPECT_EQ(qt::run(backend.submit(staged, profile)).provider_job_id, submission.provider_job_id);
    EXPECT_EQ(condor.calls_starting("condor_submit"), 1u);

    const std::vector<std::string> seen = states_of(collect(backend, submission));
    EXPECT_EQ(seen.back(), "succeeded") << text::join(seen, ",");
    // The stream may have seen the job completed while still in the queue;
    // once it has left, its state comes from the history.
    const std::string history = "condor_history " + submission.provider_job_id;
    BackendStatus after;
    // Reads the status until the first history call shows up, for at most 300 rounds of 200 ms,
    // about 60 s of sleeping. The inner test skips the last sleep once the call has been made.
    for (int i = 0; i < 300 && condor.calls_starting(history) == 0; ++i) {
        after = qt::run(backend.status(submission));
        if (condor.calls_starting(history) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GE(condor.calls_starting(history), 1u);
    // If the stream had already asked the history, the loop never ran and after is still empty.
    // The id tells the two cases apart, so the state is checked only when a status was read here.
    if (condor.calls_starting(history) > 0 && !after.provider_job_id.empty())
        EXPECT_EQ(after.state, JobState::succeeded);
    // The job ran in a scratch directory of its own, not in the stage.
    const std::string result = files::read_file(fs::path(staged.staged_root) / "outputs" / "result.txt");
    // The directory is named after the job with ".0" behind it, while the result file is read from
    // the stage: the outputs were transferred back.
    EXPECT_EQ(result, "ran in " + submission.provider_job_id + ".0");
    // The manifest can be selected by name like an artifact it lists.
    ArtifactSelection selection;
    selection.logical_names = {"result-manifest.json", "outputs/result.txt"};
    EXPECT_TRUE(qt::run(backend.fetch_artifacts(submission, selection, local / "fetched")).verified);
}

TEST_F(HtcondorBackendTest, RemovalReadsAsCancelingThenCanceled) {
    StagedJob staged = qt::run(backend.stage(full_bundle(local / "bundles", "import time\ntime.sleep(600)\n"), profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    condor.inject("leave-seconds", "2");
    std::vector<BackendEvent> events;
    std::thread canceler;
    // The stream can only report canceling if one of its polls, 0.2 s apart, falls between the
    // removal and the job's leaving.
    events = collect(backend, submission, 0, [&](const BackendEvent& e) {
        if (e.state == JobState::running)
            canceler = std::thread([&] {
                boost::asio::io_context loop;
                // The cancel runs on its own thread with its own loop and its own backend, since a
                // backend belongs to one event loop. The streaming backend therefore knows of no
                // cancel request, and its canceling and canceled states come from what the
                // scheduler reports.
                SchedulerBackend other{std::make_unique<HtcondorDialect>(), runner, workspace};
                // A new backend has no settings for the job and must restore it before it can
                // cancel.
                qt::run(loop, other.restore_submission(submission, profile));
                CancelResult result = qt::run(loop, other.cancel(submission));
                EXPECT_TRUE(result.accepted);
                EXPECT_TRUE(result.confirmed);
                EXPECT_EQ(result.status.state, JobState::canceled);
            });
    });
    // The thread uses the submission and the fixture by reference, so it must end before they do;
    // destroying a thread that is still joinable would also terminate the program.
    if (canceler.joinable()) canceler.join();
    const std::vector<std::string> seen = states_of(events);
    // Running has to come first, as it starts the cancel, then canceling and canceled: three at
    // least. The check also keeps the index below in range.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 2], "canceling") << text::join(seen, ",");
    EXPECT_EQ(seen.back(), "canceled");
    // One removal in total: the stream only watched and did not send its own.
    EXPECT_EQ(condor.calls_starting("condor_rm " + submission.provider_job_id), 1u);
}

TEST_F(HtcondorBackendTest, AHeldJobWarnsAndIsRemovedAfterTheLimit) {
    // A limit of 1.5 s lets the test see a held job being given up without a long wait. The
    // fixture's backend is left aside for this reason.
    SchedulerBackend limited{std::make_unique<HtcondorDialect>(std::chrono::milliseconds(1500)), runner, workspace};
    condor.inject("hold", "via condor_hold (by user admin)");
    StagedJob staged = qt::run(limited.stage(full_bundle(local / "bundles", RESULT_SCRIPT), profile));
    Submission submission = qt::run(limited.submit(staged, profile));
    std::vector<BackendEvent> events = collect(limited, submission);
    ASSERT_GE(events.size(), 2u);
    // The event before the last is the hold itself. It is still queued, since a held job could be
    // released; only the limit makes it final. Two events at least are needed for this index.
    const BackendEvent& held = events[events.size() - 2];
    EXPECT_EQ(held.state, JobState::queued);
    EXPECT_EQ(held.message, "HTCondor job is held: via condor_hold (by user admin)");
    EXPECT_EQ(events.back().state, JobState::failed);
    EXPECT_EQ(events.back().message,
              "HTCondor job stayed held for longer than 1 s and was removed: via condor_hold (by user admin)");
    // The backend removes the job itself, and does so once although the stream keeps polling it.
    EXPECT_EQ(condor.calls_starting("condor_rm " + submission.provider_job_id), 1u);
    condor.clear("hold");
}

TEST_F(HtcondorBackendTest, AJobWithoutItsResultManifestIsHeldByTheTransferAndEndsFailed) {
    SchedulerBackend limited{std::make_unique<HtcondorDialect>(std::chrono::milliseconds(1500)), runner, workspace};
    // The script exits with 3 before it writes anything, so no manifest exists to transfer. No
    // hold is injected: the failed transfer alone causes it.
    StagedJob staged = qt::run(limited.stage(full_bundle(local / "bundles", "raise SystemExit(3)\n"), profile));
    Submission submission = qt::run(limited.submit(staged, profile));
    std::vector<BackendEvent> events = collect(limited, submission);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, JobState::failed);
    // Only parts of the message are compared, as it carries more text around the cause. What
    // matters is that the user sees which file was missing and not just that a limit ran out.
    EXPECT_NE(events.back().message.find("Transfer output files failure"), std::string::npos)
        << events.back().message;
    EXPECT_NE(events.back().message.find("result-manifest.json: (errno 2) No such file or directory"),
              std::string::npos);
}

// ------------------------------------------------------ the other dialects

// A job its scheduler lists nowhere any more, neither live nor in a history
// (a PBS server without job history, a Grid Engine cell without accounting,
// an LSF event log or an HTCondor history that no longer reaches back):
// past the wait its stage decides, each scheduler read through its own
// answers for a job it does not know.
TEST(SchedulerDialects, AJobTheSchedulerListsNowhereIsJudgedByItsStage) {
    qt::PrivateSshd& shared = qt::shared_sshd();
    qt::PbsFake pbs{shared};
    qt::SchedulerFake lsf = qt::install_lsf_fake(shared);
    qt::SchedulerFake condor = qt::install_condor_fake(shared);
    qt::GridEngineCluster& cell = qt::shared_grid_engine();
    // The dialect is a factory because each backend takes ownership of the one it is given, and
    // every case builds two. The name is also the start of the message expected from that
    // scheduler, so it must match the display name.
    struct Case {
        std::string name;
        qt::PrivateSshd& sshd;
        std::function<std::unique_ptr<SchedulerDialect>()> dialect;
        domain::ComputeProfile profile;
        std::string job_id;
    };
    // The PBS commands are given by path in the profile; the LSF and HTCondor fakes are found on
    // the remote PATH.
    const Json pbs_commands = Json::object({{"qsub_command", Json(pbs.qsub().string())},
                                            {"qstat_command", Json(pbs.qstat().string())},
                                            {"qdel_command", Json(pbs.qdel().string())}});
    const std::vector<Case> cases = {
        {"PBS", shared, [] { return std::make_unique<PbsDialect>(); },
         scheduler_profile(ComputeBackendType::pbs, shared, pbs_commands), "99999.quvpbs"},
        {"LSF", shared, [] { return std::make_unique<LsfDialect>(); },
         scheduler_profile(ComputeBackendType::lsf, shared), "99999"},
        {"Grid Engine", cell.sshd(), [] { return std::make_unique<SgeDialect>(); },
         scheduler_profile(ComputeBackendType::sge, cell.sshd()), "99999"},
        {"HTCondor", shared, [] { return std::make_unique<HtcondorDialect>(); },
         scheduler_profile(ComputeBackendType::htcondor, shared), "99999"},
    };
    for (const Case& c : cases) {
        // Each scheduler is asked twice, with and without a manifest in the stage, which makes
        // eight passes. The trace names the pass that failed.
        for (const bool finished : {true, false}) {
            SCOPED_TRACE(c.name + (finished ? " with its results" : " without them"));
            auto runner = std::make_shared<ssh::OpenSshRunner>(c.sshd.ssh_program().string());
            auto workspace = std::make_shared<ssh::OpenSshWorkspace>(runner, c.sshd.sftp_program().string());
            SchedulerBackend::Timing timing;
            // With no wait the first status read already judges the job by its stage. The default
            // would hold it at unknown for two minutes.
            timing.gone_wait = Duration::zero();
            SchedulerBackend backend{c.dialect(), runner, workspace, timing};
            // A random name gives each pass a stage of its own, so a manifest from one cannot
            // decide another.
            const fs::path stage = c.sshd.remote_root() / ("forgotten-" + Uuid::random_v4().str());
            fs::create_directories(stage);
            // The file's presence is what differs between the two passes; its content is an empty
            // object.
            if (finished) std::ofstream(stage / "result-manifest.json") << "{}";
            Submission gone;
            gone.staged_job_id = Uuid::random_v4();
            gone.provider_job_id = c.job_id;
            gone.metadata = Json::object({{"remote_root", Json(stage.string())}});
            // The job was never submitted, so restoring is the only way the backend gets settings
            // for it.
            qt::run(backend.restore_submission(gone, c.profile));

            const BackendStatus status = qt::run(backend.status(gone));
            const std::string lost = c.name + " no longer lists job " + c.job_id;
            // A manifest counts as success, since a job writes it at its end; without one the job
            // is failed. Either way the provider state is GONE, which tells this judgement from a
            // state the scheduler reported.
            EXPECT_EQ(status.state, finished ? JobState::succeeded : JobState::failed);
            EXPECT_EQ(status.provider_state, "GONE");
            EXPECT_EQ(status.message,
                      finished ? lost + ", whose end was not seen; its stage holds result-manifest.json."
                               : lost + ", whose end was not seen, and its stage holds no result-manifest.json.");
            // The stage lies in the sshd's remote root and not in a TempDir, so nothing in this
            // test removes it but this line.
            fs::remove_all(stage);
        }
    }
}

}  // namespace
}  // namespace quvela::compute::scheduler
