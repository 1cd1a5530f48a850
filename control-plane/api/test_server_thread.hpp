// The real HTTP server over an application, for tests in this process: on a
// free loopback port, without signal handling, run in a thread of its own
// and stopped in order when the test is done with it.
#pragma once

#include <thread>

#include "api/server.hpp"

namespace quvela::api::testing {

class ServerThread {
public:
    explicit ServerThread(Application& app, std::chrono::milliseconds stop_grace = ServerOptions{}.stop_grace)
        : server_(app, loopback_options(stop_grace)), port_(server_.port()), thread_([this] { server_.run(); }) {}
    ~ServerThread() { stop(); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    unsigned short port() const { return port_; }

    // Runs the server's orderly stop and waits until it has returned.
    void stop() {
        if (!thread_.joinable()) return;
        server_.request_stop();
        thread_.join();
    }

private:
    static ServerOptions loopback_options(std::chrono::milliseconds stop_grace) {
        ServerOptions options;
        options.stop_grace = stop_grace;
        options.port = 0;
        options.handle_signals = false;
        return options;
    }

    HttpServer server_;
    unsigned short port_;
    std::thread thread_;
};

}  // namespace quvela::api::testing
