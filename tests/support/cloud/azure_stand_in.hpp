// The Azure peers of one test program, started at first use: the Blob
// emulator Azurite (npm, pinned) over HTTPS with OAuth checks, its telemetry
// off, one account of this run in AZURITE_ACCOUNTS, reached under the
// production name ACCOUNT.blob.core.windows.net; and the Entra ID token
// stand-in (entra_token_service.py) under login.microsoftonline.com and on
// its loopback address for the managed-identity endpoint (port 443 of a
// 127.0.0.N of its own where this process may bind it), with the instance
// metadata service in plain HTTP beside it, which the tests' clients reach
// under its link-local address. One test CA signs both.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compute/cloud/azure/credentials.hpp"
#include "core/process.hpp"
#include "portable/json.hpp"
#include "support/cloud/host_map.hpp"
#include "support/cloud/stand_in.hpp"

namespace quvela::cloud::testing {

inline constexpr const char* AZURE_TEST_ACCOUNT = "quvelatest";
inline constexpr const char* AZURE_TEST_BLOB_URL = "https://quvelatest.blob.core.windows.net";
inline constexpr const char* AZURE_TEST_BLOB_HOST = "quvelatest.blob.core.windows.net";
inline constexpr const char* AZURE_TEST_TENANT = "6f1c3a52-0c1e-4d7a-9f51-3b2f0e0a7c11";
inline constexpr const char* AZURE_TEST_CLIENT_ID = "0b7e4d21-5a3c-4f19-8e62-c2d9a1f04b37";
inline constexpr const char* AZURE_TEST_SECRET = "quvela-test-application-secret";
inline constexpr const char* AZURE_TEST_IDENTITY_HEADER = "quvela-test-identity-header";

// An application's certificate as users hand it over: an RSA key with its
// self-signed certificate in one PEM file, the same with the key encrypted,
// and in a PKCS#12 file, both locked by `password`.
struct AzureAppCertificate {
    std::filesystem::path certificate;  // the certificate alone, as registered
    std::filesystem::path pem;
    std::filesystem::path encrypted_pem;
    std::filesystem::path pkcs12;
    std::string password;
};
AzureAppCertificate make_app_certificate(const std::filesystem::path& dir, const std::string& common_name);

struct SharedAzure {
    TestCa ca;
    std::filesystem::path dir;
    std::unique_ptr<StandIn> tokens;
    process::Child azurite;
    // Port 443 of a 127.0.0.N of its own where this process may bind it (as
    // root), so that programs knowing only the production name reach it
    // through the host map (which sends the token endpoint's name to the
    // token stand-in's address of its own too); else a free port of
    // 127.0.0.1.
    std::string blob_address = "127.0.0.1";
    unsigned short blob_port = 0;
    std::unique_ptr<HostMap> host_map;

    // Replaces the token stand-in's settings (see entra_token_service.py);
    // the application, its secret and the identity header stay registered.
    void set_settings(Json extra = Json::object()) const;
    // The tokens issued so far, oldest first.
    std::vector<Json> issued() const;
    // A client that sends the Blob account's and the token endpoint's names
    // here, and the metadata service's address to the stand-in's (with
    // `metadata_service`) or to a closed loopback port.
    std::shared_ptr<TestClient> client(bool metadata_service = false) const;
    // "127.0.0.N:PORT" of the instance metadata service (plain HTTP).
    std::string metadata_host() const;
    // The instance metadata service's requests so far, oldest first.
    std::vector<Json> metadata_requests() const;
    void clear_metadata_requests() const;
    // The environment of an application with the registered secret.
    compute::cloud::CredentialEnvironment secret_environment() const;
    // The token that the identity library's default chain (Node, the pinned
    // @azure/identity) obtains for `scope` with `variables` as its whole
    // environment, run where the production names lead here: {"token",
    // "expires_on"}; a failure fails the test.
    Json identity_library_token(process::Environment variables, const std::string& scope) const;
    // "NAME:443:127.0.0.1:PORT" for the emulator.
    std::string blob_connect_to() const;
    // The managed-identity endpoint, as IDENTITY_ENDPOINT names it.
    std::string identity_endpoint() const;
    // `program` run where the Blob account's production name leads to the
    // emulator and the test CA stands in for the system's bundle (needs the
    // emulator on port 443).
    process::Options by_production_names(const std::string& program, const std::vector<std::string>& arguments) const;
};
SharedAzure& shared_azure();

}  // namespace quvela::cloud::testing
