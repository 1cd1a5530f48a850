#include "api/routes.hpp"

#include <limits>

#include "api/app.hpp"
#include "api/artifact_download.hpp"
#include "api/event_stream.hpp"
#include "api/job_views.hpp"
#include "api/request_body.hpp"
#include "domain/state_machine.hpp"
#include "persistence/repository.hpp"
#include "redaction.hpp"

namespace quvela::api {

using namespace domain;
using persistence::SQLiteRepository;
using persistence::StateConflictError;

namespace {

constexpr std::int64_t MAX_EVENT_SEQUENCE = persistence::MAX_SQLITE_INTEGER;

std::string attachment(std::string_view name) { return "attachment; filename=\"" + std::string(name) + "\""; }

Json records_json(const auto& records) {
    JsonArray items;
    items.reserve(records.size());
    for (const auto& record : records) items.push_back(to_json(record));
    return Json(std::move(items));
}

Nat after_sequence(const HttpRequest& request) {
    return Nat(static_cast<std::uint64_t>(query_integer(request, "after_sequence", 0, 0, MAX_EVENT_SEQUENCE)));
}

HttpResponse job_reply(const Job& job) { return HttpResponse::json(200, to_json(job)); }

ComputeProfile profile_or_404(const SQLiteRepository& store, const Uuid& profile_id) {
    std::optional<ComputeProfile> profile = store.get_compute_profile(profile_id);
    if (!profile) throw HttpError(404, "Compute profile not found.");
    return *profile;
}

persistence::TransitionOptions move(JobState from, std::string message) {
    persistence::TransitionOptions options;
    options.expected_state = from;
    options.event_kind = "state";
    options.event_message = std::move(message);
    return options;
}

// The environment preflight of a real run on its profile; answers 409 with
// the preflight record when the target lacks required software.
void require_launchable_environment(const RunSpec&, const ComputeProfile&) {
    // No compute backend is wired into this build, so no target can be
    // asked for its capabilities.
    throw HttpError(501, "Compute adapter is not implemented in this build.");
}

asio::awaitable<HttpResponse> submit(SQLiteRepository& store, const HttpRequest& request, const Uuid& job_id) {
    Job job = stored_job_or_404(store, job_id);
    JobSubmit body = read_body<JobSubmit>(request);
    if (job.state == JobState::draft) {
        ComputeProfile profile = profile_or_404(store, body.profile_id);
        if (profile.backend_type == ComputeBackendType::custom)
            throw HttpError(409,
                            "Custom-site submissions require an exact destination review. Create and approve a "
                            "custom submission review instead.");
        RunSpec run_spec = stored_run_spec_or_500(store, job);
        if (run_spec.mode == ExecutionMode::real) require_launchable_environment(run_spec, profile);
        persistence::TransitionOptions options = move(JobState::draft, "Submission accepted for validation.");
        options.target_profile_id = profile.id;
        try {
            co_return job_reply(store.transition_job(job.id, JobState::validating, options));
        } catch (const StateConflictError&) {
        }
        // Another request moved the job meanwhile: answer it as it now stands.
        co_return job_reply(stored_job_or_404(store, job_id));
    }
    if (is_terminal(job.state))
        throw HttpError(409, "Cannot submit a " + std::string(to_text(job.state)) + " job.");
    if (job.target_profile_id != body.profile_id)
        throw HttpError(409, "Job is already assigned to another compute profile.");
    co_return job_reply(job);
}

asio::awaitable<HttpResponse> cancel(SQLiteRepository& store, const Uuid& job_id) {
    Job job = stored_job_or_404(store, job_id);
    if (is_terminal(job.state)) co_return job_reply(job);
    try {
        if (job.state == JobState::validating) {
            store.transition_job(job.id, JobState::canceling,
                                 move(JobState::validating, "Cancellation requested before provider submission."));
            job = store.transition_job(job.id, JobState::canceled,
                                       move(JobState::canceling, "Canceled before provider submission."));
        } else if (job.state == JobState::draft) {
            job = store.transition_job(job.id, JobState::canceled, move(JobState::draft, "Canceled before submission."));
        } else {
            // Left in canceling; the worker cancels it at its provider when
            // it next reconnects the job.
            job = store.transition_job(job.id, JobState::canceling,
                                       move(job.state, "Cancellation requested; awaiting backend confirmation."));
        }
        co_return job_reply(job);
    } catch (const StateConflictError&) {
    }
    co_return job_reply(stored_job_or_404(store, job_id));
}

asio::awaitable<HttpResponse> retry(SQLiteRepository& store, const HttpRequest& request, const Uuid& job_id) {
    Job job = stored_job_or_404(store, job_id);
    JobRetry body = read_body<JobRetry>(request);
    std::optional<Uuid> profile_id = body.profile_id ? body.profile_id : job.target_profile_id;
    if (profile_id) {
        ComputeProfile profile = profile_or_404(store, *profile_id);
        if (profile.backend_type == ComputeBackendType::custom)
            throw HttpError(409,
                            "Custom-site retries require a new exact destination review because every attempt has "
                            "a distinct remote path.");
    }
    persistence::RetryOptions options;
    options.profile_id = body.profile_id;
    std::optional<std::string> conflict;
    try {
        job = store.retry_job(job.id, options);
    } catch (const StateConflictError& e) {
        conflict = redact_sensitive_text(e.what());
    }
    if (conflict) throw HttpError(409, *conflict);
    co_return job_reply(job);
}

}  // namespace

void register_job_routes(Application& app) {
    Router& router = app.router();
    const AppState& state = app.state();
    std::shared_ptr<SQLiteRepository> store = state.repository;
    if (!store) return;  // an application without a job store (tests of the HTTP layer)

    router.add("GET", "/api/v1/jobs", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        std::int64_t limit = query_integer(c.request, "limit", 100, 1, 1000);
        std::int64_t offset = query_integer(c.request, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
        JsonArray views;
        for (const persistence::JobWithRunSpec& item : store->list_jobs_with_run_specs(limit, offset)) {
            if (!item.run_spec) missing_run_spec();
            views.push_back(job_view_json(item.job, *item.run_spec));
        }
        co_return HttpResponse::json(200, Json(std::move(views)));
    });

    router.add("GET", "/api/v1/jobs/{job_id}", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = stored_job_or_404(*store, path_uuid(c, "job_id"));
        co_return HttpResponse::json(200, job_view_json(job, stored_run_spec_or_500(*store, job)));
    });

    router.add("GET", "/api/v1/jobs/{job_id}/attempts", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = stored_job_or_404(*store, path_uuid(c, "job_id"));
        co_return HttpResponse::json(200, records_json(store->list_attempts(job.id)));
    });

    router.add("GET", "/api/v1/jobs/{job_id}/artifacts", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = stored_job_or_404(*store, path_uuid(c, "job_id"));
        co_return HttpResponse::json(200, artifact_views_json(*store, job));
    });

    const std::filesystem::path artifact_root = state.artifact_root;
    router.add("GET", "/api/v1/jobs/{job_id}/artifacts/{artifact_id}/download",
               [store, artifact_root](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid job_id = path_uuid(c, "job_id");
                   Uuid artifact_id = path_uuid(c, "artifact_id");
                   co_return co_await download_artifact(*store, artifact_root, job_id, artifact_id);
               });

    router.add("GET", "/api/v1/jobs/{job_id}/export", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = stored_job_or_404(*store, path_uuid(c, "job_id"));
        RunSpec run_spec = stored_run_spec_or_500(*store, job);
        const std::string mode(to_text(run_spec.mode));
        Json body = Json::object({
            {"schema_version", "1.0"},
            {"export_kind", "quvela_job_export"},
            {"execution_mode", Json(mode)},
            {"scientific_evidence", Json(run_spec.mode == ExecutionMode::real)},
            {"job", job_view_json(job, run_spec)},
            {"run_spec", to_json(run_spec)},
            {"attempts", records_json(store->list_attempts(job.id))},
            {"artifacts", artifact_views_json(*store, job)},
        });
        HttpResponse response = HttpResponse::json(200, body);
        response.set_header("Content-Disposition", attachment("quvela-" + job.id.str() + "-" + mode + ".json"));
        co_return response;
    });

    router.add("POST", "/api/v1/jobs/{job_id}/submit", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Uuid job_id = path_uuid(c, "job_id");
        co_return co_await submit(*store, c.request, job_id);
    });

    router.add("POST", "/api/v1/jobs/{job_id}/cancel", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Uuid job_id = path_uuid(c, "job_id");
        co_return co_await cancel(*store, job_id);
    });

    router.add("POST", "/api/v1/jobs/{job_id}/retry", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Uuid job_id = path_uuid(c, "job_id");
        co_return co_await retry(*store, c.request, job_id);
    });

    router.add("GET", "/api/v1/jobs/{job_id}/events", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        Job job = stored_job_or_404(*store, path_uuid(c, "job_id"));
        co_return HttpResponse::json(200, records_json(store->list_events(job.id, after_sequence(c.request))));
    });

    router.add("GET", "/api/v1/jobs/{job_id}/events/stream",
               [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Job job = stored_job_or_404(*store, path_uuid(c, "job_id"));
                   Nat cursor = after_sequence(c.request);
                   if (std::optional<std::string_view> header = c.request.header("last-event-id")) {
                       std::optional<Nat> last = parse_last_event_id(*header);
                       if (!last) throw HttpError(400, std::string(LAST_EVENT_ID_ERROR));
                       if (*last > cursor) cursor = *last;
                   }
                   bool follow = query_flag(c.request, "follow", true);
                   Uuid job_id = job.id;
                   EventStreamSource source{
                       [store, job_id](const Nat& after) { return store->list_events(job_id, after); },
                       [store, job_id] { return store->get_job(job_id); },
                   };
                   HttpResponse response;
                   response.set_header("Content-Type", "text/event-stream");
                   response.set_header("Cache-Control", "no-cache");
                   response.set_header("X-Accel-Buffering", "no");
                   response.stream = std::make_shared<JobEventStream>(std::move(source), std::move(cursor), follow);
                   co_return response;
               });
}

}  // namespace quvela::api
