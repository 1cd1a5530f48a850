// The HTTP server: Beast over one io_context on the calling thread, one
// loopback address and port, no access log and no Server header. SIGTERM and
// SIGINT (or request_stop) stop it in order: stop accepting, close idle
// connections and open streams, run the application's shutdown, let running
// requests finish, and give up on whatever is left after a grace period.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/duration.hpp"

namespace quvela::api {

class Application;

// Far above the largest legal body (a 5,000,000-character structure, which
// JSON escapes may make six bytes per character), low enough that one
// request cannot exhaust memory.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_REQUEST_HEADER_BYTES = 64 * 1024;

struct ServerOptions {
    std::string host = "127.0.0.1";  // "127.0.0.1", "::1" or "localhost"
    unsigned short port = 8765;      // 0 picks a free port (tests)
    bool handle_signals = true;
    // How long running requests may go on after the stop began.
    Duration stop_grace{3000};
    // A request's header must be complete this long after the connection
    // opened or the request's first byte arrived.
    Duration header_read_timeout{10000};
    // A connection that answered a request and sends nothing more is closed
    // after this long.
    Duration keep_alive_idle_timeout{5000};
    // A request's body that stops arriving for this long is given up.
    Duration body_read_timeout{30000};
    // Open connections at most; 0 derives it from the descriptor limit,
    // keeping room for the store, child pipes and files. At the cap, and
    // when accept finds no descriptor left, the connection that has waited
    // longest for its request is closed to make room.
    std::size_t max_connections = 0;
};

class HttpServer {
public:
    // Binds and listens; throws FileError when the address cannot be bound,
    // ArgumentError for a host that is not a loopback name.
    HttpServer(Application& app, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    unsigned short port() const;
    std::size_t max_connections() const;
    // Runs start-up, serves until stopped, runs shutdown; returns after.
    void run();
    // From any thread.
    void request_stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quvela::api
