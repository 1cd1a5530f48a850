// The Ed25519 attestation of a custom site's wrapper identity: the public
// key the profile pins (a PEM file checked by type, size, SHA-256 and key
// type) and the signature over the attestation message, verified by
// OpenSSL through its EVP interface.
#pragma once

#include <optional>
#include <string_view>

#include "compute/protocol/contract.hpp"
#include "compute/custom/site_profile.hpp"

namespace quvela::compute::custom {

inline constexpr std::size_t MAX_ATTESTATION_KEY_BYTES = 16384;

// Whether the PEM text holds an Ed25519 public key; ValueError for a text
// that is no PEM public key at all.
bool is_ed25519_public_key(std::string_view public_key_pem);
// Pure Ed25519 (no pre-hashing) of `message` under the PEM public key: false
// for a signature that does not verify; ValueError for a text that is no
// Ed25519 PEM public key.
bool verify_ed25519(std::string_view public_key_pem, std::string_view message, std::string_view signature);

// The profile's attestation finding: the unsigned-identity warning, an
// invalid attestation's error, or nothing once the signature verified.
// Reads the key file; call it off the event loop.
std::optional<ValidationIssue> wrapper_attestation_issue(const CustomSiteProfileConfig& config);

}  // namespace quvela::compute::custom
