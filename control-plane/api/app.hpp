// The assembled HTTP application of the control plane: `create_app` checks
// its arguments, prepares the data directory's folders, builds the parts the
// routes share, and registers the routes behind the launch-token check and
// the CORS layer. `handle` answers one request and never throws; the server
// runs `startup` once it listens and `shutdown` when it stops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/cors.hpp"
#include "api/http.hpp"
#include "api/router.hpp"
#include "domain/enums.hpp"
#include "jobs/collaborators.hpp"
#include "core/stop_event.hpp"

namespace quvela::persistence {
class SQLiteRepository;
}
namespace quvela::workflows {
class WorkflowRegistry;
class WorkflowCompiler;
}
namespace quvela::compute::ssh {
class SshRunner;
class RemoteWorkspace;
}  // namespace quvela::compute::ssh
namespace quvela::ai {
class AISettingsStore;
class AssistantService;
class CredentialStore;
class JSONTransport;
}  // namespace quvela::ai
namespace quvela::compute::globus {
class GlobusCliClient;
}
namespace quvela::jobs {
class Orchestrator;
class OrchestrationWorker;
}

namespace quvela::api {

// The loop the worker task runs between start-up and shutdown: it returns
// once `stop` is set. Stands for the lease worker's run_forever.
using WorkerLoop = std::function<asio::awaitable<void>(StopEvent& stop, double idle_seconds)>;

using jobs::BackendMap;
using jobs::BundleBuild;

class CustomSiteReviewer;
class ProfileLiveChecks;

struct AppOptions {
    // The job store; its database's directory is the base of the default
    // roots. Without one (tests of the HTTP layer), `data_directory` is.
    std::shared_ptr<persistence::SQLiteRepository> repository;
    std::string launch_token;
    std::filesystem::path data_directory;
    // nullopt: the two webview origins.
    std::optional<std::vector<std::string>> allowed_origins;
    // nullptr: the built-in catalogue. Must outlive the application.
    const workflows::WorkflowRegistry* workflow_registry = nullptr;
    std::optional<std::filesystem::path> local_work_root;
    // Entries that replace the default backend of their type.
    std::optional<BackendMap> compute_backends;
    std::optional<std::filesystem::path> bundle_root;
    std::optional<std::filesystem::path> artifact_root;
    bool enable_worker = false;
    double worker_idle_seconds = 0.25;
    std::int64_t worker_lease_seconds = 60;
    // Replaces the default bundle builder over `bundle_root`.
    BundleBuild job_bundle_builder;
    // nullptr: the Globus CLI client with its defaults.
    std::shared_ptr<const compute::globus::GlobusCliClient> globus_client;
    // Replaces the lease worker's loop (tests). With enable_worker, a store
    // and none given, the lease worker runs; without a store the task only
    // waits for the stop event.
    WorkerLoop worker_loop;
    // The assistant's keychain (nullptr: the system's) and the transport of
    // its provider clients (nullptr: the direct one, which trusts only the
    // system's certificates). Set only by code, never from settings.
    std::shared_ptr<ai::CredentialStore> ai_credentials;
    std::shared_ptr<ai::JSONTransport> ai_transport;
};

// What the routes share.
struct AppState {
    std::shared_ptr<persistence::SQLiteRepository> repository;
    std::filesystem::path data_directory;
    std::filesystem::path local_work_root;
    std::filesystem::path bundle_root;
    std::filesystem::path artifact_root;  // absolute
    const workflows::WorkflowRegistry* registry = nullptr;
    std::shared_ptr<const workflows::WorkflowCompiler> compiler;
    BackendMap backends;
    // Shared by every SSH-family backend.
    std::shared_ptr<const compute::ssh::SshRunner> ssh_runner;
    std::shared_ptr<const compute::ssh::RemoteWorkspace> ssh_workspace;
    // The Globus transport's client and the readiness checks'.
    std::shared_ptr<const compute::globus::GlobusCliClient> globus_client;
    BundleBuild bundle_builder;
    // The custom-site backend's stage planner beside the bundle builder, for
    // the exact submission reviews; none without a custom-site backend.
    std::shared_ptr<CustomSiteReviewer> custom_site_reviewer;
    // With the worker enabled and a store: the orchestrator and its lease worker.
    std::shared_ptr<jobs::Orchestrator> orchestrator;
    std::shared_ptr<jobs::OrchestrationWorker> worker;
    bool worker_enabled = false;
    double worker_idle_seconds = 0.25;
    std::int64_t worker_lease_seconds = 60;
    // With a store: the assistant and its settings file beside the database.
    std::shared_ptr<ai::AISettingsStore> ai_settings;
    std::shared_ptr<ai::AssistantService> assistant;
    // With a store: each profile's last live check, in a file beside it.
    std::shared_ptr<ProfileLiveChecks> live_checks;
};

class Application {
public:
    Application(AppState state, std::string launch_token, std::vector<std::string> allowed_origins,
                WorkerLoop worker_loop);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    Router& router() { return router_; }
    const AppState& state() const { return state_; }
    const CorsPolicy& cors() const { return cors_; }

    // CORS, routing (404, 405), the token check, the route, error mapping.
    asio::awaitable<HttpResponse> handle(const HttpRequest& request);
    // An answer the server gives before a route runs (413, 431), with the
    // CORS header so that the page can read it.
    HttpResponse refusal(const HttpRequest& request, int status, std::string detail) const;

    // The store's schema version (0 without a store).
    int database_schema() const;

    bool token_accepted(std::optional<std::string_view> authorization) const;

    // Starts the worker task when there is a worker.
    asio::awaitable<void> startup();
    // Tells the orchestrator that the stop has begun, sets the stop event,
    // waits for the worker task to end, then ends the orchestrator's
    // monitors; jobs at providers are left as they are.
    asio::awaitable<void> shutdown();
    bool has_worker_task() const;
    bool worker_task_ended() const;

private:
    asio::awaitable<HttpResponse> route(const HttpRequest& request);

    AppState state_;
    std::string launch_token_;
    CorsPolicy cors_;
    Router router_;
    WorkerLoop worker_loop_;
    struct WorkerTask;
    std::shared_ptr<WorkerTask> worker_task_;
};

// Throws ValueError with the argument check's message, FileError when a
// folder cannot be created.
std::unique_ptr<Application> create_app(AppOptions options);

// The 422 body for request-validation errors: each error's type, loc and
// msg, every value redacted, the rejected input never included.
Json validation_error_detail(const std::vector<FieldError>& errors);

}  // namespace quvela::api
