#include "ai/transport.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "async.hpp"
#include "text.hpp"
#include "version.hpp"

namespace quvela::ai {

namespace {

constexpr std::string_view UNREACHABLE = "Model provider could not be reached securely.";

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the reply gave while it was read.
struct Exchange {
    CURL* handle = nullptr;
    // The read time-out: the longest wait for the next bytes of the reply
    // (or for the request to go out), measured from the last bytes moved.
    std::chrono::steady_clock::duration read_limit{};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t uploaded = 0;
    std::string body;
    long refused_status = 0;  // a status outside 2xx, seen before its body
    bool exceeded = false;
};

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->last_activity = std::chrono::steady_clock::now();
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* exchange = static_cast<Exchange*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (uploaded != exchange->uploaded) {
        exchange->uploaded = uploaded;
        exchange->last_activity = now;
    }
    // Non-zero ends the exchange.
    return now - exchange->last_activity > exchange->read_limit ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    exchange->last_activity = std::chrono::steady_clock::now();
    if (exchange->refused_status == 0) {
        long status = 0;
        curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            // Its body is never read.
            exchange->refused_status = status;
            return 0;
        }
    }
    if (exchange->body.size() + bytes > PROVIDER_RESPONSE_CAP) {
        exchange->exceeded = true;
        return 0;
    }
    exchange->body.append(data, bytes);
    return bytes;
}

// The user's no-proxy list with the loopback hosts added: a provider on this
// computer is never reached through a proxy.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"})
        if (const char* value = std::getenv(name); value && *value) {
            list = std::string(value) + "," + list;
            break;
        }
    return list;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The exchange itself, blocking (post_json runs it on a worker thread).
// `ca_file` replaces the system's trust store when given.
Json post_json_blocking(const std::string& url, const ProviderHeaders& headers, const Json& payload,
                        std::int64_t timeout_seconds, const std::optional<std::string>& ca_file) {
    global_init();
    const std::string body = write_json(payload, JsonFormat::compact_ascii());
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) throw ProviderError(std::string(UNREACHABLE));
    CURL* h = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (!grown) throw ProviderError(std::string(UNREACHABLE));
        header_list.release();
        header_list.reset(grown);
    };
    add_header("Content-Type: application/json");
    for (const auto& [name, value] : headers) add_header(name + ": " + value);
    add_header("Accept: application/json");
    // No "Expect: 100-continue" round trip before a larger body.
    add_header("Expect:");

    Exchange exchange;
    exchange.handle = h;
    const std::string no_proxy = no_proxy_list();
    const std::string agent = "quvela-control-plane/" + std::string(APP_VERSION);
    const long seconds = static_cast<long>(timeout_seconds);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
    // And the whole exchange: a reply that trickles in, each byte within the
    // read limit, must not hold the turn past the page's wait.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, seconds);
    // Each read: on_progress, called about once a second, ends the exchange
    // when nothing moved for the whole time limit.
    exchange.read_limit = std::chrono::seconds(seconds);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

    const CURLcode result = curl_easy_perform(h);
    if (exchange.exceeded) throw ProviderError("Model provider response exceeded the 5 MiB safety limit.");
    long status = exchange.refused_status;
    if (status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && (status < 200 || status > 299))
        throw ProviderError("Model provider returned HTTP " + std::to_string(status) + ".");
    if (result != CURLE_OK || status == 0) throw ProviderError(std::string(UNREACHABLE));

    if (!text::is_valid_utf8(exchange.body)) throw ProviderError("Model provider returned invalid JSON.");
    Json reply;
    try {
        reply = parse_json(exchange.body);
    } catch (const std::exception&) {
        throw ProviderError("Model provider returned invalid JSON.");
    }
    if (!reply.is_object()) throw ProviderError("Model provider returned an invalid response object.");
    return reply;
}

}  // namespace

boost::asio::awaitable<Json> DirectJSONTransport::post_json(std::string url, ProviderHeaders headers, Json payload,
                                                            std::int64_t timeout_seconds) {
    auto work = [url = std::move(url), headers = std::move(headers), payload = std::move(payload), timeout_seconds,
                 ca_file = ca_file_] { return post_json_blocking(url, headers, payload, timeout_seconds, ca_file); };
    co_return co_await offload(std::move(work));
}

}  // namespace quvela::ai
