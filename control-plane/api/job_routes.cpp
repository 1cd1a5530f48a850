#include "api/routes.hpp"

#include <limits>

#include "api/app.hpp"
#include "api/artifact_download.hpp"
#include "api/event_stream.hpp"
#include "api/job_views.hpp"
#include "domain/state_machine.hpp"
#include "persistence/repository.hpp"

namespace quvela::api {

using namespace domain;
using persistence::SQLiteRepository;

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
