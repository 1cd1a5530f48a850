// The service over real HTTP on loopback: routing before the token check,
// the token table, CORS headers, error mapping, 422 shapes, body caps and
// streamed bodies, against a server running in this process.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/app.hpp"
#include "api/request_body.hpp"
#include "api/server.hpp"
#include "api/webview_origins.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "portable/json.hpp"
#include "support/api/http_client.hpp"
#include "support/api/server_thread.hpp"
#include "support/api/token.hpp"
#include "support/temp_dir.hpp"

namespace quvela::api {
namespace {

using testing::request;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::TEST_TOKEN;

class CountingStream : public BodyStream {
public:
    asio::awaitable<std::optional<std::string>> next() override {
        if (sent_ == 3) co_return std::nullopt;
        co_await pause_.wait_for(std::chrono::milliseconds(10));
        co_return "piece " + std::to_string(++sent_) + "\n";
    }

private:
    int sent_ = 0;
    StopEvent pause_;
};

// A stream that never ends by itself, as an event stream on a running job.
class EndlessStream : public BodyStream {
public:
    asio::awaitable<std::optional<std::string>> next() override {
        co_await pause_.wait_for(std::chrono::milliseconds(200));
        co_return std::string(": keepalive\n\n");
    }

private:
    StopEvent pause_;
};

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        AppOptions options;
        options.launch_token = TEST_TOKEN;
        options.data_directory = data_.path();
        options.enable_worker = true;
        app_ = create_app(std::move(options));
        Router& router = app_->router();
        router.add("POST", "/api/v1/test/projects", [](RequestContext& c) -> asio::awaitable<HttpResponse> {
            ProjectCreate body = read_body<ProjectCreate>(c.request);
            co_return HttpResponse::json(201, domain::to_json(body));
        });
        router.add("POST", "/api/v1/test/molecules", [](RequestContext& c) -> asio::awaitable<HttpResponse> {
            MoleculeAnalyzeRequest body = read_body<MoleculeAnalyzeRequest>(c.request);
            co_return HttpResponse::json(200, Json::object({{"length", static_cast<long long>(body.structure.size())}}));
        });
        router.add("POST", "/api/v1/test/jobs", [](RequestContext& c) -> asio::awaitable<HttpResponse> {
            JobCreate body = read_body<JobCreate>(c.request);
            co_return HttpResponse::json(201, domain::to_json(body));
        });
        router.add("GET", "/api/v1/test/items/{item_id}", [](RequestContext& c) -> asio::awaitable<HttpResponse> {
            Uuid id = path_uuid(c, "item_id");
            co_return HttpResponse::json(200, Json::object({{"id", id.str()}}));
        });
        router.add("GET", "/api/v1/test/boom", [](RequestContext&) -> asio::awaitable<HttpResponse> {
            throw std::runtime_error("disk full at /home/user/secret-path");
            co_return HttpResponse{};
        });
        router.add("GET", "/api/v1/test/boom-secret", [](RequestContext&) -> asio::awaitable<HttpResponse> {
            throw std::runtime_error("refused token=abc123secret\nand a second line");
            co_return HttpResponse{};
        });
        router.add("GET", "/api/v1/test/conflict", [](RequestContext&) -> asio::awaitable<HttpResponse> {
            throw HttpError(409, "Job is already assigned to another compute profile.");
            co_return HttpResponse{};
        });
        router.add("GET", "/api/v1/test/stream", [](RequestContext&) -> asio::awaitable<HttpResponse> {
            HttpResponse response;
            response.set_header("Content-Type", "text/event-stream");
            response.stream = std::make_shared<CountingStream>();
            co_return response;
        });
        router.add("GET", "/api/v1/test/endless", [](RequestContext&) -> asio::awaitable<HttpResponse> {
            HttpResponse response;
            response.set_header("Content-Type", "text/event-stream");
            response.stream = std::make_shared<EndlessStream>();
            co_return response;
        });
        server_ = std::make_unique<testing::ServerThread>(*app_);
        port_ = server_->port();
    }

    void TearDown() override { stop(); }

    void stop() {
        if (server_) server_->stop();
    }

    testing::Reply get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return request(port_, "GET", path, headers);
    }
    testing::Reply post(const std::string& path, const std::string& body,
                        testing::HeaderList headers = testing::auth()) {
        headers.emplace_back("Content-Type", "application/json");
        return request(port_, "POST", path, headers, body);
    }
    testing::HeaderList auth() { return testing::auth(); }

    quvela::testing::TempDir data_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<testing::ServerThread> server_;
    unsigned short port_ = 0;
};

TEST_F(Service, TokenTable) {
    struct Case {
        std::optional<std::string> header;
        int status;
    };
    const std::string off_by_one = TEST_TOKEN.substr(0, TEST_TOKEN.size() - 1) + (TEST_TOKEN.back() == 'z' ? "y" : "z");
    const std::vector<Case> cases = {
        {std::nullopt, 401},
        {"Bearer", 401},
        {"Bearer ", 401},
        {"Basic " + TEST_TOKEN, 401},
        {"Bearer  " + TEST_TOKEN, 401},
        {"Bearer " + off_by_one, 401},
        {"Bearer " + TEST_TOKEN.substr(1), 401},
        {"Bearer " + TEST_TOKEN + "\xc3\xa9", 401},
        {"Bearer " + TEST_TOKEN, 200},
        {"bearer " + TEST_TOKEN, 200},
        {"BEARER " + TEST_TOKEN, 200},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.header) headers.emplace_back("Authorization", *c.header);
        testing::Reply reply = get("/api/v1/version", headers);
        SCOPED_TRACE(c.header.value_or("(none)"));
        ASSERT_EQ(reply.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply.body, R"({"detail":"Missing or invalid launch token."})");
            EXPECT_EQ(reply.header("www-authenticate"), "Bearer");
        } else {
            EXPECT_EQ(reply.body, R"({"api":"v1","application":"0.1.0"})");
        }
    }
}

TEST_F(Service, RoutingAnswersBeforeTheTokenCheck) {
    testing::Reply unknown = get("/api/v1/no-such-route");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(get("/").status, 404);
    EXPECT_EQ(get("/docs").status, 404);
    EXPECT_EQ(get("/api/v1/version/").status, 404);

    testing::Reply wrong_method = request(port_, "DELETE", "/api/v1/version");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("allow"), "GET");
    EXPECT_FALSE(wrong_method.header("www-authenticate"));
}

TEST_F(Service, HealthAndVersionReplies) {
    EXPECT_EQ(get("/api/v1/health/live", auth()).body, R"({"status":"ok"})");
    testing::Reply ready = get("/api/v1/health/ready", auth());
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, R"({"status":"ready","database_schema":0})");
    testing::Reply version = get("/api/v1/version", auth());
    EXPECT_EQ(version.header("content-type"), "application/json");
    EXPECT_FALSE(version.header("server"));
}

TEST_F(Service, CorsHeadersOnlyForAdmittedOrigins) {
    for (std::string_view origin : WEBVIEW_ORIGINS) {
        auto headers = auth();
        headers.emplace_back("Origin", std::string(origin));
        EXPECT_EQ(get("/api/v1/version", headers).header("access-control-allow-origin"), std::string(origin));
        // A refusal by the token check carries it too, so the page can read it.
        testing::Reply refused = get("/api/v1/version", {{"Origin", std::string(origin)}});
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.header("access-control-allow-origin"), std::string(origin));
        EXPECT_FALSE(refused.header("access-control-allow-credentials"));
    }
    auto headers = auth();
    headers.emplace_back("Origin", "http://127.0.0.1:9999");
    testing::Reply foreign = get("/api/v1/version", headers);
    EXPECT_EQ(foreign.status, 200);
    EXPECT_FALSE(foreign.header("access-control-allow-origin"));
}

TEST_F(Service, PreflightTable) {
    struct Case {
        std::string origin, method, headers;
        int status;
    };
    const std::string webview(WEBVIEW_HTTP_ORIGIN);
    const std::vector<Case> cases = {
        {webview, "POST", "authorization, content-type", 200},
        {std::string(WEBVIEW_SCHEME_ORIGIN), "DELETE", "Authorization", 200},
        {webview, "GET", "last-event-id", 200},
        {webview, "PATCH", "authorization", 400},
        {webview, "POST", "x-custom", 400},
        {"http://127.0.0.1:8000", "POST", "authorization", 400},
        {"null", "GET", "", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + " " + c.method + " " + c.headers);
        std::vector<std::pair<std::string, std::string>> headers = {{"Origin", c.origin},
                                                                    {"Access-Control-Request-Method", c.method}};
        if (!c.headers.empty()) headers.emplace_back("Access-Control-Request-Headers", c.headers);
        // No token: preflights never carry one.
        testing::Reply reply = request(port_, "OPTIONS", "/api/v1/jobs", headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("access-control-allow-origin").has_value(), c.status == 200);
        EXPECT_FALSE(reply.header("access-control-allow-credentials"));
        // Every request of the page is preflighted; the browser may reuse an
        // admitted answer for ten minutes instead of asking before each one.
        EXPECT_EQ(reply.header("access-control-max-age").has_value(), c.status == 200);
        if (c.status == 200) {
            EXPECT_EQ(reply.header("access-control-max-age"), "600");
            EXPECT_THAT(*reply.header("access-control-allow-methods"), Not(HasSubstr("PATCH")));
            EXPECT_THAT(*reply.header("access-control-allow-headers"), HasSubstr("Authorization"));
        }
    }
}

TEST_F(Service, UnmappedErrorsAnswerAGenericServerError) {
    testing::Reply reply = get("/api/v1/test/boom", auth());
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"detail":"Internal server error."})");
    EXPECT_THAT(reply.raw, Not(HasSubstr("secret-path")));

    testing::Reply conflict = get("/api/v1/test/conflict", auth());
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, R"({"detail":"Job is already assigned to another compute profile."})");

    // The cause is on record all the same: one line on standard error,
    // redacted, for the 500 alone.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get("/api/v1/test/boom-secret", auth()).status, 500);
    EXPECT_EQ(get("/api/v1/test/conflict", auth()).status, 409);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quvela-control-plane: GET /api/v1/test/boom-secret answered 500: RuntimeError: refused "
              "token=[REDACTED] and a second line\n");
}

Json reply_detail(const testing::Reply& reply) { return parse_json(reply.body).at("detail"); }

TEST_F(Service, ValidationErrorShapes) {
    const std::string secret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
    struct Case {
        std::string path, body;
        std::string type;
        Json loc;
    };
    const std::vector<Case> cases = {
        {"/api/v1/test/projects", R"({"name":"A","colour":")" + secret + R"("})", "extra_forbidden",
         Json::array({"body", "colour"})},
        {"/api/v1/test/projects", R"({"name":17})", "string_type", Json::array({"body", "name"})},
        {"/api/v1/test/projects", R"({"name":")" + std::string(201, 'x') + R"("})", "string_too_long",
         Json::array({"body", "name"})},
        {"/api/v1/test/jobs", R"({"project_id":"not-a-uuid","workflow_id":"protein.basic_md"})", "uuid_parsing",
         Json::array({"body", "project_id"})},
        {"/api/v1/test/projects", "{\"name\": \"A\"", "json_invalid", Json::array({"body"})},
        {"/api/v1/test/projects", "name=A", "json_invalid", Json::array({"body"})},
        {"/api/v1/test/projects", "", "missing", Json::array({"body"})},
        {"/api/v1/test/projects", std::string(600, '[') + std::string(600, ']'), "json_invalid",
         Json::array({"body"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        testing::Reply reply = post(c.path, c.body);
        ASSERT_EQ(reply.status, 422) << reply.body;
        Json detail = reply_detail(reply);
        ASSERT_TRUE(detail.is_array());
        ASSERT_GE(detail.size(), 1u);
        const Json& first = detail.at(std::size_t{0});
        EXPECT_EQ(first.at("type"), Json(c.type)) << reply.body;
        EXPECT_EQ(first.at("loc"), c.loc) << reply.body;
        EXPECT_TRUE(first.at("msg").is_string());
        for (const Json& item : detail.as_array()) {
            EXPECT_FALSE(item.contains("input"));
            EXPECT_FALSE(item.contains("ctx"));
        }
        EXPECT_THAT(reply.body, Not(HasSubstr(secret)));
        if (c.body.size() < 300) {
            EXPECT_THAT(reply.body, Not(HasSubstr("xxxxxxxx")));
        }
    }
}

TEST_F(Service, ValidationMessagesAreRedacted) {
    // A credential-like parameter key: the record names it in its message;
    // the answer carries it only redacted.
    testing::Reply reply = post("/api/v1/test/projects",
                                R"({"name":"token=ghp_abcdefghijklmnopqrstuvwxyz0123456789"})");
    ASSERT_EQ(reply.status, 422) << reply.body;
    EXPECT_THAT(reply.body, Not(HasSubstr("ghp_abcdefghijklmnopqrstuvwxyz0123456789")));
    EXPECT_THAT(reply.body, HasSubstr("must not contain credential material"));
}

TEST_F(Service, PathParameterValidation) {
    testing::Reply bad = get("/api/v1/test/items/12345", auth());
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(reply_detail(bad).at(std::size_t{0}).at("loc"), Json::array({"path", "item_id"}));
    testing::Reply good = get("/api/v1/test/items/6F9619FF-8B86-D011-B42D-00C04FC964FF", auth());
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
}

TEST_F(Service, BodyCaps) {
    // The largest legal structure passes.
    std::string structure(5'000'000, 'C');
    testing::Reply legal = post("/api/v1/test/molecules", R"({"input_format":"smiles","structure":")" + structure + "\"}");
    EXPECT_EQ(legal.status, 200);
    EXPECT_EQ(legal.body, R"({"length":5000000})");

    // A declared length over the cap is refused before the body is read.
    int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, "POST /api/v1/test/molecules HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TEST_TOKEN +
                              "\r\nContent-Length: " + std::to_string(MAX_REQUEST_BODY_BYTES + 1) + "\r\n\r\n");
    testing::Reply declared = testing::parse_reply(testing::read_all(fd));
    ::close(fd);
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, R"({"detail":"Request body is too large."})");

    // A chunked body that grows past the cap is cut off as it arrives.
    fd = testing::connect_loopback(port_);
    testing::send_all(fd, "POST /api/v1/test/molecules HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1 << 20, 'a');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (std::size_t sent = 0; sent <= MAX_REQUEST_BODY_BYTES; sent += chunk.size())
        testing::send_all(fd, size_line + chunk + "\r\n");
    testing::Reply streamed = testing::parse_reply(testing::read_all(fd));
    ::close(fd);
    EXPECT_EQ(streamed.status, 413);
}

TEST_F(Service, ExpectContinueIsAnsweredAtOnce) {
    int fd = testing::connect_loopback(port_);
    const std::string body = R"({"name":"Expecting"})";
    testing::send_all(fd, "POST /api/v1/test/projects HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                              TEST_TOKEN + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n");
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_THAT(std::string(buffer, static_cast<std::size_t>(n)), HasSubstr("100 Continue"));
    testing::send_all(fd, body);
    std::string rest = testing::read_all(fd);
    ::close(fd);
    EXPECT_THAT(rest, HasSubstr("201 Created"));
}

TEST_F(Service, StreamedBodies) {
    testing::Reply chunked = get("/api/v1/test/stream", auth());
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
    EXPECT_FALSE(chunked.header("content-length"));
    EXPECT_EQ(chunked.body, "piece 1\npiece 2\npiece 3\n");

    testing::Reply old = request(port_, "GET", "/api/v1/test/stream", auth(), "", "1.0");
    EXPECT_EQ(old.status, 200);
    EXPECT_FALSE(old.header("transfer-encoding"));
    EXPECT_EQ(old.body, "piece 1\npiece 2\npiece 3\n");
}

TEST_F(Service, StopClosesOpenStreamsAndIdleConnectionsQuickly) {
    int stream_fd = testing::connect_loopback(port_);
    testing::send_all(stream_fd, "GET /api/v1/test/endless HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TEST_TOKEN +
                                     "\r\n\r\n");
    char buffer[512];
    ASSERT_GT(::recv(stream_fd, buffer, sizeof buffer, 0), 0);
    int idle_fd = testing::connect_loopback(port_);  // connected, never sends

    auto started = std::chrono::steady_clock::now();
    stop();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(app_->worker_task_ended());
    testing::read_all(stream_fd);  // returns: the server closed it
    testing::read_all(idle_fd);
    ::close(stream_fd);
    ::close(idle_fd);
    EXPECT_LT(testing::connect_loopback(port_), 0);
}

// Work on the pool that outlives the server that waits for it: its
// completion must find the loop still there (and is then dropped, not run).
TEST(ServerStop, WaitsForOffloadedWorkAndNeverResumesItIntoAStoppedLoop) {
    quvela::testing::TempDir dir;
    AppOptions options;
    options.launch_token = TEST_TOKEN;
    options.data_directory = dir.path();
    auto app = create_app(std::move(options));
    struct Flags {
        std::atomic<bool> started{false}, release{false}, finished{false}, resumed{false};
    };
    auto flags = std::make_shared<Flags>();
    app->router().add("GET", "/api/v1/test/slow", [flags](RequestContext&) -> asio::awaitable<HttpResponse> {
        auto slow = [flags] {
            flags->started = true;
            while (!flags->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            flags->finished = true;
            return 1;
        };
        co_await offload(slow);
        flags->resumed = true;
        co_return HttpResponse::json(200, Json::object({}));
    });
    auto server = std::make_unique<testing::ServerThread>(*app, std::chrono::milliseconds(100));
    const unsigned short port = server->port();
    auto reply = std::async(std::launch::async, [port] {
        return request(port, "GET", "/api/v1/test/slow", testing::auth());
    });
    while (!flags->started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server->stop();  // the loop gives up on the request and ends
    EXPECT_FALSE(flags->finished);
    std::thread releaser([flags] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flags->release = true;
    });
    server.reset();
    EXPECT_TRUE(flags->finished);  // waited for, before the loop was destroyed
    EXPECT_FALSE(flags->resumed);
    releaser.join();
    EXPECT_EQ(reply.get().status, 0);  // the connection closed unanswered
    // The pool is free for the next server.
    std::atomic<int> ran{0};
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto work = [] { return 2; };
            ran = co_await offload(work);
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(ran, 2);
}

TEST(CreateApp, RefusesBadArguments) {
    quvela::testing::TempDir dir;
    struct Case {
        std::function<void(AppOptions&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](AppOptions& o) { o.launch_token = std::string(31, 'a'); }, "launch_token must contain at least 32 characters"},
        {[](AppOptions& o) { o.allowed_origins = std::vector<std::string>{}; }, "at least one explicit allowed origin is required"},
        {[](AppOptions& o) { o.allowed_origins = std::vector<std::string>{"http://quvela.localhost", "*"}; }, "wildcard CORS origins are forbidden"},
        {[](AppOptions& o) { o.worker_idle_seconds = 0; }, "worker_idle_seconds must be positive"},
        {[](AppOptions& o) { o.worker_lease_seconds = 0; }, "worker_lease_seconds must be positive"},
    };
    for (const Case& c : cases) {
        AppOptions options;
        options.launch_token = std::string(32, 'a');
        options.data_directory = dir.path();
        c.change(options);
        try {
            create_app(std::move(options));
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(CreateApp, CreatesPrivateFolders) {
    quvela::testing::TempDir dir;
    AppOptions options;
    options.launch_token = std::string(32, 'a');
    options.data_directory = dir / "nested" / "data";
    options.enable_worker = true;
    files::create_private_directories(options.data_directory);
    auto app = create_app(std::move(options));
    for (const char* name : {"", "local-jobs", "bundles", "artifacts", "globus-transfers"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / "nested" / "data" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    }
    struct stat parent {};
    ASSERT_EQ(::stat((dir / "nested").c_str(), &parent), 0);
    EXPECT_EQ(parent.st_mode & 0777, 0700u);
}

TEST(CreateApp, ReadinessTurns503WhenTheWorkerEnds) {
    quvela::testing::TempDir dir;
    AppOptions options;
    options.launch_token = TEST_TOKEN;
    options.data_directory = dir.path();
    options.enable_worker = true;
    options.worker_loop = [](StopEvent&, double) -> asio::awaitable<void> { co_return; };
    auto app = create_app(std::move(options));
    testing::ServerThread server(*app);
    testing::Reply ready;
    for (int i = 0; i < 100; ++i) {
        ready = request(server.port(), "GET", "/api/v1/health/ready", testing::auth());
        if (ready.status == 503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, R"({"detail":"The orchestration worker has stopped."})");
    EXPECT_EQ(request(server.port(), "GET", "/api/v1/health/live", testing::auth()).status, 200);
    server.stop();
}

}  // namespace
}  // namespace quvela::api
