// Checkpoint recovery end to end: the Orchestrator launches a periodic
// GROMACS run on the local backend whose fixture workflow writes its
// checkpoint files and fails; the retry is bound to the captured candidates
// and runs from a recovery bundle, or starts afresh when they were altered.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "core/async.hpp"
#include "compute/local/local_backend.hpp"
#include "domain/record_impl.hpp"
#include "core/file_uri.hpp"
#include "core/files.hpp"
#include "core/digest.hpp"
#include "core/guards.hpp"
#include "jobs/checkpoint_lineage.hpp"
#include "jobs/orchestrator.hpp"
#include "persistence/repository.hpp"
#include "support/programs.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::jobs {
namespace {

namespace fs = std::filesystem;
using domain::JobState;

using quvela::testing::control_plane_program;

// First run: the checkpoints, then a crash. A run that finds
// recovery/resume.json checks it against the manifest and its first
// candidate, notes what it resumed from and exits 5 (6 when they disagree).
const char* const WORKFLOW = R"(import json, os, sys
if os.path.exists('recovery/resume.json'):
    resume = json.load(open('recovery/resume.json'))
    manifest = json.load(open('manifest.json'))
    first = resume['candidates'][0]
    ok = manifest.get('recovery') == resume and os.path.getsize(first['checkpoint_path']) > 0
    open('resumed.json', 'w').write(json.dumps(resume))
    sys.exit(5 if ok else 6)
os.makedirs('outputs/02_simulation', exist_ok=True)
open('outputs/02_simulation/prod.cpt', 'w').write('current checkpoint')
open('outputs/02_simulation/prod_prev.cpt', 'w').write('previous checkpoint')
open('outputs/02_simulation/prod.tpr', 'w').write('run input')
print('simulation crashed', flush=True)
sys.exit(1)
)";

// Holds one complete setup per instance, with the database, backend, bundle and artifacts under a
// single temporary directory, so a test case cannot pick up checkpoints left by another.
class RecoveryFixture {
public:
    RecoveryFixture() {
        repository_ = std::make_unique<persistence::SQLiteRepository>(dir_ / "quvela.db");
        backend_ = std::make_shared<compute::local::LocalBackend>(
            compute::local::LocalBackend::Settings{dir_ / "local-jobs", control_plane_program()});
        profile_.name = "this computer";
        profile_.backend_type = domain::ComputeBackendType::local;
        profile_.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
        profile_ = domain::build(profile_);
        repository_->save_compute_profile(profile_);

        const fs::path root = dir_ / "bundle";
        fs::create_directories(root / "workflow");
        std::ofstream(root / "manifest.json") << "{\"schema_version\":\"1.0\"}\n";
        std::ofstream(root / "workflow/entrypoint.py") << WORKFLOW;
        compute::JobBundle bundle;
        bundle.root = root.string();
        bundle.manifest_path = (root / "manifest.json").string();
        // Each temporary ofstream above closes at the end of its own statement, so the manifest is
        // fully written by the time it is hashed here.
        bundle.manifest_sha256 = sha256_file(root / "manifest.json");
        bundle.command.executable = "python3";
        bundle.command.arguments = {"workflow/entrypoint.py"};
        // The lambda captures the bundle by value because the orchestrator calls it after this
        // constructor has returned. Each call stamps a fresh copy with the id of the run being
        // compiled.
        BundleBuild build = [bundle](const domain::RunSpec& spec) {
            compute::JobBundle b = bundle;
            b.id = spec.id;
            b.run_spec_id = spec.id;
            return domain::build(b);
        };
        orchestrator_ = std::make_unique<Orchestrator>(*repository_, build,
                                                       BackendMap{{domain::ComputeBackendType::local, backend_}},
                                                       dir_ / "artifacts");
    }
    // Shutdown has to finish while the loop, backend and repository still exist. The destructor
    // body runs before any member is destroyed, which gives it that guarantee.
    ~RecoveryFixture() { run(orchestrator_->shutdown()); }

    // Drives a coroutine on the fixture's own loop until it yields its result, so test bodies can
    // stay synchronous while successive launches and waits share one loop.
    template <class T>
    T run(asio::awaitable<T> operation) {
        return quvela::testing::run(loop_, std::move(operation));
    }

    // Leaves the job in validating, the state from which the tests launch it. The 15 minute
    // interval never has to elapse, because the fixture workflow writes its checkpoint files
    // immediately.
    domain::Job periodic_job() {
        domain::RunSpec spec;
        spec.project_id = Uuid::random_v4();
        spec.workflow_id = "protein.basic_md";
        spec.workflow_version = "1.0.0";
        spec.checkpoint_policy.mode = domain::CheckpointMode::periodic;
        spec.checkpoint_policy.interval_minutes = 15;
        domain::Job job = repository_->create_job(domain::build(spec));
        persistence::TransitionOptions options;
        options.event_kind = "state";
        options.event_message = "Queued.";
        return repository_->transition_job(job.id, JobState::validating, options);
    }

    // Launches and awaits the end of the monitor (capture included).
    domain::JobAttempt launch_to_end(const domain::Job& job) {
        domain::JobAttempt attempt = run(orchestrator_->launch(job.id, profile_.id, std::nullopt));
        // This holds for the first run and for a resumed one alike, since exit codes 1, 5 and 6
        // are all failures. Telling 5 from 6 needs the provider events.
        EXPECT_EQ(run(orchestrator_->wait(job.id)).state, JobState::failed);
        // The attempt returned by launch is a snapshot taken before the run ended, so the stored
        // row is read again for the fields recorded since.
        return *repository_->get_attempt(attempt.id);
    }

    // The first attempt and its retry write to the same job's event list, so filtering by attempt
    // is what keeps their events apart. The prefix picks a family: "checkpoint_" matches
    // checkpoint_captured and checkpoint_unavailable but not recovery_plan. The repository's order
    // is kept.
    std::vector<domain::JobEvent> events_of(const domain::Job& job, const domain::JobAttempt& attempt,
                                            std::string_view prefix) {
        std::vector<domain::JobEvent> out;
        for (domain::JobEvent& event : repository_->list_events(job.id))
            if (event.attempt_id == attempt.id && event.kind.starts_with(prefix)) out.push_back(std::move(event));
        return out;
    }

    // Needs an attempt that has been staged, because staged_job_id is dereferenced directly.
    fs::path stage_of(const domain::JobAttempt& attempt) const {
        return backend_->work_root() / attempt.staged_job_id->str();
    }

    // Members are destroyed in reverse order, so the orchestrator goes first and the directory
    // last, after the database inside it has been closed. Keep this order when adding members.
    quvela::testing::TempDir dir_;
    asio::io_context loop_;
    std::unique_ptr<persistence::SQLiteRepository> repository_;
    std::shared_ptr<compute::local::LocalBackend> backend_;
    domain::ComputeProfile profile_;
    std::unique_ptr<Orchestrator> orchestrator_;
};

// Each case runs the same job twice: a crash that leaves checkpoints, then a retry. Between the
// two, the stored copies named by the case are overwritten.
TEST(CheckpointRecovery, FailedRunIsCapturedAndItsRetryResumesOrStartsAfresh) {
    struct Case {
        const char* name;
        std::vector<std::string> tampered;  // logical names whose files change before the retry
        std::optional<std::string> lineage;  // none: a fresh start
        // Expected candidates in order of preference. The order matters because the workflow looks
        // at candidates[0].
        std::vector<std::string> labels;
    };
    // With both checkpoints intact the retry is bound to the set record. Once the current one is
    // altered, the binding falls to the previous checkpoint alone, and with neither intact there
    // is no binding.
    const std::vector<Case> cases = {
        {"untouched", {}, "checkpoint/production-set.json", {"production-current", "production-previous"}},
        {"current checkpoint altered", {"checkpoint/production-current.cpt"}, "checkpoint/production-previous.cpt",
         {"production-previous"}},
        {"both checkpoints altered", {"checkpoint/production-current.cpt", "checkpoint/production-previous.cpt"},
         std::nullopt, {}},
    };
    for (const Case& test : cases) {
        RecoveryFixture f;
        domain::Job job = f.periodic_job();
        domain::JobAttempt first = f.launch_to_end(job);

        std::vector<domain::JobEvent> captured = f.events_of(job, first, "checkpoint_");
        ASSERT_EQ(captured.size(), 1u) << test.name;
        EXPECT_EQ(captured[0].kind, "checkpoint_captured");
        // The count covers checkpoints, not stored files: two candidates here lead to the five
        // artifacts listed below.
        EXPECT_EQ(captured[0].message,
                  "Captured 2 checksum-verified GROMACS production checkpoint candidate(s) after provider failure.");
        std::vector<std::string> names;
        std::string set_id;
        for (const domain::Artifact& artifact : f.repository_->list_artifacts(job.id)) {
            EXPECT_EQ(artifact.attempt_id, first.id);
            names.push_back(artifact.logical_name);
            if (artifact.logical_name == "checkpoint/production-set.json") set_id = artifact.id.str();
            for (const std::string& name : test.tampered) {
                if (artifact.logical_name != name) continue;
                fs::path file = file_uri_to_path(*artifact.local_uri);
                // Write permission is added first so that the truncating open below can succeed
                // even if the stored copy is read-only.
                fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
                // This text has 18 characters, exactly as many as "current checkpoint", so for the
                // current file a size comparison would notice nothing and the digest has to reveal
                // the change.
                std::ofstream(file, std::ios::trunc) << "altered checkpoint";
            }
        }
        // The workflow writes a single prod.tpr, yet it is expected under two logical names, so
        // that each checkpoint is paired with a run input.
        EXPECT_EQ(names, (std::vector<std::string>{"checkpoint/production-current.cpt",
                                                   "checkpoint/production-current.tpr",
                                                   "checkpoint/production-previous.cpt",
                                                   "checkpoint/production-previous.tpr",
                                                   "checkpoint/production-set.json"}));
        EXPECT_EQ(captured[0].provider_payload.at("checkpoint_artifact_id"), Json(set_id));

        // The retry reuses the job and adds an attempt to it, which is why the same job is
        // launched again and the new attempt must name the first as its parent.
        f.repository_->retry_job(job.id, {.profile_id = f.profile_.id});
        domain::JobAttempt retry = f.launch_to_end(job);
        EXPECT_EQ(retry.parent_attempt_id, first.id) << test.name;
        std::vector<domain::JobEvent> plan = f.events_of(job, retry, "recovery_plan");
        ASSERT_EQ(plan.size(), 1u) << test.name;
        const fs::path stage = f.stage_of(retry);
        if (!test.lineage) {
            EXPECT_FALSE(retry.checkpoint_artifact_id) << test.name;
            EXPECT_EQ(plan[0].message, "No verified checkpoint is available; this retry will restart from the beginning.");
            EXPECT_FALSE(fs::exists(stage / "recovery")) << test.name;
            // The staged manifest must not mention recovery either, otherwise it would promise a
            // resume record that the stage does not hold.
            EXPECT_FALSE(parse_json(files::read_file(stage / "manifest.json")).contains("recovery"));
            // The fresh start ran the workflow from the beginning.
            EXPECT_TRUE(fs::exists(stage / "outputs/02_simulation/prod.cpt")) << test.name;
            continue;
        }
        EXPECT_EQ(plan[0].message,
                  "Retry is bound to a checksum-verified GROMACS checkpoint; the worker will validate it before "
                  "continuation.");
        // If no artifact has the expected name, the id stays empty and the comparison below fails.
        std::string lineage_id;
        for (const domain::Artifact& artifact : f.repository_->list_artifacts(job.id))
            if (artifact.logical_name == *test.lineage) lineage_id = artifact.id.str();
        ASSERT_TRUE(retry.checkpoint_artifact_id) << test.name;
        EXPECT_EQ(retry.checkpoint_artifact_id->str(), lineage_id) << test.name;

        // Read from the retry's stage directory, so these checks cover what the process was really
        // given.
        Json resume = parse_json(files::read_file(stage / "recovery/resume.json"));
        EXPECT_EQ(resume.at("source_attempt_id"), Json(first.id.str()));
        EXPECT_EQ(resume.at("lineage_artifact_id"), Json(lineage_id));
        EXPECT_EQ(resume.at("lineage_sha256"), Json(*retry.checkpoint_sha256));
        ASSERT_EQ(resume.at("candidates").size(), test.labels.size()) << test.name;
        for (std::size_t i = 0; i < test.labels.size(); ++i)
            EXPECT_EQ(resume.at("candidates").at(i).at("label"), Json(test.labels[i])) << test.name;
        EXPECT_EQ(parse_json(files::read_file(stage / "manifest.json")).at("recovery"), resume);
        // The workflow found its resume record and agreed with the manifest.
        EXPECT_EQ(parse_json(files::read_file(stage / "resumed.json")), resume) << test.name;
        // The workflow exits with 5 when the manifest and resume record agree and the first
        // candidate is not empty, and with 6 otherwise. Both end in a failed job, so the event
        // message is the evidence.
        bool exited_5 = false;
        for (const domain::JobEvent& event : f.events_of(job, retry, "provider_"))
            exited_5 = exited_5 || event.message == "Process exited with code 5";
        EXPECT_TRUE(exited_5) << test.name;
        // The resumed run wrote no checkpoints of its own.
        std::vector<domain::JobEvent> after = f.events_of(job, retry, "checkpoint_");
        // Capture was still attempted after the second failure, and finding nothing is recorded as
        // an event of its own.
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].kind, "checkpoint_unavailable");
    }
}

TEST(CheckpointRecovery, ReusedIncompleteAttemptRecordsThatItCannotBeCollected) {
    RecoveryFixture f;
    domain::Job job = f.periodic_job();
    // A crash before staging left attempt 1 without a provider submission.
    persistence::NewAttempt request;
    request.job_id = job.id;
    request.profile_id = f.profile_.id;
    // The key is built for attempt number 1 so that launch finds this row and continues it, where
    // a different key would lead to a second attempt. The id comparison below confirms the reuse.
    request.idempotency_key = attempt_idempotency_key(job.id, f.profile_.id, 1);
    domain::JobAttempt incomplete = f.repository_->create_attempt(request);
    domain::JobAttempt attempt = f.launch_to_end(job);
    EXPECT_EQ(attempt.id, incomplete.id);
    std::vector<domain::JobEvent> events = f.events_of(job, incomplete, "checkpoint_");
    // Order matters here: the failed collection is recorded while the launch looks for something
    // to recover, before the workflow runs, and the capture follows its crash. Later events are
    // allowed, hence the lower bound.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "checkpoint_collection_failed");
    EXPECT_EQ(events[0].message,
              "The prior attempt has no complete persisted provider submission; the retry will restart from the "
              "beginning.");
    EXPECT_EQ(events[1].kind, "checkpoint_captured");
}

}  // namespace
}  // namespace quvela::jobs
