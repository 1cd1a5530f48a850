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

}  // namespace quvela
