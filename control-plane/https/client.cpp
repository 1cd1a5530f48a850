#include "https/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/async.hpp"
#include "https/curl_library.hpp"
#include "https/shared_library.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace quvela::https {

namespace {

constexpr std::size_t TRANSFER_BUFFER_BYTES = 256 * 1024;

// libcurl, loaded at the first request. A program without it cannot reach
// any provider, and says so as it says of any unreachable one; the loader's
// reason travels nested in the error.
const CurlLibrary& loaded_curl() {
    try {
        return curl_library();
    } catch (const LibraryLoadError&) {
        std::throw_with_nested(ProviderHttpError(FailureKind::unreachable, 0, std::nullopt));
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A service code is shown to users: only a short token of safe characters.
std::optional<std::string> safe_service_code(std::optional<std::string> code) {
    if (!code || code->empty() || code->size() > 128) return std::nullopt;
    for (char c : *code)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-'))
            return std::nullopt;
    return code;
}

std::string failure_message(FailureKind kind, long status, const std::optional<std::string>& code,
                            const ProviderOperation& operation) {
    if (operation.service.empty()) {
        const std::string suffix = code ? " (" + *code + ")." : ".";
        switch (kind) {
            case FailureKind::unreachable:
                return "Provider could not be reached securely.";
            case FailureKind::stalled:
                return "Provider transfer stalled past its time limit.";
            case FailureKind::too_large:
                return "Provider reply exceeded its size limit.";
            case FailureKind::redirect:
                return "Provider answered with redirect HTTP " + std::to_string(status) + ", which is never followed.";
            default:
                return "Provider answered HTTP " + std::to_string(status) + suffix;
        }
    }
    const std::string& who = operation.service;
    const std::string what = operation.operation.empty() ? std::string("a request") : operation.operation;
    std::string answer = "HTTP " + std::to_string(status);
    // A reply without a body of its own (HEAD) has its status for a code.
    if (code && *code != std::to_string(status)) answer += " " + *code;
    switch (kind) {
        case FailureKind::unreachable:
            return who + " could not be reached securely" + (operation.host.empty() ? "" : " at " + operation.host) +
                   " for " + what + "; check the network connection and the profile's region or endpoint.";
        case FailureKind::stalled:
            return who + " stopped answering " + what +
                   " within its time limit; check the network connection, then try again.";
        case FailureKind::too_large:
            return who + " answered " + what + " with a reply past its size limit.";
        case FailureKind::redirect:
            return who + " answered " + what + " with a redirect (HTTP " + std::to_string(status) +
                   "), which is never followed; check the profile's endpoint.";
        case FailureKind::throttled:
            return who + " throttled " + what + ": " + answer + "; try again in a few minutes.";
        case FailureKind::server:
            return who + " failed " + what + ": " + answer + "; try again later.";
        case FailureKind::refused:
            break;
    }
    return who + " refused " + what + ": " + answer + ".";
}

// What a failure of `request` names: its service, its operation (else its
// method and path, without the query), and its host.
ProviderOperation operation_of(const Request& request) {
    ProviderOperation out;
    out.service = request.service;
    if (out.service.empty()) return out;
    std::string_view rest = request.url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    const std::size_t path_at = rest.find('/');
    std::string_view authority = rest.substr(0, path_at);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.host = std::string(authority);
    std::string_view path = path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at);
    path = path.substr(0, path.find_first_of("?#"));
    out.operation = request.operation.empty() ? request.method + " " + std::string(path) : request.operation;
    return out;
}

// The user's no-proxy list with the loopback hosts and the cloud instance
// metadata address added: a service on this computer is never reached
// through a proxy.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1,169.254.169.254";
    for (const char* name : {"no_proxy", "NO_PROXY"})
        if (const char* value = std::getenv(name); value && *value) {
            list = std::string(value) + "," + list;
            break;
        }
    return list;
}

struct SlistDeleter {
    const CurlLibrary* curl = nullptr;
    void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    curl_slist* grown = list.get_deleter().curl->slist_append(list.get(), line.c_str());
    if (!grown) throw ProviderHttpError(FailureKind::unreachable, 0, std::nullopt);
    list.release();
    list.reset(grown);
}

// One attempt's state, shared with libcurl's callbacks.
struct Transfer {
    const CurlLibrary* curl = nullptr;
    CURL* handle = nullptr;
    const Request* request = nullptr;
    Sink* sink = nullptr;
    std::size_t error_body_cap = 0;
    Exchange* out = nullptr;
    SteadyTime last_activity = steady_clock_now();
    curl_off_t moved_up = 0;
    curl_off_t moved_down = 0;
    long judged_status = 0;  // the status the body callback decided on
    bool refused_body = false;
    // The upload source.
    std::string_view text_body;
    int file_fd = -1;
    std::uint64_t body_length = 0;
    std::uint64_t body_sent = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    t->last_activity = steady_clock_now();
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new reply (after an interim one): its own headers only.
        t->out->headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string name = text::ascii_lower(trim(line.substr(0, colon)));
    if (t->out->headers.size() < 512) t->out->headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
    return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    t->last_activity = steady_clock_now();
    if (t->judged_status == 0) {
        t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->judged_status);
        t->refused_body = t->judged_status < 200 || t->judged_status > 299;
    }
    if (t->refused_body) {
        // A refused reply's body never reaches the sink; only its first
        // bytes are kept, for the provider's error code.
        std::string& kept = t->out->error_body;
        if (kept.size() >= t->error_body_cap) return 0;
        kept.append(data, std::min(bytes, t->error_body_cap - kept.size()));
        return bytes;
    }
    if (!t->sink->write(std::string_view(data, bytes))) {
        t->out->exceeded = true;
        return 0;
    }
    return bytes;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::uint64_t room = size * count;
    const std::uint64_t left = t->body_length - t->body_sent;
    const std::uint64_t want = std::min(room, left);
    if (want == 0) return 0;
    t->last_activity = steady_clock_now();
    if (t->file_fd < 0) {
        std::copy_n(t->text_body.data() + t->body_sent, want, buffer);
        t->body_sent += want;
        return want;
    }
    const auto& range = std::get<FileRange>(t->request->body);
    const std::uint64_t head = range.before.size();
    if (t->body_sent < head) {
        const std::uint64_t n = std::min(want, head - t->body_sent);
        std::copy_n(range.before.data() + t->body_sent, n, buffer);
        t->body_sent += n;
        return n;
    }
    if (t->body_sent >= head + range.length) {
        std::copy_n(range.after.data() + (t->body_sent - head - range.length), want, buffer);
        t->body_sent += want;
        return want;
    }
    const std::uint64_t in_file = std::min(want, head + range.length - t->body_sent);
    for (;;) {
        const ssize_t got =
            ::pread(t->file_fd, buffer, in_file, static_cast<off_t>(range.offset + t->body_sent - head));
        if (got < 0 && errno == EINTR) continue;
        // A file that shrank under the transfer cannot be sent as announced.
        if (got <= 0) return CURL_READFUNC_ABORT;
        t->body_sent += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body_length)
        return CURL_SEEKFUNC_CANTSEEK;
    t->body_sent = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = steady_clock_now();
    if (uploaded != t->moved_up || downloaded != t->moved_down) {
        t->moved_up = uploaded;
        t->moved_down = downloaded;
        t->last_activity = now;
    }
    if (now - t->last_activity > t->request->stall_timeout) {
        t->out->stalled = true;
        return 1;  // ends the exchange
    }
    return 0;
}

bool is_drop(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

std::string upper(std::string_view method) {
    std::string out(method);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

bool MemorySink::write(std::string_view bytes) {
    if (body_.size() + bytes.size() > cap_) return false;
    body_.append(bytes);
    return true;
}

FileSink::FileSink(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    start_ = at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

bool FileSink::write(std::string_view bytes) {
    if (written_ + bytes.size() > cap_) return false;
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
        written_ += static_cast<std::uint64_t>(put);
    }
    return true;
}

bool FileSink::restart() {
    if (::ftruncate(fd_, static_cast<off_t>(start_)) != 0) return false;
    if (::lseek(fd_, static_cast<off_t>(start_), SEEK_SET) < 0) return false;
    written_ = 0;
    return true;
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
        case FailureKind::too_large: return "too_large";
        case FailureKind::redirect: return "redirect";
        case FailureKind::refused: return "refused";
        case FailureKind::throttled: return "throttled";
        case FailureKind::server: return "server";
    }
    return "unreachable";
}

ProviderHttpError::ProviderHttpError(FailureKind kind, long status, std::optional<std::string> service_code,
                                     ProviderOperation operation)
    : RuntimeError(failure_message(kind, status, service_code, operation)),
      kind_(kind),
      status_(status),
      service_code_(std::move(service_code)) {}

Duration backoff_before(int attempt, const std::optional<std::string>& retry_after) {
    if (retry_after && !retry_after->empty() && retry_after->size() <= 5 &&
        std::all_of(retry_after->begin(), retry_after->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const Duration asked = std::chrono::seconds(std::stoll(*retry_after));
        if (asked <= LONGEST_BACKOFF) return asked;
    }
    auto wait = FIRST_BACKOFF;
    for (int n = 2; n < attempt && wait < LONGEST_BACKOFF; ++n) wait *= 2;
    return std::min(wait, LONGEST_BACKOFF);
}

bool repeatable(const Request& request) {
    switch (request.repeat) {
        case Repeat::safe: return true;
        case Repeat::never: return false;
        case Repeat::by_method: break;
    }
    const std::string method = upper(request.method);
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

// Idle handles keep their connections, so that the next request to the same
// host reuses one.
struct Client::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    static constexpr std::size_t KEPT = 8;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_library().easy_init();
    }
    void give_back(CURL* handle, bool keep) {
        if (keep) {
            std::lock_guard lock(mutex);
            if (idle.size() < KEPT) {
                idle.push_back(handle);
                return;
            }
        }
        curl_library().easy_cleanup(handle);
    }
    // Only a loaded libcurl made the handles kept.
    ~Pool() {
        for (CURL* handle : idle) curl_library().easy_cleanup(handle);
    }
};

// libcurl is loaded at the first exchange, not here: a client is made at
// start-up by services that may never send a request.
Client::Client() : pool_(std::make_unique<Pool>()) {}
Client::Client(PeerTls peer) : peer_(std::move(peer)), pool_(std::make_unique<Pool>()) {}
Client::Client(TestSeams seams) : seams_(std::move(seams)), pool_(std::make_unique<Pool>()) {}
Client::~Client() = default;

namespace {

// At the start of each handshake, before the client hello is written: the
// server name sent is the name the certificate is checked for.
void send_checked_name(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    SSL* connection = const_cast<SSL*>(ssl);
    if (const char* host = X509_VERIFY_PARAM_get0_host(SSL_get0_param(connection), 0))
        SSL_set_tlsext_host_name(connection, host);
}

// libcurl's hook on a new connection's OpenSSL context: the certificate
// must carry the peer's name (an IP address as such; a host name without
// partial wildcards), and that name is the one sent.
CURLcode name_the_peer(CURL*, void* ssl_ctx, void* data) {
    auto* context = static_cast<SSL_CTX*>(ssl_ctx);
    const std::string& name = *static_cast<const std::string*>(data);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    if (name.empty() || name.find('\0') != std::string::npos) return CURLE_SSL_CERTPROBLEM;
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) return CURLE_SSL_CERTPROBLEM;
        SSL_CTX_set_info_callback(context, &send_checked_name);
    }
    return CURLE_OK;
}

}  // namespace

Exchange Client::exchange_once(const Request& request, std::size_t error_body_cap) const {
    return exchange_into(request, request.sink, error_body_cap);
}

Exchange Client::exchange_into(const Request& request, Sink* sink, std::size_t error_body_cap) const {
    const CurlLibrary& curl = loaded_curl();
    Exchange out;
    MemorySink memory(request.response_cap);
    Transfer t;
    t.request = &request;
    t.sink = sink ? sink : &memory;
    t.error_body_cap = error_body_cap;
    t.out = &out;
    t.curl = &curl;

    CURL* h = pool_->take();
    if (!h) throw ProviderHttpError(FailureKind::unreachable, 0, std::nullopt);
    curl.easy_reset(h);
    t.handle = h;

    struct FdCloser {
        int& fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{t.file_fd};

    Slist headers(nullptr, SlistDeleter{&curl});
    // libcurl reads "Name:" as "do not send Name"; "Name;" sends it empty,
    // as a signature that covers the header needs it on the wire.
    for (const auto& [name, value] : request.headers)
        append(headers, value.empty() ? name + ";" : name + ": " + value);
    // No "Expect: 100-continue" round trip before a larger body.
    append(headers, "Expect:");

    const std::string method = upper(request.method);
    if (const auto* text = std::get_if<std::string>(&request.body)) {
        t.text_body = *text;
        t.body_length = text->size();
    } else if (const auto* range = std::get_if<FileRange>(&request.body)) {
        t.file_fd = ::open(range->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (t.file_fd < 0) {
            pool_->give_back(h, true);
            throw FileError("request body file could not be opened");
        }
        t.body_length = range->before.size() + range->length + range->after.size();
    }
    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    if (has_body && method == "POST" && t.file_fd < 0) {
        // Sent as libcurl sends a form body, so that the assistant's
        // requests keep their exact bytes.
        curl.easy_setopt(h, CURLOPT_POST, 1L);
        curl.easy_setopt(h, CURLOPT_POSTFIELDS, t.text_body.data());
        curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_length));
    } else if (has_body) {
        curl.easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_length));
        curl.easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
        curl.easy_setopt(h, CURLOPT_READDATA, &t);
        curl.easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
        curl.easy_setopt(h, CURLOPT_SEEKDATA, &t);
        if (method != "PUT") curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        // An empty body with its Content-Length.
        curl.easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const std::string agent = "quvela-control-plane/" + std::string(APP_VERSION);
    const std::string no_proxy = no_proxy_list();
    Slist connect_to(nullptr, SlistDeleter{&curl});
    curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl sends a request again, unasked, when the reused connection it
    // went out on closes before any reply: a request that must not be
    // repeated never goes out on a reused connection.
    const bool fresh = request.fresh_connection || !repeatable(request);
    if (fresh) {
        curl.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Larger pieces than libcurl's 16 KiB default: fewer callbacks per GiB.
    curl.easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(TRANSFER_BUFFER_BYTES));
    curl.easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(TRANSFER_BUFFER_BYTES));
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.overall_timeout) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.overall_timeout->count()));
    curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (seams_) {
        curl.easy_setopt(h, CURLOPT_PROXY, "");
        if (!seams_->ca_file.empty()) {
            curl.easy_setopt(h, CURLOPT_CAINFO, seams_->ca_file.c_str());
            curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        for (const std::string& entry : seams_->connect_to) append(connect_to, entry);
        if (connect_to) curl.easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    } else {
        curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    }
    // libcurl copies each blob when it is set.
    auto blob = [](const std::string& pem) {
        return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    };
    if (peer_) {
        if (peer_->proxy) {
            curl.easy_setopt(h, CURLOPT_PROXY, peer_->proxy->c_str());
            curl.easy_setopt(h, CURLOPT_NOPROXY, "");
        }
        if (peer_->ca_pem) {
            curl_blob ca = blob(*peer_->ca_pem);
            curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
            curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        if (peer_->certificate_pem && peer_->key_pem) {
            curl_blob certificate = blob(*peer_->certificate_pem);
            curl_blob key = blob(*peer_->key_pem);
            curl.easy_setopt(h, CURLOPT_SSLCERT_BLOB, &certificate);
            curl.easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
            curl.easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
            curl.easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
        }
        if (peer_->server_name) {
            // libcurl checks the certificate for the URL's host only; the
            // check for the other name is OpenSSL's own, set up on each
            // connection's context. Without that hook the URL's host stays
            // the name checked.
            if (curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &name_the_peer) == CURLE_OK &&
                curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&*peer_->server_name)) == CURLE_OK)
                curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        }
    }

    const CURLcode result = curl.easy_perform(h);
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.status = status;
    out.completed = result == CURLE_OK;
    out.dropped = is_drop(result);
    if (result == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        curl.easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
        // The connect limit leaves no connection; the overall one ends a
        // transfer under way.
        if (connected == 0 && status == 0)
            out.dropped = true;
        else
            out.stalled = true;
    }
    // A refused reply that ended because only its first bytes were wanted
    // still counts as answered.
    if (t.refused_body && result == CURLE_WRITE_ERROR) out.completed = true;
    if (status != 0 && (status < 200 || status > 299) && !t.refused_body && result == CURLE_OK) out.completed = true;
    // A connection in an unknown state is not kept for the next request.
    pool_->give_back(h, result == CURLE_OK && !fresh);
    return out;
}

Response Client::perform(const Request& request) const {
    const bool may_repeat = repeatable(request);
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt >= DEFAULT_ATTEMPTS || !may_repeat;
        Response response;
        MemorySink memory(request.response_cap);
        if (seams_ && seams_->on_request) seams_->on_request(request);
        // The request as given, its body uncopied: an 8 MiB block copied
        // into fresh pages cost more than sending it.
        const Exchange ex =
            exchange_into(request, request.sink ? request.sink : &memory, request.service_code ? ERROR_BODY_CAP : 0);
        if (ex.exceeded) throw ProviderHttpError(FailureKind::too_large, ex.status, std::nullopt, operation_of(request));
        if (ex.stalled) throw ProviderHttpError(FailureKind::stalled, ex.status, std::nullopt, operation_of(request));
        std::optional<std::string> retry_after;
        for (const auto& [n, v] : ex.headers)
            if (n == "retry-after") retry_after = v;
        const bool answered = ex.status >= 200 && ex.status <= 299 ? ex.completed : ex.status != 0 && ex.completed;
        if (answered) {
            if (ex.status >= 200 && ex.status <= 299) {
                response.status = ex.status;
                response.headers = ex.headers;
                if (!request.sink) response.body = std::move(memory.body());
                response.attempts = attempt;
                return response;
            }
            std::optional<std::string> code;
            if (request.service_code) code = safe_service_code(request.service_code(ex.status, ex.headers, ex.error_body));
            FailureKind kind = FailureKind::refused;
            if (ex.status >= 300 && ex.status <= 399) kind = FailureKind::redirect;
            else if (ex.status == 429) kind = FailureKind::throttled;
            else if (ex.status >= 500) kind = FailureKind::server;
            const bool retry = (kind == FailureKind::throttled || kind == FailureKind::server) && !last;
            if (!retry) throw ProviderHttpError(kind, ex.status, std::move(code), operation_of(request));
        } else {
            // No whole reply: a refused connection or one that dropped.
            const bool can_restart = !request.sink || request.sink->restart();
            if (last || !ex.dropped || !can_restart)
                throw ProviderHttpError(FailureKind::unreachable, ex.status, std::nullopt, operation_of(request));
        }
        const auto wait = backoff_before(attempt + 1, retry_after);
        if (seams_ && seams_->backoff_sleep)
            seams_->backoff_sleep(wait);
        else
            std::this_thread::sleep_for(wait);
    }
}

namespace detail {
// A named type (a lambda's would have no linkage inside the coroutine frame).
struct PerformCall {
    const Client* client;
    Request request;
    Response operator()() const { return client->perform(request); }
};
}  // namespace detail

boost::asio::awaitable<Response> Client::send(Request request) const {
    detail::PerformCall work{this, std::move(request)};
    co_return co_await offload(std::move(work));
}

}  // namespace quvela::https
