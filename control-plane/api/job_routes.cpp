/*
 * Serves the job routes: create, list, read, submit, cancel, retry, export, artifacts and events.
 * Handlers check the ids and the body, look the job up, and then read the repository or hand the
 * change to the jobs functions. Submit and retry share their checks on the target profile and wake
 * the lease worker once the store has taken the change. Long answers leave as body streams:
 * EventListing pages through stored events on worker threads, and JobEventStream sends them as
 * server-sent events. Both move a sequence cursor forward, so that each read starts after the last
 * event already read.
 */
#include "api/routes.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include "api/app.hpp"
#include "api/artifact_download.hpp"
#include "api/event_stream.hpp"
#include "api/route_helpers.hpp"
#include "api/views.hpp"
#include "core/async.hpp"
#include "api/request_body.hpp"
#include "domain/state_machine.hpp"
#include "core/errors.hpp"
#include "jobs/job_requests.hpp"
#include "jobs/orchestrator.hpp"
#include "persistence/repository.hpp"
#include "core/redaction.hpp"

namespace quvela::api {

using namespace domain;
using persistence::SQLiteRepository;
using persistence::StateConflictError;

namespace {

// Bounds after_sequence, so that a cursor from the client fits the integer type the store compares
// it with.
constexpr std::int64_t MAX_EVENT_SEQUENCE = persistence::MAX_SQLITE_INTEGER;

// The name goes between the quotes unescaped, so it must hold no quote or line break. The export
// route builds it from a job id and a mode.
std::string attachment(std::string_view name) { return "attachment; filename=\"" + std::string(name) + "\""; }

Json records_json(const auto& records) {
    JsonArray items;
    items.reserve(records.size());
    for (const auto& record : records) items.push_back(to_json(record));
    return Json(std::move(items));
}

HttpResponse view_reply(const AppState& state, const Job& job) {
    return HttpResponse::json(200, to_json(job_view(state, job)));
}

// The lower bound of 0 is what makes the cast to unsigned sound: a negative value is refused with
// 422 before it could wrap to a huge cursor.
Nat after_sequence(const HttpRequest& request) {
    return Nat(static_cast<std::uint64_t>(query_integer(request, "after_sequence", 0, 0, MAX_EVENT_SEQUENCE)));
}

// A job's events as one JSON array, written as it is read: the stored
// events go out as their text a page at a time, each page a store read made
// on a worker thread, so that a long log neither waits whole in memory nor
// holds up other answers while it is read. Events appended meanwhile come
// after the cursor and are in it too.
class EventListing : public BodyStream {
public:
    // The cursor is the last sequence the client already has; 0 lists from the start.
    // read_first_page must run before next(), since it alone writes the opening bracket.
    EventListing(std::shared_ptr<SQLiteRepository> store, Uuid job_id, Nat cursor)
        : store_(std::move(store)), job_id_(std::move(job_id)), cursor_(std::move(cursor)) {}

    // The first page, read before the answer begins, so that a failing read
    // is still answered with its status.
    asio::awaitable<void> read_first_page() {
        // A job without events is complete after this one read: the page is "[" with nothing
        // added, it counts as last, and the text becomes "[]".
        Page page = co_await read_page("[");
        take(std::move(page));
    }

    // Hands out the text that is waiting, or else reads one more page. The first call sends the
    // page read_first_page left behind, and once the last page has gone out the next call ends the
    // body.
    asio::awaitable<std::optional<std::string>> next() override {
        if (pending_.empty()) {
            if (last_read_) co_return std::nullopt;
            // Separates this page from the one before; list_events_json adds
            // the commas between the events of one page.
            Page page = co_await read_page(",");
            take(std::move(page));
            // When the number of events is an exact multiple of the page size, the last full page
            // cannot know it is the last. The read after it finds nothing and yields ",]", whose
            // comma would make the array invalid JSON.
            if (pending_ == ",]") pending_ = "]";
        }
        co_return std::exchange(pending_, std::string());
    }

    // Keeps the larger of the two buffers, so that the spare one does not shrink when a short
    // piece comes back after a long one.
    void recycle(std::string written) override {
        if (written.capacity() > spare_.capacity()) spare_ = std::move(written);
    }

private:
    // What one read brings back from the worker thread: the text to send, the sequence to go on
    // from, and whether the array was closed.
    struct Page {
        std::string text;
        Nat cursor;
        bool last = false;
    };

    // The work holds what it reads with, not the listing.
    asio::awaitable<Page> read_page(std::string_view lead) {
        // Taking the spare string leaves an empty one behind, and assign() writes the lead into it
        // while its capacity stays available for the page.
        std::string buffer = std::exchange(spare_, std::string());
        buffer.assign(lead);
        auto work = [store = store_, job_id = job_id_, cursor = cursor_, buffer = std::move(buffer)]() mutable {
            persistence::EventListingPage page = store->list_events_json(
                job_id, cursor, static_cast<std::int64_t>(persistence::EVENT_LISTING_PAGE), buffer);
            // A page that is not full means the store had no more events after the cursor, so the
            // closing bracket can be added without another read.
            const bool last = page.count < persistence::EVENT_LISTING_PAGE;
            if (last) buffer += ']';
            return Page{std::move(buffer), page.last_sequence, last};
        };
        co_return co_await offload(std::move(work));
    }

    // After construction the cursor moves only here, once a read has returned, so a read that
    // throws leaves it where it was.
    void take(Page page) {
        pending_ = std::move(page.text);
        cursor_ = std::move(page.cursor);
        last_read_ = page.last;
    }

    std::shared_ptr<SQLiteRepository> store_;
    Uuid job_id_;
    Nat cursor_;
    // Text read but not yet sent; when it is empty, next() must read or end the body.
    std::string pending_;
    std::string spare_;  // a written page's memory, for the next page
    bool last_read_ = false;
};

HttpResponse job_reply(const Job& job) { return HttpResponse::json(200, to_json(job)); }

// Submits a draft job to a profile, and lets the same request be repeated. A job that has left
// draft but is not finished is answered unchanged if it was given this profile, so a client that
// lost the first answer can ask again without starting a second run.
asio::awaitable<HttpResponse> submit(const AppState& state, const HttpRequest& request, const Uuid& job_id) {
    SQLiteRepository& store = *state.repository;
    Job job = job_or_404(state, job_id);
    JobSubmit body = read_body<JobSubmit>(request);
    if (job.state == JobState::draft) {
        ComputeProfile profile = profile_or_404(state, body.profile_id);
        if (profile.backend_type == ComputeBackendType::custom)
            throw HttpError(409,
                            "Custom-site submissions require an exact destination review. Create and approve a "
                            "custom submission review instead.");
        std::optional<RunSpec> run_spec = store.get_run_spec(job.run_spec_id);
        if (!run_spec) throw HttpError(500, "Job references a missing immutable RunSpec.");
        require_readable_inputs(*run_spec);
        // Only a real run is checked against the environment of its target; any other mode goes
        // straight to acceptance.
        if (run_spec->mode == ExecutionMode::real) {
            workflows::WorkflowEnvironmentPreflight preflight =
                co_await workflow_environment_preflight(state, run_spec->workflow_id, profile, run_spec->parameters,
                                                        run_spec->resources.gpus);
            if (!preflight.can_launch) refuse_unready_launch(preflight);
        }
        // An empty result means the job was no longer as it was read above, which can happen
        // because the preflight may suspend this coroutine. The worker is woken only for a
        // submission that was accepted, since it may be idling for a long time.
        if (std::optional<Job> accepted = jobs::accept_submission(store, job, profile.id)) {
            wake_lease_worker(state);
            co_return job_reply(*accepted);
        }
        // Another request moved the job meanwhile: answer it as it now stands.
        co_return job_reply(job_or_404(state, job_id));
    }
    if (is_terminal(job.state))
        throw HttpError(409, "Cannot submit a " + std::string(to_text(job.state)) + " job.");
    // Reached only by a job that is past draft and not finished: naming another profile is a
    // conflict, not a move to that profile.
    if (job.target_profile_id != body.profile_id)
        throw HttpError(409, "Job is already assigned to another compute profile.");
    co_return job_reply(job);
}

// Canceling a finished job changes nothing and answers it as it is, so a repeated cancel also gets
// 200. For a running job the answer may wait until its provider has ended it.
asio::awaitable<HttpResponse> cancel(const AppState& state, const Uuid& job_id) {
    Job job = job_or_404(state, job_id);
    if (is_terminal(job.state)) co_return job_reply(job);
    std::optional<Job> canceled = co_await jobs::cancel_job(*state.repository, state.orchestrator.get(), job);
    if (canceled) co_return job_reply(*canceled);
    // Another request moved the job meanwhile: answer it as it now stands.
    co_return job_reply(job_or_404(state, job_id));
}

asio::awaitable<HttpResponse> retry(const AppState& state, const HttpRequest& request, const Uuid& job_id) {
    SQLiteRepository& store = *state.repository;
    Job job = job_or_404(state, job_id);
    JobRetry body = read_body<JobRetry>(request);
    // A profile named in the body goes before the job's own. With neither, the profile checks are
    // skipped and retry_job decides.
    std::optional<Uuid> profile_id = body.profile_id ? body.profile_id : job.target_profile_id;
    if (profile_id) {
        ComputeProfile profile = profile_or_404(state, *profile_id);
        if (profile.backend_type == ComputeBackendType::custom)
            throw HttpError(409,
                            "Custom-site retries require a new exact destination review because every attempt has "
                            "a distinct remote path.");
        // A real retry meets the same check as its first submission: repeating
        // a run its target cannot meet only fails it again.
        if (job.state == JobState::failed || job.state == JobState::canceled) {
            std::optional<RunSpec> run_spec = store.get_run_spec(job.run_spec_id);
            if (!run_spec) throw HttpError(500, "Job references a missing immutable RunSpec.");
            require_readable_inputs(*run_spec);
            if (run_spec->mode == ExecutionMode::real) {
                workflows::WorkflowEnvironmentPreflight preflight = co_await workflow_environment_preflight(
                    state, run_spec->workflow_id, profile, run_spec->parameters, run_spec->resources.gpus);
                if (!preflight.can_launch) refuse_unready_launch(preflight);
            }
        }
    }
    std::optional<std::string> conflict;
    try {
        // Passes on the profile from the body, which may be empty, and not the one resolved above
        // for the checks.
        job = jobs::retry_job(store, job.id, body.profile_id);
    } catch (const StateConflictError& e) {
        // The message goes to the client, so it is redacted first. It is copied out of the handler
        // because the exception ends with it.
        conflict = redact_sensitive_text(e.what());
    }
    if (conflict) throw HttpError(409, *conflict);
    wake_lease_worker(state);
    co_return job_reply(job);
}

}  // namespace

void register_job_routes(Application& app) {
    Router& router = app.router();
    // Handlers keep this pointer, so the application must outlive the router's use of them. The
    // store is shared instead, which lets work on other threads and open streams hold it
    // themselves.
    const AppState* state = &app.state();
    std::shared_ptr<SQLiteRepository> store = state->repository;
    if (!store) return;  // an application without a job store (tests of the HTTP layer)

    router.add("POST", "/api/v1/jobs", [state, store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        JobCreate body = read_body<JobCreate>(c.request);
        // Nothing is stored until the request has become a complete run specification; a request
        // that fails there leaves no job behind.
        RunSpec run_spec = run_spec_from_request(*state, body);
        Job job = store->create_job(run_spec);
        co_return HttpResponse::json(201, to_json(CreatedJob{job, run_spec}));
    });

    router.add("GET", "/api/v1/jobs", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        // Without parameters the first 100 jobs are returned. A limit outside 1 to 1000 is refused
        // with 422, not clamped, which also keeps the size reserved for the body small: at most
        // 1000 * 400 = 400,000 bytes.
        std::int64_t limit = query_integer(c.request, "limit", 100, 1, 1000);
        std::int64_t offset = query_integer(c.request, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
        // A page of a thousand jobs takes milliseconds to read, check and
        // write out: off the loop, so that liveness and other answers do not
        // wait behind it. The read opens its own connection there.
        auto page = [store, limit, offset] {
            // Each job's view is written from its checked text, so that a
            // page is not parsed into records and written out again.
            std::string body = "[";
            // Room for a page of views of the usual size, grown once if at all.
            body.reserve(static_cast<std::size_t>(limit) * 400);
            bool missing_run_spec = false;
            store->visit_job_page(limit, offset,
                                  [&](std::string_view job, const persistence::RunSpecSummary* run_spec) {
                                      if (!run_spec) {
                                          // Only noted here, so that the visit goes on through the
                                          // rest of the page.
                                          missing_run_spec = true;
                                          return;
                                      }
                                      // The body starts as "[", so a size above 1 means a view was
                                      // already written and a comma is due.
                                      if (body.size() > 1) body += ',';
                                      append_job_view_json(body, job, *run_spec);
                                  });
            // After the whole page was read: a record that fails its checks
            // anywhere on it is the answer before a lost run specification.
            if (missing_run_spec) throw HttpError(500, "Job references a missing immutable RunSpec.");
            body += ']';
            HttpResponse response;
            response.status = 200;
            response.headers.emplace_back("Content-Type", "application/json");
            response.body = std::move(body);
            return response;
        };
        co_return co_await offload(std::move(page));
    });

    router.add("GET", "/api/v1/jobs/{job_id}", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = job_or_404(*state, path_uuid(c, "job_id"));
        co_return view_reply(*state, job);
    });

    router.add("GET", "/api/v1/jobs/{job_id}/attempts", [state, store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        // Looking the job up first gives an unknown id a 404 instead of an empty list that would
        // look like a job without attempts.
        Job job = job_or_404(*state, path_uuid(c, "job_id"));
        co_return HttpResponse::json(200, records_json(store->list_attempts(job.id)));
    });

    router.add("GET", "/api/v1/jobs/{job_id}/artifacts", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = job_or_404(*state, path_uuid(c, "job_id"));
        co_return HttpResponse::json(200, records_json(artifact_views(*state, job)));
    });

    router.add("GET", "/api/v1/jobs/{job_id}/artifacts/{artifact_id}/download",
               [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid job_id = path_uuid(c, "job_id");
                   Uuid artifact_id = path_uuid(c, "artifact_id");
                   co_return co_await download_artifact(*state, job_id, artifact_id);
               });

    router.add("GET", "/api/v1/jobs/{job_id}/export", [state, store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = job_or_404(*state, path_uuid(c, "job_id"));
        JobExport exported;
        exported.job = job_view(*state, job);
        std::optional<RunSpec> run_spec = store->get_run_spec(job.run_spec_id);
        // A job is never exported without its specification, because the mode, the evidence flag
        // and the file name all come from it.
        if (!run_spec) throw HttpError(500, "Job references a missing immutable RunSpec.");
        exported.run_spec = *run_spec;
        exported.execution_mode = run_spec->mode;
        // Marks the results as evidence only for a real run, so that a demo's export cannot pass
        // for one.
        exported.scientific_evidence = run_spec->mode == ExecutionMode::real;
        exported.attempts = store->list_attempts(job.id);
        exported.artifacts = artifact_views(*state, job);
        HttpResponse response = HttpResponse::json(200, to_json(exported));
        response.set_header("Content-Disposition", attachment("quvela-" + job.id.str() + "-" +
                                                              std::string(to_text(run_spec->mode)) + ".json"));
        co_return response;
    });

    router.add("POST", "/api/v1/jobs/{job_id}/submit", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Uuid job_id = path_uuid(c, "job_id");
        co_return co_await submit(*state, c.request, job_id);
    });

    router.add("POST", "/api/v1/jobs/{job_id}/cancel", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Uuid job_id = path_uuid(c, "job_id");
        co_return co_await cancel(*state, job_id);
    });

    router.add("POST", "/api/v1/jobs/{job_id}/retry", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Uuid job_id = path_uuid(c, "job_id");
        co_return co_await retry(*state, c.request, job_id);
    });

    router.add("GET", "/api/v1/jobs/{job_id}/events", [state, store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = job_or_404(*state, path_uuid(c, "job_id"));
        Nat cursor = after_sequence(c.request);
        auto listing = std::make_shared<EventListing>(store, job.id, std::move(cursor));
        // The response is built only after this read, while an error can still choose the status.
        co_await listing->read_first_page();
        HttpResponse response;
        response.status = 200;
        response.headers.emplace_back("Content-Type", "application/json");
        response.stream = std::move(listing);
        co_return response;
    });

    router.add("GET", "/api/v1/jobs/{job_id}/events/stream",
               [state, store](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Job job = job_or_404(*state, path_uuid(c, "job_id"));
                   Nat cursor = after_sequence(c.request);
                   if (std::optional<std::string_view> header = c.request.header("last-event-id")) {
                       std::optional<Nat> last = parse_last_event_id(*header);
                       if (!last) throw HttpError(400, std::string(LAST_EVENT_ID_ERROR));
                       // The later position wins: after_sequence=5 with a last id of 9 resumes
                       // after 9. A browser that reconnects repeats the same URL and adds the
                       // header, so the query alone would send events again.
                       if (*last > cursor) cursor = *last;
                   }
                   bool follow = query_flag(c.request, "follow", true);
                   Uuid job_id = job.id;
                   // Both callbacks own the store and a copy of the id, because the stream runs on
                   // after this handler and its context are gone.
                   EventStreamSource source{
                       [store, job_id](const Nat& after) {
                           return store->list_events(job_id, after, static_cast<std::int64_t>(EVENT_STREAM_ROUND));
                       },
                       [store, job_id] { return store->get_job(job_id); },
                   };
                   HttpResponse response;
                   response.set_header("Content-Type", "text/event-stream");
                   response.set_header("Cache-Control", "no-cache");
                   // Tells an nginx proxy in front not to buffer the answer, which would hold
                   // events back until its buffer filled.
                   response.set_header("X-Accel-Buffering", "no");
                   auto stream = std::make_shared<JobEventStream>(std::move(source), std::move(cursor), follow);
                   // The stored text becomes the messages without a record
                   // being built and written again for each event.
                   stream->read_messages_with([store, job_id](const Nat& after, std::string& out) {
                       // Reads in rounds of the same size as the source's list_events above, and
                       // each event is appended to the output while its stored text is being
                       // visited.
                       persistence::EventListingPage page = store->visit_events_json(
                           job_id, after, static_cast<std::int64_t>(EVENT_STREAM_ROUND),
                           [&out](std::int64_t sequence, std::string_view kind, std::string_view json) {
                               append_event_stream_message(out, sequence, kind, json);
                           });
                       // The count and the last sequence tell the stream how much this round
                       // brought and where the next one starts.
                       return EventMessages{page.count, page.last_sequence};
                   });
                   response.stream = std::move(stream);
                   co_return response;
               });
}

}  // namespace quvela::api
