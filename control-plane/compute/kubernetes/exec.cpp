/*
 * Runs one command in a container over a WebSocket to the API server and hands its output to a
 * blocking caller. Opening goes through name lookup, an optional proxy tunnel, TLS and the upgrade
 * under one deadline, then leaves a first read pending. No thread runs the event loop in between:
 * messages move only while a call such as update, write_stdin or close turns it. The read handler
 * sorts each message by its channel byte into the session's buffers, which the caller empties.
 * Where a call gives up on a connection, the pending operations are ended before the memory they
 * use is released.
 */
#include "compute/kubernetes/exec.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <optional>

#include "core/errors.hpp"
#include "sigv4.hpp"

namespace quvela::compute::kubernetes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr unsigned char STDIN_CHANNEL = 0, STDOUT_CHANNEL = 1, STDERR_CHANNEL = 2, STATUS_CHANNEL = 3,
                        CLOSE_CHANNEL = 255;
// The most the server may put in one message (it frames 32 KiB pieces).
constexpr std::size_t MESSAGE_LIMIT = 8 * 1024 * 1024;
// A status longer than this is no Status.
constexpr std::size_t STATUS_LIMIT = 65536;
// Output waiting to be taken beyond which no further message is read: a
// peer faster than the caller then waits in TCP's flow control instead of
// in this process's memory. At most this plus one message is held.
constexpr std::size_t WAITING_LIMIT = 1 << 20;
// A proxy's answer to CONNECT longer than this is no answer.
constexpr std::size_t PROXY_REPLY_LIMIT = 16384;
// How long a connection given up on has to unwind its operations.
constexpr Duration UNWIND_WAIT = std::chrono::seconds(1);

[[noreturn]] void timed_out() { throw TimeoutError("Kubernetes exec transfer timed out"); }

std::string query_value(std::string_view text) { return signing::uri_encode(text, false); }

}  // namespace

// Handlers capture the address of this object, so it lives on the heap and keeps its place when
// the owning pointer moves from open() into the session.
struct ExecSession::State {
    explicit State(SteadyClock c) : clock(std::move(c)) {}

    SteadyClock clock;
    // Declared before `ws`, which uses both the loop and the TLS context, so that members going in
    // reverse order destroy the stream first.
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    // Empty until open() has set up the TLS context, and again after close(); close() takes an
    // empty one as the sign that there is nothing left to do.
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
    std::string protocol;
    beast::flat_buffer incoming;
    // True while a read is pending. Beast allows one at a time on a stream, so read_next() checks
    // this before it starts another.
    bool reading = false;
    bool open = false;
    // Set by the read handler and cleared by update(), which waits on it.
    bool traffic = false;
    std::string stdout_text, stderr_text, status;

    // Runs the loop until `done` or `timeout` has passed on the session's
    // clock; false then. Each turn waits at most what is left.
    bool run_for(const bool& done, Duration timeout) { return run_until(done, clock, clock() + timeout); }

    // The waits for a connection given up on to unwind, on the steady clock
    // itself: its operations must have ended before their buffers go, however
    // the session's clock runs.
    bool unwind(const bool& done) { return run_until(done, steady_clock_now, steady_clock_now() + UNWIND_WAIT); }

    // `done` is a reference to a flag that a handler sets from inside the loop, so it is looked at
    // again after each turn. A flag that is already set gives true even when the deadline has
    // passed.
    bool run_until(const bool& done, const SteadyClock& on, SteadyTime deadline) {
        while (!done) {
            // A loop that ran out of work stays stopped and would run no handler until restarted.
            if (io.stopped()) io.restart();
            const SteadyTime now = on();
            if (now >= deadline) return false;
            io.run_one_for(deadline - now);
        }
        return true;
    }

    // Both outputs share the limit of 1048576 bytes: 1000000 of standard output and 48576 of
    // standard error together are full.
    bool full() const { return stdout_text.size() + stderr_text.size() >= WAITING_LIMIT; }

    // Starts a read unless one is pending, the connection is gone or too much output waits. The
    // handler calls it again, so one start keeps reading until one of those holds; after a pause
    // for a full buffer, the next update() or write_stdin() has to start it anew.
    void read_next() {
        if (!open || reading || full()) return;
        reading = true;
        ws->async_read(incoming, [this](beast::error_code error, std::size_t) {
            reading = false;
            // Set for a failed read as well, so that an update() waiting on it wakes at once
            // instead of at its time-out.
            traffic = true;
            if (error) {
                open = false;
                return;
            }
            const auto data = incoming.cdata();
            const std::string_view message(static_cast<const char*>(data.data()), data.size());
            // An empty message has no channel byte to look at. Messages on channels other than the
            // three below are dropped.
            if (!message.empty()) {
                const auto channel = static_cast<unsigned char>(message.front());
                const std::string_view payload = message.substr(1);
                if (channel == STDOUT_CHANNEL)
                    stdout_text.append(payload);
                else if (channel == STDERR_CHANNEL)
                    stderr_text.append(payload);
                else if (channel == STATUS_CHANNEL && status.size() < STATUS_LIMIT)
                    status.append(payload);
            }
            // `payload` points into this buffer, so it is emptied only after the text was copied
            // out, and before the next read, which would append to what is left.
            incoming.consume(incoming.size());
            read_next();
        });
    }

    // Ends the connection without the WebSocket closing handshake, for a peer that no longer
    // answers. Needs `ws` to be set.
    void drop() {
        open = false;
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws).socket().close(ignored);
        // Lets the pending operations end with their errors.
        io.restart();
        io.poll();
    }
};

ExecSession::ExecSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

// A destructor must not let an exception out, so a failure while closing is swallowed here; a
// caller who wants to see it calls close() first.
ExecSession::~ExecSession() {
    try {
        close();
    } catch (...) {}
}

std::unique_ptr<ExecSession> ExecSession::open(const KubernetesApiClient& client, const ExecRequest& request,
                                               Duration timeout, SteadyClock clock) {
    auto state = std::make_unique<State>(std::move(clock));
    const KubeconfigConnection& connection = client.connection();
    const KubernetesApiClient::Endpoint endpoint = client.endpoint();
    // One deadline for all the steps: with a timeout of 30 seconds, a lookup of 10 and a TLS
    // handshake of 5 leave 15 for the rest.
    const SteadyTime deadline = state->clock() + timeout;
    auto fail = [](const std::string& what) -> void { throw RuntimeError("Kubernetes exec " + what); };

    ssl::context& tls = state->tls;
    tls.set_verify_mode(ssl::verify_peer);
    beast::error_code error;
    // With an authority of its own, the cluster is checked against that one alone; the system's
    // default authorities are loaded only when none is configured.
    if (connection.ca_pem) {
        tls.add_certificate_authority(asio::buffer(*connection.ca_pem), error);
        if (error) fail("could not read the cluster's certificate authority");
    } else {
        tls.set_default_verify_paths();
    }
    if (connection.client_certificate_pem && connection.client_key_pem) {
        tls.use_certificate_chain(asio::buffer(*connection.client_certificate_pem), error);
        if (!error) tls.use_private_key(asio::buffer(*connection.client_key_pem), ssl::context::pem, error);
        if (error) fail("could not use the client certificate");
    }
    // The name checked is the API server's even when a proxy is used, since TLS runs through the
    // tunnel and ends at the server.
    tls.set_verify_callback(ssl::host_name_verification(endpoint.server_name));
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);

    // OpenSSL copies the context's settings into each new connection, so the verification,
    // certificate and version settings above have to come before the stream is made.
    state->ws.emplace(state->io, tls);
    auto& ws = *state->ws;
    beast::error_code address_error;
    asio::ip::make_address(endpoint.server_name, address_error);
    // TLS server names may not be IP addresses. `address_error` is set when the name did not parse
    // as an address, which is when it is sent.
    if (address_error && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), endpoint.server_name.c_str()))
        fail("could not name the server for TLS");

    bool done = false;
    beast::error_code step_error;
    auto step = [&](beast::error_code e, auto&&...) {
        step_error = e;
        done = true;
    };
    auto await_step = [&](const char* what) {
        if (!state->run_until(done, state->clock, deadline)) {
            state->open = true;
            state->drop();
            timed_out();
        }
        // The next step waits on the same flag; left true, it would end that wait before the step
        // had run.
        done = false;
        if (step_error) fail(std::string(what) + " failed: " + step_error.message());
    };

    // Through the proxy the API calls take, when they take one: the proxy
    // is connected to and asked for a tunnel to the server, which it alone
    // looks up.
    const std::optional<KubeProxy>& proxy = client.proxy();
    tcp::resolver resolver(state->io);
    tcp::resolver::results_type found;
    resolver.async_resolve(proxy ? proxy->host : endpoint.host, std::to_string(proxy ? proxy->port : endpoint.port),
                           [&](beast::error_code e, tcp::resolver::results_type results) {
                               found = std::move(results);
                               step(e);
                           });
    await_step(proxy ? "name lookup of the proxy" : "name lookup");
    beast::get_lowest_layer(ws).async_connect(found, step);
    await_step(proxy ? "connection to the proxy" : "connection");
    if (proxy) {
        std::string connect = "CONNECT " + endpoint.authority + " HTTP/1.1\r\nHost: " + endpoint.authority + "\r\n";
        if (proxy->authorization) connect += "Proxy-Authorization: " + *proxy->authorization + "\r\n";
        connect += "\r\n";
        asio::async_write(beast::get_lowest_layer(ws), asio::buffer(connect), step);
        await_step("tunnel request to the proxy");
        // The proxy's answer, read to its blank line; nothing may follow it
        // before our TLS hello.
        std::string reply;
        // An answer that reaches the limit without a blank line makes the read fail, so a proxy
        // cannot make this string grow without end.
        auto into = asio::dynamic_buffer(reply, PROXY_REPLY_LIMIT);
        asio::async_read_until(beast::get_lowest_layer(ws), into, "\r\n\r\n", step);
        await_step("tunnel through the proxy");
        const auto end = reply.find("\r\n\r\n");
        // "HTTP/1.1 200 Connection established"
        const auto space = reply.find(' ');
        // In "HTTP/1.1 200 Connection established" the first blank is at index 8, so the code is
        // the three characters from index 9.
        const std::string code = space == std::string::npos ? std::string() : reply.substr(space + 1, 3);
        if (code != "200")
            fail("could not open a tunnel through " + proxy->origin + ": the proxy answered " +
                 (code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos
                      ? "HTTP status " + code + (code == "407" ? " (it wants other credentials)" : "")
                      : std::string("something other than HTTP")));
        // The read may take in more than the blank line. Such bytes would be missing from the TLS
        // stream, so they are an error: a bare answer of 39 characters has `end` at 35, and 35 + 4
        // is the whole size.
        if (end + 4 != reply.size()) fail("tunnel through " + proxy->origin + " carried data before TLS began");
    }
    ws.next_layer().async_handshake(ssl::stream_base::client, step);
    await_step("TLS handshake");

    std::string target =
        endpoint.path + "/api/v1" + api_path({"namespaces", request.namespace_, "pods", request.pod, "exec"}) + "?";
    // Each argument becomes a parameter of its own, in order: {"ls", "x"} gives
    // "command=ls&command=x&". Without a terminal (tty=false) the server keeps the two outputs on
    // separate channels.
    for (const std::string& item : request.command) target += "command=" + query_value(item) + "&";
    target += "container=" + query_value(request.container) + "&stdin=" + (request.stdin ? "true" : "false") +
              "&stdout=true&stderr=true&tty=false";

    const std::optional<std::string> token = client.bearer_token();
    // The decorator holds references to `token` and `client`; it runs during the handshake below,
    // while both are still alive.
    ws.set_option(websocket::stream_base::decorator([&token, &client](websocket::request_type& upgrade) {
        upgrade.set(http::field::sec_websocket_protocol,
                    std::string(EXEC_PROTOCOL_V5) + ", " + std::string(EXEC_PROTOCOL_V4));
        upgrade.set(http::field::user_agent, "quvela");
        if (token) upgrade.set(http::field::authorization, "Bearer " + *token);
        // The exec channel acts as the same user as every other call.
        for (const auto& [name, value] : client.impersonation()) upgrade.insert(name, value);
    }));
    ws.auto_fragment(false);
    ws.binary(true);
    ws.read_message_max(MESSAGE_LIMIT);
    websocket::response_type answer;
    ws.async_handshake(answer, endpoint.authority, target, step);
    // Not left to await_step, because a failed upgrade is first judged by the HTTP answer that
    // came with it.
    if (!state->run_until(done, state->clock, deadline)) {
        state->open = true;
        state->drop();
        timed_out();
    }
    if (step_error) {
        // A 401 means the server did not accept the credentials, so the token is given up; this
        // attempt still fails and is not repeated here.
        if (answer.result_int() == 401) client.forget_token();
        if (answer.result_int() != 0 && answer.result_int() != 101)
            fail("was refused with HTTP status " + std::to_string(answer.result_int()));
        fail("upgrade failed: " + step_error.message());
    }
    // A server that named no subprotocol leaves this empty, which matches neither known one.
    state->protocol = std::string(answer[http::field::sec_websocket_protocol]);
    if (state->protocol != EXEC_PROTOCOL_V5 && state->protocol != EXEC_PROTOCOL_V4)
        fail("channel was offered without a known protocol");
    // Comes before read_next(), which does nothing while the session is not open.
    state->open = true;
    state->read_next();
    return std::unique_ptr<ExecSession>(new ExecSession(std::move(state)));
}

const std::string& ExecSession::protocol() const { return state_->protocol; }
bool ExecSession::is_open() const { return state_->open; }

bool ExecSession::update(Duration timeout) {
    State& s = *state_;
    s.traffic = false;
    // Nothing is read while the waiting output is untaken.
    if (!s.open || s.full()) return false;
    s.read_next();
    s.run_for(s.traffic, timeout);
    // Whatever else is already waiting is taken in the same round.
    if (s.io.stopped()) s.io.restart();
    // Runs the handlers that are ready without waiting, and with them the reads they start, until
    // nothing is ready or the output is full.
    s.io.poll();
    return s.traffic;
}

std::size_t ExecSession::waiting_stdout() const { return state_->stdout_text.size(); }
std::size_t ExecSession::waiting_stderr() const { return state_->stderr_text.size(); }
// Taking the text makes room again, but a paused read resumes only with the next call that starts
// one.
std::string ExecSession::take_stdout() { return std::exchange(state_->stdout_text, {}); }
std::string ExecSession::take_stderr() { return std::exchange(state_->stderr_text, {}); }
const std::string& ExecSession::status() const { return state_->status; }

bool ExecSession::write_stdin(std::string_view text, Duration timeout) {
    State& s = *state_;
    if (!s.open) return false;
    std::string message;
    message.reserve(text.size() + 1);
    message.push_back(static_cast<char>(STDIN_CHANNEL));
    message.append(text);
    bool written = false;
    beast::error_code failure;
    // Keeps a read pending during the write, so that a command which must get rid of output before
    // it accepts more input does not hold up both sides.
    s.read_next();
    // The write only refers to `message`, so this call may not return or throw before the write
    // has ended.
    s.ws->async_write(asio::buffer(message), [&](beast::error_code error, std::size_t) {
        failure = error;
        written = true;
    });
    if (!s.run_for(written, timeout)) {
        s.drop();
        // The cancelled write has completed before `message` goes away.
        s.unwind(written);
        timed_out();
    }
    if (failure) {
        s.open = false;
        return false;
    }
    return true;
}

void ExecSession::close_stdin(Duration timeout) {
    if (state_->protocol != EXEC_PROTOCOL_V5 || !state_->open) return;
    State& s = *state_;
    // The closing message is the close channel's byte followed by the number of the channel to
    // close, here 255 and 0.
    const char message[] = {static_cast<char>(CLOSE_CHANNEL), static_cast<char>(STDIN_CHANNEL)};
    bool written = false;
    s.ws->async_write(asio::buffer(message, sizeof message), [&](beast::error_code error, std::size_t) {
        // A failed write is not reported by an exception; the caller sees it in is_open().
        if (error) s.open = false;
        written = true;
    });
    if (!s.run_for(written, timeout)) {
        s.drop();
        s.unwind(written);
        timed_out();
    }
}

void ExecSession::close() {
    State& s = *state_;
    // Makes a second call harmless, such as the destructor's after an explicit close. The
    // protocol, the status and untaken output stay readable, since they live outside the stream.
    if (!s.ws) return;
    if (s.open) {
        bool closed = false;
        s.ws->async_close(websocket::close_code::normal, [&](beast::error_code) { closed = true; });
        // The polite close is given a second of the session's clock.
        if (!s.run_for(closed, std::chrono::seconds(1))) {
            s.drop();
            s.unwind(closed);
        }
    }
    s.open = false;
    beast::error_code ignored;
    beast::get_lowest_layer(*s.ws).socket().close(ignored);
    s.io.restart();
    // Lets the operations that the closed socket cancelled run their handlers while the stream
    // they belong to still exists; only then is it destroyed.
    s.io.poll();
    s.ws.reset();
}

}  // namespace quvela::compute::kubernetes
