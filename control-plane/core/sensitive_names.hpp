// The credential-like key fragments and environment names, with no other
// dependency: the cloud worker program, which links nothing of the control
// plane, keeps the same environment out of its child as the control plane.
#pragma once

#include <array>
#include <string_view>

namespace quvela {

inline constexpr std::array<std::string_view, 9> SENSITIVE_KEY_FRAGMENTS = {
    "token",      "passwd",      "secret",        "api_key",      "password",
    "access_key", "private_key", "authorization", "client_secret"};

inline constexpr std::array<std::string_view, 4> SENSITIVE_ENVIRONMENT_NAMES = {
    "KUBECONFIG", "SSH_AGENT_PID", "SSH_AUTH_SOCK", "GOOGLE_APPLICATION_CREDENTIALS"};

// Further fragments of a variable's normalized name that mark it as
// credential material: the identity chains' own variables (a managed
// identity's IDENTITY_HEADER, AZURE_STORAGE_KEY, a storage connection
// string, a shared-access URL) and a key's passphrase hold no key word.
inline constexpr std::array<std::string_view, 7> SENSITIVE_ENVIRONMENT_FRAGMENTS = {
    "credential", "passphrase", "connection_string", "account_key", "storage_key", "sas_url", "identity_header"};

}  // namespace quvela
