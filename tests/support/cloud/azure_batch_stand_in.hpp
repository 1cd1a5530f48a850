// The fake Azure Batch (azure_batch_service.py) of one test program, started
// at first use beside the other Azure peers (azure_stand_in.hpp), signed by
// their test CA and reached under a production account name; and the Batch
// SDK for Node (@azure/batch, pinned) as its independent client. Where the
// emulator is on port 443, the fake runs the worker of this build (when its
// settings' "run_commands" is true) for each task whose program is
// quvela-cloud-entrypoint, with the managed identity of the token stand-in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "portable/json.hpp"
#include "support/cloud/azure_stand_in.hpp"

namespace quvela::cloud::testing {

inline constexpr const char* AZURE_TEST_BATCH_HOST = "quvelatest.westeurope.batch.azure.com";
inline constexpr const char* AZURE_TEST_BATCH_URL = "https://quvelatest.westeurope.batch.azure.com";

struct SharedAzureBatch {
    std::unique_ptr<StandIn> server;
    // Where all three peers are on port 443: the Batch account's, the Blob
    // account's and the token endpoint's production names to them.
    std::unique_ptr<HostMap> host_map;

    // One of the fake's control calls (POST /_batch/...), its answer.
    Json control(const std::string& path, const Json& body = Json::object()) const;
    // A client that sends the Batch and Blob accounts' and the token
    // endpoint's names here.
    std::shared_ptr<TestClient> client() const;
    // `program` run by the production names of all three peers, trusting
    // the test CA as the system's bundle (see in_host_map).
    process::Options by_production_names(const std::string& program, const std::vector<std::string>& arguments) const;
};
SharedAzureBatch& shared_azure_batch();

// Runs azure_batch_client.js with the given request (and the fake's address and CA).
Json run_azure_batch_node_client(const Json& spec);

}  // namespace quvela::cloud::testing
