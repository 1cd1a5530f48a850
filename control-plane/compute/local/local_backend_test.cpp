// LocalBackend against the contract every backend keeps, with the real
// program as its supervisor, and the cases only a local run has.
#include "compute/local/local_backend.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "compute/local/supervisor_files.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "core/process.hpp"
#include "domain/state_machine.hpp"
#include "portable/json.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::ComputeProfile;

using quvela::testing::control_plane_program;

// Shared by finishing(), whose script writes these files, and by finishing_outputs(), which
// reports them as the expected result, so an entry changed here changes both. Each name is put
// unescaped between single quotes in Python code, so it must hold no quote or backslash. It also
// needs a directory part, since os.makedirs fails on an empty name.
const std::vector<std::pair<std::string, std::string>> OUTPUTS = {
    {"outputs/result.json", "{\"energy\": -1.5}\n"},
    {"logs/run.log", "step 1\nstep 2\n"},
};

// One temporary directory with a backend over it and a profile that fits this computer. dir_ is
// declared first because the constructor's restart() already uses it, and so that it is destroyed
// after the backend.
class Fixture {
public:
    Fixture() {
        restart();
        profile_.name = "this computer";
        profile_.backend_type = ComputeBackendType::local;
        // The tests run their scripts with this interpreter, so it must exist on the machine.
        profile_.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
        profile_ = domain::build(profile_);
    }
    // Puts a new backend over the same work directory, as a restart of the control plane would.
    // Stages and detached supervisors stay as they are, but the records held in memory are gone,
    // so an earlier submission must go through restore_submission before it is used again.
    void restart() {
        backend_ = std::make_unique<LocalBackend>(LocalBackend::Settings{dir_ / "local-jobs", control_plane_program()});
    }
    // Bundles are made beside the work root and not in it, so tests that list the work root see no
    // bundle there.
    JobBundle bundle(const std::string& script) { return compute::testing::script_bundle(dir_ / "bundles", script); }
    // Builds a job that writes each of OUTPUTS, prints one line and exits with code 0.
    JobBundle finishing() {
        std::string script = "import os\n";
        for (const auto& [name, content] : OUTPUTS) {
            script += "os.makedirs(os.path.dirname('" + name + "'), exist_ok=True)\n";
            // The content goes in as a JSON string, which for this text is also a valid Python
            // literal: quotes and line feeds arrive escaped, so the two lines of the log stay on
            // one line of the script.
            script += "open('" + name + "', 'w').write(" + write_json(Json(content)) + ")\n";
        }
        // The job's single line of output. RestoredSubmissionStreamsEveryEventOnce expects it as
        // one event between the running and the exit events.
        script += "print('finished')\n";
        return bundle(script);
    }
    // Python buffers output that does not go to a terminal, so without the flush the line would
    // stay in the job while it sleeps and be lost when a signal ends it. The sleep keeps the job
    // alive until a test ends it.
    JobBundle long_running() { return bundle("import time\nprint('working', flush=True)\ntime.sleep(60)\n"); }

    quvela::testing::TempDir dir_;
    std::unique_ptr<LocalBackend> backend_;
    ComputeProfile profile_;
};

// Joins the fixture to the interface of the shared contract suite, so the same cases run against a
// real local backend.
class LocalHarness : public testing::BackendHarness, public Fixture {
public:
    ComputeBackendType type() const override { return ComputeBackendType::local; }
    // The reference is good only until the next restart(), which destroys the backend it names.
    ComputeBackend& backend() override { return *backend_; }
    // The qualified name is needed: a plain restart() here would call itself without end.
    void restart() override { Fixture::restart(); }
    ComputeProfile profile() override { return profile_; }
    // The working profile with only the interpreter changed, to a relative path, which breaks the
    // rule that it is absolute. The second value is the path of the field the refusal has to name.
    std::optional<std::pair<ComputeProfile, std::string>> misconfigured_profile() override {
        ComputeProfile p = profile_;
        p.config = Json::object({{"scientific_python", Json("relative/python3")}});
        return std::pair{p, std::string("config.scientific_python")};
    }
    JobBundle finishing_bundle() override { return finishing(); }
    JobBundle long_running_bundle() override { return long_running(); }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return OUTPUTS; }
};

using testing::BackendContract;
// Each call of the factory makes a harness with a temporary directory of its own. The event loop
// it is handed goes unused, since a LocalBackend is built without one.
INSTANTIATE_TEST_SUITE_P(Local, BackendContract,
                         ::testing::Values(testing::BackendContractParam{
                             "local", [](asio::io_context&) { return std::make_unique<LocalHarness>(); }}),
                         testing::BackendContractParam::name_of);

using quvela::testing::run;

// Reads from cursor 0, so the result holds the whole history and not only what is new. It returns
// when the stream ends, which for a live run means waiting for its final event. The sink may hold
// a reference to the local vector because run() finishes the stream before this function returns.
std::vector<BackendEvent> all_events(asio::io_context& loop, LocalBackend& backend, const Submission& s) {
    std::vector<BackendEvent> out;
    run(loop, backend.stream_events(s, 0, [&](BackendEvent e) -> asio::awaitable<void> {
        out.push_back(std::move(e));
        co_return;
    }));
    return out;
}

// Kills the supervisor under a working job and follows what the backend makes of it: the status
// turns to failed, the job's processes are ended, the stream closes with a failure, and a cancel
// comes back at once instead of waiting for a supervisor that cannot answer.
TEST(LocalBackend, LostSupervisorReportsTheAttemptFailedAndCancelReturns) {
    Fixture f;
    asio::io_context loop;
    JobBundle bundle = f.long_running();
    StagedJob staged = run(loop, f.backend_->stage(bundle, f.profile_));
    Submission submission = run(loop, f.backend_->submit(staged, f.profile_));
    // The process ids are taken before the kill, from the status file that is already there when
    // submit returns.
    Json status = parse_json(files::read_file(fs::path(staged.staged_root) / STATUS_FILE));
    pid_t supervisor = static_cast<pid_t>(status.at("supervisor_pid").as_int64());
    pid_t child = static_cast<pid_t>(status.at("child_pid").as_int64());
    ::kill(supervisor, SIGKILL);  // as the out-of-memory killer would
    // The kill takes effect a little after the call, so the supervisor is given time to go before
    // its status is asked for.
    std::this_thread::sleep_for(200ms);
    BackendStatus observed = run(loop, f.backend_->status(submission));
    EXPECT_EQ(observed.state, JobState::failed);
    EXPECT_EQ(observed.provider_state, "SUPERVISOR_LOST");
    // Nobody would read its output or honour a cancel: the run is ended too.
    quvela::testing::eventually([&] { return ::kill(-child, 0) != 0 && errno == ESRCH; }, 3s, 10ms);
    // Signal 0 sends nothing and only asks whether the target exists, and a negative pid names the
    // whole process group. This check decides the matter, whatever the wait above came to.
    EXPECT_NE(::kill(-child, 0), 0) << "the lost supervisor's job still runs";
    // A killed supervisor cannot write a last event, so the failure that closes this stream has to
    // come from the backend.
    std::vector<BackendEvent> events = all_events(loop, *f.backend_, submission);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, JobState::failed);
    EXPECT_EQ(events.back().message, "Local supervisor is no longer running.");
    CancelResult cancel = run(loop, f.backend_->cancel(submission));
    // Not accepted, because no run is left to cancel, yet confirmed, because the run is known to
    // be over.
    EXPECT_FALSE(cancel.accepted);
    EXPECT_TRUE(cancel.confirmed);
    ::kill(-child, SIGKILL);
}

// A running status whose supervisor pid now names another process (a pid
// reused, after a reboot for one): the supervisor is lost, and the process,
// not being the job, is left alone. Statuses of older supervisors carry no
// start ticks; theirs is judged by the supervisor's command line.
TEST(LocalBackend, ReusedPidsAreNotTakenForTheSupervisorOrItsJob) {
    // The pid in the status always matches a live process, so only the start ticks, the boot id or
    // the command line can tell that it is another one. The offset has no effect where no ticks
    // are recorded.
    struct Case {
        const char* name;
        bool ticks_recorded;
        std::int64_t tick_offset;  // from the stranger's real start
        const char* boot_id;       // nullptr: this boot's
    } cases[] = {{"no start ticks recorded", false, 0, nullptr},
                 {"another start recorded", true, -1, nullptr},
                 {"same start in another boot", true, 0, "00000000-0000-4000-8000-000000000000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        asio::io_context loop;
        // The stranger leads a process group of its own, so a signal sent to the group of the
        // recorded child would reach it and be noticed below, without touching the test itself.
        process::Options o;
        o.executable = "/bin/sleep";
        o.arguments = {"30"};
        o.grouping = process::Grouping::process_group;
        process::Child stranger = process::Child::spawn(o);
        const std::optional<std::uint64_t> ticks = process_start_ticks(stranger.pid());
        ASSERT_TRUE(ticks);
        // The stage is written by hand and no supervisor ever ran in it: a control file with the
        // job id and a status file are enough for the backend to judge.
        fs::path stage = f.backend_->work_root() / "reused";
        fs::create_directories(stage);
        const std::string id = "local-reused";
        files::write_atomic(stage / CONTROL_FILE,
                            supervisor_json_text(Json::object({{"provider_job_id", Json(id)}})));
        const auto pid = static_cast<std::int64_t>(stranger.pid());
        // The stranger's pid stands for both the supervisor and the child, so mistaking it for
        // either one shows up.
        Json status = Json::object({{"schema_version", Json("1.0")},
                                    {"provider_job_id", Json(id)},
                                    {"state", Json("running")},
                                    {"provider_state", Json("RUNNING")},
                                    {"exit_code", Json()},
                                    {"supervisor_pid", Json(pid)},
                                    {"child_pid", Json(pid)},
                                    {"updated_at", Json(utc_now().isoformat())}});
        if (c.ticks_recorded) {
            // With a stranger started at tick 5000, the second case records 4999, a different
            // start, and the third records 5000, where only the boot id gives the difference away.
            const Json recorded(static_cast<std::int64_t>(*ticks) + c.tick_offset);
            status = status.with("supervisor_start_ticks", recorded)
                         .with("child_start_ticks", recorded)
                         .with("boot_id", Json(c.boot_id ? std::string(c.boot_id) : current_boot_id()));
        }
        files::write_atomic(stage / STATUS_FILE, supervisor_json_text(status));
        // Nothing was submitted through this backend, so the submission is put together with the
        // job id and the stage's path, and restore_submission makes it known before the status is
        // asked for.
        Submission submission;
        submission.staged_job_id = Uuid::random_v4();
        submission.provider_job_id = id;
        submission.metadata = Json::object({{"staged_root", Json(stage.string())}});
        submission = domain::build(submission);
        run(loop, f.backend_->restore_submission(submission, f.profile_));
        BackendStatus observed = run(loop, f.backend_->status(submission));
        EXPECT_EQ(observed.state, JobState::failed);
        EXPECT_EQ(observed.provider_state, "SUPERVISOR_LOST");
        // A wrongly sent signal gets time to act. An empty result from try_wait then means the
        // stranger has not exited.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(stranger.try_wait()) << "a process that is not the job was signalled";
    }
}

// Status files as a live supervisor wrote them, then read after the wall
// clock was set a day forward or back (rewritten with its time shifted, which
// is all a reader can tell of a step), as supervisors write them now and as
// older ones did, without start ticks. The run is still running, its process
// untouched, and it ends through its own events when cancelled.
TEST(LocalBackend, LiveSupervisorIsNotLostWhenTheWallClockSteps) {
    // 86400 seconds are one day. A negative value makes the status look a day old, as after a step
    // forward, and a positive one dates it in the future, as after a step back.
    struct Case {
        const char* name;
        std::int64_t written_seconds_from_now;
        bool older_supervisor;
    } cases[] = {{"clock stepped a day forward", -86400, false},
                 {"clock stepped a day back", 86400, false},
                 {"forward, status without start ticks", -86400, true},
                 {"back, status without start ticks", 86400, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        asio::io_context loop;
        StagedJob staged = run(loop, f.backend_->stage(f.long_running(), f.profile_));
        Submission submission = run(loop, f.backend_->submit(staged, f.profile_));
        const fs::path status_file = fs::path(staged.staged_root) / STATUS_FILE;
        const Json written = parse_json(files::read_file(status_file));
        const std::int64_t supervisor = written.at("supervisor_pid").as_int64();
        const auto child = static_cast<pid_t>(written.at("child_pid").as_int64());
        // What the supervisor records of itself and its child.
        ASSERT_TRUE(written.at("supervisor_start_ticks").is_int64());
        // The function gives an optional, so the comparison also fails when the process can no
        // longer be found.
        EXPECT_EQ(static_cast<std::uint64_t>(written.at("supervisor_start_ticks").as_int64()),
                  process_start_ticks(supervisor));
        EXPECT_EQ(static_cast<std::uint64_t>(written.at("child_start_ticks").as_int64()), process_start_ticks(child));
        EXPECT_EQ(written.at("boot_id").as_string(), current_boot_id());

        // Copies the status key by key, changing only its time and, for an older supervisor,
        // leaving out the three keys that identify the processes. The shift is in microseconds:
        // one day is 86,400,000,000, which needs the 64-bit type.
        JsonObject shifted;
        for (const auto& [key, value] : written.as_object()) {
            if (c.older_supervisor && (key == "supervisor_start_ticks" || key == "child_start_ticks" || key == "boot_id"))
                continue;
            shifted.emplace_back(key, key == "updated_at"
                                          ? Json(utc_now().plus_micros(c.written_seconds_from_now * 1000000).isoformat())
                                          : value);
        }
        files::write_atomic(status_file, supervisor_json_text(Json(std::move(shifted))));

        const auto started = std::chrono::steady_clock::now();
        // Cancelling before the job's output is in the journal would make the order of the events
        // below a matter of chance. A journal that does not exist yet counts as empty.
        while (files::read_file_if_exists(fs::path(staged.staged_root) / EVENTS_FILE)
                   .value_or("")
                   .find("working") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now() - started, 60s);
            std::this_thread::sleep_for(10ms);
        }
        BackendStatus observed = run(loop, f.backend_->status(submission));
        EXPECT_EQ(observed.state, JobState::running) << observed.provider_state;
        // Asking for the status must not have ended the job's process group, as it does for a lost
        // supervisor.
        EXPECT_EQ(::kill(-child, 0), 0) << "the live run was ended";
        CancelResult cancel = run(loop, f.backend_->cancel(submission));
        EXPECT_TRUE(cancel.accepted);
        EXPECT_TRUE(cancel.confirmed);
        EXPECT_EQ(cancel.status.state, JobState::canceled);
        // An end by signal is given as the negative signal number: SIGTERM is 15, so the code is
        // -15, as in the last message below.
        EXPECT_EQ(cancel.status.exit_code, -SIGTERM);
        std::vector<std::string> messages;
        for (const BackendEvent& e : all_events(loop, *f.backend_, submission)) messages.push_back(e.message);
        // The whole list is compared, so an added event about a lost supervisor would fail here
        // too.
        EXPECT_EQ(messages, (std::vector<std::string>{"Detached process submitted", "Detached process running",
                                                      "working", "Cancellation requested",
                                                      "Process exited with code -15"}));
    }
}

// A staging killed in the middle of its copy leaves a hidden partial
// directory; the next staging removes it, and keeps the partial of a staging
// that still runs (it holds the lock on its own).
TEST(LocalBackend, PartialCopiesOfStagingsThatDiedAreRemoved) {
    Fixture f;
    asio::io_context loop;
    // Many small files, each synced: slow enough to be killed mid-copy.
    std::string script = "print('done')\n";
    // The data files are put into the bundle's directory after it is made. The copy has to take
    // them along, which the check for data-2999.txt at the end relies on.
    JobBundle big = f.bundle(script);
    for (int i = 0; i < 3000; ++i) std::ofstream(fs::path(big.root) / ("data-" + std::to_string(i) + ".txt")) << i;
    // The bundle is handed over as JSON, because the staging runs in another process. The last
    // part of this test reads it back as well.
    files::write_atomic(f.dir_ / "big.json", write_json(domain::to_json(big)));

    process::Options o;
    // Starts this same test program again, limited to the one test that does the staging. Its
    // DISABLED_ prefix keeps it out of ordinary runs, so the second flag is needed to run it here.
    o.executable = fs::read_symlink("/proc/self/exe").string();
    o.arguments = {"--gtest_filter=LocalBackend.DISABLED_StagingProcess", "--gtest_also_run_disabled_tests"};
    o.environment = process::inherited_environment();
    process::set_variable(*o.environment, "QUVELA_TEST_DIR", f.dir_.path().string());
    o.standard_output = process::Stream::file(f.dir_ / "staging.log");
    o.standard_error = process::Stream::merged();
    o.grouping = process::Grouping::process_group;
    process::Child staging = process::Child::spawn(o);
    // With an error code, a work root that cannot be opened gives an empty list instead of an
    // exception.
    auto partials = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(f.backend_->work_root(), ec))
            if (entry.path().filename().string().ends_with(".partial")) found.push_back(entry.path());
        return found;
    };
    const quvela::testing::Deadline deadline(60s);
    // True once there is one partial directory with something in it, which means the copy has
    // begun.
    auto copying = [&] {
        std::vector<fs::path> found = partials();
        std::error_code ec;
        return found.size() == 1 && !fs::is_empty(found[0], ec);
    };
    while (!copying()) {
        ASSERT_FALSE(deadline.passed()) << files::read_file(f.dir_ / "staging.log");
        // A staging that ends by itself leaves no partial, and the rest would then test nothing.
        // The log tells why it ended.
        ASSERT_FALSE(staging.try_wait()) << "the staging ended before it was killed: "
                                         << files::read_file(f.dir_ / "staging.log");
        std::this_thread::sleep_for(1ms);
    }
    // The lock of the staging goes with its process, so what it leaves has no holder. The list is
    // taken only after the process is reaped, when nothing can change it any more.
    staging.kill_and_reap();
    const std::vector<fs::path> abandoned = partials();
    ASSERT_EQ(abandoned.size(), 1u);

    // The first name has the form of a real partial: a dot, an id, 32 characters and the suffix.
    // The second shares only the dot and the suffix, so it is not the backend's to remove.
    const fs::path live = f.backend_->work_root() / ("." + Uuid::random_v4().str() + "." + std::string(32, 'b') + ".partial");
    const fs::path unrelated = f.backend_->work_root() / ".not-a-stage.partial";
    fs::create_directories(live / "inputs");
    fs::create_directories(unrelated);
    // A flock belongs to the open file and not to the process, so the backend, opening the
    // directory for itself, finds it locked although both are in this process.
    files::Fd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    // Staging any bundle clears up after others, so a different and small one will do.
    StagedJob staged = run(loop, f.backend_->stage(f.finishing(), f.profile_));
    EXPECT_TRUE(fs::exists(fs::path(staged.staged_root) / "manifest.json"));
    EXPECT_FALSE(fs::exists(abandoned[0]));
    EXPECT_TRUE(fs::exists(live / "inputs")) << "a live staging's partial was removed";
    EXPECT_TRUE(fs::exists(unrelated));
    // Staged again once it is gone, the same bundle succeeds, at its place.
    held = files::Fd();
    // This second staging also removes the directory whose lock was just let go, which shows that
    // the lock alone had kept it.
    StagedJob again = run(loop, f.backend_->stage(domain::read<JobBundle>(parse_json(files::read_file(f.dir_ / "big.json"))),
                                                  f.profile_));
    EXPECT_TRUE(fs::exists(fs::path(again.staged_root) / "data-2999.txt"));
    EXPECT_FALSE(fs::exists(live));
}

// The staging half of the test above, in a process of its own.
TEST(LocalBackend, DISABLED_StagingProcess) {
    // Set by the parent test only. Run on its own, this test stops here.
    const char* dir = std::getenv("QUVELA_TEST_DIR");
    ASSERT_TRUE(dir);
    Fixture f;
    // The backend works in the parent's directory, under the same name the parent's fixture uses.
    // The local fixture lends only its profile.
    auto backend = std::make_unique<LocalBackend>(LocalBackend::Settings{fs::path(dir) / "local-jobs", control_plane_program()});
    asio::io_context loop;
    JobBundle big = domain::read<JobBundle>(parse_json(files::read_file(fs::path(dir) / "big.json")));
    run(loop, backend->stage(big, f.profile_));
}

// A terminal status can be read while the exiting supervisor still writes
// its last files: files appearing during the removal do not make cleanup
// throw, and the stage is removed once they stop.
TEST(LocalBackend, CleanupRemovesAStageThatIsStillBeingWrittenAtFirst) {
    Fixture f;
    asio::io_context loop;
    StagedJob staged = run(loop, f.backend_->stage(f.finishing(), f.profile_));
    Submission submission = run(loop, f.backend_->submit(staged, f.profile_));
    quvela::testing::eventually([&] { return domain::is_terminal(run(loop, f.backend_->status(submission)).state); },
                                60s);
    // Asked once more, so that a run still going after the wait stops the test before anything is
    // removed.
    ASSERT_TRUE(domain::is_terminal(run(loop, f.backend_->status(submission)).state));

    const fs::path stage(staged.staged_root);
    // Set after the first attempt to write, so the removal starts with the writer already at work.
    std::atomic<bool> started{false};
    std::thread late_writer([&] {
        const quvela::testing::Deadline until(400ms);
        for (int i = 0; !until.passed(); ++i) {
            // Only into the stage as it is: a removed stage is not made again.
            int fd = ::open((stage / ("late-" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            started = true;
        }
    });
    while (!started) std::this_thread::yield();
    // Stays empty when cleanup throws, and the text of the exception is kept for the message.
    std::optional<CleanupResult> removed;
    std::string thrown;
    // An exception leaving the test here would destroy a thread that is not joined, which ends the
    // whole program, so it is caught and reported after the join.
    try {
        removed = run(loop, f.backend_->cleanup(submission));
    } catch (const std::exception& error) {
        thrown = error.what();
    }
    // Must come before the assertions, because a failed ASSERT returns at once. After it no file
    // can appear, so the last check sees the final state.
    late_writer.join();
    ASSERT_TRUE(removed) << "cleanup threw: " << thrown;
    EXPECT_TRUE(removed->removed) << removed->message;
    EXPECT_EQ(removed->message, "Staged job removed.");
    EXPECT_FALSE(fs::exists(stage));
}

TEST(LocalBackend, AlteredStageIsRefusedAndNoPartialCopyIsLeft) {
    Fixture f;
    asio::io_context loop;
    JobBundle bundle = f.finishing();
    StagedJob staged = run(loop, f.backend_->stage(bundle, f.profile_));
    // Staging an unchanged bundle again gives the stage that is already there, with the same id.
    EXPECT_EQ(run(loop, f.backend_->stage(bundle, f.profile_)).id, staged.id);
    // Run by the path as configured: resolving it would leave a virtual environment.
    EXPECT_EQ(staged.command.executable, "/usr/bin/python3");
    // A copy in progress has a hidden name, so after a finished staging no entry may start with a
    // dot.
    for (const auto& entry : fs::directory_iterator(f.backend_->work_root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    // Changes a file of the finished stage while the bundle stays as it was, so the two no longer
    // agree.
    std::ofstream(fs::path(staged.staged_root) / "manifest.json") << "altered";
    try {
        run(loop, f.backend_->stage(bundle, f.profile_));
        // Reached only when staging did not throw. The try block is used because the text of the
        // error is checked too.
        ADD_FAILURE() << "an altered stage was accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "existing local stage does not match the immutable bundle");
    }
}

TEST(LocalBackend, RestoredSubmissionStreamsEveryEventOnce) {
    Fixture f;
    asio::io_context loop;
    StagedJob staged = run(loop, f.backend_->stage(f.finishing(), f.profile_));
    Submission submission = run(loop, f.backend_->submit(staged, f.profile_));
    f.restart();
    // The new backend has no record of the job until it is restored, even though the stage is on
    // disk.
    EXPECT_THROW(run(loop, f.backend_->status(submission)), LookupError);
    run(loop, f.backend_->restore_submission(submission, f.profile_));
    std::vector<BackendEvent> events = all_events(loop, *f.backend_, submission);
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Sequences start at 1 and have no gaps, so the event at index 0 carries 1.
        EXPECT_EQ(events[i].sequence.value(), i + 1);
        messages.push_back(events[i].message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Detached process submitted", "Detached process running",
                                                  "finished", "Process exited with code 0"}));
    // Reading does not use the journal up: from cursor 0 the same number of events comes again.
    std::vector<BackendEvent> later = all_events(loop, *f.backend_, submission);
    EXPECT_EQ(later.size(), events.size());
}

TEST(LocalBackend, TheJobIsGivenTheRunsCpuCores) {
    // Nothing else tells a job on this computer how many cores its run asked
    // for; a bundle's own value for the variable does not override them.
    Fixture f;
    asio::io_context loop;
    // A missing KEPT raises an error in the script, so the job fails, while a missing core count
    // is written as "unset". Each outcome can be told apart in the file.
    JobBundle bundle = f.bundle(
        "import os\nos.makedirs('outputs')\n"
        "open('outputs/env.txt', 'w').write(os.environ.get('QUVELA_CPUS', 'unset') + ' ' + os.environ['KEPT'])\n");
    // The run asks for 3 and the bundle's own variable says 99, so "3 yes" shows both that the
    // run's value wins and that the bundle's other variables are kept.
    bundle.resources.cpus = 3;
    bundle.command.environment = Json::object({{"QUVELA_CPUS", Json("99")}, {"KEPT", Json("yes")}});
    StagedJob staged = run(loop, f.backend_->stage(bundle, f.profile_));
    Submission submission = run(loop, f.backend_->submit(staged, f.profile_));
    std::vector<BackendEvent> events = all_events(loop, *f.backend_, submission);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, JobState::succeeded) << events.back().message;
    EXPECT_EQ(files::read_file_nofollow(fs::path(staged.staged_root) / "outputs/env.txt"), "3 yes");
}

}  // namespace
}  // namespace quvela::compute::local
