// The Kubernetes API stand-in of one test program (kube_api_service.py),
// started at first use on 127.0.0.1 with a certificate for that address and
// asking for client certificates of its CA; kubeconfigs that reach it with a
// token or a client certificate; its test hooks; and Debian's
// python3-kubernetes (kube_python_client.py) as an independent client.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "portable/json.hpp"
#include "support/cloud/stand_in.hpp"

namespace quvela::cloud::testing {

// The token the stand-in knows by default, and the user names it logs.
inline constexpr const char* KUBE_TEST_TOKEN = "quvela-test-token";
inline constexpr const char* KUBE_TOKEN_USER = "token-user";
inline constexpr const char* KUBE_CERTIFICATE_USER = "certificate-user";
// A name the stand-in's certificate carries besides 127.0.0.1, for servers
// that only a proxy reaches (nothing ever looks it up).
inline constexpr const char* KUBE_PROXIED_NAME = "kube.proxied.invalid";

enum class KubeAuth { token, certificate };

struct SharedKube {
    TestCa ca;
    ServerCertificate client_certificate;  // common name KUBE_CERTIFICATE_USER
    std::filesystem::path dir;
    std::unique_ptr<StandIn> server;

    // POST /_state/HOOK with `body` (see kube_api_service.py): its answer.
    Json hook(const std::string& name, const Json& body = Json::object()) const;
    // The API calls so far ({"method", "path", "user", "body"}), oldest first.
    std::vector<Json> calls() const;
    // A kubeconfig at `path` with one context "stand-in" (namespace
    // "quvela") reaching the stand-in by its CA.
    void write_kubeconfig(const std::filesystem::path& path, KubeAuth auth) const;
    // Where the Pods' claims are: VOLUMES/CLAIM/SUBPATH.
    std::filesystem::path volumes() const { return dir / "volumes"; }
};
SharedKube& shared_kube();

// python3-kubernetes doing `request` with `kubeconfig`: its JSON answer.
// Fails the test when the client fails.
Json run_python_kubernetes(const std::filesystem::path& kubeconfig, const Json& request);

}  // namespace quvela::cloud::testing
