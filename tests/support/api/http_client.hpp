// A small blocking HTTP/1.1 client over a plain socket for the service's
// tests: one request per connection ("Connection: close"), chunked bodies
// decoded, raw bytes kept so that tests can see exactly what was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ports.hpp"

namespace quvela::api::testing {

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::string raw;

    std::optional<std::string> header(const std::string& lower_name) const {
        for (const auto& [name, value] : headers)
            if (name == lower_name) return value;
        return std::nullopt;
    }
    int count(const std::string& lower_name) const {
        int n = 0;
        for (const auto& h : headers) n += h.first == lower_name;
        return n;
    }
};

// A loopback port that was free a moment ago, for a server started by a test.
inline unsigned short free_loopback_port() { return quvela::testing::free_server_port(); }

inline int connect_loopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A generous read limit: a sanitizer build on a loaded two-core machine
    // has taken over 20 s to answer a submit; a hung server still ends the
    // test with a status of 0.
    timeval limit{90, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The body is decoded straight out of the raw bytes, which the reply then
// keeps: a large answer is copied once, not once per step.
inline Reply parse_reply(std::string raw) {
    Reply reply;
    std::size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) {
        reply.raw = std::move(raw);
        return reply;
    }
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        std::size_t next = raw.find("\r\n", line);
        std::string text = raw.substr(line, next - line);
        std::size_t colon = text.find(':');
        std::string name = text.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = text.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(name, value);
        line = next + 2;
    }
    const std::string_view body = std::string_view(raw).substr(end + 4);
    if (reply.header("transfer-encoding") == "chunked") {
        reply.body.reserve(body.size());
        std::size_t at = 0;
        while (at < body.size()) {
            std::size_t eol = body.find("\r\n", at);
            if (eol == std::string::npos) break;
            std::size_t size = std::stoul(std::string(body.substr(at, eol - at)), nullptr, 16);
            if (size == 0) break;
            reply.body += body.substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
    } else {
        reply.body = body;
    }
    reply.raw = std::move(raw);
    return reply;
}

inline std::string read_all(int fd) {
    std::string raw;
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // With a receive time-out set, a signal that arrives while recv
        // waits (a child's SIGCHLD under a tracer, glibc's own thread
        // signals) ends it with EINTR even under SA_RESTART: wait on.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    return raw;
}

inline void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the server may close early (413)
        sent += static_cast<std::size_t>(n);
    }
}

// `version` "1.1" or "1.0".
inline Reply request(unsigned short port, const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& body = {}, const std::string& version = "1.1") {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    std::string text = method + " " + target + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    send_all(fd, text);
    send_all(fd, body);
    std::string raw = read_all(fd);
    ::close(fd);
    return parse_reply(std::move(raw));
}

// What a client that keeps nothing sees of an answer (as `curl -o
// /dev/null` reads it): the status and the bytes after the header, chunk
// framing included, read into one buffer used again and again. For
// benches, whose figure should be the server's and not the memory the
// client would grow to keep a large body.
struct Drained {
    int status = 0;
    std::size_t bytes = 0;
};

inline Drained request_drained(unsigned short port, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Drained out;
    int fd = connect_loopback(port);
    if (fd < 0) return out;
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    send_all(fd, text);
    std::string head;
    bool in_body = false;
    static thread_local char buffer[1 << 18];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        if (in_body) {
            out.bytes += got;
            continue;
        }
        head.append(buffer, got);
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (head.size() >= 12) out.status = std::stoi(head.substr(9, 3));
        out.bytes = head.size() - (end + 4);
        in_body = true;
    }
    ::close(fd);
    return out;
}

}  // namespace quvela::api::testing
