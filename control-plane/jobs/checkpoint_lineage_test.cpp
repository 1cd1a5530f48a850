// Checkpoint capture, lineage selection and recovery bundles against a real
// store and the local backend running a fixture workflow that writes GROMACS
// checkpoint files and then fails.
#include "core/file_uri.hpp"
#include "jobs/checkpoint_lineage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "core/async.hpp"
#include "compute/local/local_backend.hpp"
#include "domain/record_impl.hpp"
#include "core/files.hpp"
#include "core/digest.hpp"
#include "core/guards.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/programs.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::jobs {
namespace {

namespace fs = std::filesystem;
using compute::JobBundle;
using compute::Submission;
using domain::Artifact;
using domain::JobAttempt;
using domain::JobState;

using quvela::testing::control_plane_program;

using quvela::testing::run;

// The workflow script: writes the named files under the run directory,
// then fails as a crashed simulation would.
std::string failing_script(const std::vector<std::pair<std::string, std::string>>& files) {
    // Names and contents are spliced between single quotes with no escaping, so neither may hold a
    // quote, a backslash or a line break. The directory is created before its file, and exist_ok
    // lets several files share it. An empty list still gives a valid script that just prints and
    // exits.
    std::string script = "import os, sys\n";
    for (const auto& [name, content] : files) {
        script += "os.makedirs(os.path.dirname('" + name + "'), exist_ok=True)\n";
        script += "open('" + name + "', 'w').write('" + content + "')\n";
    }
    // Exit code 1 is what makes the local backend end the job as failed, the state run_to_failure
    // expects before anything is captured.
    return script + "print('simulation crashed', flush=True)\nsys.exit(1)\n";
}

// The paths must stay equal to those in GROMACS_CHECKPOINT_CANDIDATES, or capture finds nothing.
// The three contents differ so that a test can tell from the bytes which file was copied where.
// Both candidates use the one prod.tpr, so these three files give two complete candidates.
const std::vector<std::pair<std::string, std::string>> ALL_CHECKPOINTS = {
    {"outputs/02_simulation/prod.cpt", "current checkpoint"},
    {"outputs/02_simulation/prod_prev.cpt", "previous checkpoint"},
    {"outputs/02_simulation/prod.tpr", "run input"},
};

// The defaults describe a run that capture applies to: the GROMACS workflow, periodic checkpoints
// and no engine parameter. WhatCaptureKeeps overrides single fields with designated initialisers.
struct Params {
    std::string workflow_id = "protein.basic_md";
    domain::CheckpointMode mode = domain::CheckpointMode::periodic;
    Json parameters = Json::object();
};

// Holds one store, one local backend and one keeper over a temporary directory. Tests go from
// job() to attempt() and bundle(), then run_to_failure(), which must finish and store the
// submission before capture has anything to read; captured() does the whole sequence. The members
// are public because tests replace the backend and the keeper to play a restart.
class Fixture {
public:
    Fixture() {
        repository_ = std::make_unique<persistence::SQLiteRepository>(dir_ / "quvela.db");
        // canonical() needs an existing path, so the directory is created first. Checkpoints asks
        // for an absolute, resolved root, and the tests compare its paths with ones built from
        // this value; a symbolic link in the temporary path would make the two differ.
        fs::create_directories(dir_ / "artifacts");
        artifact_root_ = fs::canonical(dir_ / "artifacts");
        // The job directory lies under dir_ and not inside the backend object, so a second backend
        // given the same path can find what the first one ran.
        backend_ = std::make_unique<compute::local::LocalBackend>(
            compute::local::LocalBackend::Settings{dir_ / "local-jobs", control_plane_program()});
        profile_.name = "this computer";
        profile_.backend_type = domain::ComputeBackendType::local;
        profile_.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
        profile_ = domain::build(profile_);
        repository_->save_compute_profile(profile_);
        keeper_ = make_keeper();
    }

    // The lookup captures the raw backend pointer as it is at this call. After backend_ is
    // replaced, a keeper made earlier still points at the destroyed one, so make a new keeper
    // before using it again. With with_backend false the lookup gives null for every type, which
    // plays a destination that is no longer available.
    std::unique_ptr<Checkpoints> make_keeper(bool with_backend = true) {
        compute::ComputeBackend* backend = with_backend ? backend_.get() : nullptr;
        return std::make_unique<Checkpoints>(*repository_, artifact_root_, [backend](domain::ComputeBackendType type) {
            return type == domain::ComputeBackendType::local ? backend : nullptr;
        });
    }

    domain::Job job(const Params& params = {}) {
        domain::RunSpec spec;
        spec.project_id = Uuid::random_v4();
        spec.workflow_id = params.workflow_id;
        spec.workflow_version = "1.0.0";
        spec.parameters = params.parameters;
        spec.checkpoint_policy.mode = params.mode;
        // The interval goes with periodic mode alone; a disabled policy is built without one.
        if (params.mode == domain::CheckpointMode::periodic) spec.checkpoint_policy.interval_minutes = 15;
        return repository_->create_job(domain::build(spec));
    }

    JobAttempt attempt(const domain::Job& job, std::optional<Artifact> lineage = std::nullopt) {
        persistence::NewAttempt request;
        request.job_id = job.id;
        request.profile_id = profile_.id;
        // The random part gives every call its own key, so one job can get several attempts:
        // RetryStagesARecoveryBundle makes a failed one, a retry and a plain one. The parent is
        // not named in the request; that test finds it filled in on the attempt returned by the
        // store.
        request.idempotency_key = "job:" + job.id.str() + ":attempt:" + Uuid::random_v4().str();
        // A retry is bound by both the id and the digest of its lineage artifact.
        // recovery_for_attempt later has to find this same pair still matching, so the two must
        // come from one artifact record.
        if (lineage) {
            request.checkpoint_artifact_id = lineage->id;
            request.checkpoint_sha256 = lineage->sha256;
        }
        return repository_->create_attempt(request);
    }

    // No attempt yet, and a manifest holding an escaped non-ASCII name,
    // which a prepared bundle must keep escaped.
    JobBundle bundle(const std::string& script) {
        // The manifest is rewritten after the bundle is made, so its digest has to be taken again.
        // The ofstream is a temporary that closes at the end of its statement, which puts the full
        // text on disk before sha256_file reads it. The doubled backslash writes the six
        // characters of the escape, not the letter itself.
        JobBundle b = compute::testing::script_bundle(dir_ / "bundles", script);
        b.attempt_id.reset();
        std::ofstream(b.manifest_path) << "{\"bundle_id\":\"" << b.id.str() << "\",\"name\":\"caf\\u00e9\"}\n";
        b.manifest_sha256 = sha256_file(b.manifest_path);
        return domain::build(b);
    }

    // Runs the bundle to its end under the local backend and records the
    // submission on the attempt as the orchestrator would.
    Submission run_to_failure(const JobBundle& bundle, const JobAttempt& attempt) {
        // The attempt id is set on a copy, so the caller's bundle stays without an attempt and can
        // be prepared again for a retry.
        JobBundle mine = bundle;
        mine.attempt_id = attempt.id;
        compute::StagedJob staged = run(loop_, backend_->stage(mine, profile_));
        Submission submission = run(loop_, backend_->submit(staged, profile_));
        // Events without a state leave the value alone, so after the stream ends it holds the last
        // state reported, not merely what the last event carried.
        std::optional<JobState> last;
        run(loop_, backend_->stream_events(submission, 0, [&](compute::BackendEvent e) -> asio::awaitable<void> {
            if (e.state) last = e.state;
            co_return;
        }));
        // An ASSERT cannot be used here because it returns without a value; a wrong state is
        // reported and the helper goes on.
        EXPECT_EQ(last, JobState::failed);
        // recover_from_persisted_attempt has no Submission object to work from, just these stored
        // fields. Leaving them out would turn the attempt into the "never submitted" case of the
        // last test.
        persistence::AttemptProviderUpdate update;
        update.staged_job_id = submission.staged_job_id;
        update.provider_job_id = submission.provider_job_id;
        update.provider_metadata = submission.metadata;
        update.submitted_at = submission.submitted_at;
        repository_->update_attempt_provider(attempt.id, update);
        return submission;
    }

    // A failed first attempt whose checkpoints were captured.
    struct Captured {
        domain::Job job;
        JobAttempt attempt;
        JobBundle bundle;
        Submission submission;
        // Empty in two cases: when the run is not one that capture applies to, and when no
        // candidate was complete. The recorded events tell them apart.
        std::optional<Artifact> set;
    };
    Captured captured(const std::vector<std::pair<std::string, std::string>>& files = ALL_CHECKPOINTS,
                      const Params& params = {}) {
        // The attempt and the submission start as placeholders because both depend on earlier
        // members: the attempt needs the job, the run needs the attempt and the bundle. Capture
        // comes last, once the failed run's submission is stored.
        Captured c{job(params), {}, bundle(failing_script(files)), {}, std::nullopt};
        c.attempt = attempt(c.job);
        c.submission = run_to_failure(c.bundle, c.attempt);
        c.set = run(loop_, keeper_->capture_after_failure(c.job.id, c.attempt.id, *backend_, c.submission));
        return c;
    }

    std::vector<domain::JobEvent> checkpoint_events(const Uuid& job_id) {
        std::vector<domain::JobEvent> out;
        // The events are moved out of the temporary list, which lives until the loop ends.
        // Filtering by prefix keeps other job events in the store from upsetting the tests'
        // counts.
        for (domain::JobEvent& event : repository_->list_events(job_id))
            if (event.kind.starts_with("checkpoint_")) out.push_back(std::move(event));
        return out;
    }

    // Returns the first match. After captured() a job has one captured attempt and so holds each
    // name once; a job with two captured attempts would need a lookup by attempt as well. A
    // missing name throws, which fails the test at that point.
    Artifact artifact_named(const Uuid& job_id, const std::string& name) {
        for (const Artifact& a : repository_->list_artifacts(job_id))
            if (a.logical_name == name) return a;
        throw LookupError(name);
    }

    // Each kept candidate has a directory here named after its label, with the run's relative path
    // repeated below it, and the set document lies beside them.
    fs::path candidate_dir(const Captured& c) const {
        return artifact_root_ / c.job.id.str() / c.attempt.id.str() / "checkpoint-candidates";
    }

    // The order matters for destruction, which runs from the last member up: the keeper goes first
    // because it refers to the store and the backend, and the temporary directory goes last, after
    // those that keep files in it.
    quvela::testing::TempDir dir_;
    asio::io_context loop_;
    std::unique_ptr<persistence::SQLiteRepository> repository_;
    fs::path artifact_root_;
    std::unique_ptr<compute::local::LocalBackend> backend_;
    domain::ComputeProfile profile_;
    std::unique_ptr<Checkpoints> keeper_;
};

// Write permission is added first because a stored copy may be read-only. Opening such a file
// would fail without an exception, and the test would go on with unchanged content. The artifact
// record is left alone, so its size and digest still describe the old bytes.
void overwrite(const fs::path& path, const std::string& content) {
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(path, std::ios::trunc) << content;
}

// Follows one capture through everything it leaves: the event, the artifact records, the files
// behind them and the exact text of the set document.
TEST(Checkpoints, CaptureRecordsVerifiedCandidatesAndTheirSet) {
    Fixture f;
    Fixture::Captured c = f.captured();
    ASSERT_TRUE(c.set);

    std::vector<domain::JobEvent> events = f.checkpoint_events(c.job.id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "checkpoint_captured");
    EXPECT_EQ(events[0].attempt_id, c.attempt.id);
    // The event reports the capture without carrying a job state.
    EXPECT_FALSE(events[0].state);
    EXPECT_EQ(events[0].message,
              "Captured 2 checksum-verified GROMACS production checkpoint candidate(s) after provider failure.");
    EXPECT_EQ(events[0].provider_payload,
              Json::object({{"checkpoint_artifact_id", Json(c.set->id.str())},
                            {"checkpoint_sha256", Json(c.set->sha256)},
                            {"candidate_count", Json(2)}}));

    struct Expected {
        // An empty content means that the bytes are not compared in the loop; the set document
        // holds generated ids and is checked against a built string further down.
        std::string name, type, media, file, content;
    };
    const fs::path root = f.candidate_dir(c);
    // The order is part of the check, since the records are compared by index: for each candidate
    // its checkpoint and then its run input, and the set last, as it names the ids and digests of
    // the other four. The single prod.tpr of the run appears twice, once in each candidate's
    // directory, so that each candidate is complete by itself.
    const std::vector<Expected> expected = {
        {"checkpoint/production-current.cpt", "gromacs_checkpoint", "application/octet-stream",
         "production-current/outputs/02_simulation/prod.cpt", "current checkpoint"},
        {"checkpoint/production-current.tpr", "gromacs_run_input", "application/octet-stream",
         "production-current/outputs/02_simulation/prod.tpr", "run input"},
        {"checkpoint/production-previous.cpt", "gromacs_checkpoint", "application/octet-stream",
         "production-previous/outputs/02_simulation/prod_prev.cpt", "previous checkpoint"},
        {"checkpoint/production-previous.tpr", "gromacs_run_input", "application/octet-stream",
         "production-previous/outputs/02_simulation/prod.tpr", "run input"},
        {"checkpoint/production-set.json", "gromacs_checkpoint_set", "application/json", "production-set.json", ""},
    };
    std::vector<Artifact> artifacts = f.repository_->list_artifacts(c.job.id);
    ASSERT_EQ(artifacts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Artifact& a = artifacts[i];
        EXPECT_EQ(a.logical_name, expected[i].name);
        EXPECT_EQ(a.artifact_type, expected[i].type);
        EXPECT_EQ(a.media_type, expected[i].media);
        EXPECT_EQ(a.attempt_id, c.attempt.id);
        EXPECT_EQ(a.sync_state, domain::ArtifactSyncState::verified);
        fs::path file = root / expected[i].file;
        // The URI is checked in both directions, because the record stores the URI while
        // verification has to get back to the same path.
        EXPECT_EQ(a.local_uri, file_uri_of(file));
        EXPECT_EQ(file_uri_to_path(*a.local_uri), file);
        EXPECT_EQ(a.sha256, sha256_file(file));
        EXPECT_EQ(a.size_bytes, static_cast<std::int64_t>(fs::file_size(file)));
        if (!expected[i].content.empty()) EXPECT_EQ(files::read_file(file), expected[i].content);
        EXPECT_EQ(f.keeper_->verified_local_artifact(a), file);
    }

    const Artifact current = f.artifact_named(c.job.id, "checkpoint/production-current.cpt");
    const std::string current_id = current.id.str(), current_sha = current.sha256;
    const Artifact current_tpr = f.artifact_named(c.job.id, "checkpoint/production-current.tpr");
    // One run input digest serves for both candidates, as both copies come from the same file;
    // their artifact ids still differ.
    const std::string current_tpr_id = current_tpr.id.str(), tpr_sha = current_tpr.sha256;
    const Artifact previous = f.artifact_named(c.job.id, "checkpoint/production-previous.cpt");
    const std::string previous_id = previous.id.str(), previous_sha = previous.sha256;
    const std::string previous_tpr_id = f.artifact_named(c.job.id, "checkpoint/production-previous.tpr").id.str();
    // The text is compared byte for byte: sorted keys, no spaces and a final newline. A retry is
    // bound to the digest of this document, so a change in formatting changes the lineage even
    // when the data is the same.
    EXPECT_EQ(files::read_file(root / "production-set.json"),
              "{\"candidates\":[{\"checkpoint_artifact_id\":\"" + current_id + "\",\"checkpoint_sha256\":\"" +
                  current_sha + "\",\"label\":\"production-current\",\"priority\":1,\"run_input_artifact_id\":\"" +
                  current_tpr_id + "\",\"run_input_sha256\":\"" + tpr_sha +
                  "\"},{\"checkpoint_artifact_id\":\"" + previous_id + "\",\"checkpoint_sha256\":\"" +
                  previous_sha + "\",\"label\":\"production-previous\",\"priority\":2,\"run_input_artifact_id\":\"" +
                  previous_tpr_id + "\",\"run_input_sha256\":\"" + tpr_sha +
                  "\"}],\"engine\":\"gromacs\",\"schema_version\":\"1.0\",\"source_attempt_id\":\"" +
                  c.attempt.id.str() + "\"}\n");
    EXPECT_TRUE(f.keeper_->collection_recorded(c.job.id, c.attempt.id));
}

TEST(Checkpoints, WhatCaptureKeeps) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        Params params;
        std::vector<std::string> kept_labels;  // empty with an event: unavailable
        // False means capture does not apply, and then no event, artifact or set may appear. True
        // with labels means a set was captured; true without labels means that capture looked,
        // found nothing complete and recorded "checkpoint_unavailable".
        bool any_event;
    };
    const std::vector<Case> cases = {
        {"only prod.cpt",
         {{"outputs/02_simulation/prod.cpt", "current"}, {"outputs/02_simulation/prod.tpr", "input"}},
         {},
         {"production-current"},
         true},
        {"an empty prod_prev.cpt is dropped",
         {{"outputs/02_simulation/prod.cpt", "current"},
          {"outputs/02_simulation/prod_prev.cpt", ""},
          {"outputs/02_simulation/prod.tpr", "input"}},
         {},
         {"production-current"},
         true},
        {"only the previous one", {{"outputs/02_simulation/prod_prev.cpt", "previous"}, {"outputs/02_simulation/prod.tpr", "input"}},
         {}, {"production-previous"}, true},
        {"no run input", {{"outputs/02_simulation/prod.cpt", "current"}}, {}, {}, true},
        {"nothing written", {}, {}, {}, true},
        {"engine named gromacs", ALL_CHECKPOINTS, {.parameters = Json::object({{"engine", Json("gromacs")}})},
         {"production-current", "production-previous"}, true},
        {"policy disabled", ALL_CHECKPOINTS, {.mode = domain::CheckpointMode::disabled}, {}, false},
        {"another workflow", ALL_CHECKPOINTS, {.workflow_id = "protein.openmm_md"}, {}, false},
        {"engine openmm", ALL_CHECKPOINTS, {.parameters = Json::object({{"engine", Json("openmm")}})}, {}, false},
    };
    for (const Case& test : cases) {
        // A new fixture for each case starts with an empty store and artifact root, so the counts
        // below belong to that case alone.
        Fixture f;
        Fixture::Captured c = f.captured(test.files, test.params);
        std::vector<domain::JobEvent> events = f.checkpoint_events(c.job.id);
        std::vector<Artifact> artifacts = f.repository_->list_artifacts(c.job.id);
        if (!test.any_event) {
            EXPECT_FALSE(c.set) << test.name;
            EXPECT_TRUE(events.empty()) << test.name;
            EXPECT_TRUE(artifacts.empty()) << test.name;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << test.name;
        if (test.kept_labels.empty()) {
            EXPECT_FALSE(c.set) << test.name;
            EXPECT_EQ(events[0].kind, "checkpoint_unavailable") << test.name;
            EXPECT_EQ(events[0].message,
                      "No complete checksum-verified GROMACS checkpoint candidate was available after provider "
                      "failure; a retry will restart from the beginning.");
            EXPECT_TRUE(artifacts.empty()) << test.name;
            // This matters for "no run input", where prod.cpt exists but prod.tpr does not: an
            // incomplete candidate must not leave its directory behind.
            EXPECT_FALSE(fs::exists(f.candidate_dir(c) / "production-current")) << test.name;
            continue;
        }
        ASSERT_TRUE(c.set) << test.name;
        EXPECT_EQ(events[0].message, "Captured " + std::to_string(test.kept_labels.size()) +
                                         " checksum-verified GROMACS production checkpoint candidate(s) after "
                                         "provider failure.")
            << test.name;
        Json set = parse_json(files::read_file(f.candidate_dir(c) / "production-set.json"));
        ASSERT_EQ(set.at("candidates").size(), test.kept_labels.size()) << test.name;
        // Priorities number the kept candidates, not their places in the constant table. With just
        // prod_prev.cpt written, production-previous is second in the table but gets priority 1 in
        // the set.
        for (std::size_t i = 0; i < test.kept_labels.size(); ++i) {
            EXPECT_EQ(set.at("candidates").at(i).at("label"), Json(test.kept_labels[i])) << test.name;
            EXPECT_EQ(set.at("candidates").at(i).at("priority"), Json(static_cast<std::int64_t>(i + 1)));
        }
        // Two artifacts for each kept candidate and one for the set document: one label gives 3,
        // two give 5.
        EXPECT_EQ(artifacts.size(), 2 * test.kept_labels.size() + 1) << test.name;
        // Looks at the labels that were dropped too. For the empty prod_prev.cpt,
        // production-current must exist on disk and production-previous must not.
        for (const CheckpointFiles& files : GROMACS_CHECKPOINT_CANDIDATES) {
            bool kept = std::find(test.kept_labels.begin(), test.kept_labels.end(), files.label) !=
                        test.kept_labels.end();
            EXPECT_EQ(fs::exists(f.candidate_dir(c) / std::string(files.label)), kept) << test.name << files.label;
        }
    }
}

TEST(Checkpoints, RetryStagesARecoveryBundle) {
    Fixture f;
    Fixture::Captured c = f.captured();
    // Selection works from the failed attempt's artifacts. With nothing changed since capture it
    // offers the set itself, not a single checkpoint, and keeps the candidates in priority order.
    std::optional<CheckpointRecovery> selected = f.keeper_->verified_recovery(c.job.id, c.attempt.id);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->lineage_artifact.id, c.set->id);
    ASSERT_EQ(selected->candidates.size(), 2u);
    EXPECT_EQ(selected->candidates[0].label, "production-current");
    EXPECT_EQ(selected->candidates[1].label, "production-previous");

    JobAttempt retry = f.attempt(c.job, selected->lineage_artifact);
    EXPECT_EQ(retry.parent_attempt_id, c.attempt.id);
    // The recovery is read again through the retry's stored binding instead of reusing the
    // selected one, as this is how a bound attempt gets its candidates back.
    std::optional<CheckpointRecovery> recovery = f.keeper_->recovery_for_attempt(retry);
    ASSERT_TRUE(recovery);
    JobBundle staged = f.keeper_->prepare_attempt_bundle(c.bundle, retry, recovery);

    // The copy lies under the retry's own id. The captured files stay under the failed attempt's
    // id, so preparing a retry does not touch them.
    const fs::path root = f.artifact_root_ / c.job.id.str() / retry.id.str() / "recovery-bundle";
    EXPECT_EQ(staged.attempt_id, retry.id);
    EXPECT_EQ(staged.root, root.string());
    EXPECT_EQ(staged.manifest_path, (root / "manifest.json").string());
    EXPECT_EQ(staged.manifest_sha256, sha256_file(root / "manifest.json"));
    // The bundle keeps its id although its root, manifest digest and attempt are new.
    EXPECT_EQ(staged.id, c.bundle.id);
    EXPECT_EQ(files::read_file(root / "workflow/entrypoint.py"), files::read_file(fs::path(c.bundle.root) / "workflow/entrypoint.py"));
    // Staged names come from the priority and not from the label, so prod_prev.cpt arrives here as
    // candidate-2.cpt. The paths in resume.json follow the same numbering.
    EXPECT_EQ(files::read_file(root / "recovery/candidate-1.cpt"), "current checkpoint");
    EXPECT_EQ(files::read_file(root / "recovery/candidate-1.tpr"), "run input");
    EXPECT_EQ(files::read_file(root / "recovery/candidate-2.cpt"), "previous checkpoint");
    EXPECT_EQ(files::read_file(root / "recovery/candidate-2.tpr"), "run input");
    // The copy is made under a .partial name beside the final one, and none may remain once
    // preparation has succeeded.
    for (const auto& entry : fs::directory_iterator(root.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".partial"));

    std::string resume_text = files::read_file(root / "recovery/resume.json");
    ASSERT_TRUE(resume_text.ends_with("}\n"));
    Json resume = parse_json(resume_text);
    // Parsing the text and writing it again must give the same bytes, which shows that the file is
    // in canonical form whatever ids it holds.
    EXPECT_EQ(write_json(resume, JsonFormat::canonical_ascii()) + "\n", resume_text);
    EXPECT_EQ(resume.at("schema_version"), Json("1.0"));
    EXPECT_EQ(resume.at("engine"), Json("gromacs"));
    EXPECT_EQ(resume.at("source_attempt_id"), Json(c.attempt.id.str()));
    EXPECT_EQ(resume.at("lineage_artifact_id"), Json(c.set->id.str()));
    EXPECT_EQ(resume.at("lineage_sha256"), Json(c.set->sha256));
    ASSERT_EQ(resume.at("candidates").size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The document numbers candidates from 1 while the vector starts at 0, so index 0 must be
        // priority 1 with candidate-1.cpt and candidate-1.tpr.
        const CheckpointCandidate& candidate = recovery->candidates[i];
        std::string n = std::to_string(i + 1);
        EXPECT_EQ(resume.at("candidates").at(i),
                  Json::object({{"priority", Json(static_cast<std::int64_t>(i + 1))},
                                {"label", Json(candidate.label)},
                                {"checkpoint_artifact_id", Json(candidate.checkpoint.id.str())},
                                {"checkpoint_path", Json("recovery/candidate-" + n + ".cpt")},
                                {"checkpoint_sha256", Json(candidate.checkpoint.sha256)},
                                {"run_input_artifact_id", Json(candidate.run_input.id.str())},
                                {"run_input_path", Json("recovery/candidate-" + n + ".tpr")},
                                {"run_input_sha256", Json(candidate.run_input.sha256)}}))
            << i;
        EXPECT_EQ(sha256_file(root / ("recovery/candidate-" + n + ".cpt")), candidate.checkpoint.sha256);
    }

    std::string manifest_text = files::read_file(root / "manifest.json");
    Json manifest = parse_json(manifest_text);
    // The manifest repeats the whole of resume.json under "recovery" and keeps its earlier
    // members, such as the bundle id.
    EXPECT_EQ(manifest.at("recovery"), resume);
    EXPECT_EQ(manifest.at("bundle_id"), Json(c.bundle.id.str()));
    EXPECT_EQ(manifest_text, write_json(manifest, JsonFormat::canonical_ascii()) + "\n");
    // The raw text is searched because parsing would decode the escape and hide a manifest
    // rewritten with the plain letter.
    EXPECT_NE(manifest_text.find("caf\\u00e9"), std::string::npos);

    // Prepared again, the first copy is replaced whole.
    std::ofstream(root / "stray.txt") << "left from before";
    // The stray file shows whether the old directory is replaced or merely written over. The equal
    // digest below shows that preparing the same input twice gives the same manifest, so nothing
    // in it may depend on time or chance.
    JobBundle again = f.keeper_->prepare_attempt_bundle(c.bundle, retry, recovery);
    EXPECT_FALSE(fs::exists(root / "stray.txt"));
    EXPECT_EQ(again.manifest_sha256, staged.manifest_sha256);

    // The staged recovery bundle runs: the workflow sees its candidates.
    JobBundle reader = f.bundle(
        "import json, sys\nr = json.load(open('recovery/resume.json'))\n"
        "print(r['candidates'][0]['checkpoint_path'], open(r['candidates'][0]['checkpoint_path']).read())\n"
        "sys.exit(0 if open(r['candidates'][0]['checkpoint_path']).read() == 'current checkpoint' else 4)\n");
    // Prepared for the same retry, this bundle takes the place of the previous copy in the same
    // directory. Its script opens the paths from resume.json as they stand, so they have to
    // resolve from the directory the workflow runs in.
    JobBundle resumed = f.keeper_->prepare_attempt_bundle(reader, retry, f.keeper_->recovery_for_attempt(retry));
    compute::StagedJob stage = run(f.loop_, f.backend_->stage(resumed, f.profile_));
    Submission submission = run(f.loop_, f.backend_->submit(stage, f.profile_));
    std::optional<JobState> last;
    run(f.loop_, f.backend_->stream_events(submission, 0, [&](compute::BackendEvent e) -> asio::awaitable<void> {
        if (e.state) last = e.state;
        co_return;
    }));
    // The script exits with 0 when the first candidate holds "current checkpoint" and with 4 when
    // it holds anything else, so a succeeded state proves that the right bytes arrived.
    EXPECT_EQ(last, JobState::succeeded);

    // Without a recovery nothing is written.
    JobAttempt plain = f.attempt(c.job);
    // The job does have captured candidates, yet an attempt created without a lineage gets none:
    // the binding is what counts, not what could be found.
    EXPECT_FALSE(f.keeper_->recovery_for_attempt(plain));
    JobBundle same = f.keeper_->prepare_attempt_bundle(c.bundle, plain, std::nullopt);
    // The bundle still points at the original root, with just the attempt id filled in, and no
    // directory is made for the attempt.
    EXPECT_EQ(same.root, c.bundle.root);
    EXPECT_EQ(same.attempt_id, plain.id);
    EXPECT_FALSE(fs::exists(f.artifact_root_ / c.job.id.str() / plain.id.str()));
}

TEST(Checkpoints, TamperedCandidatesFallBackDownToAFreshStart) {
    struct Case {
        const char* name;
        std::vector<std::string> tampered;   // logical names whose files change
        std::optional<std::string> lineage;  // logical name of the selected lineage, none: fresh start
        std::vector<std::string> labels;
    };
    // A set counts only while its document and every file it names still match. One changed file
    // therefore rules out the whole set, and selection falls back to the first checkpoint in
    // priority order that verifies together with its run input. With the previous checkpoint
    // changed, the lineage becomes the current checkpoint alone and not a set of one.
    const std::vector<Case> cases = {
        {"untouched", {}, "checkpoint/production-set.json", {"production-current", "production-previous"}},
        {"previous checkpoint changed", {"checkpoint/production-previous.cpt"},
         "checkpoint/production-current.cpt", {"production-current"}},
        {"set document changed", {"checkpoint/production-set.json"}, "checkpoint/production-current.cpt",
         {"production-current"}},
        {"current run input changed", {"checkpoint/production-current.tpr"}, "checkpoint/production-previous.cpt",
         {"production-previous"}},
        {"both checkpoints changed", {"checkpoint/production-current.cpt", "checkpoint/production-previous.cpt"},
         std::nullopt, {}},
    };
    for (const Case& test : cases) {
        Fixture f;
        Fixture::Captured c = f.captured();
        // Bound before any file is changed, so the attempt goes on naming the original set while
        // the files behind it no longer match.
        JobAttempt bound = f.attempt(c.job, *c.set);
        for (const std::string& name : test.tampered) {
            const Artifact artifact = f.artifact_named(c.job.id, name);
            fs::path file = file_uri_to_path(*artifact.local_uri);
            std::string content = files::read_file(file);
            // Keeping the length gets the change past the size comparison, so the digest has to
            // catch it: "current checkpoint" becomes "Xurrent checkpoint", still 18 characters.
            content[0] = content[0] == 'X' ? 'Y' : 'X';  // same size, other bytes
            overwrite(file, content);
        }
        std::optional<CheckpointRecovery> recovery = f.keeper_->verified_recovery(c.job.id, c.attempt.id);
        if (!test.lineage) {
            EXPECT_FALSE(recovery) << test.name;
        } else {
            ASSERT_TRUE(recovery) << test.name;
            EXPECT_EQ(recovery->lineage_artifact.logical_name, *test.lineage) << test.name;
            std::vector<std::string> labels;
            for (const CheckpointCandidate& candidate : recovery->candidates) labels.push_back(candidate.label);
            EXPECT_EQ(labels, test.labels) << test.name;
        }
        // The attempt bound to the set before the change no longer verifies.
        if (test.tampered.empty()) {
            EXPECT_TRUE(f.keeper_->recovery_for_attempt(bound)) << test.name;
            continue;
        }
        // A bound attempt does not take the fallback that verified_recovery may have just found.
        // It has to fail, because continuing from another checkpoint would contradict the lineage
        // stored with it.
        try {
            f.keeper_->recovery_for_attempt(bound);
            ADD_FAILURE() << test.name;
        } catch (const OrchestrationError& e) {
            EXPECT_STREQ(e.what(), "attempt checkpoint lineage no longer matches verified local artifacts");
        }
    }
}

TEST(Checkpoints, CandidateChangedAfterSelectionFailsThePreparation) {
    Fixture f;
    Fixture::Captured c = f.captured();
    JobAttempt retry = f.attempt(c.job, *c.set);
    std::optional<CheckpointRecovery> recovery = f.keeper_->recovery_for_attempt(retry);
    ASSERT_TRUE(recovery);
    // The second candidate is changed, so checking the first one alone would not be enough. The
    // recovery was verified before this point, which means prepare_attempt_bundle has to verify
    // the files again for itself.
    fs::path file = file_uri_to_path(*recovery->candidates[1].checkpoint.local_uri);
    overwrite(file, "changed after selection");
    try {
        f.keeper_->prepare_attempt_bundle(c.bundle, retry, recovery);
        ADD_FAILURE() << "a changed candidate was staged";
    } catch (const OrchestrationError& e) {
        EXPECT_STREQ(e.what(), "checkpoint changed after lineage selection");
    }
    fs::path attempt_dir = f.artifact_root_ / c.job.id.str() / retry.id.str();
    // is_empty() throws for a missing path, so this also requires the attempt directory to exist:
    // preparation creates it and, on failure, removes what it had put inside.
    EXPECT_TRUE(fs::is_empty(attempt_dir)) << "neither the bundle nor its partial copy may remain";
}

TEST(Checkpoints, VerifiedLocalArtifactRefusesWhatNoLongerMatches) {
    Fixture f;
    Fixture::Captured c = f.captured();
    Artifact good = f.artifact_named(c.job.id, "checkpoint/production-current.cpt");
    fs::path file = file_uri_to_path(*good.local_uri);
    fs::path outside = f.dir_ / "outside.cpt";
    // The copy outside the root has the same bytes, and the link inside it leads to the right
    // file. Size and digest would match for both, so it is the location and the link themselves
    // that must be refused.
    fs::copy_file(file, outside);
    fs::path link = file.parent_path() / "link.cpt";
    fs::create_symlink(file, link);

    struct Case {
        const char* name;
        std::function<void(Artifact&)> change;
    };
    // Each entry spoils one property of an artifact that otherwise verifies, so a refusal can be
    // put down to that property. The replaced digest has the full 64 hexadecimal digits and fails
    // by its value, not by its length.
    const std::vector<Case> cases = {
        {"not verified", [](Artifact& a) { a.sync_state = domain::ArtifactSyncState::partial; }},
        {"no local URI", [](Artifact& a) { a.local_uri.reset(); }},
        {"another scheme", [](Artifact& a) { a.local_uri = "https://example.org" + file_uri_to_path(*a.local_uri).string(); }},
        {"outside the artifact root", [&](Artifact& a) { a.local_uri = file_uri_of(outside); }},
        {"a symbolic link", [&](Artifact& a) { a.local_uri = file_uri_of(link); }},
        {"another size", [](Artifact& a) { a.size_bytes += 1; }},
        {"another digest", [](Artifact& a) { a.sha256 = std::string(64, 'a'); }},
        {"a directory", [&](Artifact& a) { a.local_uri = file_uri_of(file.parent_path()); }},
    };
    // A counterpart to the refusals below: it shows that the unspoiled artifact does verify,
    // without which a function that refused everything would pass.
    Artifact upper = good;
    upper.sha256 = text::upper(good.sha256);
    EXPECT_EQ(f.keeper_->verified_local_artifact(upper), file) << "digests compare ignoring case";
    for (const Case& test : cases) {
        // Starts again from the good artifact, so that changes do not add up from case to case.
        Artifact changed = good;
        test.change(changed);
        EXPECT_FALSE(f.keeper_->verified_local_artifact(changed)) << test.name;
    }
}

TEST(Checkpoints, CollectionFromAPersistedAttempt) {
    // The failure happened while the control plane was not running: a new
    // keeper with a new backend collects through the stored submission.
    Fixture f;
    domain::Job job = f.job();
    JobAttempt first = f.attempt(job);
    f.run_to_failure(f.bundle(failing_script(ALL_CHECKPOINTS)), first);
    // The old backend is destroyed here, and the new one shares just the directory on disk with
    // it. The keeper made in the constructor still points at the old backend, so it has to be
    // replaced before its next use.
    f.backend_ = std::make_unique<compute::local::LocalBackend>(
        compute::local::LocalBackend::Settings{f.dir_ / "local-jobs", control_plane_program()});
    f.keeper_ = f.make_keeper();
    EXPECT_FALSE(f.keeper_->collection_recorded(job.id, first.id));
    // The attempt is read again from the store because the earlier copy dates from before the run
    // and lacks the provider ids written by run_to_failure.
    JobAttempt stored = *f.repository_->get_attempt(first.id);
    run(f.loop_, f.keeper_->recover_from_persisted_attempt(job.id, stored));
    std::vector<domain::JobEvent> events = f.checkpoint_events(job.id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "checkpoint_captured");
    EXPECT_TRUE(f.keeper_->collection_recorded(job.id, first.id));
    EXPECT_TRUE(f.keeper_->verified_recovery(job.id, first.id));

    struct Case {
        const char* name;
        // Builds an attempt in the state the case needs and returns it as the store last gave it,
        // so that the provider fields just written are on the object handed to the keeper.
        std::function<JobAttempt(Fixture&, const domain::Job&)> attempt;
        bool with_backend;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"never submitted", [](Fixture& fx, const domain::Job& j) { return fx.attempt(j); }, true,
         "The prior attempt has no complete persisted provider submission; the retry will restart from the "
         "beginning."},
        {"no backend",
         [](Fixture& fx, const domain::Job& j) {
             JobAttempt a = fx.attempt(j);
             persistence::AttemptProviderUpdate u;
             u.staged_job_id = Uuid::random_v4();
             u.provider_job_id = "local-gone-" + Uuid::random_v4().str();
             u.submitted_at = utc_now();
             return fx.repository_->update_attempt_provider(a.id, u);
         },
         false,
         "The prior compute destination is unavailable for checkpoint collection; the retry will restart from the "
         "beginning."},
        {"stage directory gone",
         [](Fixture& fx, const domain::Job& j) {
             JobAttempt a = fx.attempt(j);
             persistence::AttemptProviderUpdate u;
             u.staged_job_id = Uuid::random_v4();
             u.provider_job_id = "local-gone-" + Uuid::random_v4().str();
             // The submission has its ids and time and a backend is there, but this stage
             // directory was never created. Collection therefore gets as far as the backend and
             // fails there, which gives a different message from the other two cases.
             u.provider_metadata = Json::object({{"staged_root", Json((fx.dir_ / "local-jobs/gone").string())}});
             u.submitted_at = utc_now();
             return fx.repository_->update_attempt_provider(a.id, u);
         },
         true,
         "Checkpoint collection from the prior provider submission failed; the retry will restart from the "
         "beginning."},
    };
    for (const Case& test : cases) {
        // The cases share one fixture, so each uses a new job to keep its events apart from the
        // rest.
        domain::Job other = f.job();
        JobAttempt attempt = test.attempt(f, other);
        std::unique_ptr<Checkpoints> keeper = f.make_keeper(test.with_backend);
        // The call has to return normally; an exception escaping from it would fail the test. The
        // failure shows up as an event instead, and the retry can start from the beginning.
        run(f.loop_, keeper->recover_from_persisted_attempt(other.id, attempt));
        std::vector<domain::JobEvent> recorded = f.checkpoint_events(other.id);
        ASSERT_EQ(recorded.size(), 1u) << test.name;
        EXPECT_EQ(recorded[0].kind, "checkpoint_collection_failed") << test.name;
        EXPECT_EQ(recorded[0].attempt_id, attempt.id) << test.name;
        EXPECT_EQ(recorded[0].message, test.message) << test.name;
        // A failed collection counts as recorded just as a successful one does, so a caller that
        // asks first will not collect again for the same attempt.
        EXPECT_TRUE(keeper->collection_recorded(other.id, attempt.id)) << test.name;
    }
}

}  // namespace
}  // namespace quvela::jobs
