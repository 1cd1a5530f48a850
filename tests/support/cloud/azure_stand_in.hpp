// The Azure peers of one test program, started at first use: the Blob
// emulator Azurite (npm, pinned) over HTTPS with OAuth checks, its telemetry
// off, one account of this run in AZURITE_ACCOUNTS, reached under the
// production name ACCOUNT.blob.core.windows.net; and the Entra ID token
// stand-in (entra_token_service.py) under login.microsoftonline.com and on
// its loopback address for the managed-identity endpoint (port 443 of a
// 127.0.0.N of its own where this process may bind it). One test CA signs
// both.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compute/cloud/azure/credentials.hpp"
#include "json.hpp"
#include "process.hpp"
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

struct SharedAzure {
    TestCa ca;
    std::filesystem::path dir;
    std::unique_ptr<StandIn> tokens;
    process::Child azurite;
    // Port 443 of a 127.0.0.N of its own where this process may bind it (as
    // root), so that programs knowing only the production name reach it
    // through the host map; else a free port of 127.0.0.1.
    std::string blob_address = "127.0.0.1";
    unsigned short blob_port = 0;
    std::unique_ptr<HostMap> host_map;

    // Replaces the token stand-in's settings (see entra_token_service.py);
    // the application, its secret and the identity header stay registered.
    void set_settings(Json extra = Json::object()) const;
    // The tokens issued so far, oldest first.
    std::vector<Json> issued() const;
    // A client that sends the Blob account's and the token endpoint's names here.
    std::shared_ptr<TestClient> client() const;
    // The environment of an application with the registered secret.
    compute::cloud::azure::CredentialEnvironment secret_environment() const;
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
