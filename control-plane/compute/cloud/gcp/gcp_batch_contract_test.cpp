// The backend contract for Google Cloud Batch: the managed backend over the
// real Batch gateway and Cloud Storage workspace, against the Google
// stand-in whose fake Batch runs each job's task with the worker of this
// build and sends its lines to the fake Cloud Logging.
#include <gtest/gtest.h>

#include "compute/cloud/backend.hpp"
#include "compute/cloud/gcp/batch_gateway.hpp"
#include "compute/cloud/gcp/gcs_workspace.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace stand_in = quvela::cloud::testing;
using stand_in::shared_gcp;
using compute::testing::BackendContract;

const std::vector<std::pair<std::string, std::string>> OUTPUTS = {{"result.txt", "finished in Google Cloud Batch\n"},
                                                                  {"nested/data.txt", "1 2 3\n"}};

class GcpBatchHarness : public compute::testing::BackendHarness {
public:
    GcpBatchHarness() {
        environment_ = stand_in::gcs_test_environment(home_.path());
        shared_gcp().control("/_gcp_batch/settings", Json::object({{"run_commands", Json(true)}}));
        restart();
        profile_.name = "contract gcp_batch";
        profile_.backend_type = ComputeBackendType::gcp_batch;
        profile_.config = Json::object({
            {"project_id", Json("quvela-test")},
            {"region", Json("us-central1")},
            {"gcs_bucket", Json("quvela-contract")},
            {"default_image", Json("us-docker.pkg.dev/quvela/runtime@sha256:" + std::string(64, 'a'))},
            {"poll_interval_seconds", Json(0.1)},
            {"cancel_timeout_seconds", Json(10.0)},
        });
        profile_ = domain::build(profile_);
    }
    ComputeBackendType type() const override { return ComputeBackendType::gcp_batch; }
    ComputeBackend& backend() override { return *backend_; }
    void restart() override {
        // Nothing survives but what the stand-in holds: a new factory too.
        auto clients = std::make_shared<GoogleCloudClientFactory>(shared_gcp().client(), environment_);
        // Lines are numbered once a quarter of a second old: the fake Logging
        // shows them at once.
        GcpGatewayTiming timing;
        timing.settling_margin = std::chrono::milliseconds(250);
        backend_ = std::make_unique<GcpBatchBackend>(std::make_shared<GcpBatchSdkGateway>(clients, timing),
                                                     std::make_shared<GcsWorkspace>(clients));
    }
    domain::ComputeProfile profile() override { return profile_; }
    std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() override {
        domain::ComputeProfile p = profile_;
        p.config = p.config.with("region", Json("two words"));
        return std::pair{p, "config.region"};
    }
    // The worker uploads what the result manifest lists.
    JobBundle finishing_bundle() override {
        return compute::testing::writing_bundle(home_.path() / "bundles", OUTPUTS);
    }
    JobBundle long_running_bundle() override { return compute::testing::working_bundle(home_.path() / "bundles"); }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return OUTPUTS; }

private:
    quvela::testing::TempDir home_;
    CredentialEnvironment environment_;
    std::unique_ptr<GcpBatchBackend> backend_;
    domain::ComputeProfile profile_;
};

INSTANTIATE_TEST_SUITE_P(GcpBatch, BackendContract,
                         ::testing::Values(compute::testing::BackendContractParam{
                             "gcp_batch",
                             [](asio::io_context&) -> std::unique_ptr<compute::testing::BackendHarness> {
                                 return std::make_unique<GcpBatchHarness>();
                             }}),
                         compute::testing::BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::gcp
