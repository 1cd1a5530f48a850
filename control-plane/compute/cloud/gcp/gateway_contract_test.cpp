// The backend contract for Google Cloud Batch: the managed backend over the
// real Batch gateway and Cloud Storage workspace, against the Google
// stand-in whose fake Batch runs each job's task with the worker of this
// build and sends its lines to the fake Cloud Logging.
#include <gtest/gtest.h>

#include "compute/cloud/gcp/gateway.hpp"
#include "compute/cloud/gcp/workspace.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/cloud/managed_batch_harness.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace stand_in = quvela::cloud::testing;
using stand_in::shared_gcp;
using compute::testing::BackendContract;

class GcpBatchHarness : public stand_in::ManagedBatchHarness {
public:
    GcpBatchHarness()
        : ManagedBatchHarness(
              ComputeBackendType::gcp_batch, "Google Cloud Batch",
              Json::object({
                  {"project_id", Json("quvela-test")},
                  {"region", Json("us-central1")},
                  {"gcs_bucket", Json("quvela-contract")},
                  {"default_image", Json("us-docker.pkg.dev/quvela/runtime@sha256:" + std::string(64, 'a'))},
                  {"poll_interval_seconds", Json(0.1)},
                  {"cancel_timeout_seconds", Json(10.0)},
              })),
          environment_(stand_in::gcs_test_environment(home_.path())) {
        shared_gcp().control("/_gcp_batch/settings", Json::object({{"run_commands", Json(true)}}));
        restart();
    }
    void restart() override {
        auto clients = std::make_shared<GoogleCloudClientFactory>(shared_gcp().client(), environment_);
        backend_ = std::make_unique<GcpBatchBackend>(std::make_shared<GcpBatchSdkGateway>(clients, quick_logs()),
                                                     std::make_shared<GcsWorkspace>(clients));
    }

private:
    CredentialEnvironment environment_;
};

INSTANTIATE_TEST_SUITE_P(GcpBatch, BackendContract,
                         ::testing::Values(stand_in::ManagedBatchHarness::param<GcpBatchHarness>("gcp_batch")),
                         compute::testing::BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::gcp
