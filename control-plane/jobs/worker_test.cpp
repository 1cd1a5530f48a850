/*
 * Drives the lease worker against a test harness holding the store, its settable clock, the
 * orchestrator, a fake backend and a provider. `h.run` carries an awaitable to its end, `h.spawn`
 * leaves one in progress as a future, and `h.run_until` turns the loop until a condition holds.
 * This lets a test move the clock, open a gate or set a stop while the worker is suspended.
 * Results are mostly read back from the store as job states, state messages and events. The
 * closing tests exercise `StopEvent` directly, the type `run_forever` takes as its stop.
 */
#include "jobs/worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/jobs/orchestration.hpp"

namespace quvela::jobs {
namespace {

using namespace quvela::jobs::testing;
using persistence::testing::at;

class Worker : public ::testing::Test {
protected:
    // An unset `renew_every` would mean a third of the lease, 20 s of the default 60. Zero turns
    // renewal off, so only a test that asks for renewal has one running.
    std::unique_ptr<OrchestrationWorker> make_worker(WorkerOptions options = {}) {
        if (!options.owner) options.owner = "worker-test";
        if (!options.renew_every) options.renew_every = std::chrono::milliseconds(0);
        return std::make_unique<OrchestrationWorker>(*h.store.repo, *h.orchestrator, std::move(options));
    }
    // The clock is set before the job is created, because claims go by age. It stays at that time
    // afterwards, and a later call may move it backwards.
    domain::Job job_created_at(std::int64_t seconds) {
        h.store.set_now(at(seconds));
        return h.validating_job();
    }
    // True when nobody holds the job's lease (another owner can take it).
    bool lease_free(const domain::Job& job) {
        persistence::ClaimOptions claim;
        // Only the job's present state is searched, so the probe also works for jobs the worker
        // itself no longer claims, such as submitted or failed ones.
        claim.states = {h.job(job).state};
        claim.lease_seconds = 1;
        std::optional<persistence::JobLease> lease;
        // Claims take the oldest job in the state; look for this one.
        while ((lease = h.store->claim_next("probe", claim))) {
            // The leases the probe takes are not given back, which is how it gets past older jobs
            // to this one. Tests therefore call this after their other claims.
            if (lease->job.id == job.id) return true;
        }
        return false;
    }
    // Saved in the store like any profile, though the orchestrator under test has no backend for
    // slurm: that is the failure its user expects.
    domain::ComputeProfile slurm_profile() {
        domain::ComputeProfile p = persistence::testing::profile("cluster", domain::ComputeBackendType::slurm);
        h.store->save_compute_profile(p);
        return p;
    }

    // GoogleTest builds a new fixture for each test, so no store or job carries over. Workers are
    // locals of the test body and are destroyed before this member, whose repository and
    // orchestrator they refer to.
    Harness h;
};

// The jobs are inserted in the reverse of their age, 10 before 5, so claiming in insertion order
// would fail here. The third `run_once` finds nothing, since a submitted job is in neither of the
// claimable states.
TEST_F(Worker, ClaimsTheOldestJobFirstAndOneAtATime) {
    const domain::Job second = job_created_at(10);
    const domain::Job first = job_created_at(5);
    auto worker = make_worker();
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(first).state, JobState::submitted);
    EXPECT_EQ(h.job(second).state, JobState::validating);
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(second).state, JobState::submitted);
    EXPECT_FALSE(h.run(worker->run_once()));
    EXPECT_TRUE(lease_free(first));
    EXPECT_TRUE(lease_free(second));
    EXPECT_EQ(worker->owner(), "worker-test");
}

// The refusals come from the constructor, before any claim: an owner that is set but empty is an
// error and does not fall back to the generated name.
TEST_F(Worker, OwnerAndLeaseRules) {
    EXPECT_THAT(OrchestrationWorker(*h.store.repo, *h.orchestrator).owner(), ::testing::StartsWith("worker-"));
    EXPECT_EQ(OrchestrationWorker(*h.store.repo, *h.orchestrator).lease_seconds(), 60);
    WorkerOptions empty;
    empty.owner = "";
    EXPECT_THROW(OrchestrationWorker(*h.store.repo, *h.orchestrator, empty), ArgumentError);
    WorkerOptions zero;
    zero.lease_seconds = 0;
    EXPECT_THROW(OrchestrationWorker(*h.store.repo, *h.orchestrator, zero), ArgumentError);
}

// A single attempt at the end shows that recovery carries on with the attempt it has and does not
// add another for the same staging.
TEST_F(Worker, StagingJobGoesThroughStagingRecovery) {
    const domain::Job job = h.staging_job(false);
    auto worker = make_worker();
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(job).state, JobState::submitted);
    EXPECT_EQ(h.events_of_kind(job, "recovery").size(), 1u);
    EXPECT_TRUE(h.events_of_kind(job, "recovery_plan").empty());
    EXPECT_EQ(h.store->list_attempts(job.id).size(), 1u);
}

// The job enters validating with no target profile. `run_once` still returns true, because it
// reports that a job was claimed and not that it was launched.
TEST_F(Worker, JobWithoutAProfileIsFailed) {
    const domain::Job job = h.store->create_job(persistence::testing::run_spec());
    h.store->transition_job(job.id, JobState::validating);
    auto worker = make_worker();
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(job).state, JobState::failed);
    EXPECT_EQ(h.state_messages(job).back(), "Job has no persisted compute profile.");
}

// The state message gives the kind of error but leaves out its text, "queue closed". The second
// `run_once` returns false because a failed job is not claimable, so a broken launch is not tried
// in a loop.
TEST_F(Worker, FailedLaunchIsAbsorbed) {
    h.backend->faults["submit"] = [] { throw std::runtime_error("queue closed"); };
    const domain::Job job = h.validating_job();
    auto worker = make_worker();
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(job).state, JobState::failed);
    EXPECT_EQ(h.state_messages(job).back(), "Launch failed (RuntimeError).");
    EXPECT_FALSE(h.run(worker->run_once()));
}

// Ages 1, 2 and 3 put both unstartable jobs ahead of the healthy one. If either stayed claimable
// after its error, the oldest-first order would pick it again and the healthy job would not be
// reached.
TEST_F(Worker, JobsThatCannotStartAreFailedSoOthersAreClaimed) {
    const domain::ComputeProfile cluster = slurm_profile();
    h.store.set_now(at(1));
    domain::Job no_backend = h.store->create_job(persistence::testing::run_spec());
    persistence::TransitionOptions target;
    // The profile is attached by the transition itself, so the job passes the check for a
    // persisted profile and fails later, when a backend is looked up.
    target.target_profile_id = cluster.id;
    no_backend = h.store->transition_job(no_backend.id, JobState::validating, target);
    h.store.set_now(at(2));
    domain::Job staging = h.staging_job(false);
    {
        // Its attempt names a backend this build lacks.
        persistence::NewAttempt request;
        request.job_id = staging.id;
        request.profile_id = cluster.id;
        request.backend_type = domain::ComputeBackendType::slurm;
        request.idempotency_key = attempt_idempotency_key(staging.id, cluster.id, 2);
        h.store->create_attempt(request);
    }
    const domain::Job healthy = job_created_at(3);

    auto worker = make_worker();
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(no_backend).state, JobState::failed);
    EXPECT_EQ(h.state_messages(no_backend).back(), "Launch failed: no backend implementation for slurm");
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(staging).state, JobState::failed);
    EXPECT_EQ(h.state_messages(staging).back(), "Staging recovery failed: no backend implementation for slurm");
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(healthy).state, JobState::submitted);
}

// A staging recovery whose upload outlasts the lease: with renewal the job
// is submitted, without it the final move meets the expired lease.
struct RenewalCase {
    // Becomes the suffix of the test's name, so it has to be unique among the cases and made of
    // letters, digits or underscores.
    const char* name;
    bool renew;
    JobState outcome;
};

// Adds the parameter to the same fixture, so the cases use its harness and helpers.
class WorkerLease : public Worker, public ::testing::WithParamInterface<RenewalCase> {};

TEST_P(WorkerLease, OutlivesALongUploadOnlyWhenRenewed) {
    const domain::Job job = h.staging_job(false);
    // The worker's renewal sleeps on this clock and wakes only on `tick`, so no real time passes.
    ManualSleep clock(h.context);
    WorkerOptions options;
    options.renew_every = std::chrono::milliseconds(GetParam().renew ? 20000 : 0);
    options.sleep = clock.sleep();
    auto worker = make_worker(options);
    // Holds the backend inside the upload until opened, which keeps the claim in progress while
    // the store's clock moves on.
    Gate upload(h.context);
    h.backend->gates["stage"] = &upload;

    auto claimed = h.spawn(worker->run_once());
    // The upload has begun, so the lease was already taken at the earlier time before the loop
    // below advances the clock.
    h.run_until([&] { return upload.arrivals() == 1; });
    for (int seconds : {20, 40, 60, 80}) {
        h.store.set_now(at(seconds));
        if (GetParam().renew) {
            // The renewal must be asleep before the tick, or there would be nobody to wake. The
            // store's clock is moved first so that the renewal is dated 20, 40, 60 and then 80.
            h.run_until([&] { return clock.waiting() == 1; });
            EXPECT_EQ(clock.requested().back(), std::chrono::milliseconds(20000));
            clock.tick();
        }
    }
    // Sleeping again means the renewal at 80 is done. With a 60 s lease it still holds at 100,
    // where the lease from the start has run out.
    if (GetParam().renew) h.run_until([&] { return clock.waiting() == 1; });
    h.store.set_now(at(100));  // past the first lease's end
    upload.open();
    // Waiting zero seconds only polls the future. A blocking wait would stop the thread that has
    // to turn the loop.
    h.run_until([&] { return claimed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(claimed.get());
    EXPECT_EQ(h.job(job).state, GetParam().outcome);
    // Here the lease is found expired only when the result is to be stored, after the job went to
    // the backend, hence the one `orphan_cancel` event besides the failure.
    if (!GetParam().renew) {
        EXPECT_EQ(h.state_messages(job).back(), "Staging recovery failed (LeaseConflictError).");
        EXPECT_EQ(h.events_of_kind(job, "orphan_cancel").size(), 1u);
    }
    h.run_until([&] { return clock.waiting() == 0; });  // the renewal ended with the claim
    EXPECT_TRUE(lease_free(job));
}

// The generator turns each case's name into the test's ending, as in
// `Cases/WorkerLease.OutlivesALongUploadOnlyWhenRenewed/NotRenewed`.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerLease,
                         ::testing::Values(RenewalCase{"Renewed", true, JobState::submitted},
                                           RenewalCase{"NotRenewed", false, JobState::failed}),
                         [](const ::testing::TestParamInfo<RenewalCase>& info) {
                             return std::string(info.param.name);
                         });

// Four jobs meet the reconciliation: one running and one canceling, which are reconnected and make
// the count 2; one running without an attempt, which gets a warning and keeps its state; and one
// already succeeded, which is passed over.
TEST_F(Worker, ReconcileReconnectsOnceAndCancelsWithoutBlockingClaims) {
    const domain::Job running = h.validating_job();
    const std::string running_id = h.launched(running);
    h.provider->emit(running_id, 1, JobState::running);
    // Waits until event 1 has been taken in, so that the restart begins from a stored cursor of 1
    // and not from a race with the monitor.
    h.until_cursor(running, 1);
    const domain::Job canceling = h.validating_job();
    const std::string canceling_id = h.launched(canceling);
    h.provider->emit(canceling_id, 1, JobState::running);
    h.until_cursor(canceling, 1);
    h.request_cancel(canceling);
    const domain::Job lost = h.store.job_in(JobState::running, h.profile.id);  // no attempt to restore
    const domain::Job finished = h.store.job_in(JobState::succeeded, h.profile.id);

    h.restart();  // a new process
    // The backend accepts the cancel but the job does not end by it, so the cancellation stays
    // pending until the provider's event 2 below.
    h.backend->cancel_ends_job = false;
    auto worker = make_worker();
    EXPECT_EQ(h.run(worker->reconcile_once()), 2);
    EXPECT_TRUE(h.orchestrator->has_monitor(running.id));
    EXPECT_TRUE(h.orchestrator->has_monitor(canceling.id));
    const auto warnings = h.events_of_kind(lost, "reconciliation_warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Automatic provider reconnection was not possible: job " + lost.id.str() +
                                       " has no persisted attempt");
    EXPECT_EQ(warnings[0].state, JobState::running);
    EXPECT_FALSE(warnings[0].attempt_id.has_value());
    EXPECT_EQ(h.job(lost).state, JobState::running);
    EXPECT_TRUE(h.events_of_kind(finished, "reconciliation_warning").empty());

    // The cancellation waits for the provider; claiming goes on meanwhile.
    h.run_until([&] { return h.backend->cancelled.size() == 1; });
    EXPECT_EQ(h.backend->cancelled[0], canceling_id);
    const domain::Job fresh = h.validating_job();
    EXPECT_TRUE(h.run(worker->run_once()));
    EXPECT_EQ(h.job(fresh).state, JobState::submitted);
    EXPECT_EQ(h.job(canceling).state, JobState::canceling);
    h.provider->emit(canceling_id, 2, JobState::canceled);
    // The canceled event has to be emitted before this call: `settle` awaits the pending
    // cancellation, which nothing else here would end.
    h.run(worker->settle());
    EXPECT_EQ(h.job(canceling).state, JobState::canceled);

    // Each job is tried once per worker; only the job submitted since is new.
    EXPECT_EQ(h.run(worker->reconcile_once()), 1);
    EXPECT_EQ(h.run(worker->reconcile_once()), 0);
    EXPECT_EQ(h.events_of_kind(lost, "reconciliation_warning").size(), 1u);
}

// A cancel that fails during reconciliation (the scheduler refuses it, or
// cannot be reached) is an event on the job, which stays canceling; the
// request is sent again, and the reconnection ends with the job's end.
TEST_F(Worker, FailedCancellationDuringReconciliationIsAnEventAndTheJobStaysCanceling) {
    // Canceling is written straight to the store, so no cancel reaches the backend before the
    // restart. The first request is the one reconciliation makes.
    const domain::Job job = h.validating_job();
    const std::string id = h.launched(job);
    h.store->transition_job(job.id, JobState::canceling);
    h.restart();
    h.backend->faults["cancel"] = [] { throw std::runtime_error("scancel: not permitted"); };
    auto worker = make_worker();
    // The job counts as reconnected although its cancel fails, because the cancel runs in a task
    // of its own. The event is therefore waited for separately.
    EXPECT_EQ(h.run(worker->reconcile_once()), 1);
    h.run_until([&] { return h.events_of_kind(job, "cancel_failed").size() == 1; });
    const auto failed = h.events_of_kind(job, "cancel_failed");
    EXPECT_EQ(failed[0].message, "Cancellation request failed (RuntimeError); it is sent again in 2 s.");
    EXPECT_EQ(failed[0].state, JobState::canceling);
    EXPECT_EQ(h.job(job).state, JobState::canceling);
    EXPECT_TRUE(h.events_of_kind(job, "reconciliation_warning").empty());

    // The cancel fault is still in place, so the job ends through its monitor and not through a
    // cancel that succeeded.
    h.provider->emit(id, 1, JobState::canceled);
    h.run(worker->settle());
    EXPECT_EQ(h.job(job).state, JobState::canceled);
    EXPECT_TRUE(h.events_of_kind(job, "reconciliation_warning").empty());
}

TEST_F(Worker, StopDuringALaunchLeavesTheJobForTheNextStart) {
    // The stop kills the backend's children in the middle of the upload.
    Gate upload(h.context);
    // The upload stops at the gate first and throws once it is opened, which leaves room to begin
    // the shutdown between the two.
    h.backend->gates["stage"] = &upload;
    h.backend->faults["stage"] = [] { throw std::runtime_error("rsync killed by signal 15"); };
    const domain::Job job = h.validating_job();
    auto worker = make_worker();
    auto claimed = h.spawn(worker->run_once());
    h.run_until([&] { return upload.arrivals() == 1; });
    // Must come before the gate opens. The same kind of error outside a shutdown marks the job
    // failed, and a failed job would not be claimed at the next start.
    h.orchestrator->begin_shutdown();
    upload.open();
    h.run_until([&] { return claimed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(claimed.get());
    EXPECT_EQ(h.job(job).state, JobState::staging);
    EXPECT_EQ(h.state_messages(job).back(), "RunSpec validated; staging immutable job bundle.");

    // The next start recovers the staging.
    h.restart();
    auto next = make_worker();
    EXPECT_TRUE(h.run(next->run_once()));
    EXPECT_EQ(h.job(job).state, JobState::submitted);
    EXPECT_EQ(h.events_of_kind(job, "recovery").size(), 1u);
}

TEST_F(Worker, RunForeverClaimsUntilStoppedAndWakesAtOnce) {
    auto worker = make_worker();
    StopEvent stop;
    // NaN is tried as well because it compares false with everything, so a plain test for `idle <=
    // 0` would let it through.
    for (double idle : {0.0, -1.0, std::nan("")})
        EXPECT_EQ(error_of(h, worker->run_forever(stop, idle)), "ValueError: idle_seconds must be positive");

    const domain::Job a = job_created_at(1);
    const domain::Job b = job_created_at(2);
    auto loop = h.spawn(worker->run_forever(stop, 3600));
    // With an idle wait of an hour, both jobs can be submitted only if the worker claims again
    // straight after a job, without waiting.
    h.run_until([&] { return h.job(b).state == JobState::submitted; });
    EXPECT_EQ(h.job(a).state, JobState::submitted);
    // Idle for an hour: the stop ends it now.
    int turns = 0;
    // The condition holds at its eleventh check, which gives the worker several turns of the loop
    // to reach its idle wait.
    h.run_until([&] { return ++turns > 10; });
    EXPECT_NE(loop.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    stop.set();
    h.run_until([&] { return loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // Rethrows whatever error `run_forever` may have ended with, so that a crash does not pass for
    // a clean stop.
    loop.get();
}

TEST_F(Worker, AWakeEndsTheIdleWaitAndTheJobMadeClaimableIsTakenAtOnce) {
    auto worker = make_worker();
    StopEvent stop;
    // Woken before it first looks: it looks as it would anyway.
    worker->wake();
    auto loop = h.spawn(worker->run_forever(stop, 3600));
    int turns = 0;
    h.run_until([&] { return ++turns > 10; });
    // Idle for an hour, each job below is claimed only because of its wake.
    for (std::int64_t created : {1, 2}) {
        const domain::Job job = job_created_at(created);
        turns = 0;
        h.run_until([&] { return ++turns > 10; });
        // The new job is still untouched after several turns, which shows that the wake, and not
        // polling, gets it claimed.
        EXPECT_EQ(h.job(job).state, JobState::validating) << created;
        worker->wake();
        h.run_until([&] { return h.job(job).state == JobState::submitted; });
    }
    // A wake leaves the stop event unset: the worker goes on until stopped.
    EXPECT_FALSE(stop.is_set());
    EXPECT_NE(loop.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    stop.set();
    h.run_until([&] { return loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    loop.get();
}

// False means the limit passed and true that the event was set. The last wait has an hour's limit
// yet returns at once, since the event stays set.
TEST_F(Worker, StopEventWaits) {
    StopEvent stop;
    EXPECT_FALSE(h.run(stop.wait_for(std::chrono::milliseconds(1))));
    auto waiting = h.spawn(stop.wait_for(std::chrono::hours(1)));
    int turns = 0;
    h.run_until([&] { return ++turns > 5; });
    stop.set();
    h.run_until([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(h.run(stop.wait_for(std::chrono::hours(1))));
}

TEST_F(Worker, AnInterruptedWaitEndsAloneAsIfItsLimitHadPassed) {
    StopEvent stop;
    // Names one particular wait so that it can be interrupted alone. It is passed by pointer and
    // must outlive the wait that uses it.
    StopEvent::Wait woken;
    auto waiting = h.spawn(stop.wait_for(std::chrono::hours(1), &woken));
    // Another task waiting on the same event (as event streams and monitors
    // do on the service's) is not woken with it.
    auto other = h.spawn(stop.wait_for(std::chrono::hours(1)));
    int turns = 0;
    h.run_until([&] { return ++turns > 5; });
    woken.interrupt();
    h.run_until([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // False is the answer of a wait that ran out, so a caller cannot mistake an interruption for a
    // stop.
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(stop.is_set());
    turns = 0;
    h.run_until([&] { return ++turns > 5; });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Only the wait running then ends: a later one waits its limit.
    EXPECT_FALSE(h.run(stop.wait_for(std::chrono::milliseconds(1), &woken)));
    stop.set();
    h.run_until([&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(other.get());
}

}  // namespace
}  // namespace quvela::jobs
