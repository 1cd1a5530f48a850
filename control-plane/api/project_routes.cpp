/*
 * Registers the handlers that create and list projects, each holding its own shared pointer to the
 * job store so that the store lives as long as the routes do. A create request goes from validated
 * body to built record to store, and the reply shows the record that was saved.
 */
#include "api/routes.hpp"

#include "api/app.hpp"
#include "api/request_body.hpp"
#include "persistence/repository.hpp"
#include "core/time.hpp"

namespace quvela::api {

using namespace domain;

void register_project_routes(Application& app) {
    std::shared_ptr<persistence::SQLiteRepository> store = app.state().repository;
    if (!store) return;  // an application without a job store (tests of the HTTP layer)

    app.router().add("POST", "/api/v1/projects", [store](RequestContext& c) -> asio::awaitable<HttpResponse> {
        ProjectCreate body = read_body<ProjectCreate>(c.request);
        Project project;
        project.name = body.name;
        project.description = body.description;
        project.created_at = utc_now();
        // Copied rather than read from the clock again, so a new project has equal times.
        project.updated_at = project.created_at;
        // Building comes before saving, so a record that is refused never reaches the store.
        project = build(std::move(project));
        store->save_project(project);
        co_return HttpResponse::json(201, to_json(project));
    });

    app.router().add("GET", "/api/v1/projects", [store](RequestContext&) -> asio::awaitable<HttpResponse> {
        JsonArray projects;
        for (const Project& project : store->list_projects()) projects.push_back(to_json(project));
        co_return HttpResponse::json(200, Json(std::move(projects)));
    });
}

}  // namespace quvela::api
