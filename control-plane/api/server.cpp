#include "api/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <vector>

#include "api/app.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quvela::api {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A client that stops reading a response loses its connection.
constexpr Duration WRITE_TIMEOUT = 60s;
// Waits between accept attempts while no descriptor or connection slot can
// be had: doubling from the first to the last, so that a full table is
// neither spun on nor given up.
constexpr Duration ACCEPT_BACKOFF_FIRST = 10ms;
constexpr Duration ACCEPT_BACKOFF_LAST = 500ms;
// Descriptors kept free of connections for the store, child processes and
// files, out of the process's limit.
constexpr std::size_t RESERVED_DESCRIPTORS = 256;
// Connections closed at once when accept reports that no descriptor is left.
constexpr std::size_t EVICT_ON_EXHAUSTION = 16;
// A file body goes out in sendfile calls of at most this much, the loop
// taken back between them so that other connections are answered meanwhile.
constexpr std::int64_t SENDFILE_SLICE = std::int64_t(4) << 20;

struct Connection {
    // idle: waiting for a request, or reading one that is not complete;
    // busy: its request is being answered; streaming: a streamed body.
    enum class Phase { idle, busy, streaming };
    Phase phase = Phase::idle;
    beast::tcp_stream* stream = nullptr;  // while the session runs
    asio::cancellation_signal cancel;
    // Since when it has been idle: the longest-waiting goes first when
    // descriptors run out.
    SteadyTime idle_since = steady_clock_now();
    bool closed = false;
};

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::size_t connection_cap(std::size_t configured) {
    if (configured > 0) return configured;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve = std::min(RESERVED_DESCRIPTORS, soft / 4);
    return std::max<std::size_t>(soft - reserve, 8);
}

tcp::endpoint loopback_endpoint(asio::io_context& io, const std::string& host, unsigned short port) {
    if (host == "127.0.0.1" || host == "::1") return {asio::ip::make_address(host), port};
    if (host == "localhost") {
        tcp::resolver resolver(io);
        boost::system::error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (!ec)
            for (const auto& entry : results)
                if (entry.endpoint().address().is_loopback()) return entry.endpoint();
        return {asio::ip::make_address("127.0.0.1"), port};
    }
    throw ArgumentError("the host must be 127.0.0.1, ::1 or localhost");
}

HttpRequest to_request(const http::request<http::string_body>& message) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    std::string_view target = message.target();
    std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    request.version = message.version();
    return request;
}

}  // namespace

struct HttpServer::Impl {
    Application& app;
    ServerOptions options;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io};
    asio::steady_timer give_up{io};
    std::set<std::shared_ptr<Connection>> connections;
    std::size_t open_connections = 0;  // accepted and not yet closed
    std::size_t cap = 0;
    bool stopping = false;
    unsigned short bound_port = 0;

    Impl(Application& application, ServerOptions given)
        : app(application), options(std::move(given)), cap(connection_cap(options.max_connections)) {
        tcp::endpoint endpoint = loopback_endpoint(io, options.host, options.port);
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            throw FileError("cannot listen on " + options.host + " port " + std::to_string(options.port) +
                            ": " + ec.message());
        bound_port = acceptor.local_endpoint().port();
    }

    void arm_signals() {
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            begin_stop();
            if (!io.stopped()) arm_signals();
        });
    }

    void begin_stop() {
        if (stopping) {
            // A second request to stop: give up on the orderly stop.
            io.stop();
            return;
        }
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (const auto& connection : connections) {
            if (connection->phase == Connection::Phase::busy) continue;
            connection->cancel.emit(asio::cancellation_type::terminal);
            if (connection->stream) connection->stream->socket().close(ignored);
        }
        give_up.expires_after(options.stop_grace + 1s);
        give_up.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) io.stop();
        });
        asio::co_spawn(io, stop_sequence(), asio::detached);
    }

    asio::awaitable<void> stop_sequence() {
        try {
            co_await app.shutdown();
        } catch (...) {
        }
        const SteadyTime deadline = steady_clock_now() + options.stop_grace;
        asio::steady_timer pause(io);
        while (!connections.empty() && steady_clock_now() < deadline) {
            pause.expires_after(10ms);
            co_await pause.async_wait(use_tuple);
        }
        io.stop();
    }

    // Closes the socket at once, so that its descriptor is free before the
    // session notices.
    void close_connection(Connection& connection) {
        if (connection.closed) return;
        connection.closed = true;
        --open_connections;
        boost::system::error_code ignored;
        if (connection.stream) connection.stream->socket().close(ignored);
    }

    // Closes up to `count` of the connections that have waited longest for
    // their request; how many it closed.
    std::size_t evict_idle(std::size_t count) {
        std::vector<Connection*> idle;
        for (const auto& connection : connections)
            if (connection->phase == Connection::Phase::idle && !connection->closed && connection->stream)
                idle.push_back(connection.get());
        count = std::min(count, idle.size());
        std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                          [](const Connection* a, const Connection* b) { return a->idle_since < b->idle_since; });
        for (std::size_t i = 0; i < count; ++i) close_connection(*idle[i]);
        return count;
    }

    asio::awaitable<void> accept_loop() {
        asio::steady_timer backoff(io);
        Duration delay = ACCEPT_BACKOFF_FIRST;
        auto pause = [&]() -> asio::awaitable<void> {
            backoff.expires_after(delay);
            co_await backoff.async_wait(use_tuple);
            delay = std::min<Duration>(delay * 2, ACCEPT_BACKOFF_LAST);
        };
        while (!stopping) {
            // Room is made only for a connection that is there to take it.
            auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
            if (stopping) break;
            if (wait_error) {
                co_await pause();
                continue;
            }
            if (open_connections >= cap && evict_idle(1) == 0) {
                // Every connection is answering a request: wait for one to end.
                co_await pause();
                continue;
            }
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (stopping) break;
            if (ec) {
                // Out of descriptors: make room from the connections that
                // only wait, else wait and try again; never spin, never stop.
                if (out_of_descriptors(ec) && evict_idle(EVICT_ON_EXHAUSTION) > 0) continue;
                co_await pause();
                continue;
            }
            delay = ACCEPT_BACKOFF_FIRST;
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<Connection>();
            connections.insert(connection);
            ++open_connections;
            asio::co_spawn(io, session(std::move(socket), connection),
                           asio::bind_cancellation_slot(connection->cancel.slot(),
                                                        [this, connection](std::exception_ptr) {
                                                            connections.erase(connection);
                                                        }));
        }
    }

    asio::awaitable<void> write_whole(beast::tcp_stream& stream, unsigned version, HttpResponse& response,
                                      bool keep_alive) {
        http::response<http::string_body> message{static_cast<http::status>(response.status), version};
        for (const auto& [name, value] : response.headers) message.insert(name, value);
        message.body() = std::move(response.body);
        message.keep_alive(keep_alive);
        message.prepare_payload();
        stream.expires_after(WRITE_TIMEOUT);
        co_await http::async_write(stream, message, asio::use_awaitable);
    }

    asio::awaitable<void> write_stream(beast::tcp_stream& stream, unsigned version, HttpResponse& response) {
        http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
        for (const auto& [name, value] : response.headers) message.insert(name, value);
        // HTTP/1.0 has no chunks: the body ends where the connection does.
        const bool chunked = version >= 11;
        if (chunked) message.chunked(true);
        message.keep_alive(false);
        http::response_serializer<http::empty_body> serializer{message};
        stream.expires_after(WRITE_TIMEOUT);
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
        std::shared_ptr<BodyStream> body = response.stream;
        while (true) {
            stream.expires_never();
            std::optional<std::string> piece = co_await body->next();
            if (!piece) break;
            if (piece->empty()) continue;
            stream.expires_after(WRITE_TIMEOUT);
            if (chunked)
                co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), asio::use_awaitable);
            else
                co_await asio::async_write(stream, asio::buffer(*piece), asio::use_awaitable);
            body->recycle(std::move(*piece));
        }
        if (chunked) {
            stream.expires_after(WRITE_TIMEOUT);
            co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
        }
    }

    // Waits until the socket takes more bytes, for at most the write time.
    static asio::awaitable<void> writable(tcp::socket& socket) {
        asio::steady_timer deadline(co_await asio::this_coro::executor, WRITE_TIMEOUT);
        deadline.async_wait([&socket](const boost::system::error_code& ec) {
            boost::system::error_code ignored;
            if (!ec) socket.cancel(ignored);
        });
        auto [error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        deadline.cancel();
        if (error) throw boost::system::system_error(error);
    }

    // Sends the file's bytes from `offset` to `end`; false when the file
    // ended first.
    static asio::awaitable<bool> send_range(tcp::socket& socket, int fd, off_t& offset, off_t end) {
        while (offset < end) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, SENDFILE_SLICE));
            const ssize_t sent = ::sendfile(socket.native_handle(), fd, &offset, want);
            if (sent > 0) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            } else if (sent == 0) {
                co_return false;
            } else if (errno == EAGAIN) {
                co_await writable(socket);
            } else if (errno != EINTR) {
                throw boost::system::system_error(errno, boost::system::system_category());
            }
        }
        co_return true;
    }

    // Returns whether the whole file went out; false leaves the connection to
    // be closed with its body short.
    asio::awaitable<bool> write_file(beast::tcp_stream& stream, unsigned version, HttpResponse& response,
                                     bool keep_alive) {
        const FileBody& file = *response.file;
        http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
        for (const auto& [name, value] : response.headers) message.insert(name, value);
        message.content_length(static_cast<std::uint64_t>(file.size));
        message.keep_alive(keep_alive);
        http::response_serializer<http::empty_body> serializer{message};
        stream.expires_after(WRITE_TIMEOUT);
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
        stream.expires_never();
        tcp::socket& socket = stream.socket();
        socket.non_blocking(true);
        struct Blocking {
            tcp::socket& socket;
            ~Blocking() {
                boost::system::error_code ignored;
                socket.non_blocking(false, ignored);
            }
        } restore{socket};
        // All but the last byte, then the file's last check, then that byte.
        off_t offset = 0;
        const auto size = static_cast<off_t>(file.size);
        if (!co_await send_range(socket, file.fd, offset, size > 0 ? size - 1 : 0)) co_return false;
        if (file.unchanged && !file.unchanged()) co_return false;
        if (!co_await send_range(socket, file.fd, offset, size)) co_return false;
        co_return true;
    }

    asio::awaitable<void> refuse(beast::tcp_stream& stream, const HttpRequest& request, int status,
                                 std::string detail) {
        HttpResponse response = app.refusal(request, status, std::move(detail));
        co_await write_whole(stream, request.version, response, false);
    }

    asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Connection> connection) {
        beast::tcp_stream stream(std::move(socket));
        connection->stream = &stream;
        beast::flat_buffer buffer;
        try {
            bool first_request = true;
            while (!stopping && !connection->closed) {
                connection->phase = Connection::Phase::idle;
                connection->idle_since = steady_clock_now();
                http::request_parser<http::string_body> parser;
                parser.header_limit(MAX_REQUEST_HEADER_BYTES);
                parser.body_limit(MAX_REQUEST_BODY_BYTES);
                if (!first_request && buffer.size() == 0) {
                    // Kept alive: the next request's first byte is awaited
                    // for the idle time, its header then for the header time.
                    stream.expires_after(options.keep_alive_idle_timeout);
                    auto [idle_error, idle_bytes] =
                        co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
                    if (idle_error) break;
                    buffer.commit(idle_bytes);
                }
                first_request = false;
                stream.expires_after(options.header_read_timeout);
                auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
                if (header_error == http::error::header_limit) {
                    connection->phase = Connection::Phase::busy;
                    HttpRequest unread;
                    co_await refuse(stream, unread, 431, "Request headers are too large.");
                    break;
                }
                if (header_error == http::error::body_limit) {
                    // A declared length beyond the cap, refused before any of the body is read.
                    connection->phase = Connection::Phase::busy;
                    co_await refuse(stream, to_request(parser.get()), 413, "Request body is too large.");
                    break;
                }
                if (header_error) break;
                connection->phase = Connection::Phase::busy;
                HttpRequest head = to_request(parser.get());
                auto declared = parser.content_length();
                if (declared && *declared > MAX_REQUEST_BODY_BYTES) {
                    co_await refuse(stream, head, 413, "Request body is too large.");
                    break;
                }
                if (auto expect = head.header("expect"); expect && text::ascii_lower(*expect) == "100-continue") {
                    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
                    stream.expires_after(WRITE_TIMEOUT);
                    co_await http::async_write(stream, go_on, asio::use_awaitable);
                }
                // Until its body is complete, the request still only waits.
                connection->phase = Connection::Phase::idle;
                // Limited by silence, not by total time: a large body from a
                // slow machine is still read while it keeps arriving.
                boost::system::error_code body_error;
                while (!body_error && !parser.is_done()) {
                    stream.expires_after(options.body_read_timeout);
                    auto [read_error, read_bytes] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
                    body_error = read_error;
                }
                if (body_error == http::error::body_limit) {
                    connection->phase = Connection::Phase::busy;
                    co_await refuse(stream, head, 413, "Request body is too large.");
                    break;
                }
                if (body_error) break;
                connection->phase = Connection::Phase::busy;
                stream.expires_never();
                bool keep_alive = parser.get().keep_alive();
                HttpRequest request = to_request(parser.get());
                HttpResponse response = co_await app.handle(request);
                if (response.file) {
                    // As a streamed body: a stop does not wait for it.
                    connection->phase = Connection::Phase::streaming;
                    if (stopping) break;
                    if (!co_await write_file(stream, request.version, response, keep_alive) || !keep_alive) break;
                    continue;
                }
                if (response.stream) {
                    connection->phase = Connection::Phase::streaming;
                    if (stopping) break;
                    co_await write_stream(stream, request.version, response);
                    break;
                }
                if (stopping) keep_alive = false;
                co_await write_whole(stream, request.version, response, keep_alive);
                if (!keep_alive) break;
            }
        } catch (...) {
            // A peer that went away, a cancelled stream, a timeout: the
            // connection ends, nothing else is affected.
        }
        if (!connection->closed) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            close_connection(*connection);
        }
        connection->stream = nullptr;
    }

    asio::awaitable<void> start_and_accept() {
        co_await app.startup();
        co_await accept_loop();
    }

    void run() {
        if (options.handle_signals) {
            signals.add(SIGTERM);
            signals.add(SIGINT);
            arm_signals();
        }
        asio::co_spawn(io, start_and_accept(), asio::detached);
        io.run();
        boost::system::error_code ignored;
        signals.cancel(ignored);
    }
};

HttpServer::HttpServer(Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::port() const { return impl_->bound_port; }

std::size_t HttpServer::max_connections() const { return impl_->cap; }

void HttpServer::run() { impl_->run(); }

void HttpServer::request_stop() {
    asio::post(impl_->io, [impl = impl_.get()] { impl->begin_stop(); });
}

}  // namespace quvela::api
