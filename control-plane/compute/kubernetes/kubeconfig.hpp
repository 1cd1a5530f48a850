// The user's kubeconfig as the control plane reads it: the files KUBECONFIG
// lists (merged as kubectl merges them: the first file to set a value or a
// named entry wins) or ~/.kube/config, one context of them, and what that
// context gives for reaching its API server: the server, its certificate
// authority and certificate name, and the user's client certificate, token,
// token file or exec credential plugin. Secrets read here never reach an
// error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "process.hpp"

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
};

// Reads the files and resolves `context` (absent: the current context).
// Every failure is a RuntimeError naming the file or the entry at fault.
KubeconfigConnection load_kubeconfig(const std::optional<std::string>& context,
                                     const process::Environment& environment);

// Base64 as Go decodes a kubeconfig's -data fields: the standard alphabet
// with its padding, line breaks ignored; nothing when the text breaks it.
std::optional<std::string> decode_kubeconfig_base64(std::string_view text);

}  // namespace quvela::compute::kubernetes
