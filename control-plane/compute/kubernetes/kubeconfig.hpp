// The user's kubeconfig as the control plane reads it: the files KUBECONFIG
// lists (merged as kubectl merges them: the first file to set a value or a
// named entry wins) or ~/.kube/config, one context of them, and what that
// context gives for reaching its API server: the server, its certificate
// authority, certificate name and proxy, the user's client certificate,
// token, token file or exec credential plugin, and whom the user acts as.
// Secrets read here never reach an
// error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/process.hpp"

namespace quvela::compute::kubernetes {

// The files to read, in order: KUBECONFIG split at ":" without empty entries
// or repeats, else HOME/.kube/config.
std::vector<std::filesystem::path> kubeconfig_paths(const process::Environment& environment);

// A user's exec credential plugin (client.authentication.k8s.io).
struct ExecPlugin {
    std::string api_version;
    std::string command;  // a name on PATH or an absolute path (relative ones resolved against the file)
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string install_hint;
    bool provide_cluster_info = false;
};

// Whom the user's credential acts as (the user entry's as, as-uid,
// as-groups and as-user-extra): sent on every request, so that a broad
// credential narrowed this way never acts with its own rights.
struct Impersonation {
    std::string user;
    std::optional<std::string> uid;
    std::vector<std::string> groups;
    std::vector<std::pair<std::string, std::vector<std::string>>> extra;  // by key, sorted
};

// The proxy the cluster is reached through (its proxy-url, else the
// environment's HTTPS_PROXY unless NO_PROXY exempts the server): an http://
// proxy that tunnels with CONNECT.
struct KubeProxy {
    std::string host;  // IPv6 without brackets
    unsigned port = 80;
    // "Basic ..." from the URL's user information; never shown.
    std::optional<std::string> authorization;
    // Where the proxy setting came from, for failures ("the proxy-url of
    // cluster "x"", "HTTPS_PROXY").
    std::string origin;
    // The proxy as libcurl takes it, credentials included.
    std::string curl_url;
};

// What one context gives for reaching its cluster.
struct KubeconfigConnection {
    std::string context;
    std::string cluster;
    std::string user;
    std::string server;  // an https URL
    std::optional<std::string> ca_pem;
    std::optional<std::string> tls_server_name;
    std::optional<std::string> client_certificate_pem;
    std::optional<std::string> client_key_pem;
    // A token file is read again at use and wins over `token` when readable.
    std::optional<std::string> token;
    std::optional<std::filesystem::path> token_file;
    std::optional<ExecPlugin> exec;
    std::optional<Impersonation> impersonate;
    std::optional<std::string> proxy_url;  // the cluster's proxy-url, as written
};

// The proxy of `connection`: its cluster's proxy-url (used for every server,
// loopback ones included, as kubectl does), else HTTPS_PROXY (or
// https_proxy) of `environment` unless NO_PROXY (or no_proxy) exempts the
// server's host, and never for localhost or a loopback address. Nothing
// when none applies. A proxy that Quvela cannot use (not http://, or an
// unreadable URL) fails with a RuntimeError naming where it was set.
std::optional<KubeProxy> kube_proxy_for(const KubeconfigConnection& connection,
                                        const process::Environment& environment);

// The request headers of an impersonation, in order: Impersonate-User,
// Impersonate-Uid, one Impersonate-Group per group, one
// Impersonate-Extra-KEY per value (KEY with every byte that is not an HTTP
// token character, and "%", percent-encoded, as the API server decodes it).
std::vector<std::pair<std::string, std::string>> impersonation_headers(const Impersonation& impersonation);

// Reads the files and resolves `context` (absent: the current context).
// Every failure is a RuntimeError naming the file or the entry at fault.
KubeconfigConnection load_kubeconfig(const std::optional<std::string>& context,
                                     const process::Environment& environment);

}  // namespace quvela::compute::kubernetes
