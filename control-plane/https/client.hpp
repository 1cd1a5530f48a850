// The one HTTPS client of the control plane (libcurl), shared by the
// assistant's provider transport and the cloud gateways and workspaces.
// Redirects are never followed, every reply is capped while it is read, a
// transfer in which nothing moved for the stall limit ends, HTTPS is
// verified against the system's trust store (or the CA that the user's own
// configuration gives for a peer) with TLS 1.2 or later, and
// loopback hosts never go through a proxy. Connections are reused between
// requests of one client; a request that is safe to repeat is retried with
// back-off after a dropped connection, a 429 or a 5xx reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/sleep.hpp"

namespace quvela::https {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The limits of ours where a provider's client library would apply its own.
inline constexpr Duration DEFAULT_CONNECT_TIMEOUT = std::chrono::seconds(30);
inline constexpr Duration DEFAULT_STALL_TIMEOUT = std::chrono::seconds(60);
inline constexpr std::size_t DEFAULT_RESPONSE_CAP = 16 * 1024 * 1024;
// A request that is safe to repeat is tried this often in all.
inline constexpr int DEFAULT_ATTEMPTS = 4;
inline constexpr Duration FIRST_BACKOFF{500};
inline constexpr Duration LONGEST_BACKOFF{20000};
// An error reply is read only this far, for its service code.
inline constexpr std::size_t ERROR_BODY_CAP = 65536;

// A body sent from a file: `length` bytes from `offset`, between the bytes
// of `before` and `after` (the framing of a multipart body, say).
struct FileRange {
    FileRange() = default;
    FileRange(std::filesystem::path path, std::uint64_t offset, std::uint64_t length, std::string before = {},
              std::string after = {})
        : path(std::move(path)), offset(offset), length(length), before(std::move(before)), after(std::move(after)) {}
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string before;
    std::string after;
};

// Where the body of a 2xx reply goes. A sink that can start over lets a
// request that is safe to repeat be retried after part of its body arrived.
class Sink {
public:
    virtual ~Sink() = default;
    // False refuses the bytes and ends the exchange as over the cap.
    virtual bool write(std::string_view bytes) = 0;
    // Forgets everything written; false when it cannot.
    virtual bool restart() = 0;
};

// The body in memory, refused past `cap` bytes.
class MemorySink : public Sink {
public:
    explicit MemorySink(std::size_t cap) : cap_(cap) {}
    bool write(std::string_view bytes) override;
    bool restart() override {
        body_.clear();
        return true;
    }
    std::string& body() { return body_; }

private:
    std::size_t cap_;
    std::string body_;
};

// The body appended to an open descriptor from its offset at construction,
// refused past `cap` bytes; restart truncates back to that offset.
class FileSink : public Sink {
public:
    FileSink(int fd, std::uint64_t cap);
    bool write(std::string_view bytes) override;
    bool restart() override;
    std::uint64_t written() const { return written_; }

private:
    int fd_;
    std::uint64_t start_;
    std::uint64_t cap_;
    std::uint64_t written_ = 0;
};

enum class Repeat {
    by_method,  // GET, HEAD, OPTIONS, PUT and DELETE are repeatable; others are not
    safe,       // the caller knows a repeat does no harm (a create-if-absent, say)
    never,
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Text, a file range, or nothing.
    std::variant<std::monostate, std::string, FileRange> body;
    // The 2xx body goes here; without one it is kept in memory up to
    // `response_cap`.
    Sink* sink = nullptr;
    std::size_t response_cap = DEFAULT_RESPONSE_CAP;
    Duration connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    // The longest wait for the next bytes, in either direction.
    Duration stall_timeout = DEFAULT_STALL_TIMEOUT;
    // The whole exchange, each attempt; none by default.
    std::optional<Duration> overall_timeout;
    Repeat repeat = Repeat::by_method;
    // A new connection, closed after the exchange.
    bool fresh_connection = false;
    // Reads the provider's own error code from a refused reply (its status,
    // headers with lower-case names, and at most ERROR_BODY_CAP bytes of its
    // body); the body itself is then dropped.
    std::function<std::optional<std::string>(long, const Headers&, std::string_view)> service_code;
    // Who answers and what is asked, as a failure names them ("AWS Batch",
    // "SubmitJob"); without an operation the method and the URL's path name
    // it. Without a service a failure names only "Provider".
    std::string service;
    std::string operation;
};

struct Response {
    long status = 0;
    Headers headers;  // names in lower case, in arrival order
    std::string body;  // when no sink was given
    int attempts = 1;

    // The first value of a header (name in lower case).
    std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind {
    unreachable,  // no connection, TLS refused, or the connection dropped
    stalled,      // nothing moved for the stall limit (or the overall limit passed)
    too_large,    // the reply passed its cap
    redirect,     // a 3xx reply, never followed
    refused,      // a 4xx reply other than 429
    throttled,    // 429
    server,       // a 5xx reply
};
std::string_view to_text(FailureKind kind);

// What a failed exchange was: the service's name as users know it, the
// operation, and the host it was sent to.
struct ProviderOperation {
    std::string service;
    std::string operation;
    std::string host;
};

// A failed exchange: the status (0 when no reply came), the provider's own
// error code when one was found, and the kind of failure. It never carries
// the reply's body, a URL's query or a header value, so its text, which
// names the service, the operation, the status and the code ("AWS Batch
// refused SubmitJob: HTTP 403 AccessDeniedException."), may be shown.
class ProviderHttpError : public RuntimeError, public ShownError {
public:
    ProviderHttpError(FailureKind kind, long status, std::optional<std::string> service_code,
                      ProviderOperation operation = {});
    FailureKind kind() const noexcept { return kind_; }
    long status() const noexcept { return status_; }
    const std::optional<std::string>& service_code() const noexcept { return service_code_; }
    std::string_view kind_name() const noexcept override { return "ProviderHttpError"; }

private:
    FailureKind kind_;
    long status_;
    std::optional<std::string> service_code_;
};

// The outcome of one exchange without retries or judgement, for callers with
// their own wording of failures (the assistant's transport).
struct Exchange {
    long status = 0;
    Headers headers;
    bool exceeded = false;   // the sink refused bytes
    bool stalled = false;    // the stall or overall limit ended it
    bool completed = false;  // a whole reply arrived
    bool dropped = false;    // the connection failed after the request went out
    std::string error_body;  // a refused reply's first bytes, when asked for
};

// The transport security of a peer that the user's own configuration
// describes (a kubeconfig's cluster and user): its certificate authorities,
// trusted alone in place of the system's store, a client certificate with
// its key, all PEM held in memory, and the name the server's certificate is
// checked for when it differs from the address connected to.
struct PeerTls {
    std::optional<std::string> ca_pem;
    std::optional<std::string> certificate_pem;
    std::optional<std::string> key_pem;
    // Sent as the TLS server name and checked against the certificate in
    // place of the URL's host. It is used for nothing else: requests still
    // go to their URL's host, and it never enters a URL or a header, so a
    // name holding "/", "?" or "#" cannot send a request elsewhere.
    std::optional<std::string> server_name;
    // The proxy that the peer's configuration decided on, as libcurl takes
    // one ("http://[user:password@]host:port"), or empty text for none; in
    // place of the environment's proxy settings and the loopback exemption.
    // Absent: those settings decide.
    std::optional<std::string> proxy;
};

class Client {
public:
    // The system's trust store and the system's name resolution.
    Client();
    explicit Client(PeerTls peer);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocking: for worker threads.
    Response perform(const Request& request) const;
    // On the worker pool.
    boost::asio::awaitable<Response> send(Request request) const;

    // One attempt, as perform makes it. A refused (non-2xx) reply's body
    // never reaches the sink; `error_body_cap` bytes of it are kept.
    Exchange exchange_once(const Request& request, std::size_t error_body_cap) const;

protected:
    // For the tests' support code only: trust anchors in place of the
    // system's, host names sent to loopback ports ("name:443:127.0.0.1:PORT",
    // as CURLOPT_CONNECT_TO takes them, so no name is ever looked up), no
    // proxy at all, and the back-off's wait. Nothing the control plane
    // builds can reach this constructor.
    struct TestSeams {
        std::string ca_file;
        std::vector<std::string> connect_to;
        std::function<void(Duration)> backoff_sleep;
        // Sees each attempt's request as it goes out, for request logs of
        // peers that keep none of their own.
        std::function<void(const Request&)> on_request;
    };
    explicit Client(TestSeams seams);

private:
    // One attempt whose reply body goes to `sink` (the request's own sink is
    // not looked at): a retry needs no copy of the request and its body.
    Exchange exchange_into(const Request& request, Sink* sink, std::size_t error_body_cap) const;

    struct Pool;
    std::optional<TestSeams> seams_;
    std::optional<PeerTls> peer_;
    std::unique_ptr<Pool> pool_;
};

// The back-off before attempt `attempt` (2, 3, ...): doubling from
// FIRST_BACKOFF, at most LONGEST_BACKOFF; a Retry-After of whole seconds
// within that bound is used instead.
Duration backoff_before(int attempt, const std::optional<std::string>& retry_after);

// Whether the request may be sent again after a failure.
bool repeatable(const Request& request);

}  // namespace quvela::https
