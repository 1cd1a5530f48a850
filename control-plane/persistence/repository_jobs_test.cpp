#include <fcntl.h>
#include <boost/multiprecision/cpp_int.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "domain/state_machine.hpp"
#include "store_rows.hpp"
#include "support/error_text.hpp"
#include "support/persistence/store.hpp"

namespace quvela::persistence {
namespace {

using namespace domain;
using namespace quvela::persistence::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using quvela::testing::error_text;

Connection raw(const fs::path& db) {
    ConnectionSettings settings;
    settings.write_ahead_log = true;
    return Connection::open(db, settings);
}

std::string column_text(const fs::path& db, const std::string& sql) {
    Connection connection = raw(db);
    Statement statement = connection.prepare(sql);
    return statement.step() ? statement.text(0) : "";
}

std::int64_t count_rows(const fs::path& db, const std::string& table) {
    Connection connection = raw(db);
    Statement statement = connection.prepare("SELECT COUNT(*) FROM " + table);
    statement.step();
    return statement.int64(0);
}

NewAttempt attempt_for(const Job& job, const Uuid& profile_id, int number) {
    return NewAttempt{job.id, profile_id, ComputeBackendType::local,
                      "job:" + job.id.str() + ":profile:" + profile_id.str() + ":attempt:" +
                          std::to_string(number)};
}

TEST(Jobs, CreateJobTwiceWithOneRunSpecWritesNothingTheSecondTime) {
    Store store;
    RunSpec spec = run_spec();
    Job job = store->create_job(spec);
    EXPECT_EQ(job.state, JobState::draft);
    EXPECT_EQ(job.run_spec_id, spec.id);
    EXPECT_EQ(error_text([&] { store->create_job(spec); }).rfind("IntegrityError", 0), 0u);
    EXPECT_EQ(count_rows(store.db(), "jobs"), 1);
    EXPECT_EQ(store->get_run_spec(spec.id), spec);
}

TEST(Jobs, TransitionRefusalsGiveTheFirstFailingCheck) {
    Store store;
    Job draft = store.job_in(JobState::draft);
    Job running = store.job_in(JobState::running);
    Job leased = store.job_in(JobState::validating);
    store.set_now(at(100));
    ASSERT_TRUE(store->claim_next("worker-a",
                                  {.lease_seconds = 60, .now = at(100), .states = {JobState::validating}}));
    const std::string d = draft.id.str(), r = running.id.str(), l = leased.id.str();

    struct Case {
        std::string name;
        Uuid job;
        JobState target;
        TransitionOptions options;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"to itself", running.id, JobState::running, {},
         "StateConflictError: illegal transition running -> running"},
        {"not in the table", draft.id, JobState::running, {},
         "StateConflictError: illegal transition draft -> running"},
        {"expected state", draft.id, JobState::validating, {.expected_state = JobState::validating},
         "StateConflictError: job " + d + " is draft, expected validating"},
        {"another owner", leased.id, JobState::staging, {.lease_owner = "worker-b", .now = at(101)},
         "LeaseConflictError: job " + l + " is not leased by worker-b"},
        {"no lease", draft.id, JobState::validating, {.lease_owner = "worker-a"},
         "LeaseConflictError: job " + d + " is not leased by worker-a"},
        {"expired a moment ago", leased.id, JobState::staging,
         {.lease_owner = "worker-a", .now = at(160)},
         "LeaseConflictError: lease for job " + l + " has expired"},
        {"expected state checked before the lease", leased.id, JobState::staging,
         {.expected_state = JobState::draft, .lease_owner = "worker-b"},
         "StateConflictError: job " + l + " is validating, expected draft"},
        {"missing profile", draft.id, JobState::validating, {.target_profile_id = Uuid()},
         "LookupError: " + Uuid().str()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { store->transition_job(c.job, c.target, c.options); }), c.expected)
            << c.name;
    EXPECT_EQ(error_text([&] { store->transition_job(Uuid(), JobState::validating); }),
              "LookupError: " + Uuid().str());
    // Nothing moved, no event was written.
    EXPECT_EQ(store->get_job(draft.id)->state, JobState::draft);
    EXPECT_TRUE(store->list_events(draft.id).empty());
    // The holder of the running lease moves it.
    Job moved = store->transition_job(leased.id, JobState::staging,
                                      {.lease_owner = "worker-a", .now = at(159, 999999), .event_kind = "state"});
    EXPECT_EQ(moved.state, JobState::staging);
    EXPECT_EQ(moved.updated_at, at(159, 999999));
}

TEST(Jobs, TransitionWritesItsEventInTheSameTransaction) {
    Store store;
    ComputeProfile p = profile();
    store->save_compute_profile(p);
    Job job = store->create_job(run_spec());
    store.set_now(at(5));
    Json payload = Json::object({{"note", "x"}, {"api_token", "abc123"}});
    Job moved = store->transition_job(job.id, JobState::validating,
                                      {.event_kind = "state", .event_message = "password=hunter2",
                                       .event_provider_payload = payload, .target_profile_id = p.id});
    EXPECT_EQ(moved.target_profile_id, p.id);
    EXPECT_EQ(store->get_job(job.id), moved);
    std::vector<JobEvent> events = store->list_events(job.id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sequence, Nat(1));
    EXPECT_EQ(events[0].state, JobState::validating);
    EXPECT_EQ(events[0].created_at, at(5));
    EXPECT_EQ(events[0].message, "password=[REDACTED]");
    EXPECT_EQ(events[0].provider_payload.at("api_token").as_string(), "[REDACTED]");
    const std::string stored = column_text(store.db(), "SELECT payload_json FROM job_events");
    EXPECT_EQ(stored.find("hunter2"), std::string::npos);
    EXPECT_EQ(stored.find("abc123"), std::string::npos);
}

TEST(Jobs, RetryReopensWithItsEventAndRefusesWhatItCannotRetry) {
    Store store;
    ComputeProfile p = profile();
    store->save_compute_profile(p);
    store.set_now(at(1));
    Job failed = store.job_in(JobState::failed, p.id);
    store.set_now(at(2));
    Job untargeted = store.job_in(JobState::failed);
    Job draft = store.job_in(JobState::draft);
    Job canceled = store.job_in(JobState::canceled);

    EXPECT_EQ(error_text([&] { store->retry_job(draft.id); }),
              "StateConflictError: only failed or canceled jobs can retry, not draft");
    EXPECT_EQ(error_text([&] { store->retry_job(untargeted.id); }),
              "StateConflictError: retry requires a compute profile");
    EXPECT_EQ(error_text([&] { store->retry_job(canceled.id, {.profile_id = Uuid()}); }),
              "LookupError: " + Uuid().str());
    EXPECT_EQ(error_text([&] { store->retry_job(Uuid()); }), "LookupError: " + Uuid().str());

    ASSERT_TRUE(store->claim_next("w", {.now = at(0), .states = {JobState::failed}}));
    Job reopened = store->retry_job(failed.id, {.now = at(30)});
    EXPECT_EQ(reopened.state, JobState::validating);
    EXPECT_EQ(reopened.target_profile_id, p.id);
    // The lease is cleared: the job is claimable at once.
    EXPECT_EQ(column_text(store.db(), "SELECT COALESCE(lease_owner, 'none') FROM jobs WHERE id = '" +
                                          failed.id.str() + "'"),
              "none");
    std::vector<JobEvent> events = store->list_events(failed.id);
    ASSERT_EQ(events.size(), 3u);  // validating, failed, retry
    EXPECT_EQ(events[2].sequence, Nat(3));
    EXPECT_EQ(events[2].kind, "retry");
    EXPECT_EQ(events[2].message, "Retry requested; a new attempt will be created.");
    EXPECT_FALSE(events[2].attempt_id);

    Job other_profile = store->retry_job(canceled.id, {.profile_id = p.id});
    EXPECT_EQ(other_profile.target_profile_id, p.id);
}

TEST(Jobs, ListJobsPagesNewestFirstAndChecksItsArguments) {
    Store store;
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) {
        store.set_now(at(i));
        jobs.push_back(store->create_job(run_spec()));
    }
    std::vector<Job> page = store->list_jobs(2, 1);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, jobs[1].id);
    EXPECT_EQ(page[1].id, jobs[0].id);
    EXPECT_EQ(error_text([&] { store->list_jobs(0); }), "ArgumentError: limit must be between 1 and 1000");
    EXPECT_EQ(error_text([&] { store->list_jobs(1001); }), "ArgumentError: limit must be between 1 and 1000");
    EXPECT_EQ(error_text([&] { store->list_jobs(1, -1); }), "ArgumentError: offset cannot be negative");
}

TEST(Leases, ClaimTakesTheOldestFreeJobAndAnExpiredLeaseIsFreeAgain) {
    Store store;
    store.set_now(at(1));
    Job older = store.job_in(JobState::validating);
    store.set_now(at(2));
    Job newer = store.job_in(JobState::staging);

    std::optional<JobLease> first = store->claim_next("a", {.lease_seconds = 60, .now = at(10)});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->job.id, older.id);
    EXPECT_EQ(first->expires_at, at(70));
    std::optional<JobLease> second = store->claim_next("a", {.lease_seconds = 60, .now = at(10)});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->job.id, newer.id);
    // Not even the owner claims a running lease again.
    EXPECT_FALSE(store->claim_next("a", {.now = at(69, 999999)}));
    // At the expiry itself, any owner takes it over.
    std::optional<JobLease> taken = store->claim_next("b", {.now = at(70)});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->job.id, older.id);
    EXPECT_EQ(taken->owner, "b");
    // Only the listed states are claimed.
    EXPECT_FALSE(store->claim_next("c", {.now = at(1000), .states = {JobState::running}}));
}

TEST(Leases, ArgumentsReleaseAndRenewal) {
    Store store;
    Job job = store.job_in(JobState::validating);
    const std::string id = job.id.str();
    struct Case {
        std::string owner;
        ClaimOptions options;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"", {}, "ArgumentError: lease owner must be 1-255 characters"},
        {std::string(256, 'x'), {}, "ArgumentError: lease owner must be 1-255 characters"},
        {"w", {.lease_seconds = 0}, "ArgumentError: lease_seconds must be positive"},
        {"w", {.states = {}}, "ArgumentError: at least one claimable state is required"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text([&] { store->claim_next(c.owner, c.options); }), c.expected);
    EXPECT_TRUE(store->claim_next(std::string(255, 'x'), {.lease_seconds = 1, .now = at(0)}));
    store->release_lease(job.id, std::string(255, 'x'));

    ASSERT_TRUE(store->claim_next("a", {.lease_seconds = 10, .now = at(0)}));
    EXPECT_EQ(error_text([&] { store->release_lease(job.id, "b"); }),
              "LeaseConflictError: job " + id + " is not leased by b");
    EXPECT_EQ(error_text([&] { store->release_lease(Uuid(), "a"); }),
              "LeaseConflictError: job " + Uuid().str() + " is not leased by a");
    EXPECT_EQ(error_text([&] { store->renew_lease(job.id, "b", {.now = at(1)}); }),
              "LeaseConflictError: job " + id + " is not leased by b");
    EXPECT_EQ(error_text([&] { store->renew_lease(job.id, "a", {.now = at(10)}); }),
              "LeaseConflictError: lease for job " + id + " has expired");
    EXPECT_EQ(error_text([&] { store->renew_lease(job.id, "a", {.lease_seconds = 0}); }),
              "ArgumentError: lease_seconds must be positive");
    JobLease renewed = store->renew_lease(job.id, "a", {.lease_seconds = 100, .now = at(5)});
    EXPECT_EQ(renewed.expires_at, at(105));
    EXPECT_FALSE(store->claim_next("b", {.now = at(104)}));
    // A release clears an expired lease of its owner too.
    store->release_lease(job.id, "a");
    EXPECT_TRUE(store->claim_next("b", {.now = at(6)}));
}

TEST(Attempts, NumberingIdempotencyAndCheckpointLineage) {
    Store store;
    ComputeProfile p = profile(), q = profile("cluster");
    store->save_compute_profile(p);
    store->save_compute_profile(q);
    Job job = store.job_in(JobState::validating, p.id);

    JobAttempt first = store->create_attempt(attempt_for(job, p.id, 1));
    EXPECT_EQ(first.attempt_number, 1);
    EXPECT_FALSE(first.parent_attempt_id);
    EXPECT_EQ(store->create_attempt(attempt_for(job, p.id, 1)), first);
    NewAttempt reused = attempt_for(job, p.id, 1);
    reused.profile_id = q.id;
    EXPECT_EQ(error_text([&] { store->create_attempt(reused); }),
              "StateConflictError: attempt idempotency key was reused with different lineage");

    Artifact checkpoint;
    checkpoint.job_id = job.id;
    checkpoint.attempt_id = first.id;
    checkpoint.logical_name = "checkpoints/state.cpt";
    checkpoint.artifact_type = "gromacs_checkpoint_set";
    checkpoint.sha256 = std::string(64, 'a');
    checkpoint.local_uri = "file:///tmp/state.cpt";
    checkpoint.sync_state = ArtifactSyncState::verified;
    store->save_artifact(build(checkpoint));
    Artifact unverified = checkpoint;
    unverified.id = Uuid::random_v4();
    unverified.logical_name = "checkpoints/other.cpt";
    unverified.sync_state = ArtifactSyncState::partial;
    store->save_artifact(build(unverified));

    struct Case {
        std::optional<Uuid> artifact;
        std::optional<std::string> digest;
        std::string expected;
    };
    std::vector<Case> cases = {
        {checkpoint.id, std::nullopt,
         "ArgumentError: checkpoint_artifact_id and checkpoint_sha256 must be set together"},
        {std::nullopt, std::string(64, 'a'),
         "ArgumentError: checkpoint_artifact_id and checkpoint_sha256 must be set together"},
        {Uuid(), std::string(64, 'a'), "LookupError: " + Uuid().str()},
        {unverified.id, std::string(64, 'a'),
         "StateConflictError: checkpoint artifact is not a verified output of the parent attempt"},
        {checkpoint.id, std::string(64, 'b'),
         "StateConflictError: checkpoint artifact is not a verified output of the parent attempt"},
    };
    for (const Case& c : cases) {
        NewAttempt request = attempt_for(job, p.id, 2);
        request.checkpoint_artifact_id = c.artifact;
        request.checkpoint_sha256 = c.digest;
        EXPECT_EQ(error_text([&] { store->create_attempt(request); }), c.expected);
    }
    // A first attempt can never carry a checkpoint: it has no parent.
    Job fresh = store.job_in(JobState::validating, p.id);
    NewAttempt orphan = attempt_for(fresh, p.id, 1);
    orphan.checkpoint_artifact_id = checkpoint.id;
    orphan.checkpoint_sha256 = std::string(64, 'a');
    EXPECT_THAT(error_text([&] { store->create_attempt(orphan); }), HasSubstr("not a verified output"));

    NewAttempt resumed = attempt_for(job, p.id, 2);
    resumed.checkpoint_artifact_id = checkpoint.id;
    resumed.checkpoint_sha256 = std::string(64, 'A');
    JobAttempt second = store->create_attempt(resumed);
    EXPECT_EQ(second.attempt_number, 2);
    EXPECT_EQ(second.parent_attempt_id, first.id);
    EXPECT_EQ(second.checkpoint_sha256, std::string(64, 'a'));
    std::vector<JobAttempt> attempts = store->list_attempts(job.id);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1], second);
    EXPECT_EQ(store->get_attempt(second.id), second);
    EXPECT_TRUE(store->list_attempts(Uuid()).empty());
    EXPECT_EQ(error_text([&] { store->create_attempt(attempt_for(build(Job{.project_id = job.project_id, .run_spec_id = job.run_spec_id}), p.id, 1)); }).rfind("LookupError", 0), 0u);
}

TEST(Attempts, ProviderIdentitiesBindOnceAndMetadataIsStoredRedacted) {
    Store store;
    ComputeProfile p = profile(), q = profile("other");
    store->save_compute_profile(p);
    store->save_compute_profile(q);
    Job job = store.job_in(JobState::staging, p.id);
    Job other_job = store.job_in(JobState::staging, p.id);
    JobAttempt a = store->create_attempt(attempt_for(job, p.id, 1));
    JobAttempt b = store->create_attempt(attempt_for(other_job, p.id, 1));
    JobAttempt c = store->create_attempt(attempt_for(other_job, q.id, 2));

    const Uuid staged = Uuid::random_v4();
    JobAttempt bound = store->update_attempt_provider(
        a.id, {.staged_job_id = staged,
               .provider_job_id = "4242",
               .provider_state = "SUBMITTED",
               .provider_metadata = Json::object({{"queue", "short"}, {"auth_token", "sk-live-abcdefgh"}}),
               .submitted_at = at(3)});
    EXPECT_EQ(bound.provider_job_id, "4242");
    EXPECT_EQ(bound.provider_metadata.at("auth_token").as_string(), "[REDACTED]");
    EXPECT_EQ(store->get_attempt(a.id), bound);
    EXPECT_EQ(column_text(store.db(), "SELECT payload_json FROM job_attempts WHERE id = '" + a.id.str() + "'")
                  .find("sk-live-abcdefgh"),
              std::string::npos);

    struct Case {
        Uuid attempt;
        AttemptProviderUpdate update;
        std::string expected;
    };
    std::vector<Case> cases = {
        {a.id, {.staged_job_id = Uuid::random_v4()},
         "StateConflictError: attempt staged-job identity is already bound and cannot change"},
        {a.id, {.provider_job_id = "4343"},
         "StateConflictError: attempt provider-job identity is already bound and cannot change"},
        {b.id, {.staged_job_id = staged},
         "StateConflictError: staged-job identity is already bound to another attempt"},
        {b.id, {.provider_job_id = "4242"},
         "StateConflictError: provider-job identity is already bound to another attempt"},
        {Uuid(), {}, "LookupError: " + Uuid().str()},
        // A copy that would not read back is refused instead of stored.
        {b.id, {.provider_state = std::string(256, 'S')}, "ValidationError"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { store->update_attempt_provider(c.attempt, c.update); })
                      .substr(0, c.expected.size()),
                  c.expected);
    // The same identity again is allowed; another profile may reuse the id.
    EXPECT_EQ(store->update_attempt_provider(a.id, {.staged_job_id = staged, .provider_job_id = "4242"}), bound);
    EXPECT_EQ(store->update_attempt_provider(c.id, {.provider_job_id = "4242"}).provider_job_id, "4242");
    EXPECT_TRUE(store->get_attempt(b.id)->provider_state == std::nullopt);
}

TEST(Events, ProviderEventsAreRecordedOnceAndMoveTheJobOnlyAlongTheTable) {
    Store store;
    ComputeProfile p = profile();
    store->save_compute_profile(p);
    Job job = store.job_in(JobState::running, p.id);  // four state events
    JobAttempt attempt = store->create_attempt(attempt_for(job, p.id, 1));

    auto report = [&](std::uint64_t sequence, std::optional<JobState> state, bool allow = true) {
        return store->record_provider_event({.job_id = job.id,
                                             .attempt_id = attempt.id,
                                             .provider_sequence = Nat(sequence),
                                             .provider_job_id = "4242",
                                             .kind = "provider_status",
                                             .state = state,
                                             .allow_state_transition = allow,
                                             .created_at = at(static_cast<std::int64_t>(sequence))});
    };
    std::vector<std::uint64_t> written;
    for (std::uint64_t s : {1, 2, 2, 1, 5}) {
        ProviderEventResult result = report(s, JobState::running);
        if (result.event) written.push_back(s);
    }
    EXPECT_EQ(written, (std::vector<std::uint64_t>{1, 2, 5}));
    EXPECT_EQ(store->get_attempt(attempt.id)->provider_event_cursor, Nat(5));

    // A move the table forbids is recorded, the job stays.
    ProviderEventResult queued = report(6, JobState::queued);
    ASSERT_TRUE(queued.event);
    EXPECT_EQ(queued.job.state, JobState::running);
    EXPECT_EQ(queued.event->state, JobState::queued);
    // A success report without permission to move.
    ProviderEventResult success = report(7, JobState::succeeded, false);
    EXPECT_EQ(success.job.state, JobState::running);
    EXPECT_EQ(store->get_job(job.id)->state, JobState::running);
    EXPECT_EQ(success.event->state, JobState::succeeded);
    EXPECT_EQ(store->get_attempt(attempt.id)->provider_state, "SUCCEEDED");
    // An allowed move changes the job with the event's time.
    ProviderEventResult finalizing = report(8, JobState::finalizing);
    EXPECT_EQ(finalizing.job.state, JobState::finalizing);
    EXPECT_EQ(finalizing.job.updated_at, at(8));

    // A provider's canceled ends a live job that never reached canceling:
    // it passes through canceling rather than staying live beside a terminal event.
    Job other = store.job_in(JobState::running, p.id);
    JobAttempt other_attempt = store->create_attempt(attempt_for(other, p.id, 1));
    ProviderEventResult canceled = store->record_provider_event({.job_id = other.id,
                                                                 .attempt_id = other_attempt.id,
                                                                 .provider_sequence = Nat(1),
                                                                 .provider_job_id = "4243",
                                                                 .kind = "provider_status",
                                                                 .state = JobState::canceled,
                                                                 .allow_state_transition = true,
                                                                 .created_at = at(9)});
    EXPECT_EQ(canceled.job.state, JobState::canceled);
    EXPECT_EQ(store->get_job(other.id)->state, JobState::canceled);

    std::vector<JobEvent> events = store->list_events(job.id, Nat(4));
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.front().sequence, Nat(5));
    EXPECT_EQ(events.front().provider_payload,
              Json::object({{"provider_sequence", 1}, {"provider_job_id", "4242"}}));
    EXPECT_EQ(events.back().sequence, Nat(10));

    struct Case {
        ProviderEvent event;
        std::string expected;
    };
    std::vector<Case> cases = {
        {{.job_id = job.id, .attempt_id = attempt.id, .provider_sequence = Nat(0), .provider_job_id = "x", .kind = "k"},
         "ArgumentError: provider_sequence must be positive"},
        {{.job_id = job.id, .attempt_id = attempt.id, .provider_sequence = Nat(9), .provider_job_id = "", .kind = "k"},
         "ArgumentError: provider_job_id must contain 1-1024 characters"},
        {{.job_id = job.id, .attempt_id = attempt.id, .provider_sequence = Nat(9), .provider_job_id = std::string(1025, 'x'), .kind = "k"},
         "ArgumentError: provider_job_id must contain 1-1024 characters"},
        {{.job_id = Uuid(), .attempt_id = attempt.id, .provider_sequence = Nat(9), .provider_job_id = "x", .kind = "k"},
         "LookupError: " + Uuid().str()},
        {{.job_id = job.id, .attempt_id = Uuid(), .provider_sequence = Nat(9), .provider_job_id = "x", .kind = "k"},
         "LookupError: " + Uuid().str()},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text([&] { store->record_provider_event(c.event); }), c.expected);
}

TEST(Events, ACancelingJobKeepsItsCancelWhateverTheProviderReads) {
    Store store;
    ComputeProfile p = profile();
    store->save_compute_profile(p);
    // Each reading after the cancel request: the job's state afterwards and
    // the state its event and its attempt carry.
    struct Case {
        std::vector<JobState> readings;
        JobState job_after;
        std::optional<JobState> last_event_state;
    };
    const std::vector<Case> cases = {
        // A scheduler that still lists the job while it removes it, or a
        // stream restarted after a restart that reports it live again.
        {{JobState::running}, JobState::canceling, JobState::running},
        {{JobState::queued, JobState::submitted, JobState::running}, JobState::canceling, JobState::running},
        {{JobState::running, JobState::failed}, JobState::canceled, JobState::canceled},
        {{JobState::failed}, JobState::canceled, JobState::canceled},
        {{JobState::running, JobState::canceled}, JobState::canceled, JobState::canceled},
        // Success is only finalisation's to turn into succeeded.
        {{JobState::running, JobState::succeeded}, JobState::canceling, JobState::succeeded},
    };
    for (const Case& c : cases) {
        Job job = store.job_in(JobState::running, p.id);
        JobAttempt attempt = store->create_attempt(attempt_for(job, p.id, 1));
        TransitionOptions cancel;
        cancel.expected_state = JobState::running;
        cancel.event_kind = "state";
        cancel.event_message = "Cancellation requested.";
        store->transition_job(job.id, JobState::canceling, cancel);
        std::uint64_t sequence = 0;
        ProviderEventResult last;
        for (JobState reading : c.readings)
            last = store->record_provider_event({.job_id = job.id,
                                                 .attempt_id = attempt.id,
                                                 .provider_sequence = Nat(++sequence),
                                                 .provider_job_id = "77",
                                                 .kind = "provider_state",
                                                 .state = reading,
                                                 .message = "",
                                                 .allow_state_transition = reading != JobState::succeeded,
                                                 .created_at = at(static_cast<std::int64_t>(sequence))});
        const std::string label = std::string(domain::to_text(c.readings.back()));
        EXPECT_EQ(last.job.state, c.job_after) << label;
        EXPECT_EQ(store->get_job(job.id)->state, c.job_after) << label;
        ASSERT_TRUE(last.event) << label;
        EXPECT_EQ(last.event->state, c.last_event_state) << label;
        std::string upper(domain::to_text(*c.last_event_state));
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(store->get_attempt(attempt.id)->provider_state, upper) << label;
    }
}

TEST(Events, ACursorOfTwoToThe256IsStoredAndComparedExactly) {
    Store store;
    ComputeProfile p = profile();
    store->save_compute_profile(p);
    Job job = store.job_in(JobState::running, p.id);
    JobAttempt attempt = store->create_attempt(attempt_for(job, p.id, 1));
    const boost::multiprecision::cpp_int big = boost::multiprecision::cpp_int(1) << 256;
    const std::string digits = big.str();
    auto report = [&](const boost::multiprecision::cpp_int& sequence) {
        return store->record_provider_event({.job_id = job.id,
                                             .attempt_id = attempt.id,
                                             .provider_sequence = Nat(sequence),
                                             .provider_job_id = "4242",
                                             .kind = "provider_log",
                                             .state = std::nullopt});
    };
    ASSERT_TRUE(report(big).event);
    EXPECT_EQ(store->get_attempt(attempt.id)->provider_event_cursor, Nat(big));
    EXPECT_THAT(column_text(store.db(), "SELECT payload_json FROM job_attempts"),
                HasSubstr("\"provider_event_cursor\":" + digits));
    EXPECT_THAT(column_text(store.db(), "SELECT payload_json FROM job_events ORDER BY sequence DESC"),
                HasSubstr("\"provider_sequence\":" + digits));
    // Neighbours that a double would merge with 2^256 are told apart.
    EXPECT_FALSE(report(big).event);
    EXPECT_FALSE(report(big - 1).event);
    ProviderEventResult next = report(big + 1);
    ASSERT_TRUE(next.event);
    EXPECT_EQ(Nat::from_json(next.event->provider_payload.at("provider_sequence")), Nat(big + 1));
    EXPECT_EQ(store->get_attempt(attempt.id)->provider_event_cursor, Nat(big + 1));
}

// What a recorded provider event leaves in the store, without the ids that
// differ between two stores.
std::vector<std::string> provider_history(SQLiteRepository& repo, const Job& job, const JobAttempt& attempt) {
    std::vector<std::string> out;
    for (const JobEvent& e : repo.list_events(job.id))
        out.push_back(e.sequence.to_string() + " " + e.kind + " " + (e.state ? std::string(to_text(*e.state)) : "-") +
                      " " + e.message + " " + write_json(e.provider_payload, JsonFormat::canonical_utf8()) + " " +
                      e.created_at.isoformat() + (e.attempt_id == attempt.id ? "" : " other attempt"));
    const Job stored = *repo.get_job(job.id);
    const JobAttempt stored_attempt = *repo.get_attempt(attempt.id);
    out.push_back("job " + std::string(to_text(stored.state)) + " " + stored.updated_at.isoformat());
    out.push_back("attempt " + stored_attempt.provider_event_cursor.to_string() + " " +
                  stored_attempt.provider_state.value_or("-"));
    return out;
}

TEST(Events, ABatchStoresWhatOneCallPerEventStoresAndEndsAtTheFirstRecordedTerminalEvent) {
    const std::vector<std::optional<JobState>> states = {
        std::nullopt, std::nullopt,       std::nullopt,        std::nullopt,       JobState::queued,
        JobState::running, JobState::canceling, JobState::succeeded, JobState::failed, JobState::canceled};
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::vector<ProviderEvent> backlog;
        std::uint64_t sequence = 0;
        for (int i = 0; i < 120; ++i) {
            // Mostly ascending, with replays and gaps.
            const int step = static_cast<int>(random() % 10);
            sequence = step == 0 && sequence > 3 ? sequence - 3 : step == 1 ? sequence : sequence + 1 + (step == 2);
            std::optional<JobState> state = states[random() % states.size()];
            // Terminal reports come late, so that the batches get long.
            if (state && is_terminal(*state) && i < 90) state = std::nullopt;
            backlog.push_back({.provider_sequence = Nat(std::max<std::uint64_t>(sequence, 1)),
                               .provider_job_id = "4242",
                               .kind = "provider_stdout",
                               .state = state,
                               .message = "line " + std::to_string(i),
                               .allow_state_transition = state != JobState::succeeded,
                               .created_at = at(100 + i)});
        }
        auto prepare = [](Store& store) {
            ComputeProfile p = profile();
            store->save_compute_profile(p);
            Job job = store.job_in(JobState::staging, p.id);
            job = store->transition_job(job.id, JobState::submitted, {.now = at(50), .event_kind = "state"});
            JobAttempt attempt = store->create_attempt(attempt_for(job, p.id, 1));
            return std::pair{job, attempt};
        };

        Store single;
        auto [job1, attempt1] = prepare(single);
        for (ProviderEvent event : backlog) {
            event.job_id = job1.id;
            event.attempt_id = attempt1.id;
            ProviderEventResult result = single->record_provider_event(event);
            if (result.event && event.state && is_terminal(*event.state)) break;  // the monitor stops here
        }

        Store batched;
        auto [job2, attempt2] = prepare(batched);
        std::size_t next = 0;
        std::size_t transactions = 0;
        while (next < backlog.size()) {
            std::vector<ProviderEvent> batch;
            const std::size_t size = 1 + random() % 40;
            for (std::size_t i = next; i < backlog.size() && batch.size() < size; ++i) {
                batch.push_back(backlog[i]);
                batch.back().job_id = job2.id;
                batch.back().attempt_id = attempt2.id;
            }
            ProviderEventBatchResult result = batched->record_provider_events(batch);
            ++transactions;
            ASSERT_GE(result.consumed, 1u);
            if (result.terminal) {
                ASSERT_FALSE(result.events.empty());
                EXPECT_EQ(result.events.back().state, result.terminal);
                EXPECT_EQ(result.job, *batched->get_job(job2.id));
                break;
            }
            EXPECT_EQ(result.consumed, batch.size());
            next += result.consumed;
        }
        EXPECT_LT(transactions, backlog.size() / 4);
        const std::vector<std::string> expected = provider_history(*single.repo, job1, attempt1);
        const std::vector<std::string> got = provider_history(*batched.repo, job2, attempt2);
        EXPECT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
            if (got[i] != expected[i]) {
                ADD_FAILURE() << "first difference at " << i << ": " << got[i] << " instead of " << expected[i];
                break;
            }
    }
}

TEST(Events, AnEventRefusedInABatchKeepsTheEventsBeforeItAndRaises) {
    struct Case {
        const char* name;
        ProviderEvent refused;
        std::string expected;
    } cases[] = {
        {"argument", {.provider_sequence = Nat(3), .provider_job_id = "", .kind = "provider_stdout"},
         "ArgumentError: provider_job_id must contain 1-1024 characters"},
        {"record", {.provider_sequence = Nat(3), .provider_job_id = "4242", .kind = ""}, "ValidationError"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        ComputeProfile p = profile();
        store->save_compute_profile(p);
        Job job = store.job_in(JobState::running, p.id);
        JobAttempt attempt = store->create_attempt(attempt_for(job, p.id, 1));
        std::vector<ProviderEvent> batch;
        for (std::uint64_t s : {1, 2})
            batch.push_back({.job_id = job.id, .attempt_id = attempt.id, .provider_sequence = Nat(s),
                             .provider_job_id = "4242", .kind = "provider_stdout"});
        c.refused.job_id = job.id;
        c.refused.attempt_id = attempt.id;
        batch.push_back(c.refused);
        batch.push_back({.job_id = job.id, .attempt_id = attempt.id, .provider_sequence = Nat(4),
                         .provider_job_id = "4242", .kind = "provider_stdout"});
        const std::string text = error_text([&] { store->record_provider_events(batch); });
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        EXPECT_EQ(store->get_attempt(attempt.id)->provider_event_cursor, Nat(2));
        EXPECT_EQ(store->list_events(job.id, Nat(4)).size(), 2u);
    }
}

TEST(Events, AppendAndListBounds) {
    Store store;
    Job job = store.job_in(JobState::draft);
    JobEvent first = store->append_event({.job_id = job.id, .kind = "recovery_plan", .message = "hi"});
    EXPECT_EQ(first.sequence, Nat(1));
    EXPECT_FALSE(first.state);
    EXPECT_EQ(first.provider_payload, Json::object());
    EXPECT_EQ(store->append_event({.job_id = job.id, .kind = "note"}).sequence, Nat(2));
    EXPECT_EQ(error_text([&] { store->append_event({.job_id = Uuid(), .kind = "x"}); }),
              "LookupError: " + Uuid().str());
    EXPECT_EQ(error_text([&] { store->append_event({.job_id = job.id, .kind = ""}); }).rfind("ValidationError", 0), 0u);
    EXPECT_THAT(error_text([&] { store->append_event({.job_id = job.id, .kind = "x", .attempt_id = Uuid()}); }),
                HasSubstr("IntegrityError"));

    EXPECT_EQ(store->list_events(job.id, Nat(1)).size(), 1u);
    EXPECT_TRUE(store->list_events(job.id, Nat(9223372036854775807ULL)).empty());
    EXPECT_EQ(error_text([&] { store->list_events(job.id, Nat(9223372036854775808ULL)); }),
              "ArgumentError: after_sequence must fit a non-negative SQLite integer");
    EXPECT_TRUE(store->list_events(Uuid()).empty());
}

// The listing copies stored text where it can: it must be exactly what
// writing the records read from the same rows gives, page by page.
TEST(Events, ListingTextIsTheRecordsAsWritten) {
    Store store;
    ComputeProfile p = profile();
    store->save_compute_profile(p);
    Job job = store->create_job(run_spec());
    job = store->transition_job(job.id, JobState::validating, {.event_kind = "state", .target_profile_id = p.id});
    const struct {
        std::string message;
        std::string payload;
    } cases[] = {
        {"plain", "{}"},
        {"quote \" backslash \\ tab \t newline \n bell \x07 del \x7f slash /",
         R"({"k":"\u0001\u001f\"\\/","\u2028":"\u2029"})"},
        {"caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\xa7\xaa", R"({"\u00e9":"\ud83e\uddea","z":{"b":[1,-2,3.5,1e-05,1e+16,0.1,-0.0]}})"},
        {"password=hunter2 Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123",
         R"({"api_token":"abc","big":18446744073709551616123,"neg":-99999999999999999999999,)"
         R"("i64":-9223372036854775808,"u64":18446744073709551615})"},
        {std::string(10000, 'x'), R"({"deep":[[[[{"a":null,"b":true,"c":false,"e":""}]]]]})"},
        {"", R"({"z":1,"a":2,"m":{"y":[],"b":{}}})"},
    };
    for (const auto& c : cases)
        store->append_event({.job_id = job.id, .kind = "note", .message = c.message,
                             .provider_payload = parse_json(c.payload)});
    JobAttempt attempt = store->create_attempt({job.id, p.id, ComputeBackendType::local,
                                                  "job:" + job.id.str() + ":attempt:1"});
    store->record_provider_events({{.job_id = job.id, .attempt_id = attempt.id, .provider_sequence = Nat(7),
                                    .provider_job_id = "4242", .kind = "provider_stdout", .message = "out"}});

    // One row as the payload scrub rewrites it (sorted keys, ASCII escapes),
    // another connection writing while the listing's connection stays open.
    {
        const JobEvent third = store->list_events(job.id).at(3);
        ASSERT_EQ(third.message.substr(0, 5), "caf\xc3\xa9");
        Connection raw = Connection::open(store.db(), {.write_ahead_log = true});
        std::string listed;
        store->list_events_json(job.id, Nat(), -1, listed);  // the listing's connection has read the rows
        Statement update = raw.prepare("UPDATE job_events SET payload_json = ? WHERE id = ?");
        update.bind(1, write_json(to_json(third), JsonFormat::canonical_ascii())).bind(2, third.id.str());
        update.run();
    }

    JsonArray items;
    const std::vector<JobEvent> events = store->list_events(job.id);
    for (const JobEvent& event : events) items.push_back(to_json(event));
    const std::string expected = write_json(Json(std::move(items)), JsonFormat::compact_utf8());
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[4].message.find("hunter2"), std::string::npos);
    EXPECT_EQ(events[4].provider_payload.find("big")->integer_text(), "18446744073709551616123");

    for (std::int64_t limit : {-1, 1, 2, 4, 8, 9, 100}) {
        std::string listing = "[";
        Nat cursor;
        std::size_t pages = 0;
        for (;;) {
            EventListingPage page = store->list_events_json(job.id, cursor, limit, listing);
            ++pages;
            if (page.count == 0) {
                EXPECT_EQ(page.last_sequence, cursor);
                break;
            }
            EXPECT_EQ(page.last_sequence, events[*cursor.to_uint64() + page.count - 1].sequence);
            EXPECT_LE(static_cast<std::int64_t>(page.count), limit < 0 ? 8 : limit);
            cursor = page.last_sequence;
        }
        listing += ']';
        EXPECT_EQ(listing, expected) << "limit " << limit;
        // Every page with events, then the empty one that ends the listing.
        const std::size_t full = limit < 0 ? 1u : (8u + static_cast<std::size_t>(limit) - 1) / static_cast<std::size_t>(limit);
        EXPECT_EQ(pages, full + 1) << "limit " << limit;
    }
    std::string tail;
    EXPECT_EQ(store->list_events_json(job.id, Nat(7), -1, tail).count, 1u);
    EXPECT_EQ(tail, write_json(to_json(events[7]), JsonFormat::compact_utf8()));

    std::string untouched = "[";
    EXPECT_EQ(store->list_events_json(Uuid(), Nat(), -1, untouched).count, 0u);
    EXPECT_EQ(untouched, "[");
    EXPECT_EQ(error_text([&] { store->list_events_json(job.id, Nat(), 0, untouched); }),
              "ArgumentError: limit must be positive");
    EXPECT_EQ(error_text([&] { store->list_events_json(job.id, Nat(9223372036854775808ULL), -1, untouched); }),
              "ArgumentError: after_sequence must fit a non-negative SQLite integer");

    // A row that is no event fails the listing as it fails the records' read.
    {
        Connection raw = Connection::open(store.db(), {.write_ahead_log = true});
        raw.execute("UPDATE job_events SET payload_json = '{not json' WHERE sequence = 2");
    }
    EXPECT_THAT(error_text([&] { store->list_events(job.id); }), HasSubstr("ValueError"));
    EXPECT_EQ(error_text([&] { store->list_events_json(job.id, Nat(), -1, untouched); }),
              error_text([&] { store->list_events(job.id); }));
}

TEST(Artifacts, OneLogicalNamePerAttemptInByteOrder) {
    Store store;
    ComputeProfile p = profile();
    store->save_compute_profile(p);
    Job job = store.job_in(JobState::running, p.id);
    JobAttempt attempt = store->create_attempt(attempt_for(job, p.id, 1));
    auto artifact = [&](const std::string& name) {
        Artifact a;
        a.job_id = job.id;
        a.attempt_id = attempt.id;
        a.logical_name = name;
        a.artifact_type = "manifest";
        a.sha256 = std::string(64, '0');
        a.local_uri = "file:///tmp/x";
        return build(a);
    };
    store->save_artifact(artifact("result-manifest"));
    store->save_artifact(artifact("Report.html"));
    store->save_artifact(artifact("a.txt"));
    EXPECT_THAT(error_text([&] { store->save_artifact(artifact("result-manifest")); }), HasSubstr("IntegrityError"));
    Artifact orphan = artifact("other");
    orphan.attempt_id = Uuid::random_v4();
    EXPECT_THAT(error_text([&] { store->save_artifact(orphan); }), HasSubstr("IntegrityError"));
    std::vector<std::string> names;
    for (const Artifact& a : store->list_artifacts(job.id)) names.push_back(a.logical_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Report.html", "a.txt", "result-manifest"}));
}

// ---- Several processes on one database file.

TEST(Concurrency, FourProcessesNeverHoldOneJobAtOnceWhileItsLeaseRuns) {
    Store store;
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(store.job_in(JobState::validating));
    const fs::path markers = store.dir / "held";
    fs::create_directories(markers);
    const fs::path db = store.db();
    constexpr int rounds = 40;

    std::vector<pid_t> children;
    for (int w = 0; w < 4; ++w) {
        children.push_back(fork_child([&, w] {
            SQLiteRepository repo(db);
            const std::string owner = "worker-" + std::to_string(w);
            int claimed = 0;
            // A worker that starts late may find all three jobs held through
            // its rounds; it goes on until it has held one, which it will once
            // the others are done.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            for (int round = 0; round < rounds || (claimed == 0 && std::chrono::steady_clock::now() < give_up);
                 ++round) {
                std::optional<JobLease> lease = repo.claim_next(owner, {.lease_seconds = 600});
                if (!lease) continue;
                ++claimed;
                // The marker exists exactly while a worker holds a running
                // lease: a second holder would find it in place.
                const fs::path marker = markers / lease->job.id.str();
                int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (fd < 0) throw std::runtime_error("job " + lease->job.id.str() + " held twice");
                ::close(fd);
                repo.append_event({.job_id = lease->job.id, .kind = "held", .message = owner});
                fs::remove(marker);
                repo.release_lease(lease->job.id, owner);
            }
            if (claimed == 0) throw std::runtime_error(owner + " never claimed a job");
        }));
    }
    for (pid_t child : children) EXPECT_EQ(wait_child(child), 0);
    std::int64_t held = 0;
    for (const Job& job : jobs) held += static_cast<std::int64_t>(store->list_events(job.id).size()) - 1;
    EXPECT_GT(held, 0);

    // An abandoned lease is claimable again by another process once it ran out.
    pid_t abandon = fork_child([&] {
        SQLiteRepository repo(db);
        for (int i = 0; i < 3; ++i)
            if (!repo.claim_next("crashed", {.lease_seconds = 30, .now = at(0)})) throw std::runtime_error("no claim");
    });
    ASSERT_EQ(wait_child(abandon), 0);
    pid_t take_over = fork_child([&] {
        SQLiteRepository repo(db);
        if (repo.claim_next("late", {.now = at(29, 999999)})) throw std::runtime_error("claimed a running lease");
        for (int i = 0; i < 3; ++i)
            if (!repo.claim_next("late", {.now = at(30)})) throw std::runtime_error("expired lease not claimable");
    });
    EXPECT_EQ(wait_child(take_over), 0);
}

TEST(Concurrency, FourWritersLeaveNoGapAndNoDuplicateInTheEventSequence) {
    Store store;
    ComputeProfile p = profile();
    store->save_compute_profile(p);
    Job job = store.job_in(JobState::running, p.id);
    JobAttempt attempt = store->create_attempt(attempt_for(job, p.id, 1));
    const fs::path db = store.db();
    const std::size_t before = store->list_events(job.id).size();
    constexpr int per_writer = 40;
    constexpr int provider_sequences = 30;

    std::vector<pid_t> children;
    for (int w = 0; w < 4; ++w) {
        children.push_back(fork_child([&, w] {
            SQLiteRepository repo(db);
            for (int i = 0; i < per_writer; ++i) {
                repo.append_event({.job_id = job.id, .kind = "writer", .message = std::to_string(w) + ":" + std::to_string(i)});
                // Every writer replays the same provider sequences.
                if (i < provider_sequences)
                    repo.record_provider_event({.job_id = job.id,
                                                .attempt_id = attempt.id,
                                                .provider_sequence = Nat(static_cast<std::uint64_t>(i + 1)),
                                                .provider_job_id = "4242",
                                                .kind = "provider_log",
                                                .state = std::nullopt});
            }
        }));
    }
    for (pid_t child : children) EXPECT_EQ(wait_child(child), 0);

    std::vector<JobEvent> events = store->list_events(job.id);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, Nat(i + 1));
    std::map<int, int> last_of_writer;
    std::set<std::string> provider_seen;
    Nat last_provider;
    std::size_t writer_events = 0;
    for (const JobEvent& event : events) {
        if (event.kind == "writer") {
            ++writer_events;
            int w = std::stoi(event.message.substr(0, 1));
            int i = std::stoi(event.message.substr(2));
            // Each writer's events keep its own order.
            EXPECT_EQ(i, last_of_writer.count(w) ? last_of_writer[w] + 1 : 0);
            last_of_writer[w] = i;
        } else if (event.kind == "provider_log") {
            Nat sequence = Nat::from_json(event.provider_payload.at("provider_sequence"));
            EXPECT_TRUE(provider_seen.insert(sequence.to_string()).second) << "recorded twice";
            EXPECT_GT(sequence, last_provider);
            last_provider = sequence;
        }
    }
    EXPECT_EQ(writer_events, 4u * per_writer);
    EXPECT_EQ(events.size(), before + writer_events + provider_seen.size());
    EXPECT_EQ(store->get_attempt(attempt.id)->provider_event_cursor, Nat(provider_sequences));
}

}  // namespace
}  // namespace quvela::persistence
