// The backend contract for AWS Batch: the managed backend over the real
// Batch gateway and S3 workspace, against the AWS stand-in whose fake Batch
// runs each job with the worker of this build.
#include <gtest/gtest.h>

#include "compute/cloud/aws/batch_gateway.hpp"
#include "compute/cloud/aws/s3_workspace.hpp"
#include "compute/cloud/backend.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"

namespace quvela::compute::cloud::aws {
namespace {

namespace stand_in = quvela::cloud::testing;
using stand_in::shared_aws;
using compute::testing::BackendContract;

// Shared by the script that writes the files and by finishing_outputs(), so what the job produces
// and what the suite expects cannot drift apart.
const std::vector<std::pair<std::string, std::string>> OUTPUTS = {{"result.txt", "finished in AWS Batch\n"},
                                                                  {"nested/data.txt", "1 2 3\n"}};

class AwsBatchHarness : public compute::testing::BackendHarness {
public:
    AwsBatchHarness() {
        shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}, {"run_commands", Json(true)}}));
        // A virtual call from a constructor runs this class's own restart(), which needs only
        // home_, already constructed by then.
        restart();
        profile_.name = "contract aws_batch";
        profile_.backend_type = ComputeBackendType::aws_batch;
        profile_.config = Json::object({
            {"region", Json("us-east-1")},
            {"job_queue", Json("quvela-contract")},
            {"job_definition", Json("quvela-runtime:1")},
            {"s3_bucket", Json(stand_in::AWS_WORKER_BUCKET)},
            {"expected_bucket_owner", Json("123456789012")},
            {"poll_interval_seconds", Json(0.1)},
            {"submission_reconcile_seconds", Json(2.0)},
        });
        // profile() and misconfigured_profile() hand out the built form, not the fields as
        // assigned above.
        profile_ = domain::build(profile_);
    }
    ComputeBackendType type() const override { return ComputeBackendType::aws_batch; }
    ComputeBackend& backend() override { return *backend_; }
    // Replaces the backend object, so a reference taken from backend() before this call must not
    // be used after it. The gateway and the workspace share the one new client factory, and no
    // cached client or credential chain is carried over.
    void restart() override {
        // Nothing survives but what the stand-in holds: a new factory too.
        auto clients = std::make_shared<AwsSdkClientFactory>(shared_aws().client(),
                                                             stand_in::aws_test_environment(home_.path()));
        backend_ = std::make_unique<AwsBatchBackend>(std::make_shared<AwsBatchSdkGateway>(clients),
                                                     std::make_shared<AwsS3Workspace>(clients));
    }
    domain::ComputeProfile profile() override { return profile_; }
    // Works on a copy, so profile_ stays valid for the other tests. The second half of the pair
    // names the field at fault, here the region, which holds a space.
    std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() override {
        domain::ComputeProfile p = profile_;
        p.config = p.config.with("region", Json("two words"));
        return std::pair{p, "config.region"};
    }
    // The worker uploads what the result manifest lists.
    JobBundle finishing_bundle() override {
        return compute::testing::script_bundle(home_.path() / "bundles",
                                               compute::testing::manifest_writing_script(OUTPUTS));
    }
    JobBundle long_running_bundle() override {
        // The script prints at once, with a flush so that the line is not held in Python's buffer,
        // and then sleeps for two minutes, which leaves time to observe the job while it runs.
        return compute::testing::script_bundle(home_.path() / "bundles",
                                               "import time\nprint('working', flush=True)\ntime.sleep(120)\n");
    }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return OUTPUTS; }

private:
    // Declared before backend_ and therefore destroyed after it, so the directory outlives the
    // backend whose clients were given its path.
    quvela::testing::TempDir home_;
    std::unique_ptr<AwsBatchBackend> backend_;
    domain::ComputeProfile profile_;
};

INSTANTIATE_TEST_SUITE_P(AwsBatch, BackendContract,
                         ::testing::Values(compute::testing::BackendContractParam{
                             "aws_batch",
                             [](asio::io_context&) -> std::unique_ptr<compute::testing::BackendHarness> {
                                 // This harness does not use the event loop that the suite passes
                                 // in.
                                 return std::make_unique<AwsBatchHarness>();
                             }}),
                         compute::testing::BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::aws
