// A command run in a Pod's container through the API server's exec
// channel: a WebSocket of its own (Boost.Beast over TLS; libcurl 7.88 has
// none) speaking v5.channel.k8s.io, or v4.channel.k8s.io where the server
// offers only that, with the API client's certificate authority, server name,
// client certificate, token and impersonation headers, through its proxy
// (an HTTP CONNECT tunnel) when it has one. Every message carries its channel in the
// first byte: 0 standard input, 1 standard output, 2 standard error, 3 the
// closing Status, and on v5 255 to close a channel. Blocking; one thread
// drives a session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compute/kubernetes/client_factory.hpp"
#include "core/sleep.hpp"

namespace quvela::compute::kubernetes {

inline constexpr std::string_view EXEC_PROTOCOL_V5 = "v5.channel.k8s.io";
inline constexpr std::string_view EXEC_PROTOCOL_V4 = "v4.channel.k8s.io";

struct ExecRequest {
    std::string namespace_;
    std::string pod;
    std::string container;
    std::vector<std::string> command;  // one argument each, no shell
    bool stdin = false;
};

class ExecSession {
public:
    // Connects, upgrades and returns the open session; every step is bounded
    // by `timeout` (TimeoutError "Kubernetes exec transfer timed out"). The
    // time-outs of the session's calls are read on `clock`.
    static std::unique_ptr<ExecSession> open(const KubernetesApiClient& client, const ExecRequest& request,
                                             Duration timeout, SteadyClock clock = real_steady_clock());
    ~ExecSession();
    ExecSession(const ExecSession&) = delete;
    ExecSession& operator=(const ExecSession&) = delete;

    // The subprotocol the server chose.
    const std::string& protocol() const;
    // False once the server closed the connection (or it broke).
    bool is_open() const;
    // Waits up to `timeout` for a message, and takes in what else is ready;
    // false when none came. Reading pauses once about a MiB of output waits
    // untaken (false at once), and resumes when it has been taken.
    bool update(Duration timeout);
    // What has arrived on a channel and not been taken yet.
    std::size_t waiting_stdout() const;
    std::size_t waiting_stderr() const;
    std::string take_stdout();
    std::string take_stderr();
    // The closing Status of channel 3 (empty before it came).
    const std::string& status() const;
    // One message on standard input. A server that takes no byte of it for
    // `timeout` fails the call with the time-out error and closes the
    // session; false (nothing sent) once the connection is gone.
    bool write_stdin(std::string_view text, Duration timeout);
    // v5: tells the command its input has ended; v4 has no way to.
    void close_stdin(Duration timeout);
    // Closes the connection (politely when it is still open).
    void close();

private:
    struct State;
    explicit ExecSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quvela::compute::kubernetes
