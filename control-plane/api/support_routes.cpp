/*
 * Registers a GET route that summarizes the job store on each request and sends the counts and
 * events as a JSON download.
 */
#include "api/routes.hpp"

#include "api/app.hpp"
#include "api/views.hpp"
#include "persistence/repository.hpp"
#include "core/time.hpp"
#include "core/version.hpp"

namespace quvela::api {

namespace {

// Also caps the reported job_count: a store with 1200 jobs reports 1000.
constexpr std::int64_t SUPPORT_JOB_LIMIT = 1000;
// Applies across all the covered jobs together, not to each job.
constexpr std::int64_t SUPPORT_EVENT_LIMIT = 500;

}  // namespace

void register_support_routes(Application& app) {
    std::shared_ptr<persistence::SQLiteRepository> store = app.state().repository;
    if (!store) return;  // an application without a job store (tests of the HTTP layer)
    // The handler keeps its own shared pointer, so the store lives at least as long as the route.
    app.router().add("GET", "/api/v1/support-bundle", [store](RequestContext&) -> asio::awaitable<HttpResponse> {
        persistence::StoreSummary summary = store->summarize(SUPPORT_JOB_LIMIT, SUPPORT_EVENT_LIMIT);
        SupportBundle bundle;
        bundle.application_version = std::string(APP_VERSION);
        bundle.created_at = utc_now();
        bundle.database_schema = store->schema_version();
        bundle.project_count = summary.project_count;
        bundle.compute_profile_count = summary.compute_profile_count;
        bundle.job_count = summary.job_count;
        bundle.events = std::move(summary.events);
        HttpResponse response = HttpResponse::json(200, domain::to_json(bundle));
        response.set_header("Content-Disposition", "attachment; filename=\"quvela-support-redacted.json\"");
        co_return response;
    });
}

}  // namespace quvela::api
