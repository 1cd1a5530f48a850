// The worker's own HTTPS/1.1 client, for the object-store clients of the
// stage procedure. The worker is one static binary that users copy into
// their images, so it cannot use libcurl (whose static form needs libraries
// Debian ships only shared) nor glibc's name service switch: names are
// looked up by c-ares, in /etc/hosts first and then by DNS, and TLS is
// OpenSSL's, linked statically.
//
// It behaves as the control plane's client does: TLS 1.2 or later verified
// against the system's CA bundle and the host name, redirects never
// followed, every reply capped while it is read, a transfer in which
// nothing moved for the stall limit ends, a whole request (its retries
// included) ends at the time limit of its kind, and a request that is safe to
// repeat is tried up to four times after a dropped connection, a 429 or a
// 5xx reply, with back-off from 0.5 s doubling to 20 s (a Retry-After of at
// most 20 s is honoured instead).
#pragma once

#include <sys/socket.h>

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

#include "portable/errors.hpp"

namespace quvela::worker::https {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds DEFAULT_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds DEFAULT_STALL_TIMEOUT{60};
inline constexpr std::size_t DEFAULT_RESPONSE_CAP = 16 * 1024 * 1024;
inline constexpr int DEFAULT_ATTEMPTS = 4;
inline constexpr std::chrono::milliseconds FIRST_BACKOFF{500};
inline constexpr std::chrono::milliseconds LONGEST_BACKOFF{20000};
// An error reply is read only this far, for its service code.
inline constexpr std::size_t ERROR_BODY_CAP = 65536;
// The status line and headers of one reply together; the trailers of a
// chunked reply together.
inline constexpr std::size_t HEADER_CAP = 65536;

// The longest a whole request may take, retries and back-off included, by
// its kind. The stall limit alone lets a peer that sends a byte every few
// seconds hold the job for days.
// A credential, a token, an object's metadata, a small JSON answer.
inline constexpr std::chrono::seconds METADATA_TIME_LIMIT{120};
// Any other request that names no limit of its own.
inline constexpr std::chrono::seconds DEFAULT_TIME_LIMIT{600};
// A request that moves a body of known size, either way: this long, and
// the time the body takes at the slowest rate still taken for working.
inline constexpr std::chrono::seconds TRANSFER_BASE_TIME{300};
inline constexpr std::uint64_t SLOWEST_TRANSFER_BYTES_PER_SECOND = 256 * 1024;
std::chrono::milliseconds transfer_time_limit(std::uint64_t bytes);

// A failure of the client: the kind the worker's error line names.
inline constexpr std::string_view HTTP_FAILURE = "ProviderHttpError";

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

// Appends to an open descriptor from its offset at construction, refused
// past `cap` bytes; restart truncates back to that offset.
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

// A reply's body into a new file at `to` (mode 0600), refused past `cap`
// bytes while it arrives, then synced: `fetch` sends the request with the sink.
void receive_file(const std::filesystem::path& to, std::uint64_t cap, const std::function<void(Sink&)>& fetch);

enum class Repeat {
    by_method,  // GET, HEAD, OPTIONS, PUT and DELETE are repeatable; others are not
    safe,       // the caller knows a repeat does no harm
    never,
};

struct Request {
    std::string method = "GET";
    // "https://host[:port]/path?query", or "http://" for the instance
    // metadata services, which speak nothing else.
    std::string url;
    // Transfer-Encoding and Connection are the client's own and refused
    // here; a Host or Content-Length (a signed request's) must be what the
    // client would send.
    Headers headers;
    std::variant<std::monostate, std::string, FileRange> body;
    // The 2xx body goes here; without one it is kept in memory up to
    // `response_cap`.
    Sink* sink = nullptr;
    std::size_t response_cap = DEFAULT_RESPONSE_CAP;
    // Name lookup, TCP and the TLS handshake together.
    std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    // The longest wait for the next bytes, in either direction.
    std::chrono::milliseconds stall_timeout = DEFAULT_STALL_TIMEOUT;
    // The whole request, from its first connection to the last byte of its
    // last attempt; no attempt starts that the back-off would put past it.
    std::chrono::milliseconds time_limit = DEFAULT_TIME_LIMIT;
    Repeat repeat = Repeat::by_method;
    // Reads the provider's own error code from a refused reply (status,
    // headers with lower-case names, at most ERROR_BODY_CAP bytes of body).
    std::function<std::optional<std::string>(long, const Headers&, std::string_view)> service_code;
};

struct Response {
    long status = 0;
    Headers headers;   // names in lower case, in arrival order
    std::string body;  // when no sink was given
    int attempts = 1;

    std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind {
    unreachable,  // no address, no connection, TLS refused, or the connection dropped
    stalled,      // nothing moved for the stall limit
    timed_out,    // the request passed its time limit
    too_large,    // the reply passed its cap
    redirect,     // a 3xx reply, never followed
    refused,      // a 4xx reply other than 429
    throttled,    // 429
    server,       // a 5xx reply
    malformed,    // a reply that is not HTTP/1.1 as it must be
};
std::string_view to_text(FailureKind kind);

// A failed exchange. Its message names the kind and status only, never the
// URL, a header value or the reply's body.
class HttpError : public WorkerError {
public:
    HttpError(FailureKind kind, long status, std::optional<std::string> service_code);
    FailureKind failure() const noexcept { return failure_; }
    long status() const noexcept { return status_; }
    const std::optional<std::string>& service_code() const noexcept { return service_code_; }

private:
    FailureKind failure_;
    long status_;
    std::optional<std::string> service_code_;
};

class Client {
public:
    // The system's CA bundle and name lookup through /etc/hosts and DNS.
    Client();
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request with its retries; HttpError when it fails, WorkerError
    // (REFUSED) for a request this client will not send.
    Response perform(const Request& request);

protected:
    // For test programs only: trust in `ca_file` alone instead of the
    // system's bundle, host names sent to loopback ports ("name:port:
    // address:port", so that no name is looked up), and the back-off's
    // wait. The worker's own main never reaches this constructor.
    struct TestSeams {
        std::string ca_file;
        std::vector<std::string> connect_to;
        std::function<void(std::chrono::milliseconds)> backoff_sleep;
        // Sees each attempt's request as it goes out.
        std::function<void(const Request&)> on_request;
    };
    explicit Client(TestSeams seams);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The back-off before attempt `attempt` (2, 3, ...).
std::chrono::milliseconds backoff_before(int attempt, const std::optional<std::string>& retry_after);
bool repeatable(const Request& request);

// The addresses of `host` (a name or a literal address) for `port`, looked
// up in /etc/hosts and then by DNS through c-ares, within `timeout`.
// HttpError (unreachable) when there are none.
std::vector<sockaddr_storage> resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quvela::worker::https
