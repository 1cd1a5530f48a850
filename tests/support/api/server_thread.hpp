// The real HTTP server over an application, for tests in this process: on a
// free loopback port, without signal handling, run in a thread of its own
// and stopped in order when the test is done with it.
#pragma once

#include <thread>

#include "api/server.hpp"

namespace quvela::api::testing {

class ServerThread {
public:
    explicit ServerThread(Application& app) : ServerThread(app, loopback_options()) {}
    ServerThread(Application& app, std::chrono::milliseconds stop_grace)
        : ServerThread(app, with_stop_grace(stop_grace)) {}
    // `options` with its port and signal handling set for a test.
    ServerThread(Application& app, ServerOptions options)
        : server_(app, for_test(std::move(options))), port_(server_.port()), thread_([this] { server_.run(); }) {}
    ~ServerThread() { stop(); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    unsigned short port() const { return port_; }
    const HttpServer& server() const { return server_; }

    // Runs the server's orderly stop and waits until it has returned.
    void stop() {
        if (!thread_.joinable()) return;
        server_.request_stop();
        thread_.join();
    }

private:
    static ServerOptions loopback_options() { return for_test(ServerOptions{}); }
    static ServerOptions with_stop_grace(std::chrono::milliseconds stop_grace) {
        ServerOptions options;
        options.stop_grace = stop_grace;
        return for_test(std::move(options));
    }
    static ServerOptions for_test(ServerOptions options) {
        options.port = 0;
        options.handle_signals = false;
        return options;
    }

    HttpServer server_;
    unsigned short port_;
    std::thread thread_;
};

}  // namespace quvela::api::testing
