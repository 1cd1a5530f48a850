// The backend contract for AWS Batch: the managed backend over the real
// Batch gateway and S3 workspace, against the AWS stand-in whose fake Batch
// runs each job with the worker of this build.
#include <gtest/gtest.h>

#include "compute/cloud/aws/gateway.hpp"
#include "compute/cloud/aws/workspace.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/cloud/managed_batch_harness.hpp"

namespace quvela::compute::cloud::aws {
namespace {

namespace stand_in = quvela::cloud::testing;
using stand_in::shared_aws;
using compute::testing::BackendContract;

class AwsBatchHarness : public stand_in::ManagedBatchHarness {
public:
    AwsBatchHarness()
        : ManagedBatchHarness(ComputeBackendType::aws_batch, "AWS Batch",
                              Json::object({
                                  {"region", Json("us-east-1")},
                                  {"job_queue", Json("quvela-contract")},
                                  {"job_definition", Json("quvela-runtime:1")},
                                  {"s3_bucket", Json(stand_in::AWS_WORKER_BUCKET)},
                                  {"expected_bucket_owner", Json("123456789012")},
                                  {"poll_interval_seconds", Json(0.1)},
                                  {"submission_reconcile_seconds", Json(2.0)},
                              })) {
        shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}, {"run_commands", Json(true)}}));
        // Batch takes jobs only for a queue and an active definition it has.
        https::Request request;
        request.method = "POST";
        request.url = shared_aws().server->url("/_batch/queues");
        request.body = write_json(
            Json::object({{"queues", Json::array({Json::object({{"jobQueueName", Json("quvela-contract")},
                                                                {"state", Json("ENABLED")},
                                                                {"status", Json("VALID")}})})},
                          {"definitions", Json::array({Json::object({{"jobDefinitionName", Json("quvela-runtime")},
                                                                     {"revision", Json(1)},
                                                                     {"status", Json("ACTIVE")}})})}}),
            JsonFormat::compact_utf8());
        // The names must match the profile: definition quvela-runtime at revision 1 is what
        // job_definition names as quvela-runtime:1.
        shared_aws().client()->perform(request);
        restart();
    }
    void restart() override {
        // Gateway and workspace share one client factory, built anew on each restart from the same
        // home_ path.
        auto clients = std::make_shared<AwsSdkClientFactory>(shared_aws().client(),
                                                             stand_in::aws_test_environment(home_.path()));
        backend_ = std::make_unique<AwsBatchBackend>(std::make_shared<AwsBatchSdkGateway>(clients, quick_logs()),
                                                     std::make_shared<AwsS3Workspace>(clients));
    }
};

// The suite's tests get this harness as their parameter, and name_of turns the parameter into the
// test name's suffix.
INSTANTIATE_TEST_SUITE_P(AwsBatch, BackendContract,
                         ::testing::Values(stand_in::ManagedBatchHarness::param<AwsBatchHarness>("aws_batch")),
                         compute::testing::BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::aws
