/*
 * Holds the parts of an HTTP exchange that do not depend on the transport. Sinks take the reply's
 * body piece by piece and refuse what passes their cap. When a request fails, its status becomes a
 * failure kind, and the kind, the method and the attempt number decide whether and when it is sent
 * again. A sink has to be restarted before a repeat, or the new body would follow the part already
 * stored.
 */
#include "portable/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quvela::http {

bool MemorySink::write(std::string_view bytes) {
    // The inner min keeps the unsigned subtraction from wrapping. A piece that does not fit is
    // refused whole: with a cap of 3 and "ab" held, "cd" adds nothing.
    if (bytes.size() > cap_ - std::min(cap_, body_.size())) return false;
    body_.append(bytes);
    return true;
}

FileSink::FileSink(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {
    // A descriptor that cannot seek gives -1 here, and its start is taken as 0.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    start_ = at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

bool FileSink::write(std::string_view bytes) {
    if (bytes.size() > cap_ - std::min(cap_, written_)) return false;
    // write may take fewer bytes than asked, so the rest is offered again. An interrupted call is
    // repeated; a result of 0 counts as a failure, since looping on it might never end.
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) throw SinkFailure("a download could not be written");
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        written_ += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

bool FileSink::restart() {
    if (::ftruncate(fd_, static_cast<off_t>(start_)) != 0) return false;
    // ftruncate leaves the file offset where it was; without the seek the next write would leave a
    // gap of zero bytes.
    if (::lseek(fd_, static_cast<off_t>(start_), SEEK_SET) < 0) return false;
    written_ = 0;
    return true;
}

bool repeatable(Repeat repeat, std::string_view method) {
    switch (repeat) {
        case Repeat::safe: return true;
        case Repeat::never: return false;
        case Repeat::by_method: break;
    }
    std::string upper(method);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper == "GET" || upper == "HEAD" || upper == "OPTIONS" || upper == "PUT" || upper == "DELETE";
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

std::string_view to_text(FailureKind kind) {
    switch (kind) {
        case FailureKind::unreachable: return "unreachable";
        case FailureKind::stalled: return "stalled";
        case FailureKind::timed_out: return "timed_out";
        case FailureKind::too_large: return "too_large";
        case FailureKind::redirect: return "redirect";
        case FailureKind::refused: return "refused";
        case FailureKind::throttled: return "throttled";
        case FailureKind::server: return "server";
        case FailureKind::malformed: return "malformed";
    }
    return "unknown";
}

FailureKind failure_of_status(long status) {
    if (status >= 300 && status <= 399) return FailureKind::redirect;
    if (status == 429) return FailureKind::throttled;
    if (status >= 500) return FailureKind::server;
    return FailureKind::refused;
}

bool worth_retrying(FailureKind kind) { return kind == FailureKind::throttled || kind == FailureKind::server; }

std::optional<std::string> safe_service_code(std::optional<std::string> code) {
    if (!code || code->empty() || code->size() > 128) return std::nullopt;
    for (char c : *code)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-'))
            return std::nullopt;
    return code;
}

std::chrono::milliseconds backoff_before(int attempt, const std::optional<std::string>& retry_after) {
    // At most five digits are accepted, so stoll cannot overflow. "7" gives 7 s, while "25" is
    // over the bound and falls through to the doubling.
    if (retry_after && !retry_after->empty() && retry_after->size() <= 5 &&
        std::all_of(retry_after->begin(), retry_after->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const std::chrono::milliseconds asked = std::chrono::seconds(std::stoll(*retry_after));
        if (asked <= LONGEST_BACKOFF) return asked;
    }
    auto wait = FIRST_BACKOFF;
    // Attempts 2, 3 and 4 wait 0.5 s, 1 s and 2 s. The loop stops once the bound is reached, so a
    // large attempt number cannot overflow the wait.
    for (int n = 2; n < attempt && wait < LONGEST_BACKOFF; ++n) wait *= 2;
    return std::min(wait, LONGEST_BACKOFF);
}

std::optional<std::string> retry_after(const Headers& headers) {
    std::optional<std::string> found;
    // Runs to the end so that a later header replaces an earlier one, unlike Response::header,
    // which stops at the first.
    for (const auto& [n, v] : headers)
        if (n == "retry-after") found = v;
    return found;
}

bool plain_http_allowed(const std::string& url) {
    if (url.starts_with("https://")) return true;
    if (!url.starts_with("http://")) return false;
    const std::string authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
    const std::string host = authority.substr(0, authority.rfind(':'));
    if (host == "localhost" || host == "[::1]") return true;
    if (host.find_first_not_of("0123456789.") != std::string::npos) return false;
    return host.starts_with("127.") || host.starts_with("169.254.");
}

}  // namespace quvela::http
