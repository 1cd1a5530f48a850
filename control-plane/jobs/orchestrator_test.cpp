/*
 * Drives the Orchestrator through a scripted backend and provider held by a Harness, then checks
 * what the store holds: job states, attempts and events. A typical case launches a validating job,
 * emits numbered provider events by hand, and waits for the stored cursor or the monitor's end
 * before it asserts. Coroutines either run to their end with run, or are started with spawn while
 * the test turns the loop with run_until to a chosen moment, marked by a gate, a sleeper or a
 * future. Interleavings of launch, cancel, stop and restart sit in a table of functions run as
 * parameterised tests. Messages are compared word for word, so a reworded message must be changed
 * here too.
 */
#include "jobs/orchestrator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/jobs/orchestration.hpp"

namespace quvela::jobs {
namespace {

using namespace quvela::jobs::testing;
using ::testing::ElementsAre;

// A finished run whose manifest declares nothing: finalisation succeeds on
// the manifest alone. The run is "dry_run", so no scientific evidence.
domain::RunSpec plain_run() {
    domain::RunSpec spec = persistence::testing::run_spec();
    spec.mode = domain::ExecutionMode::dry_run;
    return domain::build(spec);
}

// Reduces a job's log to (provider sequence, message) pairs in the order the store lists them,
// leaving out kinds such as "state" or "recovery". The sequence exposes an event stored twice, the
// order one stored late. The lookup relies on provider events carrying provider_sequence in their
// payload.
std::vector<std::pair<std::string, std::string>> provider_events(Harness& h, const domain::Job& job) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : h.events(job))
        if (e.kind.starts_with("provider_"))
            seen.emplace_back(e.provider_payload.at("provider_sequence").integer_text(), e.message);
    return seen;
}

// ------------------------------------------------------------------ launch

TEST(OrchestratorLaunch, BindsAttemptStagesSubmitsAndMonitors) {
    Harness h;
    const domain::Job job = h.validating_job();
    // launch returns once the submission is recorded and the monitor started, not when the job
    // ends, so the assertions before the first emit describe the moment of submission.
    const domain::JobAttempt attempt = h.run(h.orchestrator->launch(job.id, h.profile.id, std::nullopt));

    EXPECT_EQ(attempt.attempt_number, 1);
    // Spelled out by hand instead of calling attempt_idempotency_key, so that a change of the
    // stored key format is noticed here.
    EXPECT_EQ(attempt.idempotency_key, "job:" + job.id.str() + ":profile:" + h.profile.id.str() + ":attempt:1");
    EXPECT_EQ(attempt.provider_job_id, "prov-1");
    EXPECT_EQ(attempt.provider_state, "SUBMITTED");
    // A restoration after a restart gets this metadata back from the attempt, so it has to lead to
    // the provider's own root for the job.
    EXPECT_EQ(attempt.provider_metadata.at("root").as_string(), h.provider->job("prov-1").root.string());
    EXPECT_EQ(h.job(job).state, JobState::submitted);
    EXPECT_THAT(h.state_messages(job), ElementsAre("RunSpec validated; staging immutable job bundle.",
                                                   "Submitted as prov-1."));
    // Even the move to staging names the attempt, which shows that the attempt is bound before
    // that transition.
    for (const auto& e : h.events_of_kind(job, "state")) EXPECT_EQ(e.attempt_id, attempt.id);
    EXPECT_TRUE(h.orchestrator->has_monitor(job.id));
    EXPECT_TRUE(h.orchestrator->has_active_submission(job.id));
    // stream_events is called from the monitor's own task, which need not have run when launch
    // returns. The loop is turned until the fourth call is there, and then the order is compared.
    h.run_until([&] { return h.backend->calls.size() == 4; });
    EXPECT_THAT(h.backend->calls, ElementsAre("validate_profile", "stage", "submit", "stream_events"));

    // The provider's success alone does not finish the job.
    h.provider->emit("prov-1", 2, JobState::running);
    // Output carries no state, so this event moves nothing. Its text is redacted before it is
    // stored, as the stdout assertion below shows.
    h.provider->emit("prov-1", 3, std::nullopt, "step 1 password=hunter2", BackendEventKind::stdout_text);
    h.provider->emit("prov-1", 4, JobState::succeeded);
    // Cursor 4 means the success event is stored; finalisation follows it inside the same monitor,
    // so the verdict on the job is read after wait.
    h.until_cursor(job, 4);
    const domain::Job after = h.run(h.orchestrator->wait(job.id));
    EXPECT_EQ(after.state, JobState::failed);  // the empty provider root holds no manifest
    const auto stdout_events = h.events_of_kind(job, "provider_stdout");
    ASSERT_EQ(stdout_events.size(), 1u);
    EXPECT_EQ(stdout_events[0].message, "step 1 password=[REDACTED]");
    // The log keeps the provider's verdict, succeeded, although the job failed: the event tells
    // what the provider reported, the job state what verification made of it.
    const auto succeeded = h.events_of_kind(job, "provider_state").back();
    EXPECT_EQ(succeeded.state, JobState::succeeded);
    EXPECT_EQ(succeeded.provider_payload, Json::object({{"provider_sequence", 4}, {"provider_job_id", "prov-1"}}));
    EXPECT_EQ(h.state_messages(job).back(), "Finalization failed (FileError).");
    EXPECT_FALSE(h.orchestrator->has_active_submission(job.id));
}

TEST(OrchestratorLaunch, RefusalsBeforeAnythingIsWritten) {
    Harness h;
    const domain::Job draft = h.store->create_job(persistence::testing::run_spec());
    EXPECT_EQ(error_of(h, h.orchestrator->launch(draft.id, h.profile.id, std::nullopt)),
              "OrchestrationError: job " + draft.id.str() + " must be validating before launch, not draft");

    const domain::Job job = h.validating_job();
    // One slurm profile serves two refusals: first as a profile that is not the job's target, then
    // as the real target of a job whose backend is not in the map.
    const domain::ComputeProfile other = persistence::testing::profile("other", domain::ComputeBackendType::slurm);
    h.store->save_compute_profile(other);
    EXPECT_EQ(error_of(h, h.orchestrator->launch(job.id, other.id, std::nullopt)),
              "OrchestrationError: requested compute profile does not match the persisted job target");
    const Uuid missing = Uuid::random_v4();
    EXPECT_EQ(error_of(h, h.orchestrator->launch(missing, h.profile.id, std::nullopt)), "LookupError: " + missing.str());

    // A job targeting a profile whose backend this build lacks.
    domain::Job slurm_job = h.store->create_job(persistence::testing::run_spec());
    // The target is set to the slurm profile on the way to validating. Without that, launch would
    // stop at the mismatch refusal, which is checked before a backend is looked up.
    persistence::TransitionOptions target;
    target.target_profile_id = other.id;
    slurm_job = h.store->transition_job(slurm_job.id, JobState::validating, target);
    EXPECT_EQ(error_of(h, h.orchestrator->launch(slurm_job.id, other.id, std::nullopt)),
              "OrchestrationError: no backend implementation for slurm");

    // Still validating, not failed: a refusal leaves the job ready for another launch, unlike a
    // profile that fails its validation, which ends the job.
    EXPECT_EQ(h.job(job).state, JobState::validating);
    EXPECT_EQ(h.job(slurm_job).state, JobState::validating);
    EXPECT_TRUE(h.store->list_attempts(job.id).empty());
}

TEST(OrchestratorLaunch, InvalidProfileFailsTheJobWithEveryIssue) {
    Harness h;
    compute::ValidationIssue first;
    first.code = "ssh.host";
    first.message = "host is unreachable";
    compute::ValidationIssue second = first;
    // The second issue is a warning, and its text is still reported: the messages are joined with
    // "; " in the order the backend returned them.
    second.severity = compute::IssueSeverity::warning;
    second.message = "key is old";
    h.backend->issues = {first, second};
    const domain::Job job = h.validating_job();
    EXPECT_EQ(error_of(h, h.orchestrator->launch(job.id, h.profile.id, std::nullopt)),
              "OrchestrationError: host is unreachable; key is old");
    EXPECT_EQ(h.job(job).state, JobState::failed);
    const auto events = h.events_of_kind(job, "state");
    EXPECT_EQ(events.back().message, "Compute profile validation failed: host is unreachable; key is old");
    // The attempt is bound after the profile has been validated, so this failure event has no
    // attempt to name and the attempt list stays empty.
    EXPECT_FALSE(events.back().attempt_id.has_value());
    EXPECT_TRUE(h.store->list_attempts(job.id).empty());
}

TEST(OrchestratorLaunch, StageFailureFailsTheJobAndKeepsTheCause) {
    Harness h;
    // An OrchestrationError counts as written for users, so its text is kept in the failure
    // message, but passes through redaction first.
    h.backend->faults["stage"] = [] { throw OrchestrationError("remote disk full: token=abc123"); };
    const domain::Job job = h.validating_job();
    try {
        h.run(h.orchestrator->launch(job.id, h.profile.id, std::nullopt));
        FAIL() << "launch succeeded";
    } catch (const OrchestrationError& e) {
        EXPECT_STREQ(e.what(), "Launch failed: remote disk full: token=[REDACTED]");
        // rethrow_if_nested throws when the exception carries another one inside, so this shows
        // that the caller can still reach the original cause behind the wrapped message.
        EXPECT_THROW(std::rethrow_if_nested(e), OrchestrationError);
    }
    EXPECT_EQ(h.state_messages(h.job(job)).back(), "Launch failed: remote disk full: token=[REDACTED]");
    EXPECT_EQ(h.job(job).state, JobState::failed);
    EXPECT_EQ(h.backend->count("submit"), 0);

    // The same step fails with an error not written for users. Its text names a host, so the kind
    // name alone, RuntimeError, reaches both the store and the caller.
    h.backend->faults["stage"] = [] { throw std::runtime_error("ssh: connection reset by 10.0.0.7"); };
    const domain::Job other = h.validating_job();
    EXPECT_EQ(error_of(h, h.orchestrator->launch(other.id, h.profile.id, std::nullopt)),
              "OrchestrationError: Launch failed (RuntimeError).");
    EXPECT_EQ(h.state_messages(h.job(other)).back(), "Launch failed (RuntimeError).");
}

TEST(OrchestratorLaunch, RetryCreatesABoundAttemptAndReusesAnIncompleteOne) {
    Harness h;
    const domain::Job job = h.validating_job();
    h.launched(job);
    h.provider->emit("prov-1", 1, JobState::failed);
    EXPECT_EQ(h.run(h.orchestrator->wait(job.id)).state, JobState::failed);
    h.store->retry_job(job.id);

    // A crash after the attempt was bound but before staging: the same
    // attempt is used again, without a plan event and with its own key.
    Gate hold(h.context);
    // Launch is held inside validation while the test binds an attempt itself. Launch looks for an
    // incomplete attempt after validation, so it finds this one just as it would find one left by
    // a crash.
    h.backend->gates["validate_profile"] = &hold;
    auto first = h.spawn(h.orchestrator->launch(job.id, h.profile.id, std::nullopt));
    h.run_until([&] { return hold.arrivals() == 1; });
    // Number 2, because the failed first launch holds number 1.
    const std::string key = attempt_idempotency_key(job.id, h.profile.id, 2);
    persistence::NewAttempt request;
    request.job_id = job.id;
    request.profile_id = h.profile.id;
    request.backend_type = h.profile.backend_type;
    request.idempotency_key = key;
    const domain::JobAttempt bound = h.store->create_attempt(request);
    hold.open();
    // A zero wait merely polls the future. Calling get before it is ready would block the thread
    // that has to turn the loop, and the launch could not finish.
    h.run_until([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const domain::JobAttempt used = first.get();

    EXPECT_EQ(used.id, bound.id);
    EXPECT_EQ(used.attempt_number, 2);
    EXPECT_EQ(used.idempotency_key, key);
    // The request above names no parent, yet the attempt in use points to the failed first one.
    EXPECT_EQ(used.parent_attempt_id, h.store->list_attempts(job.id).front().id);
    EXPECT_TRUE(h.events_of_kind(job, "recovery_plan").empty());  // made outside launch
    EXPECT_EQ(h.store->list_attempts(job.id).size(), 2u);

    // A regular retry writes its plan event.
    h.provider->emit(*used.provider_job_id, 1, JobState::failed);
    // Sequence 1 counts again for the second attempt: the cursor is kept on the attempt, not on
    // the job, so a new provider job starts its own numbering.
    h.run(h.orchestrator->wait(job.id));
    h.store->retry_job(job.id);
    const domain::JobAttempt third = h.run(h.orchestrator->launch(job.id, h.profile.id, std::nullopt));
    EXPECT_EQ(third.attempt_number, 3);
    const auto plans = h.events_of_kind(job, "recovery_plan");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].message, "No verified checkpoint is available; this retry will restart from the beginning.");
    EXPECT_EQ(plans[0].attempt_id, third.id);
    // With nothing to resume from, the two checkpoint keys are stored as nulls instead of being
    // left out, so a reader can look them up without testing for their presence.
    EXPECT_EQ(plans[0].provider_payload, Json::object({{"parent_attempt_id", used.id.str()},
                                                       {"checkpoint_artifact_id", Json()},
                                                       {"checkpoint_sha256", Json()}}));
}

// -------------------------------------------------------------------- races

struct Race {
    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters, digits or underscores, as googletest demands.
    const char* name;
    // Receives a Harness made for this case alone, so the cases can run in any order.
    void (*play)(Harness&);
};

// The cursor is the highest stored sequence: events at or below it are dropped, higher ones
// stored, and gaps are allowed. Here 2, 5 and 6 are stored, then 5 and 3 arrive with the cursor at
// 6 and are dropped, and 7 is stored. After the restart the replay begins at 2 again, but the
// first event to pass the cursor of 7 is 8. It is terminal, so 9 is left unread and the cursor
// ends at 8.
void replayed_events_recorded_once(Harness& h) {
    h.backend->honour_cursor = false;  // this provider replays from the start
    const domain::Job job = h.validating_job(plain_run());
    const std::string id = h.launched(job);
    h.provider->emit(id, 2, JobState::queued);
    h.provider->emit(id, 5, JobState::running);
    h.provider->emit(id, 6, std::nullopt, "step", BackendEventKind::stdout_text);
    h.until_cursor(job, 6);
    // A failed event at or below the cursor is neither stored nor acted on.
    h.provider->emit(id, 5, JobState::failed, "stale failure");
    h.provider->emit(id, 3, std::nullopt, "late", BackendEventKind::stderr_text);
    h.provider->emit(id, 7, std::nullopt, "step 2", BackendEventKind::stdout_text);
    // Events are taken in order, so once 7 is stored the stale 5 and 3 have been looked at.
    // Checked earlier, a state of running would prove nothing.
    h.until_cursor(job, 7);
    EXPECT_EQ(h.job(job).state, JobState::running);

    // After a restart the stream starts over; nothing is stored twice.
    h.restart();
    // Set before resume opens the new stream, so that the provider again replays from the start
    // instead of from the stored cursor.
    h.backend->honour_cursor = false;
    h.run(h.orchestrator->resume(job.id));
    h.provider->emit(id, 8, JobState::failed, "node lost");
    h.provider->emit(id, 9, std::nullopt, "after the end", BackendEventKind::stdout_text);
    h.provider->end_stream(id);
    EXPECT_EQ(h.run(h.orchestrator->wait(job.id)).state, JobState::failed);
    EXPECT_THAT(provider_events(h, job),
                ElementsAre(std::pair{"2", "queued"}, std::pair{"5", "running"}, std::pair{"6", "step"},
                            std::pair{"7", "step 2"}, std::pair{"8", "node lost"}));
    EXPECT_EQ(h.latest_attempt(job).provider_event_cursor, Nat(8));
}

// Stage is held while the job is moved to canceling. The launch then goes on to submit, but its
// move to submitted conflicts with the new state, and a provider job exists that the job record
// cannot take over. It is therefore cancelled at the provider, and an orphan_cancel event on the
// attempt tells of it.
void cancel_during_staging_cancels_the_orphan(Harness& h) {
    Gate stage(h.context);
    h.backend->gates["stage"] = &stage;
    const domain::Job job = h.validating_job();
    auto launch = h.spawn(h.orchestrator->launch(job.id, h.profile.id, std::nullopt));
    h.run_until([&] { return stage.arrivals() == 1; });
    // The cancel route moves a job that has no monitor yet.
    h.request_cancel(job, JobState::staging);
    stage.open();
    h.run_until([&] { return launch.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    try {
        launch.get();
        ADD_FAILURE() << "launch succeeded";
    } catch (const OrchestrationError& e) {
        EXPECT_STREQ(e.what(), "Launch failed (StateConflictError).");
    }
    // Failed, not canceled: the launch ends the job through its own error handling, whatever the
    // reason for the conflict was.
    EXPECT_EQ(h.job(job).state, JobState::failed);
    EXPECT_EQ(h.state_messages(job).back(), "Launch failed (StateConflictError).");
    EXPECT_THAT(h.backend->cancelled, ElementsAre("prov-1"));
    const auto orphan = h.events_of_kind(job, "orphan_cancel");
    ASSERT_EQ(orphan.size(), 1u);
    EXPECT_EQ(orphan[0].message, "Canceled provider job prov-1, whose submission could not be recorded.");
    EXPECT_EQ(orphan[0].attempt_id, h.latest_attempt(job).id);
    EXPECT_EQ(orphan[0].provider_payload.at("accepted"), Json(true));
    EXPECT_FALSE(h.orchestrator->has_monitor(job.id));
}

// The worker's lease expires while the submission is under way, so the recovery may not complete:
// the job fails and the provider job is cancelled as an orphan. That cancel fails too, which is
// recorded as an event but must not replace the lease error the caller receives. The attempt keeps
// the provider job id, so the provider job can still be traced.
void lease_expiry_during_staging_recovery(Harness& h) {
    const domain::Job job = h.staging_job(false);
    persistence::ClaimOptions claim;
    // The claim is limited to staging jobs, and its owner must be the name given to resume_staging
    // below. Otherwise the recovery would be refused for the wrong owner and not for the expired
    // lease.
    claim.states = {JobState::staging};
    ASSERT_TRUE(h.store->claim_next("worker-a", claim));

    Gate submit(h.context);
    h.backend->gates["submit"] = &submit;
    h.backend->faults["cancel"] = [] { throw std::runtime_error("provider unreachable"); };
    auto recovery = h.spawn(h.orchestrator->resume_staging(job.id, std::string("worker-a")));
    h.run_until([&] { return submit.arrivals() == 1; });
    h.store.set_now(persistence::testing::at(61));  // the lease ran out
    submit.open();
    h.run_until([&] { return recovery.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    try {
        recovery.get();
        ADD_FAILURE() << "staging recovery succeeded";
    } catch (const OrchestrationError& e) {
        // The raised text starts in lower case and the stored one with a capital, unlike launch,
        // where both are the same, so the two are compared separately.
        EXPECT_STREQ(e.what(), "staging recovery failed (LeaseConflictError).");
    }
    EXPECT_EQ(h.job(job).state, JobState::failed);
    EXPECT_EQ(h.state_messages(job).back(), "Staging recovery failed (LeaseConflictError).");
    EXPECT_EQ(h.latest_attempt(job).provider_job_id, "prov-1");
    const auto orphan = h.events_of_kind(job, "orphan_cancel");
    ASSERT_EQ(orphan.size(), 1u);
    EXPECT_EQ(orphan[0].message,
              "Cancellation of provider job prov-1, whose submission could not be recorded, failed (RuntimeError).");
}

// A stream that ends without a terminal event says nothing about the job's fate. The monitor and
// the active submission go, the state stays running, and wait returns without an error. Until
// resume reconnects the job, cancel has no submission to act on and refuses.
void stream_ends_without_terminal_event(Harness& h) {
    const domain::Job job = h.validating_job();
    const std::string id = h.launched(job);
    h.provider->emit(id, 1, JobState::running);
    h.provider->end_stream(id);
    const domain::Job after = h.run(h.orchestrator->wait(job.id));
    EXPECT_EQ(after.state, JobState::running);
    EXPECT_FALSE(h.orchestrator->has_monitor(job.id));
    EXPECT_FALSE(h.orchestrator->has_active_submission(job.id));
    EXPECT_EQ(error_of(h, h.orchestrator->cancel(job.id)),
              "OrchestrationError: No active in-process submission is available for cancellation.");
    // Read after the refused cancel: no "Cancellation requested." was added, so the refusal came
    // before a move to canceling. The move to running is missing from this list because it is
    // logged as a provider event, not as kind "state".
    EXPECT_EQ(h.state_messages(job).back(), "Submitted as prov-1.");
    // The next start reconnects it.
    h.run(h.orchestrator->resume(job.id));
    EXPECT_TRUE(h.orchestrator->has_monitor(job.id));
}

void shutdown_with_monitors_running_records_nothing(Harness& h) {
    const domain::Job quiet = h.validating_job();
    const domain::Job dying = h.validating_job();
    const std::string quiet_id = h.launched(quiet);
    const std::string dying_id = h.launched(dying);
    h.provider->emit(quiet_id, 1, JobState::running);
    h.provider->emit(dying_id, 1, JobState::running);
    // Both cursors are awaited before the events are counted, so a later difference in the counts
    // could come only from the stop.
    h.until_cursor(quiet, 1);
    h.until_cursor(dying, 1);
    const auto quiet_events = h.events(quiet).size();
    const auto dying_events = h.events(dying).size();

    // The stop kills the backend's children, whose errors then reach the
    // monitor: none of them is a job failure.
    h.orchestrator->begin_shutdown();
    // The stop is already marked when this error arrives. The next case covers the opposite order,
    // where the grace period has to bridge the gap.
    h.provider->fail_stream(dying_id, std::runtime_error("supervisor pipe closed"));
    h.run_until([&] { return !h.orchestrator->has_monitor(dying.id); });
    // One monitor has already ended through its error; shutdown has to end the other, which is
    // still waiting on an open stream.
    h.run(h.orchestrator->shutdown());

    EXPECT_EQ(h.job(quiet).state, JobState::running);
    EXPECT_EQ(h.job(dying).state, JobState::running);
    EXPECT_EQ(h.events(quiet).size(), quiet_events);
    EXPECT_EQ(h.events(dying).size(), dying_events);
    // Provider jobs outlive the control plane: no cancel is sent, and the attempt keeps its last
    // provider state, so that a later start can resume the job.
    EXPECT_TRUE(h.backend->cancelled.empty());
    EXPECT_FALSE(h.orchestrator->has_monitor(quiet.id));
    EXPECT_FALSE(h.orchestrator->has_active_submission(quiet.id));
    EXPECT_EQ(h.latest_attempt(quiet).provider_state, "RUNNING");
}

void backend_error_just_before_the_stop(Harness& h) {
    // The children die a moment before the stop is noticed: the monitor
    // holds its failure for the grace period and then sees the stop.
    ManualSleep grace(h.context);
    // The grace pause is driven by hand, so no real second passes and the test decides whether the
    // stop or the end of the pause comes first.
    OrchestratorOptions options;
    options.stop_grace = std::chrono::milliseconds(1000);
    options.sleep = grace.sleep();
    h.restart(options);
    const domain::Job job = h.validating_job();
    const std::string id = h.launched(job);
    h.provider->emit(id, 1, JobState::running);
    h.provider->fail_stream(id, std::runtime_error("ssh exited with status 255"));
    // One sleeper means that the monitor has taken the error and is inside its grace pause.
    // Beginning the stop now puts it within that window.
    h.run_until([&] { return grace.waiting() == 1; });
    EXPECT_EQ(grace.requested().back(), std::chrono::milliseconds(1000));
    // The sleep is not ticked here: shutdown itself has to end the monitor during the pause, or
    // this call would not return.
    h.run(h.orchestrator->shutdown());
    EXPECT_EQ(h.job(job).state, JobState::running);
    EXPECT_EQ(h.state_messages(job).back(), "Submitted as " + id + ".");

    // Without a stop the same error is a failure once the grace has passed.
    h.restart(options);
    const domain::Job other = h.validating_job();
    const std::string other_id = h.launched(other);
    h.provider->fail_stream(other_id, std::runtime_error("ssh exited with status 255"));
    h.run_until([&] { return grace.waiting() == 1; });
    auto waiting = h.spawn(h.orchestrator->wait(other.id));
    // The waiter must be attached before the tick. If the monitor ended first, wait would find no
    // monitor and raise nothing. poll runs the ready handlers and returns how many there were, so
    // 0 means the loop is idle and wait is parked.
    h.run_until([&] { return h.context.poll() == 0; });
    grace.tick();
    h.run_until([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    try {
        waiting.get();
        ADD_FAILURE() << "the monitor's error did not reach wait";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ssh exited with status 255");
    }
    // The two audiences get different texts: wait raises the original error with its full message,
    // while the store holds the kind name alone.
    EXPECT_EQ(h.job(other).state, JobState::failed);
    EXPECT_EQ(h.state_messages(other).back(), "Monitoring failed (RuntimeError).");
}

void resume_after_restart_from_stored_cursor(Harness& h) {
    const domain::Job job = h.validating_job(plain_run());
    const std::string id = h.launched(job);
    h.provider->emit(id, 2, JobState::queued);
    h.provider->emit(id, 5, JobState::running);
    h.until_cursor(job, 5);
    h.restart();  // a new process: the backend has lost its contexts

    // The active submission lived in the memory of the old process, so cancel is refused until
    // resume has restored it from the attempt.
    EXPECT_EQ(error_of(h, h.orchestrator->cancel(job.id)),
              "OrchestrationError: No active in-process submission is available for cancellation.");
    const domain::JobAttempt attempt = h.run(h.orchestrator->resume(job.id));
    EXPECT_EQ(attempt.id, h.latest_attempt(job).id);
    // The backend is handed a submission rebuilt from the stored attempt, so the provider id, the
    // staged id and the metadata must survive the restart. The submission's own id is not
    // compared, since each rebuilding gives a new one.
    ASSERT_EQ(h.backend->restored.size(), 1u);
    EXPECT_EQ(h.backend->restored[0].provider_job_id, id);
    EXPECT_EQ(h.backend->restored[0].staged_job_id, *attempt.staged_job_id);
    EXPECT_EQ(h.backend->restored[0].metadata, attempt.provider_metadata);
    // resume returns before its monitor task has opened the stream, so the call is awaited before
    // its cursor is read. It is 5, the last stored sequence, and the provider continues with 6.
    h.run_until([&] { return !h.backend->stream_cursors.empty(); });
    EXPECT_EQ(h.backend->stream_cursors[0], (std::pair{id, Nat(5)}));

    h.provider->emit(id, 6, std::nullopt, "resumed", BackendEventKind::stdout_text);
    h.provider->emit(id, 7, JobState::failed, "out of memory");
    EXPECT_EQ(h.run(h.orchestrator->wait(job.id)).state, JobState::failed);
    EXPECT_THAT(provider_events(h, job), ElementsAre(std::pair{"2", "queued"}, std::pair{"5", "running"},
                                                     std::pair{"6", "resumed"}, std::pair{"7", "out of memory"}));
}

void resume_refusals(Harness& h) {
    const domain::Job validating = h.validating_job();
    EXPECT_EQ(error_of(h, h.orchestrator->resume(validating.id)),
              "OrchestrationError: job " + validating.id.str() + " has no restorable provider submission in validating");
    const domain::Job failed = h.store.job_in(JobState::failed, h.profile.id);
    EXPECT_EQ(error_of(h, h.orchestrator->resume(failed.id)),
              "OrchestrationError: terminal job " + failed.id.str() + " does not need provider restoration");
    // job_in gives a running job without an attempt. A launch does not lead there, since it binds
    // the attempt before it moves the job to staging.
    const domain::Job bare = h.store.job_in(JobState::running, h.profile.id);
    EXPECT_EQ(error_of(h, h.orchestrator->resume(bare.id)),
              "OrchestrationError: job " + bare.id.str() + " has no persisted attempt");
    // A restore the backend refuses reaches the caller; nothing is recorded.
    const domain::Job job = h.validating_job();
    h.launched(job);
    h.restart();
    h.backend->faults["restore_submission"] = [] { throw ValueError("remote root vanished"); };
    const auto before = h.events(job).size();
    // Unlike a launch failure, the error arrives with its own kind and text and does not fail the
    // job, which stays submitted so that resume can be tried again.
    EXPECT_EQ(error_of(h, h.orchestrator->resume(job.id)), "ValueError: remote root vanished");
    EXPECT_EQ(h.events(job).size(), before);
    EXPECT_EQ(h.job(job).state, JobState::submitted);
}

// What happens depends on whether the attempt already holds its provider submission, which the
// argument of staging_job sets. If it does, the backend just restores it, because a second
// submission could run the same work twice. If not, the bundle is staged and submitted again. Both
// ways end in submitted, with a recovery event and a running monitor.
void resume_staging_restores_or_resubmits(Harness& h) {
    // A crash after the submission was recorded: restored, not submitted again.
    const domain::Job recorded = h.staging_job(true);
    h.restart();
    const domain::JobAttempt restored = h.run(h.orchestrator->resume_staging(recorded.id, std::nullopt));
    EXPECT_EQ(restored.provider_job_id, "prov-1");
    EXPECT_EQ(h.backend->restored.size(), 1u);
    EXPECT_EQ(h.backend->count("submit"), 0);
    EXPECT_EQ(h.job(recorded).state, JobState::submitted);
    const auto recovery = h.events_of_kind(recorded, "recovery");
    ASSERT_EQ(recovery.size(), 1u);
    EXPECT_EQ(recovery[0].message, "Recovered staged attempt as prov-1.");
    EXPECT_EQ(recovery[0].state, JobState::submitted);
    EXPECT_EQ(recovery[0].attempt_id, restored.id);
    EXPECT_TRUE(h.orchestrator->has_monitor(recorded.id));

    // A crash before the submission was recorded: staged and submitted again.
    const domain::Job unrecorded = h.staging_job(false);
    const domain::JobAttempt resubmitted = h.run(h.orchestrator->resume_staging(unrecorded.id, std::nullopt));
    EXPECT_EQ(resubmitted.provider_state, "SUBMITTED");
    EXPECT_EQ(resubmitted.provider_job_id, "prov-2");
    // The counts cover both recoveries: the restored job added nothing to either, so the single
    // stage and the single submit belong to the second one.
    EXPECT_EQ(h.backend->count("stage"), 1);
    EXPECT_EQ(h.backend->count("submit"), 1);
    EXPECT_EQ(h.events_of_kind(unrecorded, "recovery").back().message, "Recovered staged attempt as prov-2.");

    const domain::Job not_staging = h.validating_job();
    EXPECT_EQ(error_of(h, h.orchestrator->resume_staging(not_staging.id, std::nullopt)),
              "OrchestrationError: job " + not_staging.id.str() + " is not awaiting staging recovery");
    const domain::Job no_attempt = h.store.job_in(JobState::staging, h.profile.id);
    EXPECT_EQ(error_of(h, h.orchestrator->resume_staging(no_attempt.id, std::nullopt)),
              "OrchestrationError: staging job " + no_attempt.id.str() + " has no persisted attempt");
}

void cancel_waits_for_the_monitor(Harness& h) {
    // The provider accepts the request but does not end the job by itself, so the test chooses
    // when the terminal event comes.
    h.backend->cancel_ends_job = false;
    const domain::Job job = h.validating_job();
    const std::string id = h.launched(job);
    h.provider->emit(id, 1, JobState::running);
    h.until_cursor(job, 1);
    auto first = h.spawn(h.orchestrator->cancel(job.id));
    h.run_until([&] { return h.backend->cancelled.size() == 1; });
    EXPECT_EQ(h.job(job).state, JobState::canceling);
    // A second cancel writes nothing but asks the provider again.
    auto second = h.spawn(h.orchestrator->cancel(job.id));
    h.run_until([&] { return h.backend->cancelled.size() == 2; });
    // A later cancel takes over the resending of the request, but it does not release the earlier
    // caller, who still waits for the monitor's end.
    EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    h.provider->emit(id, 2, JobState::canceled);
    h.run_until([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // One terminal event answers both callers, since both were waiting for the same monitor.
    EXPECT_EQ(first.get().state, JobState::canceled);
    EXPECT_EQ(second.get().state, JobState::canceled);
    const auto requested = h.state_messages(job);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "Cancellation requested."), 1);
}

class OrchestratorRace : public ::testing::TestWithParam<Race> {};

TEST_P(OrchestratorRace, Plays) {
    Harness h;
    GetParam().play(h);
}

// A scenario runs only when it has an entry here; a function without one would compile and not be
// tested.
const Race RACES[] = {
    {"ReplayedEventsRecordedOnce", replayed_events_recorded_once},
    {"CancelDuringStagingCancelsTheOrphan", cancel_during_staging_cancels_the_orphan},
    {"LeaseExpiryDuringStagingRecovery", lease_expiry_during_staging_recovery},
    {"StreamEndsWithoutTerminalEvent", stream_ends_without_terminal_event},
    {"ShutdownWithMonitorsRunningRecordsNothing", shutdown_with_monitors_running_records_nothing},
    {"BackendErrorJustBeforeTheStop", backend_error_just_before_the_stop},
    {"ResumeAfterRestartFromStoredCursor", resume_after_restart_from_stored_cursor},
    {"ResumeRefusals", resume_refusals},
    {"ResumeStagingRestoresOrResubmits", resume_staging_restores_or_resubmits},
    {"CancelWaitsForTheMonitor", cancel_waits_for_the_monitor},
};

INSTANTIATE_TEST_SUITE_P(Races, OrchestratorRace, ::testing::ValuesIn(RACES),
                         [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ event slices

asio::awaitable<void> yield_times(asio::io_context& context, int times) {
    // Each post puts the caller behind the handlers already queued, so those run first. Several
    // rounds let chains of handlers move on without a clock.
    for (int i = 0; i < times; ++i) co_await asio::post(context, asio::use_awaitable);
}

// Another program holding the store's write lock (a backup, a query tool)
// makes the slice of events being stored wait. The loop goes on meanwhile:
// other work runs and reads the store; a stop begun while the slice waits
// waits for it, and the slice lands once the lock is gone.
TEST(OrchestratorEventSlices, TheLoopRunsOnWhileASliceWaitsForTheStore) {
    Harness h;
    const domain::Job job = h.validating_job(plain_run());
    const std::string id = h.launched(job);
    // Taken after the launch, because the launch has to write to the store itself.
    persistence::testing::WriteLockHolder lock(h.store.db());
    h.provider->emit(id, 1, JobState::running);
    h.provider->emit(id, 2, std::nullopt, "step", BackendEventKind::stdout_text);

    // The probe is a coroutine on the same loop as the monitor. That it finishes at all shows that
    // the waiting slice does not block the loop.
    auto probe = [&]() -> asio::awaitable<bool> {
        while (h.backend->handed == 0) co_await asio::post(h.context, asio::use_awaitable);
        // Events have been handed out by now; these turns give the monitor time to begin storing
        // them and run into the lock.
        co_await yield_times(h.context, 20);
        // Still on the loop while the slice waits: the store reads, and
        // nothing of the slice is stored yet.
        co_return lock.held() && h.latest_attempt(job).provider_event_cursor == Nat(0);
    };
    EXPECT_TRUE(h.run(probe()));

    std::future<void> stop = h.spawn(h.orchestrator->shutdown());
    // A stop that did not wait for the slice would have had these turns to finish in, so the
    // future still being open afterwards means something.
    h.run(yield_times(h.context, 50));
    EXPECT_TRUE(lock.held());
    EXPECT_NE(stop.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    lock.release();
    h.run_until([&] { return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    stop.get();
    // How many events the slice holds depends on timing: the stop may keep the second from being
    // stored. The cursor is therefore at least 1, one or two events are stored, and the first must
    // be sequence 1.
    EXPECT_GE(h.latest_attempt(job).provider_event_cursor, Nat(1));
    EXPECT_EQ(h.job(job).state, JobState::running);
    const std::vector<std::pair<std::string, std::string>> stored = provider_events(h, job);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front(), (std::pair<std::string, std::string>{"1", "running"}));
    EXPECT_LE(stored.size(), 2u);
}

// ------------------------------------------------------------------ cancel

// A cancel request that does not reach the provider (its controller is down)
// is an event on the job, and is sent again after a growing pause until the
// provider takes it; meanwhile the job stays canceling whatever live state
// the provider reports, and the answer comes within its limit.
TEST(OrchestratorCancel, ARequestThatDoesNotReachTheProviderIsRecordedAndSentAgainUntilItDoes) {
    Harness h;
    ManualSleep sleeps(h.context);
    OrchestratorOptions options = Harness::no_grace();
    options.sleep = sleeps.sleep();
    // Kept short because this limit runs on a real clock: cancel answers below although the
    // hand-driven sleep has not been ticked.
    options.cancel_answer_limit = std::chrono::milliseconds(50);
    h.restart(options);
    h.backend->cancel_ends_job = false;
    const domain::Job job = h.validating_job();
    const std::string id = h.launched(job);
    h.provider->emit(id, 1, JobState::running);
    h.until_cursor(job, 1);
    // The count drops with each request: at 2 and at 1 the request is refused, at 0 it goes
    // through. The third request is thus the first to reach the provider.
    int refusals = 2;
    h.backend->faults["cancel"] = [&] {
        if (refusals-- > 0) throw RuntimeError("Unable to contact slurm controller");
    };
    // The answer comes at the limit with the job still canceling, while the monitor and the
    // resending go on behind it.
    const domain::Job answered = h.run(h.orchestrator->cancel(job.id, CancelWait::within_answer_limit));
    EXPECT_EQ(answered.state, JobState::canceling);
    EXPECT_TRUE(h.orchestrator->has_monitor(job.id));
    h.run_until([&] { return h.events_of_kind(job, "cancel_failed").size() == 1; });

    // The scheduler, back, still runs the job: it stays canceling.
    h.provider->emit(id, 2, JobState::running);
    h.until_cursor(job, 2);
    EXPECT_EQ(h.job(job).state, JobState::canceling);

    // The failure event alone does not prove that the pause has begun, so the sleeper is awaited
    // before the tick, which then has something to wake.
    h.run_until([&] { return sleeps.waiting() == 1; });
    sleeps.tick();
    h.run_until([&] { return h.events_of_kind(job, "cancel_failed").size() == 2; });
    h.run_until([&] { return sleeps.waiting() == 1; });
    sleeps.tick();
    h.run_until([&] { return h.backend->cancelled.size() == 1; });
    // Three requests were made, two refused and one taken; the cancelled list counts just the one
    // that was taken.
    EXPECT_EQ(std::count(h.backend->calls.begin(), h.backend->calls.end(), "cancel"), 3);
    std::vector<std::string> failures;
    for (const auto& e : h.events_of_kind(job, "cancel_failed")) {
        failures.push_back(e.message);
        EXPECT_EQ(e.state, JobState::canceling);
    }
    // The default pauses apply: 2000 ms first, then doubled to 4000 ms. Further failures would
    // give 8, 16, 32 and 64 s and then stay at the 120 s limit, since 128 is above it.
    EXPECT_THAT(failures, ElementsAre("Cancellation request failed (RuntimeError); it is sent again in 2 s.",
                                      "Cancellation request failed (RuntimeError); it is sent again in 4 s."));
    // No pause is left once the provider has taken the request, so the resending has ended
    // although the job itself has not.
    EXPECT_EQ(sleeps.waiting(), 0u);

    // The scheduler ends the job as it ends any job it was told to stop.
    h.provider->emit(id, 3, JobState::failed);
    // The provider reports failed, but for a job in canceling that is the expected end, so both
    // the job and the stored provider event say canceled.
    EXPECT_EQ(h.run(h.orchestrator->wait(job.id)).state, JobState::canceled);
    EXPECT_EQ(h.events_of_kind(job, "provider_state").back().state, JobState::canceled);
}

// A job that ends while its failed request waits to be sent again is not
// asked again.
TEST(OrchestratorCancel, AJobThatEndedWhileItsRequestWaitsIsNotAskedAgain) {
    Harness h;
    ManualSleep sleeps(h.context);
    OrchestratorOptions options = Harness::no_grace();
    options.sleep = sleeps.sleep();
    options.cancel_answer_limit = std::chrono::milliseconds(50);
    h.restart(options);
    h.backend->cancel_ends_job = false;
    const domain::Job job = h.validating_job();
    const std::string id = h.launched(job);
    h.provider->emit(id, 1, JobState::running);
    h.until_cursor(job, 1);
    // This fault has no end: if a request were sent again, it would show as a second call and a
    // second cancel_failed event.
    h.backend->faults["cancel"] = [] { throw RuntimeError("Connection refused"); };
    EXPECT_EQ(h.run(h.orchestrator->cancel(job.id, CancelWait::within_answer_limit)).state, JobState::canceling);
    h.run_until([&] { return sleeps.waiting() == 1; });
    // The job ends before the next request: the pause ends and nothing is sent.
    h.provider->emit(id, 2, JobState::canceled);
    EXPECT_EQ(h.run(h.orchestrator->wait(job.id)).state, JobState::canceled);
    // Wakes a sleeper that might still be left, and the turns that follow give a further request
    // time to go out. Without them the count of 1 could simply be read too early.
    sleeps.tick();
    h.run(yield_times(h.context, 20));
    EXPECT_EQ(std::count(h.backend->calls.begin(), h.backend->calls.end(), "cancel"), 1);
    EXPECT_EQ(h.events_of_kind(job, "cancel_failed").size(), 1u);
}

TEST(OrchestratorFailureMessage, OnlyOwnTextsAreStored) {
    EXPECT_EQ(safe_failure_message("Launch failed", std::make_exception_ptr(OrchestrationError("checkpoint changed"))),
              "Launch failed: checkpoint changed");
    // An error type of the persistence layer is still not written for users, so its text, which
    // names the job, is replaced by the kind name.
    EXPECT_EQ(safe_failure_message("Finalization failed",
                                   std::make_exception_ptr(persistence::StateConflictError("job x is y"))),
              "Finalization failed (StateConflictError).");
    // Kind names are not the C++ type names: std::out_of_range is stored as IndexError, so a
    // search through stored messages must use the mapped name.
    EXPECT_EQ(safe_failure_message("Monitoring failed", std::make_exception_ptr(std::out_of_range("secret path"))),
              "Monitoring failed (IndexError).");
}

}  // namespace
}  // namespace quvela::jobs
