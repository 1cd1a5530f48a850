/*
 * Assembles the control plane's HTTP application and carries each request through it. create_app
 * checks the options, fills an AppState with backends, worker and assistant, and registers the
 * routes on the finished Application. A request is either a CORS preflight or passes the router,
 * the launch token and its handler in that order, and an exception from the handler becomes a
 * response. startup spawns the worker loop and shutdown asks it to stop and waits for it, the two
 * meeting in a WorkerTask that the completion handler also holds.
 */
#include "api/app.hpp"
#include "api/pdb_files.hpp"
#include "api/profile_live_checks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/stat.h>

#include "ai/credentials.hpp"
#include "ai/service.hpp"
#include "ai/settings.hpp"
#include "api/cloud_backends.hpp"
#include "api/routes.hpp"
#include "api/submission_review_routes.hpp"
#include "compute/custom/site_backend.hpp"
#include "compute/globus/transport.hpp"
#include "compute/local/local_backend.hpp"
#include "compute/scheduler/dialects.hpp"
#include "compute/ssh/rsync_workspace.hpp"
#include "compute/ssh/workstation.hpp"
#include "core/files.hpp"
#include "jobs/orchestrator.hpp"
#include "jobs/worker.hpp"
#include "persistence/repository.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "api/webview_origins.hpp"
#include "https/client.hpp"
#include "workflows/bundle_builder.hpp"
#include "workflows/compiler.hpp"
#include "workflows/registry.hpp"

namespace quvela::api {

namespace fs = std::filesystem;

namespace {

// The error text in create_app repeats this number, so both have to change together.
constexpr std::size_t MIN_LAUNCH_TOKEN_LENGTH = 32;

HttpResponse internal_error() {
    // Nothing of the error itself: its text may hold paths or secrets.
    return HttpResponse::detail(500, "Internal server error.");
}

// One line on standard error for a failure answered 500, so that its cause
// is on record though the client is told nothing of it: the request, the
// error's kind and its text, redacted and kept to one line.
void record_unexpected(const HttpRequest& request, const std::exception_ptr& failure) {
    std::string what;
    try {
        // Rethrowing is the only standard way to get from an exception_ptr to the error's type and
        // text. Something thrown that is no std::exception has no text and is recorded by a bare
        // word.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = std::string(exception_kind_name(e)) + ": " + e.what();
    } catch (...) {
        what = "Exception";
    }
    // Redaction covers the whole line, the path included, and runs before the line breaks are
    // replaced. An error text of two lines thus still makes one record, with a space where the
    // break was.
    std::string line = redact_sensitive_text(request.method + " " + request.path + " answered 500: " + what);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    // The line is put together first and written in one insertion, so that output from elsewhere
    // is less likely to land in the middle of it.
    std::cerr << "quvela-control-plane: " + line + "\n" << std::flush;
}

// The first two kinds were thrown to be told to the client, so their content goes out. Anything
// else is recorded on standard error and answered with a fixed text.
HttpResponse error_response(const HttpRequest& request, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError& e) {
        HttpResponse response = HttpResponse::detail(e.status(), e.detail());
        // The error's own headers are carried over, so a handler can throw and still control more
        // than status and text.
        for (const auto& [name, value] : e.headers()) response.set_header(name, value);
        return response;
    } catch (const RequestValidationError& e) {
        return HttpResponse::detail(422, validation_error_detail(e.errors()));
    } catch (...) {
        record_unexpected(request, failure);
        return internal_error();
    }
}

// Where char is signed, bytes above 0x7f are negative and would pass the comparison without the
// cast. Empty text counts as ASCII, which is why token_accepted tests for emptiness separately.
bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7f) return false;
    return true;
}

// The worker is taken by value, so the coroutine's frame keeps it alive while suspended. The stop
// event is only a reference and must be kept alive by whoever awaits this.
asio::awaitable<void> run_lease_worker(std::shared_ptr<jobs::OrchestrationWorker> worker, StopEvent& stop,
                                       double idle_seconds) {
    co_await worker->run_forever(stop, idle_seconds);
}

// The scheduler backends' waits. The tests' build of the program takes the
// wait before a job its scheduler lists nowhere is judged by its stage from
// QUVELA_TEST_SCHEDULER_GONE_SECONDS, so that its end to end tests need not
// wait two minutes for it.
compute::scheduler::SchedulerSshBackend::Timing scheduler_timing() {
    compute::scheduler::SchedulerSshBackend::Timing timing;
#ifdef QUVELA_TEST_SEAMS
    // An unset or empty variable leaves the default. Fractions work: "1.5" is read as one and a
    // half seconds and then cut to the resolution of Duration.
    if (const char* seconds = std::getenv("QUVELA_TEST_SCHEDULER_GONE_SECONDS"); seconds && *seconds)
        timing.gone_wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::atof(seconds)));
#endif
    return timing;
}

BundleBuild default_bundle_builder(const fs::path& bundle_root,
                                   std::shared_ptr<const workflows::WorkflowCompiler> compiler) {
    // The returned function shares ownership of this one builder, so copies of the function use
    // the same builder with its PDB file service and HTTPS client.
    auto builder = std::make_shared<const workflows::BundleBuilder>(
        bundle_root, *compiler, workflows::default_resource_root(),
        pdb_file_service(pdb_files_url(), std::make_shared<const https::Client>()));
    return [builder](const domain::RunSpec& run_spec) { return builder->build(run_spec); };
}

}  // namespace

// The worker task's state outlives the Application only through the
// completion handler, which holds it shared.
struct Application::WorkerTask {
    // Set by shutdown() and watched by the worker loop.
    StopEvent stop;
    // Set by the completion handler once the loop is over, whether it returned or threw;
    // shutdown() waits for it.
    StopEvent ended;
    bool running = false;
};

// Only stores its arguments; the worker loop does not run before startup().
Application::Application(AppState state, std::string launch_token,
                         std::vector<std::string> allowed_origins, WorkerLoop worker_loop)
    : state_(std::move(state)),
      launch_token_(std::move(launch_token)),
      cors_(std::move(allowed_origins)),
      worker_loop_(std::move(worker_loop)) {}

Application::~Application() = default;

bool Application::token_accepted(std::optional<std::string_view> authorization) const {
    // A missing header is treated as an empty one, which has no space and is refused just below.
    std::string_view header = authorization.value_or(std::string_view());
    std::size_t space = header.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view scheme = header.substr(0, space);
    // Everything after the first space: a second space stays in the value
    // and fails the comparison.
    std::string_view presented = header.substr(space + 1);
    // The scheme may be in any case, so "BEARER" works as well, while the token itself has to
    // match exactly.
    bool scheme_ok = text::ascii_lower(scheme) == "bearer";
    bool value_ok = !presented.empty() && is_ascii(presented);
    bool equal = text::constant_time_equal(presented, launch_token_);
    // The three results are worked out beforehand and joined with & instead of &&, so the time
    // taken does not tell which of them failed.
    return scheme_ok & value_ok & equal;
}

asio::awaitable<HttpResponse> Application::handle(const HttpRequest& request) {
    // Browsers send a preflight without the Authorization header, so it has to be answered before
    // the token check or no cross-origin call would get through.
    if (CorsPolicy::is_preflight(request)) co_return cors_.preflight(request);
    HttpResponse response = co_await route(request);
    // Refusals and errors are decorated too; without the CORS headers a browser would hide their
    // status from the page.
    cors_.decorate(request, response);
    co_return response;
}

asio::awaitable<HttpResponse> Application::route(const HttpRequest& request) {
    // Routing comes before the token check, so an unknown path answers 404 and a wrong method 405
    // even without a token. No handler runs until the token was accepted.
    Router::Match match = router_.match(request.method, request.path);
    if (match.outcome == Router::Outcome::not_found) co_return HttpResponse::detail(404, "Not Found");
    if (match.outcome == Router::Outcome::method_not_allowed) {
        HttpResponse response = HttpResponse::detail(405, "Method Not Allowed");
        response.set_header("Allow", text::join(match.allowed, ", "));
        co_return response;
    }
    if (!token_accepted(request.header("authorization"))) {
        HttpResponse response = HttpResponse::detail(401, "Missing or invalid launch token.");
        response.set_header("WWW-Authenticate", "Bearer");
        co_return response;
    }
    // Only the parameters are moved out of match; its handler pointer is still needed below.
    RequestContext context{request, std::move(match.params)};
    std::exception_ptr failure;
    try {
        // Awaited inside the try block on purpose: an error thrown after the handler's coroutine
        // was suspended surfaces at this co_await.
        co_return co_await (*match.handler)(context);
    } catch (...) {
        // The exception is only kept here and answered after the block, as C++ does not allow a
        // co_await inside a catch handler.
        failure = std::current_exception();
    }
    co_return error_response(request, failure);
}

// Builds an answer without routing the request and still adds the CORS headers, just as handle()
// does.
HttpResponse Application::refusal(const HttpRequest& request, int status, std::string detail) const {
    HttpResponse response = HttpResponse::detail(status, Json(std::move(detail)));
    cors_.decorate(request, response);
    return response;
}

namespace {

// A plain function, not a capturing lambda: the coroutine frame then owns
// copies of its arguments instead of pointing into a closure that co_spawn
// may already have destroyed.
asio::awaitable<void> run_worker_loop(std::shared_ptr<StopEvent> stop, WorkerLoop loop, double idle) {
    co_await loop(*stop, idle);
}

}  // namespace

asio::awaitable<void> Application::startup() {
    // Does nothing without a loop or when one was already started. shutdown() does not clear
    // worker_task_, so an Application runs its worker at most once.
    if (!worker_loop_ || worker_task_) co_return;
    // Its own statement: g++ 12 mishandles temporaries of a full
    // expression that also holds a co_await.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto task = std::make_shared<WorkerTask>();
    worker_task_ = task;
    // Set before the spawn; set afterwards, it could overwrite the false of a loop that had
    // already ended.
    task->running = true;
    // This pointer leads to the stop event but shares ownership of the whole WorkerTask, so the
    // event lives as long as the loop that watches it.
    std::shared_ptr<StopEvent> stop(task, &task->stop);
    asio::co_spawn(executor,
                   run_worker_loop(std::move(stop), worker_loop_, state_.worker_idle_seconds),
                   // A worker that failed ends like one that returned:
                   // readiness then answers 503, and shutdown goes on.
                   [task](std::exception_ptr) {
                       // Cleared before the event is set, so whoever wakes from ended already
                       // finds worker_task_ended() true.
                       task->running = false;
                       task->ended.set();
                   });
}

asio::awaitable<void> Application::shutdown() {
    // First, so that no monitor takes the errors of backends whose child
    // processes die with this process for failures of their jobs.
    if (state_.orchestrator) state_.orchestrator->begin_shutdown();
    if (worker_task_) {
        // The worker works through the orchestrator, so it has to be stopped and finished before
        // the orchestrator is shut down below. A worker that failed earlier has already set ended
        // and does not hold this up.
        worker_task_->stop.set();
        co_await worker_task_->ended.wait();
    }
    if (state_.orchestrator) co_await state_.orchestrator->shutdown();
}

int Application::database_schema() const {
    // Without a repository there is no schema, which is reported as 0.
    return state_.repository ? state_.repository->schema_version() : 0;
}

bool Application::has_worker_task() const { return worker_task_ != nullptr; }

// False also when no worker was ever started, so a caller has to ask has_worker_task() as well to
// tell that from a running one.
bool Application::worker_task_ended() const { return worker_task_ && !worker_task_->running; }

Json validation_error_detail(const std::vector<FieldError>& errors) {
    JsonArray items;
    items.reserve(errors.size());
    for (const FieldError& error : errors) {
        JsonArray loc;
        for (const std::string& part : error.loc) loc.emplace_back(part);
        // An item holds the error's type, place and message but no member for the rejected value.
        // The place stays a list, so a fault in a field "name" of the body reads ["body","name"].
        // The message may still quote input, hence the redaction.
        items.push_back(redact_sensitive_value(Json::object({
            {"type", Json(error.type)},
            {"loc", Json(std::move(loc))},
            {"msg", Json(error.msg)},
        })));
    }
    return Json(std::move(items));
}

// The options are checked before anything is created, so a refused configuration throws ValueError
// and leaves no directories behind.
std::unique_ptr<Application> create_app(AppOptions options) {
    if (text::length(options.launch_token) < MIN_LAUNCH_TOKEN_LENGTH)
        throw ValueError("launch_token must contain at least 32 characters");
    std::vector<std::string> origins;
    // Leaving the list out selects the webview's origins; a list that is given but empty is not
    // replaced by them and is refused below.
    if (options.allowed_origins) {
        origins = *options.allowed_origins;
    } else {
        for (std::string_view origin : WEBVIEW_ORIGINS) origins.emplace_back(origin);
    }
    if (origins.empty()) throw ValueError("at least one explicit allowed origin is required");
    for (const std::string& origin : origins)
        if (origin == "*") throw ValueError("wildcard CORS origins are forbidden");
    // Written as a negated comparison so that NaN, which is not greater than anything, is refused
    // too.
    if (!(options.worker_idle_seconds > 0)) throw ValueError("worker_idle_seconds must be positive");
    if (options.worker_lease_seconds < 1) throw ValueError("worker_lease_seconds must be positive");

    // With a repository its directory wins and data_directory is ignored: a database at
    // /data/app.db puts the work directories under /data.
    const fs::path base = options.repository ? options.repository->path().parent_path() : options.data_directory;
    AppState state;
    state.repository = options.repository;
    state.data_directory = base;
    state.local_work_root = options.local_work_root.value_or(base / "local-jobs");
    state.bundle_root = options.bundle_root.value_or(base / "bundles");
    state.artifact_root = fs::absolute(options.artifact_root.value_or(base / "artifacts"));
    state.worker_enabled = options.enable_worker;
    state.worker_idle_seconds = options.worker_idle_seconds;
    state.worker_lease_seconds = options.worker_lease_seconds;

    files::create_private_directories(state.local_work_root);
    files::create_private_directories(state.bundle_root);
    files::create_private_directories(base / "globus-transfers");
    if (options.enable_worker) {
        files::create_private_directories(state.artifact_root);
        // canonical() fails on a path that does not exist, so it runs only after the directory was
        // created. Without a worker the path is merely made absolute.
        state.artifact_root = fs::canonical(state.artifact_root);
    }

    // The registry is held as a plain pointer and not owned, so one passed in through the options
    // has to outlive the application.
    state.registry = options.workflow_registry ? options.workflow_registry : &workflows::default_registry();
    state.compiler = std::make_shared<const workflows::WorkflowCompiler>(*state.registry);
    // The remote backend types without a backend in this build validate as
    // "adapter.not_implemented".
    compute::local::LocalBackend::Settings local_settings;
    local_settings.work_root = state.local_work_root;
    state.backends[domain::ComputeBackendType::local] =
        std::make_shared<compute::local::LocalBackend>(std::move(local_settings));
    // One runner and one routed workspace serve every SSH-family backend;
    // results of profiles in Globus mode come back through one Globus fetch
    // workspace whose records live in globus-transfers.
    auto ssh_runner = std::make_shared<const compute::ssh::OpenSshRunner>();
    auto sftp_workspace = std::make_shared<const compute::ssh::OpenSshWorkspace>(ssh_runner);
    auto rsync_workspace = std::make_shared<const compute::ssh::RsyncSshWorkspace>(ssh_runner);
    state.globus_client = options.globus_client ? options.globus_client
                                                : std::make_shared<const compute::globus::GlobusCliClient>();
    auto globus_fetch = std::make_shared<const compute::globus::GlobusArtifactFetchWorkspace>(
        sftp_workspace, std::make_shared<const compute::globus::GlobusArtifactTransport>(
                            state.globus_client,
                            std::make_shared<const compute::globus::GlobusTransferStore>(base / "globus-transfers")));
    state.ssh_runner = ssh_runner;
    state.ssh_workspace =
        std::make_shared<const compute::ssh::RoutedSshWorkspace>(sftp_workspace, rsync_workspace, globus_fetch);
    state.backends[domain::ComputeBackendType::ssh] = std::make_shared<compute::ssh::SshWorkstationBackend>(
        state.ssh_runner, state.ssh_workspace, compute::ssh::SshWorkstationBackend::Settings{});
    // The schedulers share one backend class and differ by their dialect; the runner, the
    // workspace and the waits are the same for each.
    for (const domain::ComputeBackendType type : compute::scheduler::SCHEDULER_TYPES)
        state.backends[type] = std::make_shared<compute::scheduler::SchedulerBackend>(
            compute::scheduler::make_dialect(type), state.ssh_runner, state.ssh_workspace, scheduler_timing());
    state.backends[domain::ComputeBackendType::custom] =
        std::make_shared<compute::custom::CustomSiteSshBackend>(state.ssh_runner, state.ssh_workspace);
    // One client factory per cloud provider, shared by its gateway and its
    // workspace; none of them reaches the network or a credential here.
    add_cloud_backends(state.backends);
    // Runs after the built-in backends are in place, so a given one replaces its namesake and the
    // types not mentioned keep theirs.
    if (options.compute_backends)
        for (auto& [type, backend] : *options.compute_backends) state.backends[type] = backend;

    state.bundle_builder = options.job_bundle_builder ? options.job_bundle_builder
                                                      : default_bundle_builder(state.bundle_root, state.compiler);
    if (state.backends.contains(domain::ComputeBackendType::custom))
        state.custom_site_reviewer = make_custom_site_reviewer(state.bundle_builder, state.bundle_root);

    // Stays empty when the worker is disabled, and startup() then does nothing.
    WorkerLoop worker;
    if (options.enable_worker && state.repository) {
        // Comes after the overrides and the bundle builder above, so that it is given their final
        // values.
        state.orchestrator = std::make_shared<jobs::Orchestrator>(*state.repository, state.bundle_builder,
                                                                  state.backends, state.artifact_root);
        jobs::WorkerOptions worker_options;
        worker_options.lease_seconds = state.worker_lease_seconds;
        state.worker =
            std::make_shared<jobs::OrchestrationWorker>(*state.repository, *state.orchestrator, worker_options);
        // The lambda is no coroutine itself: it passes its shared worker to run_lease_worker,
        // whose frame then owns a copy and does not depend on this closure.
        worker = [lease_worker = state.worker](StopEvent& stop, double idle) {
            return run_lease_worker(lease_worker, stop, idle);
        };
    } else if (options.enable_worker) {
        // With no repository there are no jobs to lease, so the loop just waits to be stopped and
        // the application still counts as having a running worker. It captures nothing, so its
        // coroutine needs no closure to survive.
        worker = [](StopEvent& stop, double) -> asio::awaitable<void> { co_await stop.wait(); };
    }
    // A loop from the options replaces either one above, but only while the worker is enabled; it
    // does not switch the worker on.
    if (options.enable_worker && options.worker_loop) worker = options.worker_loop;
    if (state.repository) {
        // The path is made absolute first because a bare relative name such as app.db has an empty
        // parent path.
        state.ai_settings = std::make_shared<ai::AISettingsStore>(
            fs::absolute(state.repository->path()).parent_path() / "ai-providers.json");
        state.live_checks = std::make_shared<ProfileLiveChecks>(
            fs::absolute(state.repository->path()).parent_path() / "compute-profile-checks.json");
        std::shared_ptr<ai::CredentialStore> credentials = options.ai_credentials;
        // The system keyring is used only when the options bring no credential store of their own.
        if (!credentials) credentials = std::make_shared<ai::SystemKeyringCredentialStore>();
        state.assistant = std::make_shared<ai::AssistantService>(
            state.repository, *state.registry, state.ai_settings, std::move(credentials),
            std::make_shared<ai::ProviderRouter>(options.ai_transport));
    }
    // state is moved away here, so whatever still needs it has to come before this line.
    auto app = std::make_unique<Application>(std::move(state), std::move(options.launch_token),
                                             std::move(origins), std::move(worker));
    register_routes(*app);
    return app;
}

}  // namespace quvela::api
