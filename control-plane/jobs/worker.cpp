#include "jobs/worker.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "jobs/orchestrator_state.hpp"
#include "persistence/repository.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"

namespace quvela::jobs {

using domain::Job;
using domain::JobState;

// -------------------------------------------------------------------- worker

namespace {

// A task started by the worker that others may await. Its timer belongs to
// the loop's context: the task's own frame owns it, and the worker's list
// only refers to it, so that it goes with the frame however the worker and
// the loop are ordered at the program's end.
struct Background {
    explicit Background(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    bool finished = false;
};

// Keeps a claimed job's lease alive until `stopped`.
struct Renewal {
    asio::cancellation_signal signal;
    bool stopped = false;
};

bool at_provider(JobState state) {
    return state == JobState::submitted || state == JobState::queued || state == JobState::running ||
           state == JobState::finalizing || state == JobState::canceling;
}

}  // namespace

struct OrchestrationWorker::State {
    persistence::SQLiteRepository& repository;
    Orchestrator& orchestrator;
    std::string owner;
    std::int64_t lease_seconds;
    Duration renew_every;
    Sleep sleep;
    std::set<std::string> reconnected;
    std::vector<std::weak_ptr<Background>> background;
    // A wake since run_forever last began to look, and its idle wait (on
    // the stop event every long-running task shares: a wake ends this wait
    // alone).
    bool woken = false;
    StopEvent::Wait idle_wait{};

    void warn(const Job& job, const std::exception_ptr& error) {
        persistence::NewEvent event;
        event.job_id = job.id;
        event.kind = "reconciliation_warning";
        event.state = job.state;
        event.message = failure_sentence("Automatic provider reconnection was not possible", error);
        repository.append_event(event);
    }
};

namespace {

using WorkerState = OrchestrationWorker::State;

asio::awaitable<void> renew_lease_loop(std::shared_ptr<WorkerState> s, std::shared_ptr<Renewal> renewal,
                                       Uuid job_id) {
    for (;;) {
        co_await s->sleep(s->renew_every);
        if (renewal->stopped) co_return;
        try {
            persistence::RenewOptions options;
            options.lease_seconds = s->lease_seconds;
            s->repository.renew_lease(job_id, s->owner, options);
        } catch (const std::exception&) {
            // The lease is gone; the launch's next guarded move meets that.
            co_return;
        }
    }
}

asio::awaitable<void> cancel_in_background(std::shared_ptr<WorkerState> s, std::shared_ptr<Background> task,
                                           Job job) {
    std::exception_ptr failure;
    try {
        co_await s->orchestrator.cancel(job.id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !s->orchestrator.stopping() && !is_cancellation(failure)) {
        try {
            s->warn(job, failure);
        } catch (const std::exception&) {
        }
    }
    task->finished = true;
    task->done.cancel();
}

// A claimed job that the orchestrator could not move on is failed with its
// error, so that it does not stay the oldest claimable job and hold back
// every job behind it.
void hold_back(WorkerState& s, const Job& claimed, const std::exception_ptr& error) {
    const std::optional<Job> job = s.repository.get_job(claimed.id);
    if (!job || job->state != claimed.state) return;
    persistence::TransitionOptions options;
    options.expected_state = claimed.state;
    options.event_kind = "state";
    options.event_message = safe_failure_message(
        claimed.state == JobState::staging ? "Staging recovery failed" : "Launch failed", error);
    try {
        s.repository.transition_job(claimed.id, JobState::failed, options);
    } catch (const std::exception&) {
        // Moved meanwhile by someone else.
    }
}

}  // namespace

OrchestrationWorker::OrchestrationWorker(persistence::SQLiteRepository& repository, Orchestrator& orchestrator,
                                         WorkerOptions options) {
    std::string owner = options.owner ? *options.owner : "worker-" + Uuid::random_v4().str();
    const std::size_t length = text::length(owner);
    if (length < 1 || length > 255) throw ArgumentError("lease owner must be 1-255 characters");
    if (options.lease_seconds < 1) throw ArgumentError("lease_seconds must be positive");
    const Duration renew_every =
        options.renew_every ? *options.renew_every : Duration(std::chrono::seconds(options.lease_seconds)) / 3;
    state_ = std::shared_ptr<State>(new State{repository, orchestrator, std::move(owner), options.lease_seconds,
                                              renew_every, std::move(options.sleep), {}, {}});
}

OrchestrationWorker::~OrchestrationWorker() = default;

const std::string& OrchestrationWorker::owner() const { return state_->owner; }
std::int64_t OrchestrationWorker::lease_seconds() const { return state_->lease_seconds; }

asio::awaitable<bool> OrchestrationWorker::run_once() {
    std::shared_ptr<State> s = state_;
    persistence::ClaimOptions claim_options;
    claim_options.lease_seconds = s->lease_seconds;
    claim_options.states = {JobState::validating, JobState::staging};
    const std::optional<persistence::JobLease> lease = s->repository.claim_next(s->owner, claim_options);
    if (!lease) co_return false;
    const Job job = lease->job;

    auto renewal = std::make_shared<Renewal>();
    if (s->renew_every.count() > 0) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, renew_lease_loop(s, renewal, job.id),
                       asio::bind_cancellation_slot(renewal->signal.slot(), asio::detached));
    }

    std::exception_ptr failure;
    try {
        if (job.state == JobState::staging) {
            co_await s->orchestrator.resume_staging(job.id, s->owner);
        } else if (!job.target_profile_id) {
            persistence::TransitionOptions options;
            options.expected_state = JobState::validating;
            options.lease_owner = s->owner;
            options.event_kind = "state";
            options.event_message = "Job has no persisted compute profile.";
            s->repository.transition_job(job.id, JobState::failed, options);
        } else {
            co_await s->orchestrator.launch(job.id, *job.target_profile_id, s->owner);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    renewal->stopped = true;
    renewal->signal.emit(asio::cancellation_type::terminal);

    // What the orchestrator recorded stands; a job it left where it was
    // claimed is failed here, unless a stop interrupted it.
    if (failure && !is_cancellation(failure) && !s->orchestrator.stopping()) {
        try {
            hold_back(*s, job, failure);
        } catch (const std::exception&) {
        }
    }
    try {
        s->repository.release_lease(job.id, s->owner);
    } catch (const std::exception&) {
        // The lease may be gone already.
    }
    if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
    co_return true;
}

asio::awaitable<std::int64_t> OrchestrationWorker::reconcile_once() {
    std::shared_ptr<State> s = state_;
    const std::vector<Job> jobs = s->repository.list_jobs(1000);
    std::int64_t count = 0;
    for (const Job& job : jobs) {
        if (!at_provider(job.state)) continue;
        const std::string id = job.id.str();
        if (s->reconnected.count(id)) continue;
        s->reconnected.insert(id);
        std::exception_ptr failure;
        bool finished = false;
        try {
            // Cancelled before its submission was stored: what was started
            // is found on the backend, or there is nothing left to cancel.
            if (job.state == JobState::canceling) finished = co_await s->orchestrator.finish_unsubmitted_cancel(job.id);
            if (!finished) co_await s->orchestrator.resume(job.id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (is_cancellation(failure)) std::rethrow_exception(failure);
            s->warn(job, failure);
            continue;
        }
        if (finished) {
            ++count;
            continue;
        }
        if (job.state == JobState::canceling) {
            // The cancel returns only when the provider has finished; claiming
            // must not wait for that.
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            auto task = std::make_shared<Background>(executor);
            std::erase_if(s->background, [](const std::weak_ptr<Background>& entry) { return entry.expired(); });
            s->background.push_back(task);
            asio::co_spawn(executor, cancel_in_background(s, std::move(task), job), asio::detached);
        }
        ++count;
    }
    co_return count;
}

asio::awaitable<void> OrchestrationWorker::settle() {
    std::shared_ptr<State> s = state_;
    while (!s->background.empty()) {
        std::shared_ptr<Background> task = s->background.back().lock();
        if (task && !task->finished) {
            boost::system::error_code ignored;
            co_await task->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        s->background.pop_back();
    }
}

asio::awaitable<void> OrchestrationWorker::run_forever(StopEvent& stop, double idle_seconds) {
    if (!(idle_seconds > 0)) throw ValueError("idle_seconds must be positive");
    co_await reconcile_once();
    const Duration idle = record_seconds(idle_seconds);
    std::shared_ptr<State> s = state_;
    while (!stop.is_set()) {
        s->woken = false;
        if (co_await run_once()) continue;
        // A wake that came while it looked may be for a job it did not see.
        if (s->woken) continue;
        co_await stop.wait_for(idle, &s->idle_wait);
    }
}

void OrchestrationWorker::wake() {
    state_->woken = true;
    state_->idle_wait.interrupt();
}

}  // namespace quvela::jobs
