// What the two HTTPS clients share, each over a transport of its own (the
// control plane's over libcurl, the worker's over OpenSSL and c-ares): the
// types a request and its reply are made of, where a reply's body goes, the
// kinds of failure, and the retry policy. A request that is safe to repeat
// is tried up to four times after a dropped connection, a 429 or a 5xx
// reply, with back-off from 0.5 s doubling to 20 s (a Retry-After of at most
// 20 s is honoured instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quvela::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The limits of ours where a provider's client library would apply its own.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds DEFAULT_STALL_TIMEOUT = std::chrono::seconds(60);
inline constexpr std::size_t DEFAULT_RESPONSE_CAP = 16 * 1024 * 1024;
// A request that is safe to repeat is tried this often in all.
inline constexpr int DEFAULT_ATTEMPTS = 4;
inline constexpr std::chrono::milliseconds FIRST_BACKOFF{500};
inline constexpr std::chrono::milliseconds LONGEST_BACKOFF{20000};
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

// A reply's body that could not be stored: the failure is the file's (a
// full disk, say), never the peer's, and no retry mends it.
class SinkFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the body of a 2xx reply goes. A sink that can start over lets a
// request that is safe to repeat be retried after part of its body arrived.
class Sink {
public:
    virtual ~Sink() = default;
    // False refuses the bytes and ends the exchange as over the cap;
    // SinkFailure when they could not be stored.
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

// Whether a request of `method` under `repeat` may be sent again after a failure.
bool repeatable(Repeat repeat, std::string_view method);

struct Response {
    long status = 0;
    Headers headers;   // names in lower case, in arrival order
    std::string body;  // when no sink was given
    int attempts = 1;

    // The first value of a header (name in lower case).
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

// The failure a whole reply of `status` (not 2xx) is.
FailureKind failure_of_status(long status);
// Whether another attempt may mend a failure of that kind.
bool worth_retrying(FailureKind kind);

// A service code is shown to users: only a short token of safe characters.
std::optional<std::string> safe_service_code(std::optional<std::string> code);

// The back-off before attempt `attempt` (2, 3, ...): doubling from
// FIRST_BACKOFF, at most LONGEST_BACKOFF; a Retry-After of whole seconds
// within that bound is used instead.
std::chrono::milliseconds backoff_before(int attempt, const std::optional<std::string>& retry_after);
// The last Retry-After among headers with lower-case names.
std::optional<std::string> retry_after(const Headers& headers);

// Whether a credential endpoint may be reached at `url`: over HTTPS, or in
// clear HTTP only on this machine or at the link-local addresses the
// platforms serve their instance identities on.
bool plain_http_allowed(const std::string& url);

}  // namespace quvela::http
