#include "ai/transport.hpp"

#include <chrono>
#include <memory>

#include "core/async.hpp"
#include "core/text.hpp"

namespace quvela::ai {

namespace {

constexpr std::string_view UNREACHABLE = "Model provider could not be reached securely.";

// The shared client with the tests' trust anchors in place of the system's.
class AnchoredClient : public https::Client {
public:
    explicit AnchoredClient(std::string ca_file) : Client(TestSeams{std::move(ca_file), {}, {}, {}}) {}
};

// The exchange itself, blocking (post_json runs it on a worker thread).
Json post_json_blocking(const https::Client& client, const std::string& url, const ProviderHeaders& headers,
                        const Json& payload, std::int64_t timeout_seconds) {
    https::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
    request.headers.emplace_back("Accept", "application/json");
    request.body = write_json(payload, JsonFormat::compact_ascii());
    request.response_cap = PROVIDER_RESPONSE_CAP;
    // The provider's time limit bounds the connection and each read.
    request.connect_timeout = std::chrono::seconds(timeout_seconds);
    request.stall_timeout = std::chrono::seconds(timeout_seconds);
    // And the whole exchange: a reply that trickles in, each byte within the
    // read limit, must not hold the turn past the page's wait.
    request.overall_timeout = std::chrono::seconds(timeout_seconds);
    request.fresh_connection = true;
    request.repeat = https::Repeat::never;

    https::MemorySink sink(PROVIDER_RESPONSE_CAP);
    request.sink = &sink;
    https::Exchange exchange;
    try {
        // A refused reply's body is never read.
        exchange = client.exchange_once(request, 0);
    } catch (const https::ProviderHttpError&) {
        throw ProviderError(std::string(UNREACHABLE));
    }
    if (exchange.exceeded) throw ProviderError("Model provider response exceeded the 5 MiB safety limit.");
    const long status = exchange.status;
    if (status != 0 && (status < 200 || status > 299))
        throw ProviderError("Model provider returned HTTP " + std::to_string(status) + ".");
    if (!exchange.completed || status == 0) throw ProviderError(std::string(UNREACHABLE));

    const std::string& body = sink.body();
    if (!text::is_valid_utf8(body)) throw ProviderError("Model provider returned invalid JSON.");
    Json reply;
    try {
        reply = parse_json(body);
    } catch (const std::exception&) {
        throw ProviderError("Model provider returned invalid JSON.");
    }
    if (!reply.is_object()) throw ProviderError("Model provider returned an invalid response object.");
    return reply;
}

}  // namespace

namespace detail {
// A named type (a lambda's would have no linkage inside the coroutine frame).
struct PostCall {
    std::shared_ptr<const https::Client> client;
    std::string url;
    ProviderHeaders headers;
    Json payload;
    std::int64_t timeout_seconds;
    Json operator()() const { return post_json_blocking(*client, url, headers, payload, timeout_seconds); }
};
}  // namespace detail

DirectJSONTransport::DirectJSONTransport() : client_(std::make_shared<https::Client>()) {}

DirectJSONTransport::DirectJSONTransport(TrustAnchors anchors)
    : client_(std::make_shared<AnchoredClient>(std::move(anchors.ca_file))) {}

boost::asio::awaitable<Json> DirectJSONTransport::post_json(std::string url, ProviderHeaders headers, Json payload,
                                                            std::int64_t timeout_seconds) {
    detail::PostCall work{client_, std::move(url), std::move(headers), std::move(payload), timeout_seconds};
    co_return co_await offload(std::move(work));
}

}  // namespace quvela::ai
