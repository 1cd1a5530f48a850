// API clients of a Kubernetes cluster, made from the user's kubeconfig with a
// profile's context on the shared HTTPS client: the cluster's own CA and
// certificate name, a client certificate, a token (from the file, the
// kubeconfig or an exec credential plugin) and the user's impersonation
// headers on every request, through the cluster's proxy. The factory
// reads nothing until a client is first asked for, then keeps one per
// context. Calls block; the gateway makes them on worker threads.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compute/kubernetes/kubeconfig.hpp"
#include "compute/kubernetes/profiles.hpp"
#include "core/time.hpp"
#include "https/client.hpp"
#include "portable/json.hpp"

namespace quvela::compute::kubernetes {

// What loading reads (KUBECONFIG, HOME) and what an exec credential plugin
// runs with: the user's whole environment, since plugins find the cloud
// credentials they exchange for a token there; and the clock that expires
// their tokens.
struct KubeconfigEnvironment {
    process::Environment variables = process::inherited_environment();
    Clock now = system_clock();
};

// How long an exec credential plugin may run, and how much it may print.
inline constexpr Duration EXEC_PLUGIN_TIME_LIMIT = std::chrono::seconds(60);
inline constexpr std::size_t EXEC_PLUGIN_OUTPUT_CAP = 1024 * 1024;

// The HTTP status of a failed API call; nothing for failures without one
// (connection, TLS, configuration loading).
std::optional<long> api_status(const std::exception& error);

// A time as the API server writes one ("2026-12-17T01:00:00Z", up to
// nanoseconds, which are cut to microseconds); nothing for text that is not
// a time or has no zone.
std::optional<Time> parse_rfc3339(std::string text);

// A path below an API group, one "/" and one escaped segment for each of
// `segments`, so that no name can add a segment or begin a query: what
// RFC 3986 leaves unreserved stays, every other byte becomes %XX, and a
// segment of dots alone ("." or "..") is encoded whole, since clients and
// proxies read it as a step up or across the path.
//   api_path({"namespaces", ns, "pods", pod, "log"})
std::string api_path(std::initializer_list<std::string_view> segments);

struct ApiCall {
    std::string method = "GET";
    std::string path;  // from the server's root ("/api/v1/...")
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<Json> body;
    std::string content_type = "application/json";
    std::size_t response_cap = https::DEFAULT_RESPONSE_CAP;
    https::Repeat repeat = https::Repeat::by_method;
};

// The API client of one context: its connection and its credentials.
// Thread-safe; an exec plugin runs once for concurrent calls that need it.
class KubernetesApiClient {
public:
    KubernetesApiClient(KubeconfigConnection connection, KubeconfigEnvironment environment);
    ~KubernetesApiClient();

    https::Response send(const ApiCall& call) const;
    // The reply read as JSON.
    Json call(const ApiCall& call) const;
    const std::string& context() const { return connection_.context; }

    // For the connections that the exec channel makes itself: where the
    // server listens, the TLS material, and the token of the next request.
    struct Endpoint {
        std::string host;  // the address to connect to, IPv6 without brackets
        unsigned port = 443;
        std::string path;         // the server's path, without a trailing "/"
        std::string authority;    // the Host header: the server as the kubeconfig names it, with its port
        std::string server_name;  // the certificate's name and the TLS server name, nothing else
    };
    Endpoint endpoint() const;
    const KubeconfigConnection& connection() const { return connection_; }
    // The proxy that API calls and the exec channel alike go through.
    const std::optional<KubeProxy>& proxy() const { return proxy_; }
    // The impersonation headers every request carries (none without as).
    const std::vector<std::pair<std::string, std::string>>& impersonation() const { return impersonation_; }
    std::optional<std::string> bearer_token() const;
    // After the server refused the token (401).
    void forget_token() const;

private:

    KubeconfigConnection connection_;
    KubeconfigEnvironment environment_;
    std::optional<KubeProxy> proxy_;
    std::vector<std::pair<std::string, std::string>> impersonation_;
    std::string base_url_;  // scheme, authority as requests name it, and the server's path
    std::unique_ptr<https::Client> http_;
    mutable std::mutex mutex_;
    mutable std::optional<std::string> exec_token_;
    mutable std::optional<Time> exec_expires_;
    mutable std::optional<std::string> file_token_;
    mutable std::optional<Time> file_read_at_;
};

// One API group of a client: its calls' paths are taken below the group's.
class ApiGroup {
public:
    ApiGroup(std::shared_ptr<const KubernetesApiClient> client, std::string prefix)
        : client_(std::move(client)), prefix_(std::move(prefix)) {}
    Json call(ApiCall call) const;
    https::Response send(ApiCall call) const;
    const std::shared_ptr<const KubernetesApiClient>& client() const { return client_; }

private:
    std::shared_ptr<const KubernetesApiClient> client_;
    std::string prefix_;
};

struct BatchApi : ApiGroup {  // Jobs
    explicit BatchApi(std::shared_ptr<const KubernetesApiClient> c) : ApiGroup(std::move(c), "/apis/batch/v1") {}
};
struct CoreApi : ApiGroup {  // namespaces, claims, nodes, Pods, ConfigMaps, events
    explicit CoreApi(std::shared_ptr<const KubernetesApiClient> c) : ApiGroup(std::move(c), "/api/v1") {}
};
struct VersionApi : ApiGroup {
    explicit VersionApi(std::shared_ptr<const KubernetesApiClient> c) : ApiGroup(std::move(c), "/version") {}
    Json get_code() const { return call({}); }
};
struct AuthorizationApi : ApiGroup {
    explicit AuthorizationApi(std::shared_ptr<const KubernetesApiClient> c)
        : ApiGroup(std::move(c), "/apis/authorization.k8s.io/v1") {}
};

class KubernetesClientFactory {
public:
    virtual ~KubernetesClientFactory() = default;
    virtual std::shared_ptr<BatchApi> batch(const KubernetesProfileConfig& config) = 0;
    // With `fresh`, on a newly made API client that is never cached.
    virtual std::shared_ptr<CoreApi> core(const KubernetesProfileConfig& config, bool fresh) = 0;
    std::shared_ptr<CoreApi> core(const KubernetesProfileConfig& config) { return core(config, false); }
    virtual std::shared_ptr<VersionApi> version(const KubernetesProfileConfig& config) = 0;
    virtual std::shared_ptr<AuthorizationApi> authorization(const KubernetesProfileConfig& config) = 0;
};

// API clients cached by context name (profiles without one share the
// current context's entry), made on first use and never evicted. A failed
// load is not cached.
class OfficialKubernetesClientFactory : public KubernetesClientFactory {
public:
    explicit OfficialKubernetesClientFactory(KubeconfigEnvironment environment = {});

    std::shared_ptr<const KubernetesApiClient> api_client(const KubernetesProfileConfig& config, bool fresh = false);
    std::shared_ptr<BatchApi> batch(const KubernetesProfileConfig& config) override;
    using KubernetesClientFactory::core;
    std::shared_ptr<CoreApi> core(const KubernetesProfileConfig& config, bool fresh) override;
    std::shared_ptr<VersionApi> version(const KubernetesProfileConfig& config) override;
    std::shared_ptr<AuthorizationApi> authorization(const KubernetesProfileConfig& config) override;

    std::size_t cached() const;

private:
    KubeconfigEnvironment environment_;
    mutable std::mutex mutex_;
    std::map<std::optional<std::string>, std::shared_ptr<const KubernetesApiClient>> clients_;
};

}  // namespace quvela::compute::kubernetes
