// A real service for the route tests: a job store in a temporary data
// directory, the assembled application on a free loopback port in a thread
// of its own, and ways to put records into the store directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/app.hpp"
#include "api/server.hpp"
#include "api/test_http_client.hpp"
#include "api/test_server_thread.hpp"
#include "domain/records.hpp"
#include "persistence/repository.hpp"
#include "persistence/rows.hpp"
#include "persistence/store_rows.hpp"
#include "temp_dir.hpp"

namespace quvela::api::testing {

// One constant serves both sides: start() gives it to the application as its launch token, and
// auth() sends it back.
inline const std::string TOKEN = "route-test-token-0123456789abcdefghijklmnop";
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The default headers of get() and post(). A test of a refused request passes its own list
// instead, for example an empty one.
inline HeaderList auth() { return {{"Authorization", "Bearer " + TOKEN}}; }

// Each test gets a new fixture, and so its own data directory, store and server. A test that needs
// other options can call stop() and then start() with an adjustment; the data directory stays, so
// the same database file is opened again.
class RouteTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // Starts the service; `adjust` may change the options first.
    void start(const std::function<void(AppOptions&)>& adjust = {}) {
        store_ = std::make_shared<persistence::SQLiteRepository>(data_ / "quvela.db");
        // The artifact directory is made before the application is given its path.
        std::filesystem::create_directories(data_ / "artifacts");
        AppOptions options;
        options.repository = store_;
        options.launch_token = TOKEN;
        options.artifact_root = data_ / "artifacts";
        // Runs after the defaults are set, so it can override them, and before create_app takes
        // the options.
        if (adjust) adjust(options);
        app_ = create_app(std::move(options));
        server_ = std::make_unique<ServerThread>(*app_);
        port_ = server_->port();
    }

    void stop() {
        // The test is for a start() that failed before the server existed, since TearDown runs
        // even then.
        if (server_) server_->stop();
    }

    Reply get(const std::string& target, HeaderList headers = auth()) {
        return request(port_, "GET", target, headers);
    }
    Reply post(const std::string& target, const std::string& body = "", HeaderList headers = auth()) {
        // The content type goes only with a body, so a bare post() sends neither.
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
        // The project id is random and no project is saved under it. A test that needs the two
        // linked must set project_id itself.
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
        // The path lists only the moves after creation: an empty path returns the job as created,
        // and a path of two states makes two moves and two events.
        domain::Job job = store_->create_job(run_spec(mode));
        for (std::size_t i = 0; i < path.size(); ++i) {
            persistence::TransitionOptions options;
            options.event_kind = "state";
            options.event_message = "Moved to " + std::string(domain::to_text(path[i])) + ".";
            // The target profile goes with the first move only; later moves leave it unset in
            // their options.
            if (i == 0 && profile_id) options.target_profile_id = profile_id;
            job = store_->transition_job(job.id, path[i], options);
        }
        return job;
    }

    domain::JobAttempt attempt(const domain::Job& job, const domain::ComputeProfile& profile) {
        persistence::NewAttempt a;
        a.job_id = job.id;
        a.profile_id = profile.id;
        // The key always ends in attempt:1, so a second call for the same job and profile repeats
        // it. A test of further attempts needs keys of its own.
        a.idempotency_key = "job:" + job.id.str() + ":profile:" + profile.id.str() + ":attempt:1";
        return store_->create_attempt(a);
    }

    // Members are destroyed in reverse order: the server goes before the application it serves,
    // then the store, and last the directory that holds the database file. Keep this order.
    quvela::testing::TempDir data_;
    std::shared_ptr<persistence::SQLiteRepository> store_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<ServerThread> server_;
    unsigned short port_ = 0;
};

}  // namespace quvela::api::testing
