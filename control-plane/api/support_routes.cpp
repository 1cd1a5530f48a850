#include "api/routes.hpp"

#include "api/app.hpp"
#include "persistence/repository.hpp"
#include "time.hpp"
#include "version.hpp"

namespace quvela::api {

namespace {

constexpr std::int64_t SUPPORT_JOB_LIMIT = 1000;
constexpr std::int64_t SUPPORT_EVENT_LIMIT = 500;

}  // namespace

void register_support_routes(Application& app) {
    std::shared_ptr<persistence::SQLiteRepository> store = app.state().repository;
    if (!store) return;  // an application without a job store (tests of the HTTP layer)
    app.router().add("GET", "/api/v1/support-bundle", [store](RequestContext&) -> asio::awaitable<HttpResponse> {
        persistence::StoreSummary summary = store->summarize(SUPPORT_JOB_LIMIT, SUPPORT_EVENT_LIMIT);
        JsonArray events;
        events.reserve(summary.events.size());
        for (const domain::JobEvent& event : summary.events) events.push_back(domain::to_json(event));
        Json body = Json::object({
            {"schema_version", "1.0"},
            {"export_kind", "quvela_support_bundle"},
            {"application_version", Json(APP_VERSION)},
            {"created_at", Json(utc_now().isoformat())},
            {"database_schema", Json(store->schema_version())},
            {"project_count", Json(summary.project_count)},
            {"compute_profile_count", Json(summary.compute_profile_count)},
            {"job_count", Json(summary.job_count)},
            {"events", Json(std::move(events))},
            {"redaction_policy", "credential-values-redacted-config-excluded"},
        });
        HttpResponse response = HttpResponse::json(200, body);
        response.set_header("Content-Disposition", "attachment; filename=\"quvela-support-redacted.json\"");
        co_return response;
    });
}

}  // namespace quvela::api
