/*
 * Sends HTTP/1.1 requests over nonblocking TCP sockets, with TLS for https URLs, and retries those
 * that may be repeated. Client::perform checks the request, fixes one deadline for all attempts
 * and loops; each attempt runs Impl::once, which takes the idle connection or opens one, writes
 * the head and body, and reads the reply through a Reader into a sink. Failures inside an attempt
 * travel as small thrown structs, which perform turns into an HttpError or another attempt. Impl
 * holds at most one idle connection between requests, and no lock guards it, so calls on one
 * Client must not overlap. resolve, which looks names up through c-ares, also works without a
 * Client.
 */
#include "https_client.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace quvela::worker::https {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where Linux distributions keep the system's CA bundle; the first that
// loads is used, with the hashed directory beside it.
constexpr std::array<const char*, 5> CA_BUNDLES = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",    // Red Hat, Fedora, Amazon Linux
    "/etc/ssl/ca-bundle.pem",              // SUSE
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};
// OpenSSL looks certificates up here by subject hash when a chain is verified, so a successful
// load does not prove that the directory holds one.
constexpr const char* CA_DIRECTORY = "/etc/ssl/certs";
// The most bytes passed to one SSL_write, SSL_read or send: 262144, which keeps the casts to int
// within range. Reader's buffer is twice this.
constexpr std::size_t IO_CHUNK = 256 * 1024;

// Failures inside one attempt, judged by perform.
struct Dropped {};     // the connection failed or closed before the reply was whole
struct NoConnection {  // no connection came up: retried as a drop when `retry`
    // False where the same result would come again, as with a name that does not resolve or a TLS
    // protocol error; true for a timeout or a lost connection.
    bool retry;
};
// Nothing could be read or written for the whole stall limit, while the request's deadline was
// still further off.
struct Stalled {};
struct TimedOut {};  // the request's deadline passed
struct Refused {  // a reply that is not HTTP as it must be
    FailureKind kind;
};

// Changes ASCII letters alone, whatever the locale, so that header names and hosts compare the
// same on every system.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Strips the blanks HTTP allows around a field value. The result points into the caller's text,
// which must outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Accepts the characters HTTP allows in a method or header name. Blanks, colons and line ends
// fail, so a name cannot spill into another part of the request head; empty text fails too.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// An empty value passes. A CR or LF would end the header line early and let the rest be read as
// another header.
bool is_field_value(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// A status of 0 stands for a failure with no HTTP status to tell, and is left out; 503 adds "
// (HTTP 503)".
std::string failure_message(FailureKind kind, long status) {
    std::string text = "HTTPS request failed: " + std::string(to_text(kind));
    if (status != 0) text += " (HTTP " + std::to_string(status) + ")";
    return text;
}

[[noreturn]] void refuse_request(const std::string& why) { throw WorkerError(REFUSED, "HTTPS request " + why); }

// A URL split for its different uses: the host goes to the resolver and the certificate check, the
// authority to the Host header and the key for connection reuse.
struct Target {
    bool tls = true;
    std::string host;  // without brackets
    std::uint16_t port = 443;
    std::string authority;  // the Host header
    std::string path;       // origin form, with the query
};

// Splits a URL and refuses what could not be sent as it stands. After the scheme,
// "Host:8443?a=1#x" gives host "host", port 8443, path "/?a=1" and authority "host:8443".
Target parse_url(const std::string& url) {
    Target t;
    std::string_view rest(url);
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        t.tls = false;
        t.port = 80;
        rest.remove_prefix(7);
    } else {
        refuse_request("URL must be https");
    }
    // Checked before the split, so that no part can break the request line or the Host header.
    for (char c : rest)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) refuse_request("URL holds a space or control character");
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    // A fragment is for the client alone and is not sent to the server.
    if (const std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    // The request line needs a path: "?a=1" becomes "/?a=1", and a URL that had nothing but a
    // fragment after its host asks for "/".
    if (path.empty() || path.front() == '?') t.path.push_back('/');
    t.path.append(path.data(), path.size());
    if (authority.find('@') != std::string_view::npos) refuse_request("URL must not carry credentials");
    std::string_view port;
    // The colons inside brackets belong to an IPv6 address, so a port is looked for after the
    // closing bracket.
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) refuse_request("URL host is invalid");
        t.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') refuse_request("URL host is invalid");
            port = after.substr(1);
        }
    } else {
        // With no colon, rfind gives npos and substr takes the whole authority as the host.
        const std::size_t colon = authority.rfind(':');
        t.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (t.host.empty()) refuse_request("URL host is invalid");
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port.empty()) {
        // Five digits at most keep stoi within int; the range check then refuses a value such as
        // 70000. Signs and blanks, which stoi would accept, fail here.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            refuse_request("URL port is invalid");
        const int value = std::stoi(std::string(port));
        if (value < 1 || value > 65535) refuse_request("URL port is invalid");
        t.port = static_cast<std::uint16_t>(value);
    }
    t.host = lower(t.host);
    // A host that holds colons gets its brackets back, or its end could not be told from the port.
    t.authority = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    // The default port is left out, so that "host:443" and "host" under https share one Host
    // header and one idle connection.
    if (t.port != (t.tls ? 443 : 80)) {
        t.authority.push_back(':');
        t.authority.append(std::to_string(t.port));
    }
    return t;
}

// Fills `out` when the host is an IPv4 or IPv6 address in text form, with the port in network byte
// order. No name is looked up; on false, `out` holds no usable address.
bool literal_address(const std::string& host, sockaddr_storage& out, std::uint16_t port) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return true;
    }
    return false;
}

// Rounds down and stops at 0, so a passed deadline never becomes a negative timeout, which poll
// would take as waiting for ever.
milliseconds left_until(Clock::time_point deadline) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// Waits for `events` on `fd` for at most `wait`; false when the time passed.
bool wait_for(int fd, short events, milliseconds wait) {
    pollfd p{fd, events, 0};
    for (;;) {
        // poll takes an int, so the wait is cut to 1 << 30 milliseconds, about 12 days.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(wait.count(), 1 << 30)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the next read or write reports it
    }
}

void library_init() {
    // Both resolve and Client::Impl call this, in whichever order they come; call_once runs the
    // set-up once and makes other threads wait for it.
    static std::once_flag once;
    std::call_once(once, [] {
        ares_library_init(ARES_LIB_INIT_ALL);
        // No configuration file of the image changes what TLS accepts.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    });
}

// A write to a peer that has gone raises SIGPIPE, which would end the
// worker; it is ignored while the client works and restored after, so that
// the job's command starts with the disposition the worker was given.
class PipeSignalIgnored {
public:
    // The disposition belongs to the whole process and each object puts back what it found, so
    // nested objects must end in the reverse order of their making.
    PipeSignalIgnored() {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &saved_);
    }
    ~PipeSignalIgnored() { ::sigaction(SIGPIPE, &saved_, nullptr); }
    // A copy would restore the saved disposition a second time.
    PipeSignalIgnored(const PipeSignalIgnored&) = delete;
    PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

private:
    struct sigaction saved_{};
};

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
// Drops one reference. An SSL made from the context holds its own, so the context and the idle
// connection may be destroyed in either order.
struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// One TCP connection, with TLS over it for https.
class Connection {
public:
    // Takes over `fd`, which must be connected and nonblocking; the destructor closes it.
    Connection(int fd, std::string origin) : fd_(fd), origin_(std::move(origin)) {}
    // Nothing is sent to the peer or awaited from it, so destruction cannot block. The SSL goes
    // first because it uses the descriptor, which it does not close itself.
    ~Connection() {
        if (ssl_) {
            SSL_set_quiet_shutdown(ssl_.get(), 1);
            ssl_.reset();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& origin() const { return origin_; }
    // The request's deadline, for every wait and after every read or write.
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

    // Runs the handshake against the connect deadline passed in, since set_deadline is called only
    // after the connection is open. What the certificate must match is set before SSL_connect,
    // because the check happens during the handshake.
    void start_tls(SSL_CTX* ctx, const std::string& host, Clock::time_point deadline) {
        ssl_.reset(SSL_new(ctx));
        if (!ssl_) throw NoConnection{false};
        SSL_set_fd(ssl_.get(), fd_);
        sockaddr_storage ignored{};
        // A literal address is matched against the IP addresses in the certificate. No server name
        // is sent for it, as that TLS extension carries DNS names only.
        if (literal_address(host, ignored, 0)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            // Tells a server with several names which certificate to present.
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            // "*.example.com" still matches, but a wildcard within a label, such as
            // "f*.example.com", does not.
            SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // Without this the chain would be verified but a certificate for some other name would
            // pass, so a failure here ends the connection.
            if (SSL_set1_host(ssl_.get(), host.c_str()) != 1) throw NoConnection{false};
        }
        for (;;) {
            // SSL_get_error also looks at the thread's error queue; an old entry there would make
            // a mere wait look like a failure.
            ERR_clear_error();
            const int done = SSL_connect(ssl_.get());
            if (done == 1) return;
            const int error = SSL_get_error(ssl_.get(), done);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                // With no time left the wait is 0 and the handshake gives up at once. It counts as
                // a failure that another attempt may mend.
                if (!wait_for(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left_until(deadline)))
                    throw NoConnection{true};
                continue;
            }
            // A certificate that does not verify stays so: no retry.
            if (error == SSL_ERROR_SSL) throw NoConnection{false};
            throw NoConnection{true};
        }
    }

    // Returns once all bytes are handed over, or throws. `stall` bounds each wait for progress and
    // not the whole write, which the deadline bounds.
    void write_all(std::string_view bytes, milliseconds stall) {
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), IO_CHUNK);
            if (ssl_) {
                ERR_clear_error();
                // After a WANT result `bytes` has not moved, so the next call offers the same data
                // again, as OpenSSL requires of a repeated write.
                const int wrote = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(take));
                if (wrote > 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(wrote));
                    check_deadline();
                    continue;
                }
                const int error = SSL_get_error(ssl_.get(), wrote);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    // A TLS write may need to read first, so the wait is for the direction OpenSSL
                    // named.
                    await(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stall);
                    continue;
                }
                throw Dropped{};
            }
            // The flag keeps this call from raising SIGPIPE. SSL_write does its own socket writes
            // without it, so PipeSignalIgnored is still needed.
            const ssize_t wrote = ::send(fd_, bytes.data(), take, MSG_NOSIGNAL);
            if (wrote > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(wrote));
                check_deadline();
                continue;
            }
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                await(POLLOUT, stall);
                continue;
            }
            throw Dropped{};
        }
    }

    // Some bytes, or 0 at the end of the stream.
    std::size_t read_some(char* into, std::size_t size, milliseconds stall) {
        for (;;) {
            if (ssl_) {
                // One record at a time comes out of SSL_read: as many as
                // have arrived, so that each read fills more of the room.
                std::size_t total = 0;
                for (;;) {
                    ERR_clear_error();
                    // A TLS record carries at most 16384 bytes of data, so filling Reader's empty
                    // buffer of 524288 takes at least 32 calls.
                    const int got = SSL_read(ssl_.get(), into + total,
                                             static_cast<int>(std::min(size - total, IO_CHUNK)));
                    if (got > 0) {
                        total += static_cast<std::size_t>(got);
                        // The room is full; what is left stays with OpenSSL or the socket for the
                        // next read.
                        if (total == size) break;
                        continue;
                    }
                    // What came is returned; the next read meets the end or the failure.
                    if (total > 0) break;
                    const int error = SSL_get_error(ssl_.get(), got);
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                        await(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stall);
                        continue;
                    }
                    // Reached through close_notify and also, by an option set on the context,
                    // through a bare close. The caller judges whether the reply was whole.
                    if (error == SSL_ERROR_ZERO_RETURN) return 0;
                    throw Dropped{};
                }
                // A peer that keeps sending ends at the deadline too.
                check_deadline();
                return total;
            }
            const ssize_t got = ::recv(fd_, into, size, 0);
            if (got > 0) {
                check_deadline();
                return static_cast<std::size_t>(got);
            }
            if (got == 0) return 0;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                await(POLLIN, stall);
                continue;
            }
            throw Dropped{};
        }
    }

    // Whether the idle connection still looks open: no bytes and no end
    // waiting on it.
    bool looks_alive() const {
        // Polls without waiting. Readable means the peer closed or sent something unasked, which
        // could be mistaken for the next reply; a poll error counts as not alive too. The peer may
        // still close just after this check, which perform covers with one retry on a new
        // connection.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    // Waits for `events` within the stall limit and the deadline.
    void await(short events, milliseconds stall) const {
        // The shorter limit sets the wait and names the failure: with a stall limit of 30 s and 10
        // s left it waits 10 s and throws TimedOut; with 60 s left it waits 30 s and throws
        // Stalled.
        const milliseconds left = left_until(deadline_);
        if (left.count() == 0) throw TimedOut{};
        if (wait_for(fd_, events, std::min(stall, left))) return;
        // The wait that ran out was the deadline's (to the millisecond).
        if (left <= stall) throw TimedOut{};
        throw Stalled{};
    }
    void check_deadline() const {
        if (Clock::now() >= deadline_) throw TimedOut{};
    }

    // Owned by this object and nonblocking, so that each read and write can give way to a bounded
    // wait.
    int fd_;
    std::string origin_;
    // Null for plain http; write_all and read_some choose their path by it.
    std::unique_ptr<SSL, SslDeleter> ssl_;
    // No limit until once sets one. A reused connection still holds the previous request's
    // deadline, so it must be set anew for each exchange.
    Clock::time_point deadline_ = Clock::time_point::max();
};

// Gives a connected, nonblocking socket that the caller must close, or -1 when this address fails
// or the deadline passes.
int connect_one(const sockaddr_storage& address, Clock::time_point deadline) {
    // Nonblocking makes connect return at once, so the wait can be bounded. Close-on-exec keeps
    // the socket out of programs the process starts.
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    if (result != 0 && errno == EINPROGRESS) {
        // A socket turns writable when the connect has ended, well or badly; SO_ERROR tells which.
        // When the wait runs out, `result` is still -1.
        if (wait_for(fd, POLLOUT, left_until(deadline))) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            result = error == 0 ? 0 : -1;
        }
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    // The head and body go out in separate writes; TCP_NODELAY stops a small one from waiting for
    // the acknowledgement of the one before. Keepalive lets the kernel notice a vanished peer.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return fd;
}

// Reads a reply from a connection through a buffer.
class Reader {
public:
    // `arrived` turns true with the reply's first byte.
    Reader(Connection& connection, milliseconds stall, bool& arrived)
        : connection_(connection), stall_(stall), arrived_(arrived), buffer_(new char[BUFFER]) {}

    // One line of the status and headers without its CRLF: all of them
    // together are bounded by HEADER_CAP.
    std::string header_line() { return line(true); }
    // One line inside a chunked body (a chunk's size, a trailer), each
    // bounded on its own.
    std::string body_line() { return line(false); }

    // Up to `most` bytes of what is buffered or arrives next; empty at the end.
    std::string_view some(std::size_t most) {
        // The view points into the buffer and holds until the next read, so callers use it up
        // first. `most` must not be 0, or the empty result would look like the end.
        if (at_ == end_ && !fill()) return {};
        const std::size_t take = std::min(most, end_ - at_);
        std::string_view out(buffer_.get() + at_, take);
        at_ += take;
        return out;
    }

private:
    // HEADER_CAP must stay below this: a line that filled the buffer without its end would leave
    // fill no room, and a read of no bytes looks like the end of the stream.
    static constexpr std::size_t BUFFER = 2 * IO_CHUNK;
    // Counts the CRLF: 4094 characters and CRLF make 4096 and pass, one more character is refused.
    static constexpr std::size_t BODY_LINE_CAP = 4096;

    // Looks for CRLF in what is buffered and reads more until it appears or the cap is passed.
    std::string line(bool header) {
        for (;;) {
            // Taken afresh each round, because fill may move the bytes. The search starts over as
            // well, so a CR at the end of one read and the LF of the next are found together.
            const std::string_view held(buffer_.get() + at_, end_ - at_);
            const std::size_t end = held.find("\r\n");
            // For headers, what earlier lines have left of HEADER_CAP; the inner min keeps the
            // unsigned subtraction from wrapping.
            const std::size_t cap = header ? HEADER_CAP - std::min(HEADER_CAP, header_bytes_) : BODY_LINE_CAP;
            if (end != std::string_view::npos) {
                if (end + 2 > cap) throw Refused{FailureKind::malformed};
                std::string out(held.substr(0, end));
                // The count runs on over interim replies, since one Reader serves them all, so a
                // server cannot send those without end.
                if (header) header_bytes_ += end + 2;
                at_ += end + 2;
                return out;
            }
            // Too long already, even without its end: refused now and not buffered further.
            if (held.size() > cap) throw Refused{FailureKind::malformed};
            if (!fill()) throw Dropped{};
        }
    }

    // Reads once into the room after the unread bytes. May move or overwrite the buffer, which
    // ends the life of views handed out before; false at the end of the stream.
    bool fill() {
        if (at_ == end_) {
            at_ = end_ = 0;
        } else if (end_ == BUFFER) {
            // The unread tail slides to the front: with at_ 500000 and end_ 524288, 24288 bytes
            // move and 500000 become free. memmove, because the two ranges may overlap.
            std::memmove(buffer_.get(), buffer_.get() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
        }
        const std::size_t got = connection_.read_some(buffer_.get() + end_, BUFFER - end_, stall_);
        end_ += got;
        // Even part of a status line counts: from then on perform no longer treats a drop as an
        // idle connection that had gone stale.
        if (got > 0) arrived_ = true;
        return got > 0;
    }

    Connection& connection_;
    milliseconds stall_;
    bool& arrived_;
    std::unique_ptr<char[]> buffer_;
    // The unread bytes lie from at_ up to end_, with at_ <= end_ <= BUFFER.
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::size_t header_bytes_ = 0;
};

// What one attempt brought back.
struct Exchange {
    long status = 0;
    Headers headers;
    // The start of a reply outside 2xx, ERROR_BODY_CAP bytes at most; stays empty when the request
    // has no service_code function.
    std::string error_body;
    // The sink refused bytes, or the declared length was beyond the response cap.
    bool exceeded = false;
    // Set where the reply was read to its exact end and the server did not announce a close. On an
    // early return it stays false and the connection is closed.
    bool reusable = false;
};

// Nineteen nines are still below 2^64, so stoull cannot overflow. The digit check also refuses
// signs and blanks, which stoull would take.
std::uint64_t parse_decimal(std::string_view text, FailureKind kind) {
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw Refused{kind};
    return std::stoull(std::string(text));
}

// Reads the hexadecimal size and ignores an extension after ';': "1a;x=y" gives 1 * 16 + 10 = 26.
// Fifteen digits are at most 60 bits, so the value cannot overflow.
std::uint64_t parse_chunk_size(std::string_view line) {
    const std::size_t semicolon = line.find(';');
    std::string_view digits = trim(line.substr(0, semicolon));
    if (digits.empty() || digits.size() > 15) throw Refused{FailureKind::malformed};
    std::uint64_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else throw Refused{FailureKind::malformed};
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

// The service's code is kept beside the message and not put into it. Status is 0 when no HTTP
// status goes with the failure.
HttpError::HttpError(FailureKind kind, long status, std::optional<std::string> service_code)
    : WorkerError(HTTP_FAILURE, failure_message(kind, status)),
      failure_(kind),
      status_(status),
      service_code_(std::move(service_code)) {}

std::chrono::milliseconds transfer_time_limit(std::uint64_t bytes) {
    // A year at most: the deadline must stay within the clock's range.
    constexpr std::uint64_t MOST_SECONDS = 365ull * 24 * 3600;
    // Whole seconds, rounded down: a transfer smaller than one second's worth at the slowest rate
    // gets the base time alone.
    const std::uint64_t seconds =
        std::min<std::uint64_t>(bytes / SLOWEST_TRANSFER_BYTES_PER_SECOND, MOST_SECONDS);
    return std::chrono::duration_cast<milliseconds>(TRANSFER_BASE_TIME + std::chrono::seconds(seconds));
}

// The answer serves twice: perform asks it before another attempt, once before using the idle
// connection.
bool repeatable(const Request& request) { return http::repeatable(request.repeat, request.method); }

// Gives the addresses in the order c-ares reports them, with the port filled in. The list is never
// empty: failure, timeout and a name without addresses all throw `unreachable`.
std::vector<sockaddr_storage> resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    library_init();
    sockaddr_storage literal{};
    if (literal_address(host, literal, port)) return {literal};

    // Declared before the channel: destroying a channel completes its
    // queries through the callback, which writes here.
    struct Outcome {
        // Set by the callback, which may run inside ares_getaddrinfo itself or later from
        // ares_process_fd or ares_cancel; the loop below ends on it.
        bool done = false;
        std::vector<sockaddr_storage> addresses;
    } outcome;
    ares_options options{};
    // Files, then DNS, whatever the image's nsswitch.conf or host.conf say:
    // c-ares reads /etc/hosts and /etc/resolv.conf itself.
    std::string lookups = "fb";
    options.lookups = lookups.data();
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, ARES_OPT_LOOKUPS) != ARES_SUCCESS)
        throw HttpError(FailureKind::unreachable, 0, std::nullopt);
    struct Channel {
        ares_channel c;
        ~Channel() { ares_destroy(c); }
    } owned{channel};

    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Without this flag c-ares would sort the addresses, trying sockets towards them to do so.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(
        channel, host.c_str(), nullptr, &hints,
        [](void* arg, int status, int, ares_addrinfo* result) {
            auto* out = static_cast<Outcome*>(arg);
            out->done = true;
            // A failed or cancelled query leaves the list empty, which the end of resolve reports.
            if (status != ARES_SUCCESS || !result) {
                if (result) ares_freeaddrinfo(result);
                return;
            }
            for (ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
                sockaddr_storage address{};
                // The family and length are checked before copying, so no more is read than the
                // node holds. Other families are passed over.
                if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
                    std::memcpy(&address, node->ai_addr, sizeof(sockaddr_in));
                } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
                    std::memcpy(&address, node->ai_addr, sizeof(sockaddr_in6));
                } else {
                    continue;
                }
                out->addresses.push_back(address);
            }
            ares_freeaddrinfo(result);
        },
        &outcome);

    const Clock::time_point deadline = Clock::now() + timeout;
    while (!outcome.done) {
        const milliseconds left = left_until(deadline);
        if (left.count() == 0) {
            // Ends the query through the callback with an error status, so the empty list leads to
            // `unreachable`.
            ares_cancel(channel);
            break;
        }
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        // The sockets c-ares wants watched change as queries are sent and answered, so the poll
        // list is built anew each round.
        const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> polled;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events) polled.push_back(pollfd{sockets[i], events, 0});
        }
        timeval most{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
        timeval next{};
        ares_timeout(channel, &most, &next);
        const int wait = static_cast<int>(next.tv_sec * 1000 + next.tv_usec / 1000);
        // At least 1 ms, so that a shorter timer rounded down to 0 does not make the loop spin.
        const int ready = ::poll(polled.data(), polled.size(), std::max(wait, 1));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            // With no socket ready, c-ares is still called so that it can act on its own timers:
            // send a query again, or give up.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (const pollfd& p : polled) {
            // An error or hang-up counts as readable, so that c-ares meets it in its own read.
            const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (p.revents & POLLOUT) != 0;
            if (readable || writable)
                ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
        }
    }
    // The query named no service, so the port is put in here. The callback kept IPv4 and IPv6
    // alone, which makes the else branch IPv6.
    for (sockaddr_storage& address : outcome.addresses) {
        if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
        else reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    }
    if (outcome.addresses.empty()) throw HttpError(FailureKind::unreachable, 0, std::nullopt);
    return outcome.addresses;
}

struct Client::Impl {
    std::optional<TestSeams> seams;
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx;
    // While false, open refuses https before a handshake; plain http still works.
    bool trust_loaded = false;
    // One idle connection, kept for the next request to the same origin.
    std::unique_ptr<Connection> idle;

    explicit Impl(std::optional<TestSeams> given) : seams(std::move(given)) {
        library_init();
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        // A failed context is not thrown from the constructor: open reports it as no connection
        // when an https request comes.
        if (!ctx) return;
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        // The handshake fails when the chain does not verify. The host name is a separate check,
        // set for each connection in start_tls.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        // Partial writes let write_all return to its deadline check between records. The second
        // mode lets a repeated write come from another address with the same content.
        SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A peer that closes without close_notify reads as the end of the
        // stream; framing decides whether the reply was whole.
        SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
        // A given CA file replaces the system's certificates: the return skips them even when the
        // load fails.
        if (seams && !seams->ca_file.empty()) {
            trust_loaded = SSL_CTX_load_verify_locations(ctx.get(), seams->ca_file.c_str(), nullptr) == 1;
            return;
        }
        for (const char* bundle : CA_BUNDLES) {
            struct stat st{};
            if (::stat(bundle, &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (SSL_CTX_load_verify_locations(ctx.get(), bundle, nullptr) == 1) {
                trust_loaded = true;
                break;
            }
        }
        // Added to whichever bundle was loaded, and enough on its own when none was.
        struct stat st{};
        if (::stat(CA_DIRECTORY, &st) == 0 && S_ISDIR(st.st_mode) &&
            SSL_CTX_load_verify_locations(ctx.get(), nullptr, CA_DIRECTORY) == 1)
            trust_loaded = true;
        // Loads that failed on the way leave entries in the thread's error queue.
        ERR_clear_error();
    }

    // An entry reads "host:port:address:port": the first pair must equal the target, the second
    // says where to connect instead. The target's host is lower case, so entries must be too.
    // Without a usable match the name is resolved.
    std::vector<sockaddr_storage> addresses(const Target& t, Clock::time_point deadline) const {
        if (seams) {
            const std::string prefix = t.host + ":" + std::to_string(t.port) + ":";
            for (const std::string& entry : seams->connect_to) {
                if (!entry.starts_with(prefix)) continue;
                const std::string to = entry.substr(prefix.size());
                const std::size_t colon = to.rfind(':');
                sockaddr_storage address{};
                if (colon != std::string::npos &&
                    literal_address(to.substr(0, colon), address,
                                    static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1)))))
                    return {address};
            }
        }
        return resolve(t.host, t.port, left_until(deadline));
    }

    std::unique_ptr<Connection> open(const Target& t, const std::string& origin, milliseconds connect_timeout,
                                     Clock::time_point request_deadline) {
        // One limit for the lookup, the connects and the TLS handshake together, and never past
        // the request's own deadline.
        const Clock::time_point deadline = std::min(Clock::now() + connect_timeout, request_deadline);
        std::vector<sockaddr_storage> found;
        try {
            found = addresses(t, deadline);
        } catch (const HttpError&) {
            // A name that does not resolve stays so: no retry.
            throw NoConnection{false};
        }
        for (const sockaddr_storage& address : found) {
            const int fd = connect_one(address, deadline);
            if (fd < 0) continue;
            auto connection = std::make_unique<Connection>(fd, origin);
            if (t.tls) {
                // Nothing could be verified without trusted certificates, and another attempt
                // would not change that.
                if (!ctx || !trust_loaded) throw NoConnection{false};
                // A failed handshake leaves the loop by its exception, so the next address is
                // tried after a failed connect but not after this; the socket closes with
                // `connection`.
                connection->start_tls(ctx.get(), t.host, deadline);
            }
            return connection;
        }
        // Tells the two limits apart: past the request's deadline the request is over, while a
        // spent connect timeout allows another attempt.
        if (Clock::now() >= request_deadline) throw TimedOut{};
        throw NoConnection{true};
    }

    // Makes one exchange. The two flags are references because perform needs them after an
    // exception, when no result comes back.
    Exchange once(const Request& request, const Target& t, Sink& sink, Clock::time_point deadline, bool& used_reused,
                  bool& replied) {
        const std::string origin = std::string(t.tls ? "https://" : "http://") + t.authority;
        std::unique_ptr<Connection> connection;
        used_reused = false;
        replied = false;
        // A server may close an idle connection just as the request goes out, and the sender
        // cannot tell whether it was acted on. A request that must not be repeated therefore gets
        // a new connection.
        if (idle && idle->origin() == origin && repeatable(request) && idle->looks_alive()) {
            connection = std::move(idle);
            used_reused = true;
        }
        // An unsuitable idle connection closes here. From now on `idle` is empty until the reply
        // is whole, so an exception cannot leave a half-read connection for the next request.
        idle.reset();
        if (!connection) connection = open(t, origin, request.connect_timeout, deadline);
        connection->set_deadline(deadline);

        const std::string method = upper(request.method);
        std::string head = method + " " + t.path + " HTTP/1.1\r\n";
        // A signed request carries its own Host and Content-Length (checked
        // against the URL and the body by perform), sent as they were signed.
        bool own_host = false;
        bool own_length = false;
        for (const auto& [name, value] : request.headers) {
            const std::string n = lower(name);
            own_host = own_host || n == "host";
            own_length = own_length || n == "content-length";
        }
        if (!own_host) head += "Host: " + t.authority + "\r\n";
        head += "User-Agent: quvela-cloud-entrypoint\r\n";
        for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
        std::uint64_t body_length = 0;
        int file_fd = -1;
        // Refers to file_fd and so closes what is opened later; -1 means no file.
        struct FdCloser {
            int& fd;
            ~FdCloser() {
                if (fd >= 0) ::close(fd);
            }
        } closer{file_fd};
        if (const auto* text = std::get_if<std::string>(&request.body)) {
            body_length = text->size();
        } else if (const auto* range = std::get_if<FileRange>(&request.body)) {
            // Opened before the head is sent, so a missing file fails without the server seeing a
            // request.
            file_fd = ::open(range->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file_fd < 0) throw WorkerError(FILE_FAILURE, "request body file could not be opened");
            body_length = range->before.size() + range->length + range->after.size();
        }
        const bool has_body = !std::holds_alternative<std::monostate>(request.body);
        // A POST, PUT or PATCH without a body says "Content-Length: 0", so that the server knows
        // none will follow; a GET without a body sends no length.
        if (!own_length && (has_body || method == "POST" || method == "PUT" || method == "PATCH"))
            head += "Content-Length: " + std::to_string(body_length) + "\r\n";
        head += "\r\n";

        connection->write_all(head, request.stall_timeout);
        if (const auto* text = std::get_if<std::string>(&request.body)) {
            connection->write_all(*text, request.stall_timeout);
        } else if (const auto* range = std::get_if<FileRange>(&request.body)) {
            // The order and sizes must add up to the Content-Length already composed: before, the
            // file's range, after.
            connection->write_all(range->before, request.stall_timeout);
            std::string chunk(IO_CHUNK, '\0');
            std::uint64_t done = 0;
            while (done < range->length) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(IO_CHUNK, range->length - done));
                // Reads at an explicit offset, so a short read simply goes on from `done`, and
                // another attempt starts again at the range's beginning.
                const ssize_t got = ::pread(file_fd, chunk.data(), want, static_cast<off_t>(range->offset + done));
                if (got < 0 && errno == EINTR) continue;
                // The promised length can no longer be met, so the exchange is given up and the
                // connection closes. perform does not catch this error, and so does not retry.
                if (got <= 0) throw WorkerError(FILE_FAILURE, "request body file ended before its range");
                connection->write_all(std::string_view(chunk.data(), static_cast<std::size_t>(got)),
                                      request.stall_timeout);
                done += static_cast<std::uint64_t>(got);
            }
            connection->write_all(range->after, request.stall_timeout);
        }

        Reader reader(*connection, request.stall_timeout, replied);
        Exchange out;
        bool http11 = true;
        bool close_after = false;
        for (;;) {
            std::string status_line;
            try {
                status_line = reader.header_line();
            } catch (const Dropped&) {
                // No byte of a reply came: a drop, which perform may retry. An end within the
                // status line after bytes have come is a malformed reply.
                if (!replied) throw;
                throw Refused{FailureKind::malformed};
            }
            // "HTTP/1.1 200 OK"
            if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ')
                throw Refused{FailureKind::malformed};
            http11 = status_line[7] == '1';
            // In "HTTP/1.1 200 OK" index 7 is the minor version, 8 the space and 9 to 11 the
            // status. Twelve characters suffice, as the reason phrase may be absent.
            out.status = static_cast<long>(parse_decimal(std::string_view(status_line).substr(9, 3), FailureKind::malformed));
            // Drops an interim reply's headers, so that they do not mix with the final ones.
            out.headers.clear();
            for (;;) {
                const std::string line = reader.header_line();
                if (line.empty()) break;
                const std::size_t colon = line.find(':');
                // A leading blank would continue the line before, a form not accepted here. A
                // blank between name and colon fails is_token.
                if (colon == std::string::npos || colon == 0 || line.front() == ' ' || line.front() == '\t' ||
                    !is_token(std::string_view(line).substr(0, colon)))
                    throw Refused{FailureKind::malformed};
                // Names are stored in lower case, which the plain comparisons below rely on. The
                // first colon splits, so a value may hold more.
                out.headers.emplace_back(lower(std::string_view(line).substr(0, colon)),
                                         std::string(trim(std::string_view(line).substr(colon + 1))));
            }
            // Interim replies come before the real one.
            if (out.status >= 100 && out.status < 200 && out.status != 101) continue;
            break;
        }
        // 101 left the loop above and is refused here: this client does not switch protocols.
        if (out.status < 200 || out.status > 599) throw Refused{FailureKind::malformed};

        bool chunked = false;
        std::optional<std::uint64_t> length;
        for (const auto& [name, value] : out.headers) {
            if (name == "transfer-encoding") {
                // Chunked must come last for the end of the body to be known: "gzip, chunked"
                // passes, "chunked, gzip" is refused.
                chunked = lower(trim(value)).ends_with("chunked");
                if (!chunked) throw Refused{FailureKind::malformed};
            } else if (name == "content-length") {
                const std::uint64_t given = parse_decimal(trim(value), FailureKind::malformed);
                // Equal repeats are accepted; two different lengths would leave the end of the
                // body in doubt.
                if (length && *length != given) throw Refused{FailureKind::malformed};
                length = given;
            } else if (name == "connection") {
                if (lower(value).find("close") != std::string::npos) close_after = true;
            }
        }
        // Connections of HTTP/1.0 close by default, so such a reply never leaves one for reuse.
        if (!http11) close_after = true;
        // These replies have no body even when they declare a length; waiting for it would stall.
        const bool no_body = method == "HEAD" || out.status == 204 || out.status == 304;
        const bool success = out.status >= 200 && out.status <= 299;
        // Where the body's bytes go: the sink, or the first bytes of a
        // refused reply for its service code.
        const std::size_t error_cap = request.service_code ? ERROR_BODY_CAP : 0;
        // False means stop reading. The callers then return with `reusable` still false, because
        // the rest of the body is unread.
        auto deliver = [&](std::string_view bytes) {
            if (success) {
                if (!sink.write(bytes)) {
                    out.exceeded = true;
                    return false;
                }
                return true;
            }
            // With room for 100 bytes, a piece of 300 adds its first 100 and ends the reading.
            const std::size_t room = error_cap - std::min(error_cap, out.error_body.size());
            out.error_body.append(bytes.substr(0, room));
            return bytes.size() <= room;
        };

        if (no_body) {
            out.reusable = !close_after;
        } else if (chunked) {
            // Both framings at once is how replies are smuggled past a proxy.
            if (length) throw Refused{FailureKind::malformed};
            bool whole = false;
            while (!whole) {
                const std::uint64_t size = parse_chunk_size(reader.body_line());
                if (size == 0) {
                    // Trailers, then the blank line: bounded together as
                    // the headers are, so that no peer sends them for ever.
                    std::size_t trailer_bytes = 0;
                    // Trailers are read past and dropped; the 2 added for each is its CRLF.
                    for (std::string trailer = reader.body_line(); !trailer.empty(); trailer = reader.body_line()) {
                        trailer_bytes += trailer.size() + 2;
                        if (trailer_bytes > HEADER_CAP) throw Refused{FailureKind::malformed};
                    }
                    whole = true;
                    break;
                }
                std::uint64_t left = size;
                while (left > 0) {
                    const std::string_view piece = reader.some(static_cast<std::size_t>(std::min<std::uint64_t>(left, IO_CHUNK)));
                    // The stream ended inside a chunk, so the reply is incomplete and counts as a
                    // drop.
                    if (piece.empty()) throw Dropped{};
                    left -= piece.size();
                    if (!deliver(piece)) return out;
                }
                // The CRLF after a chunk's data must follow at once, or the sizes and the data do
                // not agree.
                if (!reader.body_line().empty()) throw Refused{FailureKind::malformed};
            }
            out.reusable = !close_after;
        } else if (length) {
            // A declared length over the cap fails before the body is read. With a sink from the
            // caller, its write decides instead.
            if (success && *length > request.response_cap && !request.sink) {
                out.exceeded = true;
                return out;
            }
            std::uint64_t left = *length;
            while (left > 0) {
                const std::string_view piece = reader.some(static_cast<std::size_t>(std::min<std::uint64_t>(left, IO_CHUNK)));
                if (piece.empty()) throw Dropped{};
                left -= piece.size();
                if (!deliver(piece)) return out;
            }
            out.reusable = !close_after;
        } else {
            // Delimited by the end of the connection.
            for (;;) {
                const std::string_view piece = reader.some(IO_CHUNK);
                if (piece.empty()) break;
                if (!deliver(piece)) return out;
            }
        }
        // Kept only now that the reply has been read to its end; otherwise the connection closes
        // on return.
        if (out.reusable) idle = std::move(connection);
        return out;
    }
};

Client::Client() : impl_(std::make_unique<Impl>(std::nullopt)) {}
// Creates or empties the file, lets `fetch` write into it up to `cap`, and flushes it to disk. The
// mode applies to a newly created file; an existing one keeps its own. When `fetch` throws, the
// descriptor closes but the file stays.
void receive_file(const std::filesystem::path& to, std::uint64_t cap, const std::function<void(Sink&)>& fetch) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw WorkerError(FILE_FAILURE, "cannot create a download file");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    FileSink sink(fd, cap);
    fetch(sink);
    // Write errors that the kernel held back come out here, before the caller takes the file as
    // complete.
    if (::fsync(fd) != 0) throw WorkerError(FILE_FAILURE, "cannot write a download file");
}

Client::Client(TestSeams seams) : impl_(std::make_unique<Impl>(std::move(seams))) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Client::~Client() = default;

// Returns for a 2xx reply alone; other outcomes throw. Redirects are not followed. The request is
// checked in full before anything connects.
Response Client::perform(const Request& request) {
    const Target target = parse_url(request.url);
    if (!is_token(request.method)) refuse_request("method is invalid");
    std::uint64_t body_length = 0;
    if (const auto* text = std::get_if<std::string>(&request.body)) body_length = text->size();
    else if (const auto* range = std::get_if<FileRange>(&request.body))
        body_length = range->before.size() + range->length + range->after.size();
    int hosts = 0;
    int lengths = 0;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_field_value(value)) refuse_request("header is invalid");
        const std::string n = lower(name);
        // These two decide framing and connection reuse, which once settles itself.
        if (n == "transfer-encoding" || n == "connection") refuse_request("header is the client's own");
        // Only as the client would have sent them.
        if (n == "host" && (++hosts > 1 || lower(trim(value)) != target.authority))
            refuse_request("Host header does not match the URL");
        // Compared as text, so "007" does not pass for a body of 7 bytes.
        if (n == "content-length" && (++lengths > 1 || trim(value) != std::to_string(body_length)))
            refuse_request("Content-Length header does not match the body");
    }
    // Covers all the attempts, and is undone when an exception leaves as well.
    PipeSignalIgnored pipe_signal;
    const bool may_repeat = repeatable(request);
    // Within a year, as transfer_time_limit keeps it: the clock's range.
    const Clock::time_point deadline =
        Clock::now() + std::clamp(request.time_limit, milliseconds(0), milliseconds(std::chrono::hours(24 * 365)));
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt >= DEFAULT_ATTEMPTS || !may_repeat;
        // New for each attempt, so bytes from a failed one are gone. A caller's sink lives on and
        // must agree to restart.
        MemorySink memory(request.response_cap);
        Sink& sink = request.sink ? *request.sink : memory;
        // Called once for each attempt, not for the extra try on a new connection.
        if (impl_->seams && impl_->seams->on_request) impl_->seams->on_request(request);
        std::optional<std::string> retry_after;
        bool dropped = false;
        Exchange ex;
        // Runs twice at most: the second time after a reused connection turned out to be closed.
        for (bool fresh_retry = true;;) {
            bool used_reused = false;
            bool replied = false;
            try {
                ex = impl_->once(request, target, sink, deadline, used_reused, replied);
            } catch (const Dropped&) {
                // An idle connection the server had closed before it read
                // the request: once more on a new one, which is not another
                // attempt.
                if (used_reused && !replied && fresh_retry && sink.restart()) {
                    fresh_retry = false;
                    continue;
                }
                dropped = true;
            } catch (const NoConnection& failed) {
                if (!failed.retry) throw HttpError(FailureKind::unreachable, 0, std::nullopt);
                dropped = true;
            } catch (const Stalled&) {
                impl_->idle.reset();
                // A stall is not retried, unlike a drop; nor is the passed deadline below, which
                // all attempts share.
                throw HttpError(FailureKind::stalled, 0, std::nullopt);
            } catch (const TimedOut&) {
                impl_->idle.reset();
                throw HttpError(FailureKind::timed_out, 0, std::nullopt);
            } catch (const Refused& refused) {
                impl_->idle.reset();
                throw HttpError(refused.kind, 0, std::nullopt);
            } catch (const http::SinkFailure& failed) {
                // The reply could not be stored on this side, which another attempt would not
                // mend.
                throw WorkerError(FILE_FAILURE, failed.what());
            }
            break;
        }
        // The failure that another attempt may mend.
        std::optional<HttpError> failure;
        if (dropped) {
            // The sink is asked to restart only when another attempt may follow; one that cannot
            // ends the retries.
            if (last || !sink.restart()) throw HttpError(FailureKind::unreachable, 0, std::nullopt);
            failure.emplace(FailureKind::unreachable, 0, std::nullopt);
        } else {
            // Comes before the status check, because an exceeded reply has a 2xx status and would
            // otherwise pass as a success.
            if (ex.exceeded) throw HttpError(FailureKind::too_large, ex.status, std::nullopt);
            retry_after = http::retry_after(ex.headers);
            if (ex.status >= 200 && ex.status <= 299) {
                Response response;
                response.status = ex.status;
                response.headers = std::move(ex.headers);
                if (!request.sink) response.body = std::move(memory.body());
                // Counts from 1; the extra try on a new connection is not included.
                response.attempts = attempt;
                return response;
            }
            std::optional<std::string> code;
            // The function sees at most the first ERROR_BODY_CAP bytes of the body, and its answer
            // passes through safe_service_code before it enters the error.
            if (request.service_code)
                code = http::safe_service_code(request.service_code(ex.status, ex.headers, ex.error_body));
            const FailureKind kind = http::failure_of_status(ex.status);
            const bool retry = http::worth_retrying(kind) && !last;
            if (!retry || !sink.restart()) throw HttpError(kind, ex.status, std::move(code));
            failure.emplace(kind, ex.status, std::move(code));
        }
        // Asks for the wait before the coming attempt: after the first failure, that is number 2.
        // After a drop there are no headers, and retry_after is empty.
        const auto wait = backoff_before(attempt + 1, retry_after);
        // No attempt that could not finish in time: the failure stands.
        if (Clock::now() + wait >= deadline) throw *failure;
        if (impl_->seams && impl_->seams->backoff_sleep)
            impl_->seams->backoff_sleep(wait);
        else
            std::this_thread::sleep_for(wait);
    }
}

}  // namespace quvela::worker::https
