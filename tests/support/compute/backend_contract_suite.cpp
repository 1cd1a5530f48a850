/*
 * Runs one set of parameterised tests against whatever backend the harness builds, finishing each
 * asynchronous operation on the fixture's event loop before starting the next. Tests that need a
 * job go through launch, which stages and submits it, and mostly through wait_terminal, before
 * they check what the operation under test returns. Where backends may differ, the tests ask the
 * harness or the backend type and take another branch, so one body holds for all of them. Jobs
 * started here are waited for, streamed to their end or canceled before the test body finishes.
 */
#include "support/compute/backend_contract_suite.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "compute/protocol/identity.hpp"
#include "support/eventually.hpp"

namespace quvela::compute::testing {

namespace fs = std::filesystem;
using domain::ComputeProfile;

// GoogleTest reports a failure for a parameterised suite that is linked in but has no
// instantiation; this line permits it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BackendContract);

namespace {

// Any state other than these three counts as still in progress, so wait_terminal keeps polling on
// it.
bool is_terminal(JobState state) {
    return state == JobState::succeeded || state == JobState::failed || state == JobState::canceled;
}

// Gives one line per issue, with "-" where an issue names no field, and an empty string for a
// report without issues. It serves as the text printed beside a failed check.
std::string describe(const ValidationReport& report) {
    std::ostringstream out;
    for (const auto& issue : report.issues)
        out << domain::to_text(issue.severity) << " " << issue.code << " [" << issue.field.value_or("-")
            << "] " << issue.message << "\n";
    return out.str();
}

// The result points into the report, so the report must be a named variable that outlives it, and
// null means the code is absent. When a code occurs twice the first issue wins.
const ValidationIssue* find_issue(const ValidationReport& report, std::string_view code) {
    for (const auto& issue : report.issues)
        if (issue.code == code) return &issue;
    return nullptr;
}

// Reads in binary mode so that bytes compare unchanged. A file that cannot be opened reads as
// empty, so a missing file shows up as a mismatch with its expected content.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The failure's text when `action` throws E; a test failure otherwise.
template <class E, class F>
std::string failure_of(F&& action, const char* what) {
    // The handler for E has to stand first: handlers are tried in order, and the general one would
    // otherwise take an E derived from std::exception and report it as the wrong kind.
    try {
        action();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": wrong kind of failure " << exception_kind_name(e) << ": " << e.what();
        return {};
    }
    // Reached only when the action returned normally. The failure is not fatal, so a loop over
    // several operations still tries the remaining ones.
    ADD_FAILURE() << what << ": did not fail";
    return {};
}

}  // namespace

// Copies the members in their order and leaves out the first required key. If the backend type has
// no required keys the copy is complete, so such a harness has to override this to supply metadata
// that is really unfit.
Json BackendHarness::unfit_metadata(const Json& metadata) {
    auto keys = submission_metadata_keys(type());
    JsonObject kept;
    for (const auto& member : metadata.as_object())
        if (keys.required.empty() || member.first != keys.required.front()) kept.push_back(member);
    return Json(std::move(kept));
}

// The harness receives a reference to loop_, the same loop that run drives, so the backend's work
// and the test's calls share it.
void BackendContract::SetUp() { harness_ = GetParam().make(loop_); }

void BackendContract::TearDown() { harness_.reset(); }

// One profile value serves both steps, so the submission cannot meet a different profile from the
// one it was staged under. It returns as soon as the job is submitted; a caller that needs the job
// finished must wait for it.
std::pair<StagedJob, Submission> BackendContract::launch(const JobBundle& bundle) {
    const ComputeProfile profile = harness().profile();
    StagedJob staged = run(backend().stage(bundle, profile));
    Submission submission = run(backend().submit(staged, profile));
    return {staged, submission};
}

// Running out of time is not reported as a failure here: the last status comes back as it is, so
// callers check its state themselves. The status is read before the deadline is tested, so there
// is at least one reading.
BackendStatus BackendContract::wait_terminal(const Submission& submission) {
    const quvela::testing::Deadline deadline(std::chrono::seconds(120));
    for (;;) {
        BackendStatus status = run(backend().status(submission));
        if (is_terminal(status.state) || deadline.passed()) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The sink takes seen by reference, which holds because run returns only when the stream has
// ended. The call therefore blocks for as long as the backend keeps the stream open.
std::vector<BackendEvent> BackendContract::events(const Submission& submission,
                                                  Integer cursor) {
    std::vector<BackendEvent> seen;
    run(backend().stream_events(submission, std::move(cursor), [&seen](BackendEvent event) -> asio::awaitable<void> {
        seen.push_back(std::move(event));
        co_return;
    }));
    return seen;
}

// Starts from an empty Submission and copies only the fields named below, so a backend that relies
// on anything else it put into the original is caught after a restart.
Submission BackendContract::persisted(const Submission& submission) {
    // What an attempt row keeps: staged job id, provider job id, submission
    // time and metadata, the metadata through its JSON text.
    Submission rebuilt;
    rebuilt.staged_job_id = submission.staged_job_id;
    rebuilt.provider_job_id = submission.provider_job_id;
    // Goes through the ISO text and back, so the rebuilt time holds just what that text can carry.
    rebuilt.submitted_at = Time::parse(submission.submitted_at.isoformat());
    rebuilt.metadata = parse_json(write_json(submission.metadata, JsonFormat::compact_utf8()));
    return domain::build(rebuilt);
}

TEST_P(BackendContract, ValidateProfileReportsAndNeverFailsOnContent) {
    const ComputeProfile profile = harness().profile();
    ValidationReport report = run(backend().validate_profile(profile));
    EXPECT_TRUE(report.ok()) << describe(report);

    ComputeProfile foreign = profile;
    // Picks ssh for the local backend and local for every other one, so the type always differs
    // from the backend's own.
    foreign.backend_type = type() == ComputeBackendType::local ? ComputeBackendType::ssh : ComputeBackendType::local;
    ComputeProfile disabled = profile;
    disabled.enabled = false;
    // Copied from foreign and then disabled, so this profile has two faults. Both codes are
    // expected in one report, which means validation may not stop at the first.
    ComputeProfile both = foreign;
    both.enabled = false;

    struct Case {
        const char* name;
        ComputeProfile profile;
        std::vector<std::string> codes;
    } cases[] = {
        {"foreign type", foreign, {type_text() + ".backend_type"}},
        {"disabled", disabled, {"profile.disabled"}},
        {"foreign and disabled", both, {type_text() + ".backend_type", "profile.disabled"}},
    };
    for (const Case& c : cases) {
        ValidationReport r = run(backend().validate_profile(c.profile));
        EXPECT_FALSE(r.ok()) << c.name;
        // Only the listed codes are demanded; a report may hold further issues, for instance from
        // checks that the wrong type sets off.
        for (const std::string& code : c.codes) {
            const ValidationIssue* issue = find_issue(r, code);
            // Has to be an ASSERT, because the following lines dereference the pointer.
            ASSERT_NE(issue, nullptr) << c.name << " lacks " << code << "\n" << describe(r);
            EXPECT_EQ(issue->severity, IssueSeverity::error);
            if (code == "profile.disabled") {
                EXPECT_EQ(issue->message, "The compute profile is disabled.");
                EXPECT_EQ(issue->field, "enabled");
            } else {
                EXPECT_EQ(issue->field, "backend_type");
            }
        }
    }

    // Skipped for a backend whose harness returns nothing here, as it has no configuration to get
    // wrong.
    if (auto misconfigured = harness().misconfigured_profile()) {
        ValidationReport r = run(backend().validate_profile(misconfigured->first));
        const ValidationIssue* issue = find_issue(r, type_text() + ".profile_config");
        ASSERT_NE(issue, nullptr) << describe(r);
        EXPECT_EQ(issue->severity, IssueSeverity::error);
        EXPECT_EQ(issue->field, misconfigured->second);
        EXPECT_FALSE(issue->message.empty());
    }
}

TEST_P(BackendContract, OperationsThatNeedAValidProfileRefuseAnInvalidOne) {
    const ComputeProfile profile = harness().profile();
    ComputeProfile disabled = profile;
    disabled.enabled = false;
    const JobBundle bundle = harness().finishing_bundle();
    // A real stage and submission are made under the valid profile first, so that the disabled
    // profile is the one thing wrong with the calls below.
    auto [staged, submission] = launch(bundle);

    std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"discover_capabilities", [&] { run(backend().discover_capabilities(disabled)); }},
        {"stage", [&] { run(backend().stage(harness().finishing_bundle(), disabled)); }},
        {"submit", [&] { run(backend().submit(staged, disabled)); }},
        {"restore_submission", [&] { run(backend().restore_submission(persisted(submission), disabled)); }},
    };
    for (auto& [name, operation] : operations) {
        std::string message = failure_of<ValueError>(operation, name);
        // Demands only the word "invalid", leaving the rest of the wording to each backend.
        EXPECT_NE(message.find("invalid"), std::string::npos) << name << ": " << message;
    }
    // The launched job is let run to its end before TearDown drops the backend.
    wait_terminal(submission);
}

TEST_P(BackendContract, StagingIsRepeatableUnderTheStageIdentity) {
    const ComputeProfile profile = harness().profile();
    const JobBundle bundle = harness().finishing_bundle();
    const StagedJob first = run(backend().stage(bundle, profile));
    const StagedJob again = run(backend().stage(bundle, profile));
    // The expected key and id are computed from the bundle and the profile id alone, independently
    // of what the backend returned.
    const StageIdentityParts parts = stage_identity_parts(bundle, profile.id);

    EXPECT_EQ(first.bundle_id, bundle.id);
    EXPECT_EQ(first.run_spec_id, bundle.run_spec_id);
    EXPECT_EQ(first.idempotency_key, idempotency_key(type(), parts));
    EXPECT_EQ(again.idempotency_key, first.idempotency_key);
    EXPECT_EQ(again.staged_root, first.staged_root);
    // For slurm the stage id is left unchecked, both against the formula and between the two
    // calls; the idempotency key and the staged root must still repeat.
    if (type() != ComputeBackendType::slurm) {
        EXPECT_EQ(first.id, stage_id(type(), parts));
        EXPECT_EQ(again.id, first.id);
    }
    // Applies only where a logical root is defined for the type and id; otherwise the root is
    // checked just for being the same in both stagings.
    if (auto logical = logical_staged_root(type(), first.id)) EXPECT_EQ(first.staged_root, *logical);

    // The same bundle prepared for one attempt is another execution.
    JobBundle for_attempt = bundle;
    // Nothing else in the bundle changes, so a different stage id can only come from the attempt.
    for_attempt.attempt_id = Uuid::random_v4();
    const StagedJob attempt_stage = run(backend().stage(for_attempt, profile));
    const StageIdentityParts attempt_parts = stage_identity_parts(for_attempt, profile.id);
    EXPECT_EQ(attempt_stage.idempotency_key, idempotency_key(type(), attempt_parts));
    if (type() != ComputeBackendType::slurm) {
        EXPECT_EQ(attempt_stage.id, stage_id(type(), attempt_parts));
        EXPECT_NE(attempt_stage.id, first.id);
    }
}

TEST_P(BackendContract, RepeatedSubmitFindsTheFirstSubmission) {
    const ComputeProfile profile = harness().profile();
    auto [staged, first] = launch(harness().finishing_bundle());
    // Submits the same staged job a second time. Getting the first provider job id back shows that
    // the repeat was matched to the existing job and not started as another.
    const Submission again = run(backend().submit(staged, profile));
    EXPECT_EQ(again.provider_job_id, first.provider_job_id);
    EXPECT_EQ(again.staged_job_id, staged.id);
    // These keys have to be present from the start, since the stored metadata is what a later
    // restore works from.
    for (std::string_view key : submission_metadata_keys(type()).required)
        EXPECT_TRUE(first.metadata.contains(key)) << key;
    wait_terminal(first);
}

TEST_P(BackendContract, AfterARestartTheContextMustBeRestoredFirst) {
    const ComputeProfile profile = harness().profile();
    auto [staged, submission] = launch(harness().finishing_bundle());
    // The job is finished before the restart so that its state is settled and can be compared with
    // the one read afterwards.
    const BackendStatus before = wait_terminal(submission);
    ASSERT_TRUE(is_terminal(before.state));

    harness().restart();
    const Submission stored = persisted(submission);
    const fs::path destination = scratch_ / "fetched";
    ArtifactSelection all;
    all.include_all = true;
    std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"status", [&] { run(backend().status(stored)); }},
        {"stream_events", [&] { events(stored, 0); }},
        {"cancel", [&] { run(backend().cancel(stored)); }},
        {"fetch_artifacts", [&] { run(backend().fetch_artifacts(stored, all, destination)); }},
        {"cleanup", [&] { run(backend().cleanup(stored)); }},
    };
    // Only the kind of failure matters here. Each operation must raise LookupError because the new
    // backend object holds no context for this submission yet.
    for (auto& [name, operation] : operations) failure_of<LookupError>(operation, name);

    Submission unfit = stored;
    unfit.metadata = harness().unfit_metadata(stored.metadata);
    if (harness().restore_reads_metadata()) {
        failure_of<ValueError>([&] { run(backend().restore_submission(unfit, profile)); },
                               "restore with unfit metadata");
    } else {
        // This backend accepts the metadata unread, so the refusal has to come from the first call
        // that uses it.
        run(backend().restore_submission(unfit, profile));
        failure_of<ValueError>([&] { run(backend().status(unfit)); }, "status after a restore with unfit metadata");
        // Drops the context just registered with the unfit metadata, so that the proper restore
        // below again starts from a backend that knows nothing.
        harness().restart();
    }

    run(backend().restore_submission(stored, profile));
    const BackendStatus after = run(backend().status(stored));
    EXPECT_EQ(after.provider_job_id, submission.provider_job_id);
    EXPECT_EQ(after.state, before.state);
}

TEST_P(BackendContract, EventStreamYieldsWhatLiesAboveTheCursorAndEnds) {
    auto [staged, submission] = launch(harness().finishing_bundle());
    EXPECT_EQ(failure_of<ValueError>([&] { events(submission, -1); }, "negative cursor"),
              "event cursor cannot be negative");

    // Needs no wait_terminal before it, since the stream itself runs until the job has ended.
    const std::vector<BackendEvent> all = events(submission, 0);
    // Must stop the test when empty: all.size() - 1 further down would wrap around and index far
    // outside the vector.
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].provider_job_id, submission.provider_job_id);
        EXPECT_GE(all[i].sequence, Nat(1));
        // Numbers must rise strictly, but gaps between them are allowed.
        if (i > 0) EXPECT_GT(all[i].sequence, all[i - 1].sequence) << i;
        // The stream ends right after a terminal event.
        if (all[i].state && is_terminal(*all[i].state)) EXPECT_EQ(i + 1, all.size()) << i;
    }
    EXPECT_TRUE(is_terminal(run(backend().status(submission)).state));

    // Resumes after the first, a middle and the last event. With five events the indices are 0, 2
    // and 4; with a single event all three are 0.
    for (std::size_t k : {std::size_t{0}, all.size() / 2, all.size() - 1}) {
        const Nat cursor = all[k].sequence;
        const std::vector<BackendEvent> rest = events(submission, cursor.value());
        if (!harness().replays_events()) {
            // Numbered on from the cursor, and ending where the job ended.
            ASSERT_FALSE(rest.empty()) << "cursor " << cursor.to_string();
            for (std::size_t i = 0; i < rest.size(); ++i) {
                // Numbering is without gaps here: after cursor 3 the events must be 4, 5 and so
                // on.
                EXPECT_EQ(rest[i].sequence, cursor + Nat(i + 1)) << i;
                EXPECT_EQ(rest[i].provider_job_id, submission.provider_job_id);
            }
            EXPECT_EQ(rest.back().state, all.back().state) << "cursor " << cursor.to_string();
            continue;
        }
        // Sequence numbers are compared as text so that a mismatch prints readable lists.
        std::vector<std::string> expected, got;
        for (const auto& e : all)
            if (e.sequence > cursor) expected.push_back(e.sequence.to_string());
        for (const auto& e : rest) {
            EXPECT_GT(e.sequence, cursor);
            got.push_back(e.sequence.to_string());
        }
        // A backend may add its own terminal event above the last one.
        if (got.size() == expected.size() + 1 && k == all.size() - 1) got.pop_back();
        // With events 1 to 5 and the cursor at 3, both lists must be 4, 5. With the cursor at 5
        // nothing is expected, and a lone 6 has just been removed, so both are empty. An extra
        // event after an earlier cursor still fails.
        EXPECT_EQ(got, expected) << "cursor " << cursor.to_string();
    }
}

TEST_P(BackendContract, CancelOfAFinishedJobReportsItsTerminalStatus) {
    auto [staged, submission] = launch(harness().finishing_bundle());
    const BackendStatus finished = wait_terminal(submission);
    ASSERT_TRUE(is_terminal(finished.state));
    const CancelResult result = run(backend().cancel(submission));
    // Nothing was left to cancel, so the request is not accepted, yet the end of the job is
    // confirmed.
    EXPECT_FALSE(result.accepted);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.status.state, finished.state);
    EXPECT_EQ(result.status.provider_job_id, submission.provider_job_id);
}

TEST_P(BackendContract, CancelOfARunningJobEndsIt) {
    auto [staged, submission] = launch(harness().long_running_bundle());
    // Sent straight after submission, so the job may not have begun to run at the provider.
    const CancelResult result = run(backend().cancel(submission));
    EXPECT_TRUE(result.accepted);
    // A backend may only have passed the request on. Then confirmed is false and the status it
    // returns must not be terminal yet; a terminal status requires confirmed to be true.
    EXPECT_EQ(result.confirmed, is_terminal(result.status.state));
    // Any terminal state will do, not just canceled. This check also catches a job that outlives
    // the deadline, because wait_terminal returns its last status then too.
    EXPECT_TRUE(is_terminal(wait_terminal(submission).state));
}

TEST_P(BackendContract, FetchedArtifactsAreVerifiedCopiesUnderTheirNames) {
    auto [staged, submission] = launch(harness().finishing_bundle());
    ASSERT_EQ(wait_terminal(submission).state, JobState::succeeded);
    const auto outputs = harness().finishing_outputs();
    ASSERT_FALSE(outputs.empty());

    ArtifactSelection all;
    all.include_all = true;
    const fs::path everything = scratch_ / "all";
    const SyncResult copied = run(backend().fetch_artifacts(submission, all, everything));
    EXPECT_TRUE(copied.verified);
    std::int64_t bytes = 0;
    for (const std::string& path : copied.transferred) {
        // A path outside the destination becomes relative with a leading "..": from /t/all, /t/x
        // gives ../x. Searching backwards from position 0 matches only at the start, so npos means
        // the file lies inside.
        EXPECT_EQ(fs::path(path).lexically_relative(everything).string().rfind("..", 0), std::string::npos) << path;
        bytes += static_cast<std::int64_t>(fs::file_size(path));
    }
    if (harness().counts_file_bytes())
        EXPECT_EQ(copied.bytes_transferred, bytes);
    else
        EXPECT_GT(copied.bytes_transferred, 0);
    // The fetch may bring more than these files, such as logs, so only the expected outputs are
    // compared.
    for (const auto& [name, content] : outputs) EXPECT_EQ(read_all(everything / name), content) << name;

    ArtifactSelection one;
    one.logical_names = {outputs.front().first};
    const fs::path selected = scratch_ / "one";
    const SyncResult picked = run(backend().fetch_artifacts(submission, domain::build(one), selected));
    EXPECT_TRUE(picked.verified);
    // Fatal, because front() below needs an element.
    ASSERT_EQ(picked.transferred.size(), 1u);
    EXPECT_EQ(fs::path(picked.transferred.front()), selected / outputs.front().first);
    if (harness().counts_file_bytes())
        EXPECT_EQ(picked.bytes_transferred, static_cast<std::int64_t>(outputs.front().second.size()));
    else
        EXPECT_GT(picked.bytes_transferred, 0);
    EXPECT_EQ(read_all(selected / outputs.front().first), outputs.front().second);
}

TEST_P(BackendContract, CleanupRemovesNothingOfAJobThatIsNotFinished) {
    auto [staged, submission] = launch(harness().long_running_bundle());
    // A refusal is an ordinary result with a reason in message, not an exception.
    const CleanupResult refused = run(backend().cleanup(submission));
    EXPECT_FALSE(refused.removed);
    EXPECT_FALSE(refused.message.empty());
    run(backend().cancel(submission));
    ASSERT_TRUE(is_terminal(wait_terminal(submission).state));
    // The same call on the same submission must succeed once the job has ended, which shows that
    // its state was what blocked the first one.
    const CleanupResult removed = run(backend().cleanup(submission));
    EXPECT_TRUE(removed.removed) << removed.message;
}

TEST_P(BackendContract, EstimateIsUnknownAndSaysWhy) {
    domain::RunSpec run_spec;
    run_spec.project_id = Uuid::random_v4();
    run_spec.workflow_id = "basic_md";
    run_spec.workflow_version = "1";
    domain::CapabilitySnapshot capabilities;
    // No job is launched: the estimate gets a bare run specification and a snapshot tied to the
    // harness's profile by its id.
    capabilities.profile_id = harness().profile().id;
    const Estimate estimate = run(backend().estimate(domain::build(run_spec), domain::build(capabilities)));
    EXPECT_EQ(estimate.confidence, EstimateConfidence::unknown);
    // With the confidence unknown, the assumptions are where the reason is given, so they may not
    // be empty.
    EXPECT_FALSE(estimate.assumptions.empty());
}

}  // namespace quvela::compute::testing
