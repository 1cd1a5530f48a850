// A served application for route tests: a real store in a temporary data
// directory, an Application with only the route families a test registers,
// and the real HTTP server on a loopback port in a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/app.hpp"
#include "api/server.hpp"
#include "api/test_http_client.hpp"
#include "api/test_server_thread.hpp"
#include "json.hpp"
#include "persistence/repository.hpp"
#include "temp_dir.hpp"
#include "workflows/compiler.hpp"
#include "workflows/registry.hpp"

namespace quvela::api::testing {

// Given to the application and sent by send(), so the two sides agree unless an adjust hook
// changes the launch token.
inline const std::string ROUTE_TEST_TOKEN = "route-test-token-0123456789abcdefghijklmnop";

// Both constructors end in serve(), so a test can send requests as soon as the object exists. The
// application must be complete by then, because the server thread works on it by reference.
class ServedApp {
public:
    explicit ServedApp(const std::function<void(Application&)>& register_routes,
                       persistence::RepositoryOptions options = {},
                       const std::function<void(AppState&)>& adjust_state = {}) {
        repository_ = std::make_shared<persistence::SQLiteRepository>(data_ / "quvela.db", options);
        AppState state;
        state.repository = repository_;
        state.data_directory = data_.path();
        state.local_work_root = data_ / "local-jobs";
        state.bundle_root = data_ / "bundles";
        state.artifact_root = data_ / "artifacts";
        state.registry = &workflows::default_registry();
        state.compiler = std::make_shared<const workflows::WorkflowCompiler>(*state.registry);
        // Runs last, so the hook can replace any default set above. The compiler is already built
        // from the default registry here, so a hook that swaps the registry must swap the compiler
        // too. store() keeps returning the repository made above, even if the hook puts another in
        // the state.
        if (adjust_state) adjust_state(state);
        app_ = std::make_unique<Application>(std::move(state), ROUTE_TEST_TOKEN,
                                             std::vector<std::string>{"http://127.0.0.1:1"}, WorkerLoop());
        // Routes go in before serve(), so the table does not change while the server thread reads
        // it.
        register_routes(*app_);
        serve();
    }
    // The application as create_app assembles it, with every route family.
    struct Assembled {};
    explicit ServedApp(Assembled, const std::function<void(AppOptions&)>& adjust = {},
                       persistence::RepositoryOptions options = {}) {
        repository_ = std::make_shared<persistence::SQLiteRepository>(data_ / "quvela.db", options);
        AppOptions app_options;
        app_options.repository = repository_;
        app_options.launch_token = ROUTE_TEST_TOKEN;
        if (adjust) adjust(app_options);
        app_ = create_app(std::move(app_options));
        serve();
    }

    void serve() {
        server_ = std::make_unique<ServerThread>(*app_);
        port_ = server_->port();
    }
    // Stops the server while the application and the store still exist; the members are destroyed
    // only after this body.
    ~ServedApp() { server_->stop(); }
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
        std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + ROUTE_TEST_TOKEN}};
        // A bodiless request carries no Content-Type, so post(target) also tests how a route
        // treats a missing body.
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return request(port_, method, target, headers, body);
    }
    Reply get(const std::string& target) { return send("GET", target); }
    Reply post(const std::string& target, const std::string& body = {}) { return send("POST", target, body); }
    Reply put(const std::string& target, const std::string& body) { return send("PUT", target, body); }
    Reply del(const std::string& target) { return send("DELETE", target); }

    persistence::SQLiteRepository& store() { return *repository_; }
    const std::filesystem::path& data_directory() const { return data_.path(); }

private:
    // Declaration order matters: members are destroyed in reverse, so the server goes first, then
    // the application, then this reference to the store, and the directory holding the database
    // file last.
    quvela::testing::TempDir data_;
    std::shared_ptr<persistence::SQLiteRepository> repository_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<ServerThread> server_;
    unsigned short port_ = 0;
};

inline Json body_json(const Reply& reply) { return parse_json(reply.body); }
// For error replies: at() throws when the body has no "detail", so a reply of another shape fails
// the test at once.
inline Json detail_of(const Reply& reply) { return parse_json(reply.body).at("detail"); }

}  // namespace quvela::api::testing
