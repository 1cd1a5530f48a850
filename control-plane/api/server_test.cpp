// The connection path of the HTTP server over real loopback sockets: refusals
// of oversized requests, time limits on stalled and idle connections, the
// connection cap, and a seeded fuzz of the request parser, each followed by
// the server still answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "api/server.hpp"
#include "persistence/repository.hpp"
#include "support/api/http_client.hpp"
#include "support/api/server_thread.hpp"
#include "support/api/token.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quvela::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::TEST_TOKEN;

class Server : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        AppOptions app_options;
        app_options.repository = std::make_shared<persistence::SQLiteRepository>(data_.path() / "quvela.db");
        app_options.launch_token = TEST_TOKEN;
        app_options.data_directory = data_.path();
        app_ = create_app(std::move(app_options));
        server_ = std::make_unique<testing::ServerThread>(*app_, std::move(options));
        port_ = server_->port();
    }

    void TearDown() override {
        if (server_) server_->stop();
    }

    int live_status() {
        return testing::request(port_, "GET", "/api/v1/health/live", testing::auth()).status;
    }

    // Sends `bytes` on a fresh connection and reads until the server closes
    // it or `limit` passes without a byte.
    std::string exchange(const std::string& bytes, std::chrono::milliseconds limit = 20s) {
        int fd = testing::connect_loopback(port_);
        if (fd < 0) return "(no connection)";
        set_receive_limit(fd, limit);
        testing::send_all(fd, bytes);
        std::string reply = testing::read_all(fd);
        ::close(fd);
        return reply;
    }

    static void set_receive_limit(int fd, std::chrono::milliseconds limit) {
        timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }

    quvela::testing::TempDir data_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<testing::ServerThread> server_;
    unsigned short port_ = 0;
};

// True when the server closes `fd` (end of stream or reset) within `limit`,
// whatever it sent before.
bool closed_by_server(int fd, Duration limit) {
    const quvela::testing::Deadline deadline(limit);
    char buffer[4096];
    while (!deadline.passed()) {
        pollfd entry{fd, POLLIN, 0};
        const int left = static_cast<int>(deadline.left().count());
        if (::poll(&entry, 1, std::max(left, 1)) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
}

TEST_F(Server, OversizedHeadersAreRefusedAndTheServerLivesOn) {
    start();
    const std::string big(70'000, 'a');
    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"one large header", "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\nX-Large: " + big + "\r\n\r\n"},
        {"a large URL path", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"many headers", [] {
             std::string text = "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 4000; ++i) text += "X-Many-" + std::to_string(i) + ": value\r\n";
             return text + "\r\n";
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = exchange(c.request);
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 431 "));
        EXPECT_THAT(reply, HasSubstr(R"({"detail":"Request headers are too large."})"));
        // Twice in a row: the first refusal's connection state is gone.
        EXPECT_THAT(exchange(c.request), StartsWith("HTTP/1.1 431 "));
        EXPECT_EQ(live_status(), 200);
    }
}

TEST_F(Server, StalledAndIdleConnectionsAreClosedAfterTheirLimits) {
    ServerOptions options;
    options.header_read_timeout = 300ms;
    options.keep_alive_idle_timeout = 300ms;
    options.body_read_timeout = 300ms;
    start(options);
    const std::string auth = "Authorization: Bearer " + TEST_TOKEN + "\r\n";
    const std::string live = "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    struct Case {
        const char* name;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"nothing sent", ""},
        {"half a request line", "GET /api/v1/hea"},
        {"half a header", "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\nAuthoriz"},
        {"kept alive after an answer", live},
        {"half a declared body", "POST /api/v1/projects HTTP/1.1\r\nHost: x\r\n" + auth +
                                     "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"name\":"},
        {"half a chunked body", "POST /api/v1/projects HTTP/1.1\r\nHost: x\r\n" + auth +
                                    "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"name\":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        testing::send_all(fd, c.sent);
        // Well past the limits, far below the old two minutes.
        EXPECT_TRUE(closed_by_server(fd, 15s));
        ::close(fd);
    }

    // A client that keeps within the limits is served, twice on one connection.
    int fd = testing::connect_loopback(port_);
    testing::send_all(fd, "GET /api/v1/health/live HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);
    testing::send_all(fd, "Host: x\r\n" + auth + "\r\n");
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_THAT(std::string(buffer, static_cast<std::size_t>(n)), StartsWith("HTTP/1.1 200 "));
    std::this_thread::sleep_for(100ms);
    testing::send_all(fd, live);
    n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_THAT(std::string(buffer, static_cast<std::size_t>(n)), StartsWith("HTTP/1.1 200 "));
    ::close(fd);
}

TEST_F(Server, AtTheCapTheLongestWaitingConnectionMakesRoom) {
    ServerOptions options;
    options.max_connections = 8;
    start(options);
    EXPECT_EQ(server_->server().max_connections(), 8u);
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(testing::connect_loopback(port_));
        testing::send_all(idle.back(), "GET /api/v1/hea");
        // Accepted in this order.
        std::this_thread::sleep_for(20ms);
    }
    // Each request at the cap closes the oldest waiting connection, and a
    // new waiting one fills the cap again.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(live_status(), 200) << round;
        idle.push_back(testing::connect_loopback(port_));
        testing::send_all(idle.back(), "GET /api/v1/hea");
        std::this_thread::sleep_for(20ms);
    }
    for (std::size_t i = 0; i < idle.size(); ++i)
        EXPECT_EQ(closed_by_server(idle[i], i < 3 ? 5000ms : 200ms), i < 3) << i;
    for (int fd : idle) ::close(fd);
}

// Seeded and bounded: each case is built from the generator's draws, so a
// failure names its seed and index and replays.
TEST_F(Server, ParserFuzzOverRealSocketsLeavesTheServerAnswering) {
    ServerOptions options;
    options.header_read_timeout = 500ms;
    options.keep_alive_idle_timeout = 500ms;
    options.body_read_timeout = 500ms;
    start(options);
    const std::uint32_t seed = 20261215;
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto bytes = [&](std::size_t n) {
        std::string text(n, '\0');
        for (char& c : text) c = static_cast<char>(random() & 0xff);
        return text;
    };
    const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "BREW", "", "G\x01T",
                                              std::string(9000, 'M')};
    const std::vector<std::string> targets = {"/api/v1/health/live", "/api/v1/projects", "/api/v1/jobs/x/events",
                                              "*", "", "http://h/x", "/%00%zz", "/" + std::string(70'000, 'p')};
    const std::vector<std::string> versions = {"HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/1.", "http/1.1", ""};
    const std::string auth = "Authorization: Bearer " + TEST_TOKEN + "\r\n";
    auto request_line = [&] {
        return methods[pick(methods.size())] + (pick(8) ? " " : "  ") + targets[pick(targets.size())] + " " +
               versions[pick(versions.size())] + (pick(10) ? "\r\n" : "\n");
    };
    auto header_block = [&] {
        std::string text = pick(6) ? "Host: x\r\n" : "";
        if (pick(3)) text += auth;
        switch (pick(8)) {
            case 0: text += "X-Big: " + std::string(70'000 + pick(1000), 'h') + "\r\n"; break;
            case 1: text += "Bad Name: x\r\n"; break;
            case 2: text += "No-Colon\r\n"; break;
            case 3: text += "X-Fold: a\r\n  continued\r\n"; break;
            case 4: text += "X-Binary: " + bytes(pick(64)) + "\r\n"; break;
            case 5: text += "Content-Length: " + std::to_string(pick(40)) + "\r\nContent-Length: 3\r\n"; break;
            default: break;
        }
        return text;
    };
    auto chunked_body = [&] {
        std::string text = "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";
        for (std::size_t chunks = pick(4) + 1; chunks > 0; --chunks) {
            switch (pick(7)) {
                case 0: text += "zz\r\n{}\r\n"; break;                                    // not hex
                case 1: text += "ffffffffffffffffffff\r\n"; break;                        // overflows
                case 2: text += "2;" + std::string(70'000, 'e') + "\r\n{}\r\n"; break;  // huge extension
                case 3: text += "2\r\n{}"; break;                                          // no CRLF after data
                case 4: text += "-1\r\n"; break;
                case 5: text += "4\r\n{}\r\n"; break;                                      // short data
                default: text += "2\r\n{}\r\n"; break;
            }
        }
        if (pick(2)) text += "0\r\n" + std::string(pick(2) ? "X-Trailer: t\r\n" : "") + "\r\n";
        return text;
    };
    auto declared_body = [&] {
        std::string body = pick(2) ? R"({"name":"Fuzz project"})" : bytes(pick(200));
        const std::size_t declared = pick(4) == 0 ? body.size() + pick(100) : body.size();
        return "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + body;
    };

    const quvela::testing::Deadline deadline(90s);
    int done = 0;
    for (int index = 0; index < 600 && !deadline.passed(); ++index, ++done) {
        std::string text;
        switch (pick(6)) {
            case 0: text = bytes(pick(2000) + 1); break;  // garbage
            case 1: text = request_line() + header_block() + "\r\n"; break;
            case 2: text = request_line() + header_block() + chunked_body(); break;
            case 3: text = request_line() + header_block() + declared_body(); break;
            case 4: {  // pipelined: a good request, then garbage or more
                text = "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
                for (std::size_t more = pick(4); more > 0; --more)
                    text += pick(2) ? bytes(pick(300)) : request_line() + header_block() + "\r\n";
                break;
            }
            default: text = request_line() + header_block() + declared_body() + bytes(pick(100)); break;
        }
        const int ending = static_cast<int>(pick(4));  // 0: disconnect early, 1: half, 2: half-close, 3: read
        int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0) << "seed " << seed << " case " << index;
        set_receive_limit(fd, 3s);
        if (ending == 0) {
            testing::send_all(fd, text.substr(0, pick(text.size() + 1)));
            struct linger reset{1, 0};
            if (pick(2)) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
            continue;
        }
        // Sent in pieces, as a slow or fragmenting client would.
        std::size_t at = 0;
        const std::size_t end = ending == 1 ? pick(text.size() + 1) : text.size();
        while (at < end) {
            const std::size_t piece = std::min(end - at, pick(3) ? std::size_t{65536} : pick(16) + 1);
            testing::send_all(fd, text.substr(at, piece));
            at += piece;
        }
        if (ending == 2) ::shutdown(fd, SHUT_WR);
        const std::string reply = testing::read_all(fd);
        ::close(fd);
        if (!reply.empty()) {
            EXPECT_THAT(reply, StartsWith("HTTP/1.")) << "seed " << seed << " case " << index;
        }
    }
    EXPECT_GE(done, 100);
    EXPECT_EQ(live_status(), 200);
    EXPECT_EQ(testing::request(port_, "POST", "/api/v1/projects",
                               {{"Authorization", "Bearer " + TEST_TOKEN}, {"Content-Type", "application/json"}},
                               R"({"name":"After the fuzz"})")
                  .status,
              201);
}

// The in-process client reads a reply whole even when a signal interrupts
// its wait. Boost.Process keeps a SIGCHLD handler installed for each child
// it starts, so a child ending elsewhere in the test process (an install's
// pip, a runtime probe) signals every thread; recv() with a receive time-out
// is then not restarted (signal(7)), and an early return taken for a closed
// connection made an answered request look unanswered (status 0, no body).
TEST(TestHttpClient, ReadsTheWholeReplyThroughASignal) {
    struct sigaction wake {}, previous{};
    wake.sa_handler = [](int) {};
    wake.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGUSR1, &wake, &previous), 0);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    const pthread_t reader = ::pthread_self();
    std::atomic<bool> signalled{false};
    std::thread server([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        (void)::recv(peer, buffer, sizeof buffer, 0);
        // The client now waits in recv: interrupt it, then answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::pthread_kill(reader, SIGUSR1);
        signalled = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(peer);
    });
    testing::Reply reply = testing::request(ntohs(address.sin_port), "GET", "/");
    server.join();
    ::close(listener);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(signalled);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
}

}  // namespace
}  // namespace quvela::api
