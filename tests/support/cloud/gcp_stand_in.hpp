// The Google token stand-in of one test program (gcp_token_service.py),
// started at first use on port 443 of a 127.0.0.N (127.0.0.1 and a free port
// where none is free) with a certificate for 127.0.0.1, that address and the
// public token, Storage, Logging and Batch names; an HTTPS client that sends
// those names to it; RSA keys for service accounts; and for programs (the
// worker its fake Batch runs, the control plane) the production names in a
// mount namespace whose host map sends them to it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compute/cloud/gcp/credentials.hpp"
#include "portable/json.hpp"
#include "support/cloud/host_map.hpp"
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
    // The requests of sign-ins so far, oldest first (DIR/exchanges.jsonl,
    // see gcp_token_service.py); clear_exchanges forgets them.
    std::vector<Json> exchanges() const;
    void clear_exchanges() const;
    // The identity provider's URL of a subject token in `format` ("text" or
    // "json"), over plain HTTP on a loopback address, as an instance's
    // metadata endpoint would be.
    std::string subject_token_url(const std::string& format) const;
    // POSTs `body` to a control path of the stand-in (no token): its answer.
    Json control(const std::string& path, const Json& body) const;

    // Cloud Storage's settings (DIR/gcs-settings.json, see gcs_service.py).
    void set_storage_settings(const Json& settings) const;
    // The uploads and composes logged so far, oldest first; clear_storage_log
    // forgets them.
    std::vector<Json> storage_log() const;
    void clear_storage_log() const;
    // "127.0.0.N:PORT" of the metadata server (plain HTTP), as
    // GCE_METADATA_HOST names it.
    std::string metadata_host() const;

    // The production names to the stand-in's address; null when it could
    // not have port 443.
    std::unique_ptr<HostMap> host_map;
    // Runs `program` by the production names: the host map and the test CA
    // over the system's bundle (see in_host_map). Fails the test without a
    // host map.
    process::Options by_production_names(const std::string& program, const std::vector<std::string>& arguments) const;
    // A script at `path` that runs `program` so, with its own arguments after.
    void write_launcher(const std::filesystem::path& path, const std::filesystem::path& program) const;
};
SharedGcp& shared_gcp();

// The stand-in's service account for the Cloud Storage tests: its key file
// written under `home`, registered with the token endpoint (replacing the
// settings), and variables that name it as the Application Default
// Credentials.
inline constexpr const char* GCS_TEST_SERVICE_ACCOUNT = "storage@quvela-test.iam.gserviceaccount.com";
compute::cloud::CredentialEnvironment gcs_test_environment(const std::filesystem::path& home);

// Google's Cloud Storage library for Node (gcs_sdk_client.js) making `calls`
// on `bucket` with the key file under `home` that gcs_test_environment
// wrote: one answer per call. Fails the test when node fails.
Json run_gcs_sdk(const std::filesystem::path& home, const std::string& bucket, const Json& calls);

// A Google client for Node (SCRIPT of tests/support/cloud, from the pinned
// npm packages) run with SPEC and the stand-in's "host", "port" and "ca":
// the one JSON line it prints. Fails the test when node fails.
Json run_google_node_client(const std::string& script, const Json& spec);

// Google's auth library for Node (gcp_auth_client.js) buying a token from
// the stand-in with `key_file`: {"token"} or {"error"}. Fails the test when
// node fails.
Json run_google_auth(const std::filesystem::path& key_file);

}  // namespace quvela::cloud::testing
