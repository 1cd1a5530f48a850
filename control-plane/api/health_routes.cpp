/*
 * Adds liveness, readiness and version routes to the application's router. Liveness and version
 * answer from constants, while readiness asks the application anew on each request.
 */
#include "api/routes.hpp"

#include "api/app.hpp"
#include "core/version.hpp"

namespace quvela::api {

void register_health_routes(Application& app) {
    app.router().add("GET", "/api/v1/health/live", [](RequestContext&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::json(200, Json::object({{"status", "ok"}}));
    });
    app.router().add("GET", "/api/v1/health/ready", [&app](RequestContext&) -> asio::awaitable<HttpResponse> {
        // Without a worker task the check passes and the answer is ready; 503 needs a task that
        // exists and has ended.
        if (app.has_worker_task() && app.worker_task_ended())
            throw HttpError(503, "The orchestration worker has stopped.");
        co_return HttpResponse::json(
            200, Json::object({{"status", "ready"}, {"database_schema", app.database_schema()}}));
    });
    app.router().add("GET", "/api/v1/version", [](RequestContext&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::json(200, Json::object({{"api", "v1"}, {"application", Json(APP_VERSION)}}));
    });
}

}  // namespace quvela::api
