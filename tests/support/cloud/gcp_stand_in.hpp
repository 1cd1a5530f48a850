// The Google token stand-in of one test program (gcp_token_service.py),
// started at first use on 127.0.0.1 with a certificate for that address and
// the public token, Storage, Logging and Batch names, an HTTPS client that
// sends those names to it, and RSA keys for service accounts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "support/cloud/stand_in.hpp"

namespace quvela::cloud::testing {

// Regions whose Batch hosts the stand-in's certificate and client hold.
inline constexpr const char* GCP_TEST_REGIONS[] = {"us-central1", "europe-west4"};

struct RsaKeyPair {
    std::string private_pem;  // PKCS#8, as Google's key files hold it
    std::string public_pem;
};
// Two pairs made once per program.
const RsaKeyPair& gcp_test_key(int which);

struct SharedGcp {
    TestCa ca;
    std::filesystem::path dir;
    std::unique_ptr<StandIn> server;
    // Replaces DIR/settings.json (see gcp_token_service.py).
    void set_settings(const Json& settings) const;
    // The tokens issued so far, oldest first; clear_tokens forgets them.
    std::vector<Json> tokens() const;
    void clear_tokens() const;
    std::shared_ptr<TestClient> client() const;
};
SharedGcp& shared_gcp();

// A Google client for Node (SCRIPT of tests/support/cloud, from the pinned
// npm packages) run with SPEC and the stand-in's "host", "port" and "ca":
// the one JSON line it prints. Fails the test when node fails.
Json run_google_node_client(const std::string& script, const Json& spec);

// Google's auth library for Node (gcp_auth_client.js) buying a token from
// the stand-in with `key_file`: {"token"} or {"error"}. Fails the test when
// node fails.
Json run_google_auth(const std::filesystem::path& key_file);

}  // namespace quvela::cloud::testing
