/*
 * Drives a compute job from launch through staging, submission and monitoring to its end, writing
 * each step to the repository. launch, resume_staging and resume each finish by starting a monitor
 * coroutine, which stores the provider's events and then finalises the job or captures a
 * checkpoint. cancel sends its request from a coroutine of its own and leaves the job's end to the
 * monitor. The coroutines share one State through shared pointers, so its maps of tasks and active
 * submissions can outlive the Orchestrator. State changes made here name the state they expect the
 * job to be in, since a job may move while a coroutine is suspended.
 */
#include "jobs/orchestrator.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>

#include "core/async.hpp"
#include "domain/state_machine.hpp"
#include "core/fs_guards.hpp"
#include "jobs/orchestrator_state.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"

namespace quvela::jobs {

namespace fs = std::filesystem;
using compute::BackendEvent;
using compute::ComputeBackend;
using compute::Submission;
using domain::ComputeProfile;
using domain::Job;
using domain::JobAttempt;
using domain::JobState;
using persistence::TransitionOptions;

std::string safe_failure_message(std::string_view prefix, const std::exception_ptr& error) {
    return failure_sentence(prefix, error);
}

// Builds the key from the job, the profile and a 1-based attempt number, so the same three values
// give the same text. For a job with two stored attempts, launch passes 3 and the key ends in
// ":attempt:3".
std::string attempt_idempotency_key(const Uuid& job_id, const Uuid& profile_id, std::int64_t attempt_number) {
    return "job:" + job_id.str() + ":profile:" + profile_id.str() + ":attempt:" + std::to_string(attempt_number);
}

// Rebuilds the submission from what provider_update stored on the attempt. The three optionals are
// dereferenced unchecked, so a caller must first test staged_job_id, provider_job_id and
// submitted_at, as resume and resume_staging do.
Submission submission_of(const JobAttempt& attempt) {
    Submission submission;
    submission.staged_job_id = *attempt.staged_job_id;
    submission.provider_job_id = *attempt.provider_job_id;
    submission.submitted_at = *attempt.submitted_at;
    submission.metadata = attempt.provider_metadata;
    return domain::build(std::move(submission));
}

// Rethrows the stored exception to look at its type, as an exception_ptr cannot be inspected
// directly. A system_error carrying Asio's operation_aborted counts as a cancellation; a
// system_error with another code, or another exception type, does not. The pointer must not be
// null.
bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace {

std::string lookup_text(const Uuid& id) { return id.str(); }

std::string state_text(JobState state) { return std::string(domain::to_text(state)); }

// Throws an OrchestrationError with `message` whose cause is `error`.
[[noreturn]] void raise_with_cause(const std::string& message, const std::exception_ptr& error) {
    // The rethrow makes the failure the exception currently being handled, which is what
    // throw_with_nested attaches as the cause. Thrown outside the handler, the new error would
    // carry no cause.
    try {
        std::rethrow_exception(error);
    } catch (...) {
        std::throw_with_nested(OrchestrationError(message));
    }
}

// Puts "; " between messages but not at either end: issues "a" and "b" give "a; b", and a report
// with no issues gives an empty string.
std::string join_issue_messages(const compute::ValidationReport& report) {
    std::string joined;
    for (std::size_t i = 0; i < report.issues.size(); ++i) {
        if (i) joined += "; ";
        joined += report.issues[i].message;
    }
    return joined;
}

// Gathers the staged id and the provider's answer into one update, so the ids that submission_of
// later needs are stored together. The state written here is what provider_success_recorded later
// finds replaced by "SUCCEEDED".
persistence::AttemptProviderUpdate provider_update(const compute::StagedJob& staged, const Submission& submission) {
    persistence::AttemptProviderUpdate update;
    update.staged_job_id = staged.id;
    update.provider_job_id = submission.provider_job_id;
    update.provider_state = "SUBMITTED";
    update.provider_metadata = submission.metadata;
    update.submitted_at = submission.submitted_at;
    return update;
}

// What one monitor needs while the backend hands it events.
struct MonitorContext {
    std::shared_ptr<Orchestrator::State> state;
    Uuid job_id;
    Uuid attempt_id;
    std::optional<JobState> terminal;  // the recorded terminal event's state
    std::size_t slice = 64;            // events per transaction, adapted to their time
};

// Takes the event by value and moves its strings out, so the caller's event is spent afterwards.
// The job and attempt ids come from the context, not from the event.
persistence::ProviderEvent provider_event_record(const MonitorContext& context, BackendEvent event) {
    persistence::ProviderEvent record;
    record.job_id = context.job_id;
    record.attempt_id = context.attempt_id;
    record.provider_sequence = std::move(event.sequence);
    record.provider_job_id = std::move(event.provider_job_id);
    record.kind = "provider_" + std::string(domain::to_text(event.kind));
    record.state = event.state;
    record.message = std::move(event.message);
    record.created_at = event.created_at;
    // A provider's success is stored without leave to move the job's state: run_monitor still has
    // to run finalize on the results. Other provider states may move the job directly.
    record.allow_state_transition = event.state != JobState::succeeded;
    return record;
}

// Lets every other task on the loop run before this one goes on.
asio::awaitable<void> yield_to_loop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// What storing one slice did, and how long its transaction took.
struct StoredSlice {
    persistence::ProviderEventBatchResult result;
    std::chrono::steady_clock::duration took{};
};

// Stores a batch of the stream in slices, one transaction each. Each slice's
// transaction runs on the worker pool, so the loop goes on answering requests
// and renewing leases while it commits; the monitor waits for it before the
// next slice, so one stream's events are still stored one slice after
// another, in order. A slice holds the store's write lock for about the
// configured time at most, which bounds how long a store write made on the
// loop meanwhile waits: the slice shrinks while transactions are slow and
// grows back to the configured size while they are quick.
asio::awaitable<void> sink_events(std::shared_ptr<MonitorContext> context, std::vector<BackendEvent> events) {
    // The reference stays valid across suspensions because context is a by-value parameter, kept
    // in the coroutine's frame, and it holds the state that owns the options.
    const OrchestratorOptions& options = context->state->options;
    // A configured size of 0 is raised to 1. Otherwise the clamp below would have an upper bound
    // under its lower one, and an empty slice would leave next where it was for ever.
    const std::size_t largest = std::max<std::size_t>(1, options.event_batch_size);
    std::size_t next = 0;
    while (next < events.size()) {
        // A stream that goes on after its terminal event has nothing more to say.
        if (context->terminal) co_return;
        if (next > 0) co_await yield_to_loop();
        const std::size_t slice = std::clamp<std::size_t>(context->slice, 1, largest);
        std::vector<persistence::ProviderEvent> records;
        const std::size_t end = std::min(events.size(), next + slice);
        records.reserve(end - next);
        // Advances next itself while moving events out, so an event goes into one record and is
        // not touched again. With 150 events and a slice of 64, the slices cover 0-63, 64-127 and
        // 128-149.
        for (; next < end; ++next) records.push_back(provider_event_record(*context, std::move(events[next])));
        // Counted before the records are moved into the closure, after which the vector could no
        // longer tell how many there were.
        const std::size_t count = records.size();
        // The repository outlives the loop, which waits for this work before
        // it is destroyed; a stop waits for the monitor, hence for the slice.
        auto store = [&repository = context->state->repository, records = std::move(records)] {
            StoredSlice stored;
            const auto started = steady_clock_now();
            stored.result = repository.record_provider_events(records);
            stored.took = steady_clock_now() - started;
            return stored;
        };
        const StoredSlice stored = co_await offload(std::move(store));
        // With a limit of 100 ms, a slice of 64 that took 120 ms is followed by one of 32, and a
        // full slice of 32 that took 40 ms by one of 64. Between 50 and 100 ms the size holds.
        // Slices of 8 or fewer are not halved further, and a short last slice does not cause
        // growth, since its quick time says little about a full one.
        if (stored.took > options.event_batch_time && slice > 8)
            context->slice = slice / 2;
        else if (stored.took < options.event_batch_time / 2 && count == slice)
            context->slice = std::min(largest, slice * 2);
        // Copied only when the batch reported one, so a later result without a terminal state
        // cannot erase it. run_monitor reads it once the stream has ended.
        if (stored.result.terminal) context->terminal = stored.result.terminal;
    }
}

// Asks the store rather than the monitor's memory, so it also sees a success recorded by an
// earlier run of the process. An attempt that cannot be found counts as not succeeded.
bool provider_success_recorded(const persistence::SQLiteRepository& repository, const Uuid& attempt_id) {
    const std::optional<JobAttempt> attempt = repository.get_attempt(attempt_id);
    return attempt && attempt->provider_state == "SUCCEEDED";
}

// True for the states in which a recorded provider success still has to be turned into a result.
// canceling is among them, so a job that succeeded while its cancellation was under way can still
// be finalised; jobs that have already ended are left alone.
bool awaits_finalisation(JobState state) {
    return state == JobState::submitted || state == JobState::queued || state == JobState::running ||
           state == JobState::finalizing || state == JobState::canceling;
}

// Runs one attempt's stream to its end and then acts on the terminal state that sink_events left
// in the context. Its parameters are taken by value because start_monitor returns while it is
// still running. Errors from any step, finalisation included, end in the one failure block at the
// bottom.
asio::awaitable<void> run_monitor(std::shared_ptr<Orchestrator::State> s, std::shared_ptr<MonitorTask> task,
                                  Uuid job_id, Uuid attempt_id, Nat cursor) {
    std::exception_ptr failure;
    try {
        // A copy, because the map entry can be replaced by start_monitor or cleared by shutdown
        // while this coroutine is suspended. start_monitor fills the entry before spawning; if it
        // were gone, at() would throw into the handler below.
        const ActiveSubmission active = s->active.at(job_id);
        auto context = std::make_shared<MonitorContext>(MonitorContext{s, job_id, attempt_id, std::nullopt});
        // The provider's success is already recorded when a finalisation was
        // interrupted: the stream would replay nothing, so verify at once.
        if (!provider_success_recorded(s->repository, attempt_id)) {
            // The lambda is not a coroutine itself. It passes the shared context to sink_events as
            // an argument, so the context lives in that coroutine's frame and does not depend on
            // how long the sink object lives.
            compute::EventSink sink = [context](std::vector<BackendEvent> events) {
                return sink_events(context, std::move(events));
            };
            // The cursor is the one stored on the attempt when the monitor was started, so a
            // resumed stream need not begin again from the first event.
            co_await active.backend->stream_events(active.submission, cursor.value(), std::move(sink));
        }
        // Success leads to finalize and failure to a checkpoint capture, while another terminal
        // state, such as canceled, needs no further work. The last branch covers a run that saw no
        // terminal event although success is in the store; it rereads the job first, because the
        // job may have ended already.
        if (context->terminal == JobState::succeeded) {
            co_await s->finalize(job_id, attempt_id, active.backend, active.submission, task);
        } else if (context->terminal == JobState::failed) {
            co_await s->capture_checkpoint_after_failure(job_id, attempt_id, active.backend, active.submission);
        } else if (!context->terminal && provider_success_recorded(s->repository, attempt_id)) {
            const std::optional<Job> job = s->repository.get_job(job_id);
            if (job && awaits_finalisation(job->state))
                co_await s->finalize(job_id, attempt_id, active.backend, active.submission, task);
        }
    } catch (...) {
        // A handler may not contain co_await, so the exception is carried out of it and dealt with
        // below. The other coroutines here keep a failure pointer for the same reason.
        failure = std::current_exception();
    }
    if (failure) {
        // May wait for the stop grace before answering, so the job can have moved by the time
        // fail_if_possible runs; that method reads the job's state afresh.
        const bool record = co_await s->should_record_failure(failure, task);
        if (record) s->fail_if_possible(job_id, attempt_id, safe_failure_message("Monitoring failed", failure));
        // Rethrown even when nothing was recorded, so that the completion handler in start_monitor
        // receives it and can keep it for wait and cancel.
        std::rethrow_exception(failure);
    }
}

// Registers the submission and spawns a monitor unless one is still running for the job. It
// returns at once; the monitor reports its end through the MonitorTask.
void start_monitor(const std::shared_ptr<Orchestrator::State>& s, const asio::any_io_executor& executor,
                   const JobAttempt& attempt, std::shared_ptr<ComputeBackend> backend, const Submission& submission) {
    const Uuid job_id = attempt.job_id;
    // Must come before the spawn, as run_monitor looks the entry up. If a monitor is already
    // running, the entry is replaced but that monitor goes on with the copy it took.
    s->active[job_id] = ActiveSubmission{std::move(backend), submission};
    if (auto running = s->task_of(job_id); running && !running->finished) return;
    auto task = std::make_shared<MonitorTask>(executor);
    // The map holds a weak reference. What keeps the task alive is the monitor's own parameter and
    // the completion handler, so an entry lapses by itself once both are gone.
    s->tasks[job_id] = task;
    // Runs when the monitor ends, whether normally or by an exception. finished and error are set
    // before the waiters are woken, because await_task tests finished on waking and wait reads
    // error straight afterwards.
    auto on_done = [s, task, job_id](std::exception_ptr error) {
        task->finished = true;
        // A monitor that was told to stop ends with a cancellation error, which is dropped so that
        // waiters do not take the stop for a failure of the job.
        if (!task->cancel_requested) task->error = error;
        // Erases the entry only if it still refers to this task; shutdown may have cleared the
        // map, or a newer monitor may have taken the place.
        if (auto found = s->tasks.find(job_id); found != s->tasks.end() && found->second.lock() == task)
            s->tasks.erase(found);
        // The active submission belongs to the monitor that ran with it;
        // a newer monitor of the same job keeps its own.
        if (!s->tasks.count(job_id)) s->active.erase(job_id);
        // Wakes every coroutine waiting on the task. done serves as a notification here, not as a
        // clock.
        task->done.cancel();
    };
    // The bound slot is what lets shutdown reach the coroutine through task->signal. A coroutine
    // spawned this way reacts by default to terminal cancellation only, which is the type shutdown
    // emits. The handler holds the task, and with it the signal, until the monitor is over.
    asio::co_spawn(executor, run_monitor(s, task, job_id, attempt.id, attempt.provider_event_cursor),
                   asio::bind_cancellation_slot(task->signal.slot(), std::move(on_done)));
}

// Waits until the task has ended; raises only when the waiter itself is
// cancelled.
asio::awaitable<void> await_task(std::shared_ptr<MonitorTask> task) {
    while (!task->finished) {
        boost::system::error_code ignored;
        // The normal wake-up is done.cancel(), which completes the wait with operation_aborted.
        // The code is therefore ignored, as it cannot tell the task's end from a cancellation of
        // the waiter.
        co_await task->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // The coroutine's own cancellation state settles what the error code could not. A task
        // that has finished takes precedence, so a waiter cancelled at the same moment still
        // returns normally.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (!task->finished && state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// A provider job was submitted but its submission cannot be kept: nobody
// would monitor or cancel it, so ask the provider to cancel it and say so in
// the job's events.
asio::awaitable<void> cancel_orphan(std::shared_ptr<Orchestrator::State> s, Uuid job_id, Uuid attempt_id,
                                    std::shared_ptr<ComputeBackend> backend, Submission submission) {
    persistence::NewEvent event;
    event.job_id = job_id;
    event.attempt_id = attempt_id;
    event.kind = "orphan_cancel";
    std::exception_ptr failure;
    try {
        // An answer of any kind becomes the text and payload of one event, and an exception
        // becomes the same event with both flags false. Neither is raised, so fail_launch can go
        // on to fail the job.
        const compute::CancelResult result = co_await backend->cancel(submission);
        event.message = "Canceled provider job " + submission.provider_job_id +
                        ", whose submission could not be recorded.";
        event.provider_payload = Json::object({{"provider_job_id", submission.provider_job_id},
                                               {"accepted", result.accepted},
                                               {"confirmed", result.confirmed}});
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        event.message = failure_sentence("Cancellation of provider job " + submission.provider_job_id +
                                             ", whose submission could not be recorded, failed",
                                         failure);
        event.provider_payload = Json::object({{"provider_job_id", submission.provider_job_id},
                                               {"accepted", false},
                                               {"confirmed", false}});
    }
    try {
        s->repository.append_event(event);
    } catch (const std::exception&) {
        // Best effort: the cancellation itself has been asked for.
    }
}

// A launch step failed. A cancellation of ours passes through untouched;
// anything else cancels the submission the provider already holds, fails
// the job and raises the failure text, whose first words are `prefix` in the
// job's events and `raised_prefix` in the error, with the failure as cause.
asio::awaitable<void> fail_launch(std::shared_ptr<Orchestrator::State> s, Uuid job_id, Uuid attempt_id,
                                  std::shared_ptr<ComputeBackend> backend, std::optional<Submission> live,
                                  std::exception_ptr failure, std::string prefix, std::string raised_prefix) {
    // No monitor exists yet during a launch, hence the null task; the stop flag and the kind of
    // error decide alone.
    const bool record = co_await s->should_record_failure(failure, nullptr);
    // Leaves the job in the state it had reached. A launch stopped after its first transition
    // stays in staging, which is the state resume_staging accepts.
    if (!record) std::rethrow_exception(failure);
    if (live) co_await cancel_orphan(s, job_id, attempt_id, backend, *live);
    const std::string message = safe_failure_message(prefix, failure);
    s->fail_if_possible(job_id, attempt_id, message);
    // Cuts prefix.size() characters off the message and puts raised_prefix in front, so the
    // message must begin with prefix. "Staging recovery failed" has 23 characters; whatever
    // follows them is kept behind "staging recovery failed". As this throws too, the coroutine has
    // no path that returns normally.
    raise_with_cause(raised_prefix + message.substr(prefix.size()), failure);
}

// Asks the provider to stop the job, and asks again after a growing pause
// for as long as the request does not reach it (the scheduler's controller
// down, the login host unreachable), each failure an event on the job. Ends
// once the provider accepted it or knows the job's end, once the job left
// canceling or its monitor ended, at a stop, or when a later cancel call
// took over.
asio::awaitable<void> send_cancel_until_accepted(std::shared_ptr<Orchestrator::State> s, Uuid job_id,
                                                 std::uint64_t call, ActiveSubmission target,
                                                 std::shared_ptr<asio::cancellation_signal> signal) {
    Duration pause = s->options.cancel_retry_first;
    for (;;) {
        std::exception_ptr failure;
        compute::CancelResult result;
        try {
            result = co_await target.backend->cancel(target.submission);
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled request or a stop ends the loop without an event, since the request itself
        // was not refused.
        if ((failure && is_cancellation(failure)) || s->stopping) co_return;
        if (!failure && (result.accepted || result.confirmed)) co_return;
        // Tells whether another try has a purpose: this must still be the newest cancel call, the
        // submission must still be active and the job must still be canceling. It is asked before
        // reporting a failure and again after the pause, as each of these can change while the
        // coroutine is suspended.
        const auto still_wanted = [&] {
            const auto call_now = s->cancel_calls.find(job_id);
            if (call_now == s->cancel_calls.end() || call_now->second != call) return false;
            if (!s->active.count(job_id)) return false;
            const std::optional<Job> job = s->repository.get_job(job_id);
            return job && job->state == JobState::canceling;
        };
        if (!still_wanted()) co_return;
        persistence::NewEvent event;
        event.job_id = job_id;
        event.kind = "cancel_failed";
        event.state = JobState::canceling;
        // Rounds up to whole seconds, so a short pause is not announced as 0 s: a count of 1500
        // gives 2499 / 1000 = 2, and 1000 gives 1999 / 1000 = 1.
        const auto seconds = std::to_string((pause.count() + 999) / 1000);
        // There are three wordings: a failure with showable text quotes it, one without gives just
        // the kind of exception, and an answer that refused the request reports the provider's
        // state, cut to 64 and redacted.
        event.message =
            failure ? (shown_text(failure) ? failure_sentence("Cancellation request failed", failure) +
                                                 " It is sent again in " + seconds + " s."
                                           : "Cancellation request failed (" +
                                                 std::string(exception_kind_name(failure)) + "); it is sent again in " +
                                                 seconds + " s.")
                    : "The provider did not accept the cancellation request (provider state " +
                          redact_sensitive_text(text::cut(result.status.provider_state, 64)) + "); it is sent again in " +
                          seconds + " s.";
        event.provider_payload = Json::object({{"provider_job_id", target.submission.provider_job_id},
                                               {"accepted", false},
                                               {"confirmed", false}});
        try {
            s->repository.append_event(event);
        } catch (const std::exception&) {
            // The request is sent again all the same.
        }
        std::exception_ptr interrupted;
        try {
            co_await s->options.sleep(pause);
        } catch (...) {
            interrupted = std::current_exception();
        }
        // An interrupted sleep means that this loop was cancelled, normally by shutdown, so no
        // further request is sent.
        if (interrupted || s->stopping || !still_wanted()) co_return;
        // Doubles the pause up to the configured last value. With 5 s first and 60 s last the
        // pauses are 5, 10, 20, 40, 60, 60. The inner max keeps a last value smaller than the
        // first from shortening the pause.
        pause = std::min(pause * 2, std::max(s->options.cancel_retry_last, s->options.cancel_retry_first));
    }
}

// The bundle for an attempt, built and prepared on the worker pool.
asio::awaitable<compute::JobBundle> attempt_bundle(std::shared_ptr<Orchestrator::State> s, domain::RunSpec run_spec,
                                                   JobAttempt attempt, std::optional<CheckpointRecovery> recovery) {
    // Both closures own copies of what they use, the state included, because they run on a pool
    // thread while this coroutine is suspended.
    auto build = [s, run_spec] { return s->bundle_builder(run_spec); };
    compute::JobBundle compiled = co_await offload(std::move(build));
    auto prepare = [s, compiled, attempt, recovery] { return s->prepare_attempt_bundle(compiled, attempt, recovery); };
    compute::JobBundle prepared = co_await offload(std::move(prepare));
    co_return prepared;
}

}  // namespace

// ------------------------------------------------------------------ state

std::shared_ptr<MonitorTask> Orchestrator::State::task_of(const Uuid& job_id) const {
    // Gives null both for a job without an entry and for an entry whose task is already gone. A
    // task that is returned may have finished, so callers test that as well.
    const auto found = tasks.find(job_id);
    return found == tasks.end() ? nullptr : found->second.lock();
}

// Gives null when no backend is registered for the type; the callers turn that into an error
// naming it.
std::shared_ptr<ComputeBackend> Orchestrator::State::backend_for(domain::ComputeBackendType type) const {
    auto found = backends.find(type);
    return found == backends.end() ? nullptr : found->second;
}

fs::path Orchestrator::State::attempt_directory(const Uuid& job_id, const Uuid& attempt_id) const {
    return artifact_root / job_id.str() / attempt_id.str();
}

// Moves the job to failed if its present state allows it and otherwise does nothing, so error
// paths can call it without knowing how far the job got. Missing, ended and draft jobs are left as
// they are.
void Orchestrator::State::fail_if_possible(const Uuid& job_id, const std::optional<Uuid>& attempt_id,
                                           const std::string& message) {
    const std::optional<Job> job = repository.get_job(job_id);
    if (!job || domain::is_terminal(job->state) || job->state == JobState::draft) return;
    if (!domain::can_transition(job->state, JobState::failed)) return;
    TransitionOptions options;
    // Ties the write to the state just read. If the job moves in between, the repository raises a
    // conflict, which is swallowed below, instead of overwriting the newer state.
    options.expected_state = job->state;
    options.event_kind = "state";
    options.event_message = message;
    options.event_attempt_id = attempt_id;
    try {
        repository.transition_job(job_id, JobState::failed, options);
    } catch (const persistence::StateConflictError&) {
        // Someone else moved the job meanwhile; their move stands.
    }
}

// Decides whether an error is the job's own or a side effect of stopping. It checks at once, waits
// for stop_grace and checks again, so an error that arrives just before a stop is not written down
// as a job failure. With a grace of zero there is no wait. A null task means there is no monitor
// to ask about.
asio::awaitable<bool> Orchestrator::State::should_record_failure(std::exception_ptr error,
                                                                 std::shared_ptr<MonitorTask> task) {
    if (stopping || (task && task->cancel_requested) || is_cancellation(error)) co_return false;
    if (options.stop_grace.count() > 0) {
        std::exception_ptr interrupted;
        try {
            co_await options.sleep(options.stop_grace);
        } catch (...) {
            interrupted = std::current_exception();
        }
        // The wait itself was cut short, which is treated like a stop: nothing is recorded.
        if (interrupted) co_return false;
    }
    co_return !(stopping || (task && task->cancel_requested));
}

// ----------------------------------------------------------- orchestrator

Orchestrator::Orchestrator(persistence::SQLiteRepository& repository, BundleBuild bundle_builder,
                           BackendMap backends, fs::path artifact_root, OrchestratorOptions options) {
    fs::create_directories(artifact_root);
    state_ = std::shared_ptr<State>(new State{repository, std::move(bundle_builder), std::move(backends),
                                              resolve_path(artifact_root), std::move(options), false, {}, {}, {}, {}, {}});
    // A plain pointer, because State owns the Checkpoints that hold this callback; a shared
    // pointer would make the state keep itself alive. The backend pointer handed out stays valid
    // because the state's backends map still owns the object.
    State* s = state_.get();
    state_->checkpoints = std::make_unique<Checkpoints>(
        repository, s->artifact_root, [s](domain::ComputeBackendType type) { return s->backend_for(type).get(); });
}

Orchestrator::~Orchestrator() {
    // Monitors still running hold the state; they must not record anything
    // once their owner is gone.
    state_->stopping = true;
    // A destructor cannot await, so it just sets flags that should_record_failure and the
    // completion handlers read. Signalling the monitors and waiting for their end is the work of
    // shutdown, which has to be awaited before.
    for (auto& [id, entry] : state_->tasks)
        if (auto task = entry.lock()) task->cancel_requested = true;
}

const fs::path& Orchestrator::artifact_root() const { return state_->artifact_root; }

bool Orchestrator::has_monitor(const Uuid& job_id) const {
    const std::shared_ptr<MonitorTask> task = state_->task_of(job_id);
    return task && !task->finished;
}

bool Orchestrator::has_active_submission(const Uuid& job_id) const { return state_->active.count(job_id) > 0; }

// Sets the flag without touching running monitors: from here on failures are not recorded and
// cancel loops end at their next check. shutdown still has to be awaited to end the monitors.
void Orchestrator::begin_shutdown() noexcept { state_->stopping = true; }

bool Orchestrator::stopping() const noexcept { return state_->stopping; }

// Takes a validating job through profile validation, the choice of an attempt, staging and
// submission, and returns the attempt once its monitor is started. Errors up to the creation of
// the attempt are raised directly; those from the staging transition onwards go through
// fail_launch.
asio::awaitable<JobAttempt> Orchestrator::launch(Uuid job_id, Uuid profile_id, std::optional<std::string> lease_owner) {
    // Keeps the state alive across suspensions; the rest of the coroutine uses s and not this.
    std::shared_ptr<State> s = state_;
    const std::optional<Job> found = s->repository.get_job(job_id);
    if (!found) throw LookupError(lookup_text(job_id));
    const Job job = *found;
    if (job.state != JobState::validating)
        throw OrchestrationError("job " + job_id.str() + " must be validating before launch, not " +
                                 state_text(job.state));
    // A job without a stored target accepts whichever profile is asked for; one with a target
    // accepts that profile alone.
    if (job.target_profile_id && *job.target_profile_id != profile_id)
        throw OrchestrationError("requested compute profile does not match the persisted job target");

    const std::optional<ComputeProfile> found_profile = s->repository.get_compute_profile(profile_id);
    if (!found_profile) throw LookupError(lookup_text(profile_id));
    const ComputeProfile profile = *found_profile;
    std::shared_ptr<ComputeBackend> backend = s->backend_for(profile.backend_type);
    if (!backend)
        throw OrchestrationError("no backend implementation for " + std::string(domain::to_text(profile.backend_type)));

    const compute::ValidationReport report = co_await backend->validate_profile(profile);
    if (!report.ok()) {
        const std::string details = join_issue_messages(report);
        TransitionOptions options;
        // Validation was awaited, so the job may have moved meanwhile; the expected state keeps
        // this failure from being written over such a move.
        options.expected_state = JobState::validating;
        options.event_kind = "state";
        options.event_message = "Compute profile validation failed: " + details;
        s->repository.transition_job(job_id, JobState::failed, options);
        throw OrchestrationError(details);
    }

    const std::optional<domain::RunSpec> found_spec = s->repository.get_run_spec(job.run_spec_id);
    if (!found_spec) throw OrchestrationError("RunSpec missing for job " + job_id.str());
    const domain::RunSpec run_spec = *found_spec;
    const std::vector<JobAttempt> attempts = s->repository.list_attempts(job_id);

    // A checkpoint is sought only under a periodic policy and when there is an earlier attempt to
    // continue from. Empty means starting from the beginning.
    std::optional<CheckpointRecovery> recovery;
    if (run_spec.checkpoint_policy.mode == domain::CheckpointMode::periodic && !attempts.empty())
        recovery = co_await s->launch_recovery(job, run_spec, attempts.back());

    JobAttempt attempt;
    bool created = false;
    // Reuses the latest attempt if it has no provider job and is no older than the job's last
    // update, as when a launch broke off between creating the attempt and the move to staging.
    // With the job updated at 10:00, an attempt from 10:01 is reused; if the job was updated again
    // at 10:05, a new attempt is made.
    if (!attempts.empty() && !attempts.back().provider_job_id && attempts.back().created_at >= job.updated_at) {
        attempt = attempts.back();
        if (attempt.profile_id != profile_id || attempt.backend_type != profile.backend_type)
            throw OrchestrationError("incomplete attempt belongs to another compute profile");
        // The checkpoint already bound to the reused attempt replaces the one chosen above, so the
        // bundle agrees with the stored attempt.
        recovery = s->checkpoint_recovery_for_attempt(attempt);
    } else {
        persistence::NewAttempt request;
        request.job_id = job_id;
        request.profile_id = profile_id;
        request.backend_type = profile.backend_type;
        request.idempotency_key =
            attempt_idempotency_key(job_id, profile_id, static_cast<std::int64_t>(attempts.size()) + 1);
        // Stores the choice of checkpoint with the attempt. A reused attempt and resume_staging
        // then ask for the recovery belonging to the attempt instead of choosing anew.
        if (recovery) {
            request.checkpoint_artifact_id = recovery->lineage_artifact.id;
            request.checkpoint_sha256 = recovery->lineage_artifact.sha256;
        }
        attempt = s->repository.create_attempt(request);
        created = true;
    }

    // Written for new attempts that have a parent, that is for retries. A reused attempt is
    // skipped, so it does not get a second plan from here.
    if (created && attempt.parent_attempt_id) {
        persistence::NewEvent plan;
        plan.job_id = job_id;
        plan.attempt_id = attempt.id;
        plan.kind = "recovery_plan";
        plan.message = recovery ? "Retry is bound to a checksum-verified GROMACS checkpoint; the worker will "
                                  "validate it before continuation."
                                : "No verified checkpoint is available; this retry will restart from the beginning.";
        plan.provider_payload = Json::object(
            {{"parent_attempt_id", attempt.parent_attempt_id->str()},
             {"checkpoint_artifact_id", attempt.checkpoint_artifact_id ? Json(attempt.checkpoint_artifact_id->str()) : Json()},
             {"checkpoint_sha256", attempt.checkpoint_sha256 ? Json(*attempt.checkpoint_sha256) : Json()}});
        s->repository.append_event(plan);
    }

    // Declared outside the try block so that the failure path can tell whether the provider
    // already holds a job that must be cancelled.
    std::optional<Submission> submitted;
    std::exception_ptr failure;
    try {
        TransitionOptions to_staging;
        to_staging.expected_state = JobState::validating;
        to_staging.lease_owner = lease_owner;
        to_staging.event_kind = "state";
        to_staging.event_message = "RunSpec validated; staging immutable job bundle.";
        to_staging.event_attempt_id = attempt.id;
        // The move to staging comes before the slow work. If another caller has already moved the
        // job, the expected state makes this raise before anything is staged.
        s->repository.transition_job(job_id, JobState::staging, to_staging);

        const compute::JobBundle bundle = co_await attempt_bundle(s, run_spec, attempt, recovery);
        const compute::StagedJob staged = co_await backend->stage(bundle, profile);
        const Submission submission = co_await backend->submit(staged, profile);
        // Set before the next write: if storing the provider ids throws, fail_launch still knows
        // of the running provider job and can cancel it.
        submitted = submission;
        // The ids are stored before the job becomes submitted. If the process ends between the two
        // writes, resume_staging finds a staging job with complete ids and restores that
        // submission instead of submitting again.
        attempt = s->repository.update_attempt_provider(attempt.id, provider_update(staged, submission));

        TransitionOptions to_submitted;
        to_submitted.expected_state = JobState::staging;
        to_submitted.event_kind = "state";
        to_submitted.event_message = "Submitted as " + submission.provider_job_id + ".";
        to_submitted.event_attempt_id = attempt.id;
        s->repository.transition_job(job_id, JobState::submitted, to_submitted);
    } catch (...) {
        failure = std::current_exception();
    }
    // fail_launch ends by throwing on each of its paths, so the code below runs only when
    // submitted holds a value.
    if (failure)
        co_await fail_launch(s, job_id, attempt.id, backend, submitted, failure, "Launch failed", "Launch failed");

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    start_monitor(s, executor, attempt, backend, *submitted);
    co_return attempt;
}

// Finishes a launch that broke off in staging, using the latest stored attempt and not a new one.
// Depending on what that attempt recorded, it either reconnects to the provider's job or builds,
// stages and submits again, then moves the job to submitted and starts the monitor.
asio::awaitable<JobAttempt> Orchestrator::resume_staging(Uuid job_id, std::optional<std::string> lease_owner) {
    std::shared_ptr<State> s = state_;
    const std::optional<Job> found = s->repository.get_job(job_id);
    if (!found) throw LookupError(lookup_text(job_id));
    const Job job = *found;
    if (job.state != JobState::staging)
        throw OrchestrationError("job " + job_id.str() + " is not awaiting staging recovery");
    const std::vector<JobAttempt> attempts = s->repository.list_attempts(job_id);
    if (attempts.empty()) throw OrchestrationError("staging job " + job_id.str() + " has no persisted attempt");
    JobAttempt attempt = attempts.back();
    const std::optional<ComputeProfile> found_profile = s->repository.get_compute_profile(attempt.profile_id);
    if (!found_profile) throw OrchestrationError("compute profile " + attempt.profile_id.str() + " is unavailable");
    const ComputeProfile profile = *found_profile;
    std::shared_ptr<ComputeBackend> backend = s->backend_for(attempt.backend_type);
    if (!backend)
        throw OrchestrationError("no backend implementation for " + std::string(domain::to_text(attempt.backend_type)));

    std::optional<Submission> live;  // a submission the provider knows, once we hold it
    std::exception_ptr failure;
    try {
        Submission submission;
        // All three values are needed to rebuild the submission. With any of them missing, the
        // attempt counts as not submitted and takes the other branch.
        if (attempt.staged_job_id && attempt.provider_job_id && attempt.submitted_at) {
            submission = submission_of(attempt);
            co_await backend->restore_submission(submission, profile);
            live = submission;
        } else {
            const std::optional<domain::RunSpec> run_spec = s->repository.get_run_spec(job.run_spec_id);
            if (!run_spec) throw OrchestrationError("RunSpec missing for job " + job_id.str());
            std::optional<CheckpointRecovery> recovery = s->checkpoint_recovery_for_attempt(attempt);
            const compute::JobBundle bundle = co_await attempt_bundle(s, *run_spec, attempt, recovery);
            const compute::StagedJob staged = co_await backend->stage(bundle, profile);
            submission = co_await backend->submit(staged, profile);
            // Set before the ids are stored, as in launch, so a failed write still leads to the
            // cancellation of the new provider job.
            live = submission;
            attempt = s->repository.update_attempt_provider(attempt.id, provider_update(staged, submission));
        }
        TransitionOptions to_submitted;
        to_submitted.expected_state = JobState::staging;
        to_submitted.lease_owner = lease_owner;
        to_submitted.event_kind = "recovery";
        to_submitted.event_message = "Recovered staged attempt as " + submission.provider_job_id + ".";
        to_submitted.event_attempt_id = attempt.id;
        s->repository.transition_job(job_id, JobState::submitted, to_submitted);
    } catch (...) {
        failure = std::current_exception();
    }
    // Does not return normally, so live is set when the monitor is started below.
    if (failure)
        co_await fail_launch(s, job_id, attempt.id, backend, live, failure, "Staging recovery failed",
                             "staging recovery failed");

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    start_monitor(s, executor, attempt, backend, *live);
    co_return attempt;
}

// Reattaches a monitor to a job that was already submitted, for instance after a restart. It
// changes no job state: a failure is raised to the caller and the job stays as it was, so the call
// can be repeated.
asio::awaitable<JobAttempt> Orchestrator::resume(Uuid job_id) {
    std::shared_ptr<State> s = state_;
    const std::optional<Job> found = s->repository.get_job(job_id);
    if (!found) throw LookupError(lookup_text(job_id));
    const JobState state = found->state;
    if (state == JobState::draft || state == JobState::validating || state == JobState::staging)
        throw OrchestrationError("job " + job_id.str() + " has no restorable provider submission in " +
                                 state_text(state));
    if (domain::is_terminal(state))
        throw OrchestrationError("terminal job " + job_id.str() + " does not need provider restoration");
    const std::vector<JobAttempt> attempts = s->repository.list_attempts(job_id);
    if (attempts.empty()) throw OrchestrationError("job " + job_id.str() + " has no persisted attempt");
    const JobAttempt attempt = attempts.back();
    if (!attempt.staged_job_id || !attempt.provider_job_id || !attempt.submitted_at)
        throw OrchestrationError("attempt " + attempt.id.str() + " has incomplete provider submission data");
    const std::optional<ComputeProfile> profile = s->repository.get_compute_profile(attempt.profile_id);
    if (!profile) throw OrchestrationError("compute profile " + attempt.profile_id.str() + " is unavailable");
    std::shared_ptr<ComputeBackend> backend = s->backend_for(attempt.backend_type);
    if (!backend)
        throw OrchestrationError("no backend implementation for " + std::string(domain::to_text(attempt.backend_type)));

    const Submission submission = submission_of(attempt);
    // Comes before the monitor so that the backend knows the submission when streaming begins. If
    // it throws, no monitor is started.
    co_await backend->restore_submission(submission, *profile);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    start_monitor(s, executor, attempt, backend, submission);
    co_return attempt;
}

// Ends a canceling job that has nothing running at the provider. It returns true when it moved the
// job to canceled, and false when the job is in another state, is being handled in this process,
// or has a provider submission that must be cancelled first.
asio::awaitable<bool> Orchestrator::finish_unsubmitted_cancel(Uuid job_id) {
    std::shared_ptr<State> s = state_;
    const std::optional<Job> found = s->repository.get_job(job_id);
    if (!found) throw LookupError(lookup_text(job_id));
    if (found->state != JobState::canceling || s->active.count(job_id) || has_monitor(job_id)) co_return false;
    const std::vector<JobAttempt> attempts = s->repository.list_attempts(job_id);
    std::optional<Uuid> attempt_id;
    if (!attempts.empty()) {
        const JobAttempt& attempt = attempts.back();
        // The submission is fully recorded, so there is a provider job to restore through resume,
        // which accepts a canceling job.
        if (attempt.staged_job_id && attempt.provider_job_id && attempt.submitted_at) co_return false;
        attempt_id = attempt.id;
        // Whatever the launch may have started can only be looked for
        // through the attempt's backend.
        const std::optional<ComputeProfile> profile = s->repository.get_compute_profile(attempt.profile_id);
        if (!profile) throw OrchestrationError("compute profile " + attempt.profile_id.str() + " is unavailable");
        std::shared_ptr<ComputeBackend> backend = s->backend_for(attempt.backend_type);
        if (!backend)
            throw OrchestrationError("no backend implementation for " +
                                     std::string(domain::to_text(attempt.backend_type)));
        const std::optional<Submission> started = co_await backend->find_unrecorded_submission(attempt.id, *profile);
        // The provider did take the job although its ids were not stored. Storing them now makes
        // the attempt complete, so that resume can attach to it; calling the job canceled here
        // would leave the provider's job running.
        if (started) {
            persistence::AttemptProviderUpdate update;
            update.staged_job_id = started->staged_job_id;
            update.provider_job_id = started->provider_job_id;
            update.provider_state = "SUBMITTED";
            update.provider_metadata = started->metadata;
            update.submitted_at = started->submitted_at;
            s->repository.update_attempt_provider(attempt.id, update);
            persistence::NewEvent event;
            event.job_id = job_id;
            event.attempt_id = attempt.id;
            event.kind = "recovery";
            event.message = "Recovered staged attempt as " + started->provider_job_id + ".";
            s->repository.append_event(event);
            co_return false;
        }
    }
    TransitionOptions options;
    // The backend was awaited above, so the move is made only if the job is still canceling.
    options.expected_state = JobState::canceling;
    options.event_kind = "state";
    options.event_message = "Canceled before provider submission.";
    options.event_attempt_id = attempt_id;
    s->repository.transition_job(job_id, JobState::canceled, options);
    co_return true;
}

// Moves the job to canceling, starts the request loop and then waits as wait_for says. It needs an
// active submission in this process; a job without one has to go through resume or
// finish_unsubmitted_cancel.
asio::awaitable<Job> Orchestrator::cancel(Uuid job_id, CancelWait wait_for) {
    std::shared_ptr<State> s = state_;
    const std::optional<Job> job = s->repository.get_job(job_id);
    if (!job) throw LookupError(lookup_text(job_id));
    auto active = s->active.find(job_id);
    if (active == s->active.end())
        throw OrchestrationError("No active in-process submission is available for cancellation.");
    // A copy, because the map entry is erased when the monitor ends, while the request loop may
    // still be using the submission.
    const ActiveSubmission target = active->second;
    // A repeated call on a canceling job skips the transition and its event but still sends a new
    // request.
    if (job->state != JobState::canceling && domain::can_transition(job->state, JobState::canceling)) {
        TransitionOptions options;
        options.expected_state = job->state;
        options.event_kind = "state";
        options.event_message = "Cancellation requested.";
        s->repository.transition_job(job_id, JobState::canceling, options);
    }
    // The request goes on by itself: a scheduler's cancel may wait a long
    // while for the job's end, and one that fails is sent again until the
    // monitor sees the end.
    const std::uint64_t call = ++s->cancel_calls[job_id];
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Listed so that shutdown can end the loop; the completion handler takes the signal out again.
    // The coroutine and the handler both hold the signal, as its slot must exist for as long as
    // the loop runs.
    s->cancel_loops.push_back(signal);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, send_cancel_until_accepted(s, job_id, call, target, signal),
                   asio::bind_cancellation_slot(signal->slot(), [s, signal](std::exception_ptr) {
                       std::erase(s->cancel_loops, signal);
                   }));
    if (wait_for == CancelWait::until_monitor_ends) {
        Job after = co_await wait(job_id);
        co_return after;
    }
    // Gives the monitor a limited time to see the job's end, so a quick cancellation is answered
    // with the final state. Without a monitor the stored job is returned at once.
    if (std::shared_ptr<MonitorTask> task = s->task_of(job_id)) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(executor, s->options.cancel_answer_limit);
        boost::system::error_code ignored;
        // Whichever side ends first cancels the other. When the time runs out, await_task is
        // cancelled and its error is discarded with the losing side, while the monitor itself goes
        // on.
        co_await (await_task(task) || limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
        if (task->finished && task->error) std::rethrow_exception(task->error);
    }
    // Read again, since the monitor may have moved the job. After a timeout the answer may still
    // be canceling.
    const std::optional<Job> after = s->repository.get_job(job_id);
    if (!after) throw LookupError(lookup_text(job_id));
    co_return *after;
}

// Waits without a time limit for the monitor to end and raises the error it kept, if any. Without
// a monitor it returns the stored job at once, whatever its state.
asio::awaitable<Job> Orchestrator::wait(Uuid job_id) {
    std::shared_ptr<State> s = state_;
    // The strong reference is needed after the wait as well: the completion handler drops the map
    // entry, and error is read from the task itself.
    if (std::shared_ptr<MonitorTask> task = s->task_of(job_id)) {
        co_await await_task(task);
        if (task->error) std::rethrow_exception(task->error);
    }
    const std::optional<Job> job = s->repository.get_job(job_id);
    if (!job) throw LookupError(lookup_text(job_id));
    co_return *job;
}

asio::awaitable<void> Orchestrator::shutdown() {
    std::shared_ptr<State> s = state_;
    s->stopping = true;
    // Strong references are collected first because the completion handlers erase entries from
    // s->tasks as the monitors end, which would disturb a loop over the map.
    std::vector<std::shared_ptr<MonitorTask>> tasks;
    for (auto& [id, entry] : s->tasks)
        if (auto task = entry.lock()) tasks.push_back(std::move(task));
    for (auto& task : tasks) {
        // Set before the signal, so that the monitor's failure check and its completion handler
        // both see a requested stop and neither records nor keeps the resulting error.
        task->cancel_requested = true;
        task->signal.emit(asio::cancellation_type::terminal);
    }
    // The maps are cleared only after every monitor has ended, since their completion handlers
    // still look into them.
    for (auto& task : tasks) co_await await_task(task);
    // A copy, because each ending loop erases its signal from the original list.
    const auto loops = s->cancel_loops;
    for (auto& loop : loops) loop->emit(asio::cancellation_type::terminal);
    s->tasks.clear();
    s->active.clear();
}

}  // namespace quvela::jobs
