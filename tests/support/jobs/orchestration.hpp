// Test support for the orchestrator and the worker: a scripted provider that
// the test drives event by event, a backend over it whose operations can be
// held at a gate or made to fail, a sleep that ends only when the test says
// time has passed, and a harness with a real store in a temporary directory.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <set>
#include <variant>
#include <vector>

#include "compute/protocol/identity.hpp"
#include "compute/resume/local_filesystem_transport.hpp"
#include "core/digest.hpp"
#include "domain/state_machine.hpp"
#include "jobs/orchestrator.hpp"
#include "persistence/repository.hpp"
#include "support/error_text.hpp"
#include "support/eventually.hpp"
#include "support/persistence/store.hpp"
#include "support/temp_dir.hpp"

namespace quvela::jobs::testing {

namespace fs = std::filesystem;
using compute::BackendEvent;
using compute::BackendEventKind;
using domain::JobState;

// Raises operation_aborted when the calling coroutine itself has been cancelled. The waits below
// discard their error code, because a timer cancelled to wake a waiter reports the same error as a
// cancelled wait; the coroutine's own cancellation state tells the two apart.
inline asio::awaitable<void> throw_if_cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

// Holds whoever passes it until the test opens it.
class Gate {
public:
    // The timer never expires by itself, so a waiter resumes only through open() or its own
    // cancellation.
    explicit Gate(asio::io_context& context) : timer_(context, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> pass() {
        // Counted before the wait, so a test can turn the loop until arrivals() grows and know
        // that an operation is being held right now.
        ++arrivals_;
        // An open gate is passed without waiting. A wake while it is still closed either raises,
        // if the coroutine was cancelled, or leads to another wait.
        while (!open_) {
            boost::system::error_code ignored;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (!open_) co_await throw_if_cancelled();
        }
    }
    void open() {
        // The flag stays set, so later arrivals go straight through; the cancel wakes everyone
        // already waiting on the one timer.
        open_ = true;
        timer_.cancel();
    }
    int arrivals() const { return arrivals_; }

private:
    asio::steady_timer timer_;
    bool open_ = false;
    int arrivals_ = 0;
};

// Sleeps that end when the test calls tick(); a cancelled sleep raises. The
// sleeps share their state, so one still unwinding may outlive this object.
class ManualSleep {
public:
    explicit ManualSleep(asio::io_context& context) : state_(std::make_shared<Shared>(context)) {}
    Sleep sleep() {
        std::shared_ptr<Shared> state = state_;
        return [state](std::chrono::milliseconds duration) { return wait(state, duration); };
    }
    void tick() {
        // Ends only the sleeps pending at this moment; one that begins afterwards needs another
        // tick. `fired` is what lets wait() tell this cancel from a real cancellation, so it has
        // to be set before the sleeper resumes.
        for (auto& p : state_->pending) {
            p->fired = true;
            p->timer.cancel();
        }
        state_->pending.clear();
    }
    std::size_t waiting() const { return state_->pending.size(); }
    const std::vector<std::chrono::milliseconds>& requested() const { return state_->requested; }

private:
    struct Pending {
        explicit Pending(asio::io_context& c) : timer(c, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool fired = false;
    };
    struct Shared {
        explicit Shared(asio::io_context& c) : context(c) {}
        // Held by reference, so the io_context must outlive the shared state's use.
        asio::io_context& context;
        std::vector<std::shared_ptr<Pending>> pending;
        std::vector<std::chrono::milliseconds> requested;
    };
    // Static, with the state taken by value: the coroutine frame then owns its share and depends
    // neither on the ManualSleep nor on the callable that started it.
    static asio::awaitable<void> wait(std::shared_ptr<Shared> state, std::chrono::milliseconds duration) {
        // The duration is recorded but not waited for: a sleep of five minutes and one of a
        // millisecond both end at the next tick().
        state->requested.push_back(duration);
        // Shared between the list and this frame, so the timer survives tick() clearing the list
        // before the sleeper has resumed.
        auto pending = std::make_shared<Pending>(state->context);
        state->pending.push_back(pending);
        boost::system::error_code ignored;
        co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Not fired means cancelled. The entry is still in the list then and is removed here, so
        // that waiting() does not count a sleep that is gone; after a tick the list has already
        // been cleared.
        if (!pending->fired) {
            std::erase(state->pending, pending);
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    std::shared_ptr<Shared> state_;
};

// A provider job as the test scripts it.
struct ProviderJob {
    struct End {};  // the stream ends here without a terminal event
    struct Failure {
        std::exception_ptr error;
    };
    using Item = std::variant<BackendEvent, End, Failure>;

    ProviderJob(asio::io_context& context, std::string id) : id(std::move(id)), notify(context) {}
    std::string id;
    fs::path root;  // what the job writes lands here
    std::vector<Item> script;
    // Holds indexes into `script`. Each new stream reads the script from its beginning, so without
    // this record an old end or failure would stop every later stream at the same place.
    std::set<std::size_t> consumed;  // ends and failures are delivered once
    asio::steady_timer notify;
    int submits = 0;
};

// The provider: outlives backend objects, as real provider jobs outlive the
// control plane.
struct ScriptedProvider {
    explicit ScriptedProvider(asio::io_context& context, fs::path area) : context(context), area(std::move(area)) {}
    asio::io_context& context;
    fs::path area;
    std::map<std::string, std::shared_ptr<ProviderJob>> jobs;
    // Idempotency key to provider job id. It lives here and not in the backend, so a repeated
    // submit finds its job even after the backend object has been replaced.
    std::map<std::string, std::string> by_key;
    int next = 1;

    ProviderJob& job(const std::string& id) { return *jobs.at(id); }
    void push(const std::string& id, ProviderJob::Item item) {
        ProviderJob& j = job(id);
        // The item is stored before the wake. If no stream is waiting, the cancel does nothing and
        // the next stream finds the item in the script.
        j.script.push_back(std::move(item));
        j.notify.cancel();
    }
    void emit(const std::string& id, std::uint64_t sequence, std::optional<JobState> state,
              std::string message = "", BackendEventKind kind = BackendEventKind::state) {
        BackendEvent event;
        event.sequence = Nat(sequence);
        event.provider_job_id = id;
        event.kind = kind;
        event.state = state;
        // An event with a state but no message takes the state's text; one with neither keeps the
        // empty message.
        event.message = message.empty() && state ? std::string(domain::to_text(*state)) : message;
        push(id, domain::build(event));
    }
    void end_stream(const std::string& id) { push(id, ProviderJob::End{}); }
    template <class E>
    void fail_stream(const std::string& id, E error) {
        // The stored exception has the static type E, so an error passed through a reference to
        // its base would be rethrown as the base.
        push(id, ProviderJob::Failure{std::make_exception_ptr(error)});
    }
    // A file the job wrote, relative to its root.
    void write(const std::string& id, const std::string& name, const std::string& content) {
        const fs::path path = job(id).root / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
};

// A backend over the scripted provider. Each operation first passes its gate
// (when one is set) and then its fault (when one is set).
class ScriptedBackend : public compute::ComputeBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<ScriptedProvider> provider) : provider_(std::move(provider)) {}

    // Keyed by the names the operations give to enter(). The pointers do not own their gates, so a
    // gate must outlive whatever waits at it. estimate() and cleanup() do not call enter():
    // neither gates nor faults reach them, and they do not appear in `calls`.
    std::map<std::string, Gate*> gates;
    std::map<std::string, std::function<void()>> faults;
    std::vector<compute::ValidationIssue> issues;
    bool honour_cursor = true;  // false: replay everything, end only at an End
    bool cancel_ends_job = true;  // a cancel makes the provider report canceled
    std::optional<compute::SyncResult> fetch_result;  // replaces what fetch reports
    // Fetches report every file skipped, as found verified in place.
    bool report_skipped = false;

    std::vector<std::string> calls;
    std::vector<std::string> cancelled;  // provider job ids
    std::vector<compute::Submission> restored;
    std::vector<std::pair<std::string, Nat>> stream_cursors;
    int handed = 0;  // events handed to a sink, counted as each is handed over

    asio::awaitable<compute::ValidationReport> validate_profile(domain::ComputeProfile) override {
        co_await enter("validate_profile");
        compute::ValidationReport report;
        report.issues = issues;
        co_return report;
    }
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override {
        co_await enter("discover_capabilities");
        domain::CapabilitySnapshot snapshot;
        snapshot.profile_id = profile.id;
        co_return snapshot;
    }
    asio::awaitable<compute::Estimate> estimate(domain::RunSpec, domain::CapabilitySnapshot) override {
        co_return compute::Estimate{};
    }
    asio::awaitable<compute::StagedJob> stage(compute::JobBundle bundle, domain::ComputeProfile profile) override {
        co_await enter("stage");
        // The stage id and the idempotency key are both derived from these parts, so the two
        // belong to the same bundle and profile.
        const compute::StageIdentityParts parts = compute::stage_identity_parts(bundle, profile.id);
        compute::StagedJob staged;
        staged.id = compute::stage_id(domain::ComputeBackendType::ssh, parts);
        staged.bundle_id = bundle.id;
        staged.run_spec_id = bundle.run_spec_id;
        staged.idempotency_key = compute::idempotency_key(domain::ComputeBackendType::ssh, parts);
        staged.staged_root = (provider_->area / staged.id.str()).string();
        staged.command = bundle.command;
        staged.resources = bundle.resources;
        staged.environment = bundle.environment;
        // Accepts a directory that already exists, so staging into the same root again does not
        // fail and keeps its files.
        fs::create_directories(staged.staged_root);
        co_return domain::build(staged);
    }
    asio::awaitable<compute::Submission> submit(compute::StagedJob staged, domain::ComputeProfile) override {
        co_await enter("submit");
        // A key the provider has seen creates no second job. The first submit makes prov-1 with
        // `submits` at 1; another with the same key returns prov-1 again and raises `submits` to
        // 2, which is how a test sees a repeated submission.
        if (auto found = provider_->by_key.find(staged.idempotency_key); found != provider_->by_key.end()) {
            ProviderJob& job = provider_->job(found->second);
            ++job.submits;
            // Needed here too: after a restart this backend object may not know a job the provider
            // has long accepted.
            known_.insert(job.id);
            co_return submission_for(job, staged);
        }
        const std::string id = "prov-" + std::to_string(provider_->next++);
        auto job = std::make_shared<ProviderJob>(provider_->context, id);
        // The job writes where it was staged, so files from ScriptedProvider::write() are the ones
        // fetch_artifacts() later copies.
        job->root = staged.staged_root;
        job->submits = 1;
        provider_->jobs[id] = job;
        provider_->by_key[staged.idempotency_key] = id;
        known_.insert(id);
        co_return submission_for(*job, staged);
    }
    asio::awaitable<void> restore_submission(compute::Submission submission, domain::ComputeProfile) override {
        co_await enter("restore_submission");
        // Both checks come before the submission is recorded, so a refused one stays unknown and
        // later operations on it still raise. The "root" entry is the one submission_for() puts in
        // the metadata.
        if (!submission.metadata.contains("root")) throw ValueError("submission metadata lacks root");
        if (!provider_->jobs.count(submission.provider_job_id)) throw LookupError(submission.provider_job_id);
        restored.push_back(submission);
        known_.insert(submission.provider_job_id);
    }
    asio::awaitable<compute::BackendStatus> status(compute::Submission submission) override {
        co_await enter("status");
        compute::BackendStatus status;
        status.provider_job_id = known(submission).id;
        // Fixed, whatever the script holds: the progress of a job shows only in its event stream.
        status.state = JobState::submitted;
        status.provider_state = "PENDING";
        co_return status;
    }
    asio::awaitable<void> stream_events(compute::Submission submission, Integer cursor,
                                        compute::EventSink sink) override {
        co_await enter("stream_events");
        ProviderJob& job = known(submission);
        const Nat position(cursor);
        stream_cursors.emplace_back(job.id, position);
        // `next` belongs to this stream alone, which walks the script from the start and relies on
        // the cursor to leave out what was seen. With a cursor of 2, events 1 and 2 are passed
        // over and 3 is the first handed to the sink.
        for (std::size_t next = 0;;) {
            while (next < job.script.size()) {
                const std::size_t index = next++;
                // A copy, not a reference: while the sink is awaited below, push() may grow the
                // script and move its elements.
                const ProviderJob::Item item = job.script[index];
                if (const auto* event = std::get_if<BackendEvent>(&item)) {
                    if (honour_cursor && event->sequence <= position) continue;
                    ++handed;
                    // The next item is not looked at until the sink has finished, and an error
                    // from the sink leaves through here and ends the stream.
                    co_await sink(*event);
                    // A replaying provider goes on until its script ends.
                    if (honour_cursor && event->state && domain::is_terminal(*event->state)) co_return;
                    continue;
                }
                if (job.consumed.count(index)) continue;
                // Marked before the stream ends or throws, so that the next stream goes past this
                // entry to whatever was scripted after it.
                job.consumed.insert(index);
                if (std::holds_alternative<ProviderJob::End>(item)) co_return;
                std::rethrow_exception(std::get<ProviderJob::Failure>(item).error);
            }
            // ProviderJob makes this timer without an expiry, and a wait on it would end at once;
            // at the maximum it ends only when cancelled. Nothing suspends between finding the
            // script exhausted and starting the wait, so a push() from the same loop cannot be
            // missed.
            job.notify.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ignored;
            co_await job.notify.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // A wake from push() falls through to read the new items; a cancelled stream raises
            // instead.
            co_await throw_if_cancelled();
        }
    }
    asio::awaitable<compute::CancelResult> cancel(compute::Submission submission) override {
        co_await enter("cancel");
        ProviderJob& job = known(submission);
        cancelled.push_back(job.id);
        compute::CancelResult result;
        result.accepted = true;
        result.status.provider_job_id = job.id;
        result.status.state = JobState::canceling;
        result.status.provider_state = "CANCELLING";
        // The answer above says only canceling; the final canceled state arrives as an event
        // through the stream. With `cancel_ends_job` off the job goes on until the test emits
        // something itself.
        if (cancel_ends_job) provider_->emit(job.id, next_sequence(job), JobState::canceled);
        co_return result;
    }
    asio::awaitable<compute::SyncResult> fetch_artifacts(compute::Submission submission,
                                                         compute::ArtifactSelection selection,
                                                         fs::path destination) override {
        co_await enter("fetch_artifacts");
        ProviderJob& job = known(submission);
        fs::create_directories(destination);
        compute::LocalFilesystemTransport transport({.source_root = job.root, .destination_root = destination});
        compute::SyncResult total;
        // Files are copied one at a time in the order selected, and an error in one ends the fetch
        // with the earlier copies left in the destination.
        for (const std::string& name : selection.logical_names) {
            const fs::path source = job.root / name;
            const fs::path target = destination / name;
            compute::SyncResult one = co_await transport.copy_verified(source, target);
            total.transferred.push_back(one.transferred.front());
            total.bytes_transferred += one.bytes_transferred;
        }
        // The files have been copied by now; only the report is replaced. A selection that starts
        // with the result manifest keeps its true report, so a test can falsify the outputs'
        // report alone. With `fetch_result` set, the selection must name at least one file.
        if (fetch_result && selection.logical_names.front() != "result-manifest.json") co_return *fetch_result;
        if (report_skipped) {
            // Moves the entries across and drops the byte count, since a skipped file transfers
            // nothing. This applies to the manifest's fetch as well.
            total.skipped = std::move(total.transferred);
            total.transferred.clear();
            total.bytes_transferred = 0;
        }
        co_return total;
    }
    asio::awaitable<compute::CleanupResult> cleanup(compute::Submission) override {
        co_return compute::CleanupResult{};
    }

    int count(const std::string& operation) const { return static_cast<int>(std::count(calls.begin(), calls.end(), operation)); }

private:
    // The call is recorded before the gate, so count() already includes an operation that is being
    // held. The fault is looked up after it, so one set while the operation waits still strikes; a
    // fault function that returns normally lets the operation continue.
    asio::awaitable<void> enter(const std::string& operation) {
        calls.push_back(operation);
        if (auto gate = gates.find(operation); gate != gates.end() && gate->second) co_await gate->second->pass();
        if (auto fault = faults.find(operation); fault != faults.end() && fault->second) fault->second();
    }
    compute::Submission submission_for(const ProviderJob& job, const compute::StagedJob& staged) {
        compute::Submission submission;
        submission.staged_job_id = staged.id;
        submission.provider_job_id = job.id;
        submission.metadata = Json::object({{"root", job.root.string()}});
        return domain::build(submission);
    }
    // Operations on a submission need its context in this backend object.
    ProviderJob& known(const compute::Submission& submission) {
        // `known_` belongs to this object and starts empty, so after a restart a submission raises
        // here until restore_submission() has run, although the provider still has the job.
        if (!known_.count(submission.provider_job_id))
            throw LookupError("submission " + submission.provider_job_id + " must be restored first");
        return provider_->job(submission.provider_job_id);
    }
    // One above the highest sequence scripted, wherever it stands, so that no cursor taken from
    // earlier events hides the new one: events 1 and 4 give 5, and a script without events gives
    // 1.
    static std::uint64_t next_sequence(const ProviderJob& job) {
        std::uint64_t top = 0;
        for (const auto& item : job.script)
            if (const auto* event = std::get_if<BackendEvent>(&item))
                top = std::max(top, *event->sequence.to_uint64());
        return top + 1;
    }

    std::shared_ptr<ScriptedProvider> provider_;
    std::set<std::string> known_;
};

// A store, a provider, a backend and an orchestrator over them; restart()
// replaces the backend and the orchestrator as a new process would.
class Harness {
public:
    Harness() {
        provider = std::make_shared<ScriptedProvider>(context, store.dir / "provider");
        profile = persistence::testing::profile("workstation", domain::ComputeBackendType::ssh);
        store->save_compute_profile(profile);
        restart();
    }
    ~Harness() {
        // Shutdown is a coroutine and needs the loop turned, so it has to finish here while the
        // context, store and provider still exist.
        if (orchestrator) run(orchestrator->shutdown());
    }

    void restart(OrchestratorOptions options = no_grace()) {
        // The old orchestrator is shut down and destroyed before its successor is made, so two
        // never work on the store together. Store and provider carry over; the backend is new, so
        // gates, faults, switches and recorded calls must be set or read again by the test.
        if (orchestrator) run(orchestrator->shutdown());
        orchestrator.reset();
        backend = std::make_shared<ScriptedBackend>(provider);
        BackendMap backends{{domain::ComputeBackendType::ssh, backend}};
        orchestrator = std::make_unique<Orchestrator>(*store.repo, bundle_build(), backends, store.dir / "artifacts",
                                                      std::move(options));
    }

    static OrchestratorOptions no_grace() {
        OrchestratorOptions options;
        options.stop_grace = std::chrono::milliseconds(0);
        return options;
    }

    // A tiny compiled bundle per run specification.
    BundleBuild bundle_build() {
        const fs::path root = store.dir / "bundles";
        // Captures the path alone, so the callable does not depend on this Harness. Building again
        // for the same specification reuses its id and directory and rewrites the same manifest.
        return [root](const domain::RunSpec& run_spec) {
            compute::JobBundle bundle;
            bundle.id = run_spec.id;
            bundle.run_spec_id = run_spec.id;
            const fs::path dir = root / run_spec.id.str();
            fs::create_directories(dir);
            // The temporary stream closes at the end of this statement, which puts the text on
            // disk before its digest is taken below.
            std::ofstream(dir / "manifest.json") << "{\"run_spec_id\":\"" << run_spec.id.str() << "\"}";
            bundle.root = dir.string();
            bundle.manifest_path = (dir / "manifest.json").string();
            bundle.manifest_sha256 = sha256_file(dir / "manifest.json");
            bundle.command.executable = "python3";
            bundle.command.arguments = {"workflow/entrypoint.py"};
            return domain::build(bundle);
        };
    }

    // Runs an operation to its end on the loop (monitors keep running).
    template <class T>
    T run(asio::awaitable<T> operation) {
        std::future<T> future = spawn(std::move(operation));
        // A wait of zero only polls. Blocking on the future would hang, because the thread that
        // waits is the one that turns the loop.
        run_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        // Rethrows what the operation threw; error_of() depends on that.
        return future.get();
    }
    template <class T>
    std::future<T> spawn(asio::awaitable<T> operation) {
        return asio::co_spawn(context, std::move(operation), asio::use_future);
    }
    // Turns the loop until the condition holds; a bound on wall time keeps a
    // broken test from hanging.
    template <class Predicate>
    void run_until(Predicate done) {
        const quvela::testing::Deadline limit(std::chrono::seconds(60));
        while (!done()) {
            // An io_context that runs out of work stops, and its run functions then return at once
            // until it is restarted.
            if (context.stopped()) context.restart();
            // Runs at most one handler, so the condition is checked between handlers; the short
            // limit returns here even when nothing is ready, so the deadline is checked too.
            context.run_one_for(std::chrono::milliseconds(20));
            if (limit.passed()) {
                // Records the failure without leaving the test: the caller continues with the
                // condition unmet.
                ADD_FAILURE() << "condition not reached";
                return;
            }
        }
    }

    // Writes the state straight to the store; the orchestrator is not told of the job.
    domain::Job validating_job(std::optional<domain::RunSpec> spec = std::nullopt) {
        domain::Job job = store->create_job(spec ? *spec : persistence::testing::run_spec());
        persistence::TransitionOptions options;
        options.target_profile_id = profile.id;
        return store->transition_job(job.id, JobState::validating, options);
    }
    // A job left in staging by a crash, with its attempt; `submitted`: the
    // provider accepted it and the attempt recorded that.
    domain::Job staging_job(bool submitted) {
        const domain::Job job = validating_job();
        persistence::NewAttempt request;
        request.job_id = job.id;
        request.profile_id = profile.id;
        request.backend_type = profile.backend_type;
        // The same inputs as for a job's first attempt, hence the number 1.
        request.idempotency_key = attempt_idempotency_key(job.id, profile.id, 1);
        domain::JobAttempt attempt = store->create_attempt(request);
        store->transition_job(job.id, JobState::staging);
        if (submitted) {
            compute::JobBundle bundle = bundle_build()(*store->get_run_spec(job.run_spec_id));
            bundle.attempt_id = attempt.id;
            // Goes through the current backend, so its `calls` gain a stage and a submit and the
            // provider job counts one submission. A test that calls restart() afterwards gets a
            // backend with an empty record, while the provider's count remains.
            const compute::StagedJob staged = run(backend->stage(bundle, profile));
            const compute::Submission submission = run(backend->submit(staged, profile));
            persistence::AttemptProviderUpdate update;
            update.staged_job_id = staged.id;
            update.provider_job_id = submission.provider_job_id;
            update.provider_state = "SUBMITTED";
            // Carries the "root" entry without which restore_submission() refuses the submission.
            update.provider_metadata = submission.metadata;
            update.submitted_at = submission.submitted_at;
            store->update_attempt_provider(attempt.id, update);
        }
        // Read again from the store, since the local copy still shows the state before staging.
        return this->job(job);
    }
    domain::Job job(const domain::Job& j) { return *store->get_job(j.id); }
    // Moves the job to canceling as the cancel route does, from `from` when
    // given.
    void request_cancel(const domain::Job& j, std::optional<JobState> from = std::nullopt) {
        persistence::TransitionOptions cancel;
        cancel.expected_state = from;
        cancel.event_kind = "state";
        cancel.event_message = "Cancellation requested.";
        store->transition_job(j.id, JobState::canceling, cancel);
    }
    // Needs a job with at least one attempt, as back() on an empty list is undefined.
    domain::JobAttempt latest_attempt(const domain::Job& j) { return store->list_attempts(j.id).back(); }
    std::vector<domain::JobEvent> events(const domain::Job& j) { return store->list_events(j.id); }
    std::vector<domain::JobEvent> events_of_kind(const domain::Job& j, std::string_view kind) {
        std::vector<domain::JobEvent> found;
        for (const auto& e : events(j))
            if (e.kind == kind) found.push_back(e);
        return found;
    }
    // The messages of the job's "state" events, in order.
    std::vector<std::string> state_messages(const domain::Job& j) {
        std::vector<std::string> messages;
        for (const auto& e : events_of_kind(j, "state")) messages.push_back(e.message);
        return messages;
    }
    // Launches and waits until the submission is recorded.
    std::string launched(const domain::Job& j) {
        const domain::JobAttempt attempt = run(orchestrator->launch(j.id, profile.id));
        // Dereferenced unchecked, so this is for launches that are expected to reach the provider.
        return *attempt.provider_job_id;
    }
    // Turns the loop until the attempt's cursor reaches `sequence`.
    void until_cursor(const domain::Job& j, std::uint64_t sequence) {
        // Asks the store on each turn, so it waits for the recorded cursor and not just for the
        // event to be handed over.
        run_until([&] { return latest_attempt(j).provider_event_cursor >= Nat(sequence); });
    }

    // Declared first and so destroyed last: the timers of the provider's jobs are tied to this
    // context.
    asio::io_context context;
    persistence::testing::Store store;
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<ScriptedBackend> backend;
    domain::ComputeProfile profile;
    std::unique_ptr<Orchestrator> orchestrator;
};

// The text of the error an operation raised.
template <class T>
std::string error_of(Harness& h, asio::awaitable<T> operation) {
    // The operation is moved into the run and its result dropped; success gives "no error".
    return quvela::testing::error_text([&] { h.run(std::move(operation)); });
}

}  // namespace quvela::jobs::testing
