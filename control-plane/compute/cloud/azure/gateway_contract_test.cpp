// The backend contract for Azure Batch: the managed backend over the real
// Batch gateway and Blob workspace, against Azurite and the fake Batch, which
// runs each task with the worker of this build under the node's managed
// identity.
#include <gtest/gtest.h>

#include "compute/cloud/azure/gateway.hpp"
#include "compute/cloud/azure/workspace.hpp"
#include "compute/cloud/backend.hpp"
#include "support/cloud/azure_batch_stand_in.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/temp_dir.hpp"
#include "core/uuid.hpp"

namespace quvela::compute::cloud::azure {
namespace {

namespace stand_in = quvela::cloud::testing;
using stand_in::shared_azure;
using stand_in::shared_azure_batch;
using compute::testing::BackendContract;

// Both the bundle's script and the suite's expected outputs come from this one list, so the two
// cannot drift apart. The second entry has a directory in its path, so nested names are covered
// too.
const std::vector<std::pair<std::string, std::string>> CONTRACT_OUTPUTS = {{"result.txt", "finished in Azure Batch\n"},
                                                                  {"nested/data.txt", "1 2 3\n"}};
const std::string CONTRACT_IMAGE = "quvela.azurecr.io/runtime@sha256:" + std::string(64, 'c');

// Each harness has its own container, temporary directory and backend, while the two peers are
// shared by the whole test process. State that must outlive a restart is therefore held by the
// peers or by profile_, not by the backend.
class AzureBatchHarness : public compute::testing::BackendHarness {
public:
    // The order matters: the peers are set up first, then restart() makes clients_, which is null
    // until then and is needed to create the container.
    AzureBatchHarness() {
        shared_azure().set_settings();
        shared_azure_batch().control("/_batch/settings", Json::object({{"run_commands", Json(true)}}));
        AzureBatchProfileConfig config;
        config.account_url = stand_in::AZURE_TEST_BATCH_URL;
        config.blob_account_url = stand_in::AZURE_TEST_BLOB_URL;
        config.pool_id = "quvela-contract";
        config.pool_cpus = 2;
        config.pool_memory_gib = 4;
        // Eight characters of a random UUID keep harnesses on the shared Blob peer apart; the name
        // has 9 + 8 = 17 characters, within Azure's limit of 63.
        config.blob_container = "contract-" + Uuid::random_v4().str().substr(0, 8);
        config.default_image = CONTRACT_IMAGE;
        config.poll_interval_seconds = 0.1;
        config.cancel_timeout_seconds = 10;
        shared_azure_batch().control("/_batch/pool",
                                     Json::object({{"id", Json(config.pool_id)}, {"state", Json("active")}}));
        restart();
        // Created here and not in restart(), so that a restarted backend finds the blobs of the
        // one before it.
        clients_->blob(config)->create_container(config.blob_container);
        profile_.name = "contract azure_batch";
        profile_.backend_type = ComputeBackendType::azure_batch;
        profile_.config = domain::to_json(config);
        profile_ = domain::build(profile_);
    }
    ComputeBackendType type() const override { return ComputeBackendType::azure_batch; }
    ComputeBackend& backend() override { return *backend_; }
    // The old backend is destroyed by the second assignment, so a reference taken from backend()
    // before a restart must not be used after it.
    void restart() override {
        // Nothing survives but what the peers hold: a new factory too.
        clients_ = std::make_shared<AzureSdkClientFactory>(shared_azure_batch().client(),
                                                           shared_azure().secret_environment());
        backend_ = std::make_unique<AzureBatchBackend>(std::make_shared<AzureBatchSdkGateway>(clients_),
                                                       std::make_shared<AzureBlobWorkspace>(clients_));
    }
    domain::ComputeProfile profile() override { return profile_; }
    std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() override {
        domain::ComputeProfile p = profile_;
        // The space makes the pool id invalid. Only the copy is changed, after domain::build has
        // run on profile_, and the second value names the field at fault.
        p.config = p.config.with("pool_id", Json("two words"));
        return std::pair{p, "config.pool_id"};
    }
    // The worker uploads what the result manifest lists.
    JobBundle finishing_bundle() override {
        return compute::testing::writing_bundle(home_.path() / "bundles", CONTRACT_OUTPUTS);
    }
    JobBundle long_running_bundle() override { return compute::testing::working_bundle(home_.path() / "bundles"); }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return CONTRACT_OUTPUTS; }

private:
    // Declared first and so destroyed last: the bundle directory outlasts the backend that may
    // read from it.
    quvela::testing::TempDir home_;
    std::shared_ptr<AzureSdkClientFactory> clients_;
    std::unique_ptr<AzureBatchBackend> backend_;
    domain::ComputeProfile profile_;
};

INSTANTIATE_TEST_SUITE_P(AzureBatch, BackendContract,
                         ::testing::Values(compute::testing::BackendContractParam{
                             "azure_batch",
                             [](asio::io_context&) -> std::unique_ptr<compute::testing::BackendHarness> {
                                 // The io_context is not used; each call makes a fresh harness
                                 // with a new container.
                                 return std::make_unique<AzureBatchHarness>();
                             }}),
                         compute::testing::BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::azure
