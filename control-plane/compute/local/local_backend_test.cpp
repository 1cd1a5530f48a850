// LocalBackend against the contract every backend keeps, with the real
// program as its supervisor, and the cases only a local run has.
#include "compute/local/local_backend.hpp"

#include <signal.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "compute/local/supervisor_files.hpp"
#include "process.hpp"
#include "compute/testing/backend_contract_suite.hpp"
#include "compute/testing/script_bundle.hpp"
#include "files.hpp"
#include "fs_guards.hpp"
#include "json.hpp"
#include "run_loop.hpp"
#include "temp_dir.hpp"

namespace quvela::compute::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::ComputeProfile;

const fs::path PROGRAM = fs::path(QUVELA_BINARY_DIR) / "control-plane/quvela-control-plane";

const std::vector<std::pair<std::string, std::string>> kOutputs = {
    {"outputs/result.json", "{\"energy\": -1.5}\n"},
    {"logs/run.log", "step 1\nstep 2\n"},
};

class Fixture {
public:
    Fixture() {
        restart();
        profile_.name = "this computer";
        profile_.backend_type = ComputeBackendType::local;
        profile_.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
        profile_ = domain::build(profile_);
    }
    void restart() {
        backend_ = std::make_unique<LocalBackend>(LocalBackend::Settings{dir_ / "local-jobs", PROGRAM});
    }
    JobBundle bundle(const std::string& script) { return compute::testing::script_bundle(dir_ / "bundles", script); }
    JobBundle finishing() {
        std::string script = "import os\n";
        for (const auto& [name, content] : kOutputs) {
            script += "os.makedirs(os.path.dirname('" + name + "'), exist_ok=True)\n";
            script += "open('" + name + "', 'w').write(" + write_json(Json(content)) + ")\n";
        }
        script += "print('finished')\n";
        return bundle(script);
    }
    JobBundle long_running() { return bundle("import time\nprint('working', flush=True)\ntime.sleep(60)\n"); }

    quvela::testing::TempDir dir_;
    std::unique_ptr<LocalBackend> backend_;
    ComputeProfile profile_;
};

class LocalHarness : public testing::BackendHarness, public Fixture {
public:
    ComputeBackendType type() const override { return ComputeBackendType::local; }
    ComputeBackend& backend() override { return *backend_; }
    void restart() override { Fixture::restart(); }
    ComputeProfile profile() override { return profile_; }
    std::optional<std::pair<ComputeProfile, std::string>> misconfigured_profile() override {
        ComputeProfile p = profile_;
        p.config = Json::object({{"scientific_python", Json("relative/python3")}});
        return std::pair{p, std::string("config.scientific_python")};
    }
    JobBundle finishing_bundle() override { return finishing(); }
    JobBundle long_running_bundle() override { return long_running(); }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return kOutputs; }
};

using testing::BackendContract;
INSTANTIATE_TEST_SUITE_P(Local, BackendContract,
                         ::testing::Values(testing::BackendContractParam{
                             "local", [](asio::io_context&) { return std::make_unique<LocalHarness>(); }}),
                         testing::BackendContractParam::name_of);

using quvela::testing::run;

std::vector<BackendEvent> all_events(asio::io_context& loop, LocalBackend& backend, const Submission& s) {
    std::vector<BackendEvent> out;
    run(loop, backend.stream_events(s, 0, [&](BackendEvent e) -> asio::awaitable<void> {
        out.push_back(std::move(e));
        co_return;
    }));
    return out;
}

TEST(LocalBackend, LostSupervisorReportsTheAttemptFailedAndCancelReturns) {
    Fixture f;
    asio::io_context loop;
    JobBundle bundle = f.long_running();
    StagedJob staged = run(loop, f.backend_->stage(bundle, f.profile_));
    Submission submission = run(loop, f.backend_->submit(staged, f.profile_));
    Json status = parse_json(files::read_file(fs::path(staged.staged_root) / STATUS_FILE));
    pid_t supervisor = static_cast<pid_t>(status.at("supervisor_pid").as_int64());
    pid_t child = static_cast<pid_t>(status.at("child_pid").as_int64());
    ::kill(supervisor, SIGKILL);  // as the out-of-memory killer would
    std::this_thread::sleep_for(200ms);
    BackendStatus observed = run(loop, f.backend_->status(submission));
    EXPECT_EQ(observed.state, JobState::failed);
    EXPECT_EQ(observed.provider_state, "SUPERVISOR_LOST");
    // Nobody would read its output or honour a cancel: the run is ended too.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while ((::kill(-child, 0) == 0 || errno != ESRCH) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(-child, 0), 0) << "the lost supervisor's job still runs";
    std::vector<BackendEvent> events = all_events(loop, *f.backend_, submission);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, JobState::failed);
    EXPECT_EQ(events.back().message, "Local supervisor is no longer running.");
    CancelResult cancel = run(loop, f.backend_->cancel(submission));
    EXPECT_FALSE(cancel.accepted);
    EXPECT_TRUE(cancel.confirmed);
    ::kill(-child, SIGKILL);
}

// A running status whose supervisor pid now names another process: the
// supervisor is lost when that process began after the status was written,
// and the process, not being the job, is left alone.
TEST(LocalBackend, ReusedPidsAreNotTakenForTheSupervisorOrItsJob) {
    struct Case {
        const char* name;
        bool status_written_long_ago;
        JobState expected;
    } cases[] = {{"pid reused after the status", true, JobState::failed},
                 {"supervisor still alive", false, JobState::running}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        asio::io_context loop;
        process::Options o;
        o.executable = "/bin/sleep";
        o.arguments = {"30"};
        o.grouping = process::Grouping::process_group;
        process::Child stranger = process::Child::spawn(o);
        std::this_thread::sleep_for(50ms);
        fs::path stage = f.backend_->work_root() / "reused";
        fs::create_directories(stage);
        const std::string id = "local-reused";
        files::write_atomic(stage / CONTROL_FILE,
                            supervisor_json_text(Json::object({{"provider_job_id", Json(id)}})));
        Json status = Json::object({{"schema_version", Json("1.0")},
                                    {"provider_job_id", Json(id)},
                                    {"state", Json("running")},
                                    {"provider_state", Json("RUNNING")},
                                    {"exit_code", Json()},
                                    {"supervisor_pid", Json(static_cast<std::int64_t>(stranger.pid()))},
                                    {"child_pid", Json(static_cast<std::int64_t>(stranger.pid()))},
                                    {"updated_at", Json(c.status_written_long_ago ? "2020-01-01T00:00:00+00:00"
                                                                                  : utc_now().isoformat())}});
        files::write_atomic(stage / STATUS_FILE, supervisor_json_text(status));
        Submission submission;
        submission.staged_job_id = Uuid::random_v4();
        submission.provider_job_id = id;
        submission.metadata = Json::object({{"staged_root", Json(stage.string())}});
        submission = domain::build(submission);
        run(loop, f.backend_->restore_submission(submission, f.profile_));
        EXPECT_EQ(run(loop, f.backend_->status(submission)).state, c.expected);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(stranger.try_wait()) << "a process that is not the job was signalled";
    }
}

TEST(LocalBackend, AlteredStageIsRefusedAndNoPartialCopyIsLeft) {
    Fixture f;
    asio::io_context loop;
    JobBundle bundle = f.finishing();
    StagedJob staged = run(loop, f.backend_->stage(bundle, f.profile_));
    EXPECT_EQ(run(loop, f.backend_->stage(bundle, f.profile_)).id, staged.id);
    // Run by the path as configured: resolving it would leave a virtual environment.
    EXPECT_EQ(staged.command.executable, "/usr/bin/python3");
    for (const auto& entry : fs::directory_iterator(f.backend_->work_root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    std::ofstream(fs::path(staged.staged_root) / "manifest.json") << "altered";
    try {
        run(loop, f.backend_->stage(bundle, f.profile_));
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
    EXPECT_THROW(run(loop, f.backend_->status(submission)), LookupError);
    run(loop, f.backend_->restore_submission(submission, f.profile_));
    std::vector<BackendEvent> events = all_events(loop, *f.backend_, submission);
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence.value(), i + 1);
        messages.push_back(events[i].message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Detached process submitted", "Detached process running",
                                                  "finished", "Process exited with code 0"}));
    std::vector<BackendEvent> later = all_events(loop, *f.backend_, submission);
    EXPECT_EQ(later.size(), events.size());
}

}  // namespace
}  // namespace quvela::compute::local
