// The one JSON transport of the provider clients: one POST per call over a
// new connection (the shared HTTPS client), on a worker thread so that the
// event loop never waits for a model. Redirects are never followed, replies are capped at
// 5 MiB, the connection and each read are bounded by the provider's time
// limit, HTTPS is verified against the system's trust store, and loopback
// endpoints never go through a proxy.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ai/providers.hpp"
#include "https/client.hpp"

namespace quvela::ai {

inline constexpr std::size_t PROVIDER_RESPONSE_CAP = 5242880;

class DirectJSONTransport : public JSONTransport {
public:
    DirectJSONTransport();

    boost::asio::awaitable<Json> post_json(std::string url, ProviderHeaders headers, Json payload,
                                           std::int64_t timeout_seconds) override;

protected:
    // Trust anchors in place of the system's, for a subclass in the tests'
    // support code that talks to a server of its own; nothing the control
    // plane builds can choose them.
    struct TrustAnchors {
        std::string ca_file;
    };
    explicit DirectJSONTransport(TrustAnchors anchors);

private:
    std::shared_ptr<const https::Client> client_;
};

}  // namespace quvela::ai
