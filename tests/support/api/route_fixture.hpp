// A real service for the route tests: a job store in a temporary data
// directory, an application (as create_app assembles it, or with only the
// route families a test registers) served by the real HTTP server on a free
// loopback port in a thread of its own, and ways to put records into the
// store directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/app.hpp"
#include "api/server.hpp"
#include "domain/records.hpp"
#include "persistence/repository.hpp"
#include "persistence/rows.hpp"
#include "persistence/store_rows.hpp"
#include "portable/json.hpp"
#include "support/api/http_client.hpp"
#include "support/api/server_thread.hpp"
#include "support/api/token.hpp"
#include "support/temp_dir.hpp"
#include "workflows/compiler.hpp"
#include "workflows/registry.hpp"

namespace quvela::api::testing {

class ServedApp {
public:
    // An application with only the route families `register_routes` adds,
    // over a data directory of its own.
    explicit ServedApp(const std::function<void(Application&)>& register_routes,
                       persistence::RepositoryOptions options = {},
                       const std::function<void(AppState&)>& adjust_state = {})
        : owned_data_(std::in_place), data_(owned_data_->path()) {
        open_store(options);
        AppState state;
        state.repository = repository_;
        state.data_directory = data_;
        state.local_work_root = data_ / "local-jobs";
        state.bundle_root = data_ / "bundles";
        state.artifact_root = data_ / "artifacts";
        state.registry = &workflows::default_registry();
        state.compiler = std::make_shared<const workflows::WorkflowCompiler>(*state.registry);
        if (adjust_state) adjust_state(state);
        app_ = std::make_unique<Application>(std::move(state), TEST_TOKEN,
                                             std::vector<std::string>{"http://127.0.0.1:1"}, WorkerLoop());
        register_routes(*app_);
        serve();
    }
    // The application as create_app assembles it, with every route family,
    // over a data directory of its own or over `data` (which the caller
    // keeps, so that a test can serve it again).
    struct Assembled {};
    explicit ServedApp(Assembled, const std::function<void(AppOptions&)>& adjust = {},
                       persistence::RepositoryOptions options = {})
        : owned_data_(std::in_place), data_(owned_data_->path()) {
        assemble(adjust, options);
    }
    ServedApp(Assembled, const std::filesystem::path& data, const std::function<void(AppOptions&)>& adjust = {},
              persistence::RepositoryOptions options = {})
        : data_(data) {
        assemble(adjust, options);
    }
    ~ServedApp() { stop(); }
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    // Runs the server's orderly stop; the application and the store stay.
    void stop() {
        if (server_) server_->stop();
    }

    Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
        HeaderList headers = auth();
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return request(port_, method, target, headers, body);
    }
    Reply get(const std::string& target) { return send("GET", target); }
    Reply post(const std::string& target, const std::string& body = {}) { return send("POST", target, body); }
    Reply put(const std::string& target, const std::string& body) { return send("PUT", target, body); }
    Reply del(const std::string& target) { return send("DELETE", target); }

    persistence::SQLiteRepository& store() { return *repository_; }
    const std::shared_ptr<persistence::SQLiteRepository>& repository() const { return repository_; }
    Application& app() { return *app_; }
    unsigned short port() const { return port_; }
    const std::filesystem::path& data_directory() const { return data_; }

private:
    void open_store(const persistence::RepositoryOptions& options) {
        repository_ = std::make_shared<persistence::SQLiteRepository>(data_ / "quvela.db", options);
    }
    void assemble(const std::function<void(AppOptions&)>& adjust, const persistence::RepositoryOptions& options) {
        open_store(options);
        AppOptions app_options;
        app_options.repository = repository_;
        app_options.launch_token = TEST_TOKEN;
        if (adjust) adjust(app_options);
        app_ = create_app(std::move(app_options));
        serve();
    }
    void serve() {
        server_ = std::make_unique<ServerThread>(*app_);
        port_ = server_->port();
    }

    std::optional<quvela::testing::TempDir> owned_data_;
    std::filesystem::path data_;
    std::shared_ptr<persistence::SQLiteRepository> repository_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<ServerThread> server_;
    unsigned short port_ = 0;
};

inline Json body_json(const Reply& reply) { return parse_json(reply.body); }
inline Json detail_of(const Reply& reply) { return parse_json(reply.body).at("detail"); }

// The assembled application served for each test over the fixture's data
// directory, with its artifacts under it.
class RouteTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // Starts the service; `adjust` may change the options first.
    void start(const std::function<void(AppOptions&)>& adjust = {}) {
        std::filesystem::create_directories(artifact_root());
        served_ = std::make_unique<ServedApp>(ServedApp::Assembled{}, data_.path(), [&](AppOptions& options) {
            options.artifact_root = artifact_root();
            if (adjust) adjust(options);
        });
        store_ = served_->repository();
        app_ = &served_->app();
        port_ = served_->port();
    }

    void stop() {
        if (served_) served_->stop();
    }

    Reply get(const std::string& target, HeaderList headers = auth()) {
        return request(port_, "GET", target, headers);
    }
    Reply post(const std::string& target, const std::string& body = "", HeaderList headers = auth()) {
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return request(port_, "POST", target, headers, body);
    }

    std::filesystem::path artifact_root() const { return data_ / "artifacts"; }

    domain::Project project(const std::string& name = "Kinases") {
        domain::Project p;
        p.name = name;
        p = domain::build(p);
        store_->save_project(p);
        return p;
    }

    domain::RunSpec run_spec(domain::ExecutionMode mode = domain::ExecutionMode::demo) {
        domain::RunSpec spec;
        spec.project_id = Uuid::random_v4();
        spec.workflow_id = "basic_md";
        spec.workflow_version = "1.0.0";
        spec.mode = mode;
        return domain::build(spec);
    }

    domain::ComputeProfile local_profile(const std::string& name = "this computer") {
        domain::ComputeProfile p;
        p.name = name;
        p.backend_type = domain::ComputeBackendType::local;
        p = domain::build(p);
        store_->save_compute_profile(p);
        return p;
    }

    // A job moved along legal moves to `path`'s last state, with a "state"
    // event for each move.
    domain::Job job_through(std::vector<domain::JobState> path,
                            domain::ExecutionMode mode = domain::ExecutionMode::demo,
                            std::optional<Uuid> profile_id = std::nullopt) {
        domain::Job job = store_->create_job(run_spec(mode));
        for (std::size_t i = 0; i < path.size(); ++i) {
            persistence::TransitionOptions options;
            options.event_kind = "state";
            options.event_message = "Moved to " + std::string(domain::to_text(path[i])) + ".";
            if (i == 0 && profile_id) options.target_profile_id = profile_id;
            job = store_->transition_job(job.id, path[i], options);
        }
        return job;
    }

    domain::JobAttempt attempt(const domain::Job& job, const domain::ComputeProfile& profile) {
        persistence::NewAttempt a;
        a.job_id = job.id;
        a.profile_id = profile.id;
        a.idempotency_key = "job:" + job.id.str() + ":profile:" + profile.id.str() + ":attempt:1";
        return store_->create_attempt(a);
    }

    quvela::testing::TempDir data_;
    std::unique_ptr<ServedApp> served_;
    std::shared_ptr<persistence::SQLiteRepository> store_;
    Application* app_ = nullptr;
    unsigned short port_ = 0;
};

}  // namespace quvela::api::testing
