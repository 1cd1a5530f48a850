// The S3 stage workspace under the promises every stage workspace keeps,
// against the AWS stand-in.
#include <memory>

#include "compute/cloud/aws/workspace.hpp"
#include "portable/stage_layout.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/compute/workspace_conformance_suite.hpp"

namespace quvela::compute::cloud::aws {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using compute::testing::WorkspaceConformance;
using stand_in::shared_aws;

class S3WorkspaceHarness final
    : public compute::testing::ObjectStoreHarness<AwsS3Workspace, CloudStage, AwsBatchProfileConfig> {
public:
    explicit S3WorkspaceHarness(const fs::path& scratch) : home_(scratch / "home") {
        shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}}));
        shared_aws().server->clear_faults();
        profile_.region = "us-east-1";
        profile_.job_queue = "q";
        profile_.job_definition = "d";
        profile_.s3_bucket = "conf-" + Uuid::random_v4().str().substr(0, 8);
        profile_.expected_bucket_owner = "123456789012";
        restart();
    }

    // Drops the workspace with its in-memory stage contexts, as a process restart would. The
    // bucket's objects and the home directory stay.
    void restart() override {
        factory_ = std::make_shared<AwsSdkClientFactory>(shared_aws().client(), stand_in::aws_test_environment(home_));
        workspace_ = std::make_unique<AwsS3Workspace>(factory_);
    }
    // Four near misses of the stage's own address: another bucket, another prefix, another stage
    // id, and one that begins with the right address but climbs out of it through "..".
    std::vector<std::string> foreign_addresses() const override {
        const std::string own = "/stages/" + stage_id_.str();
        return {"s3://" + profile_.s3_bucket + "-other/quvela" + own, "s3://" + profile_.s3_bucket + "/elsewhere" + own,
                "s3://" + profile_.s3_bucket + "/quvela/stages/" + Uuid::random_v4().str(),
                "s3://" + profile_.s3_bucket + "/quvela" + own + "/../../" + Uuid::random_v4().str()};
    }

private:
    std::vector<std::string> list(const std::string& prefix) override {
        auto s3 = factory_->s3(profile_);
        std::vector<std::string> out;
        std::optional<std::string> token;
        for (;;) {
            const S3ObjectsPage page = s3->list_objects_v2(bucket(), prefix, token);
            out.insert(out.end(), page.keys.begin(), page.keys.end());
            if (!page.is_truncated) return out;
            // Without the token the next call would read the first page again and the loop would
            // not end.
            token = page.next_continuation_token;
        }
    }
    std::string read(const std::string& object) override {
        return factory_->s3(profile_)->get_object(bucket(), object);
    }
    std::string recorded_sha256(const std::string& object) override {
        return factory_->s3(profile_)->head_object(bucket(), object).metadata.at(std::string(stage_layout::METADATA_SHA256_KEY));
    }
    // The checksum is taken from the bytes but the metadata from the argument, so a caller can
    // store an object whose recorded digest disagrees with its content.
    void write(const std::string& object, const std::string& bytes, const std::string& sha256) override {
        factory_->s3(profile_)->put_object(bucket(), {.key = object,
                                                      .body = bytes,
                                                      .checksum_sha256 = checksum_sha256(sha256_hex(bytes)),
                                                      .metadata = {{std::string(stage_layout::METADATA_SHA256_KEY), sha256}}});
    }
    S3Bucket bucket() const { return {profile_.s3_bucket, std::nullopt}; }

    fs::path home_;
    std::shared_ptr<AwsSdkClientFactory> factory_;
};

INSTANTIATE_TEST_SUITE_P(S3, WorkspaceConformance,
                         ::testing::Values(compute::testing::workspace_param<S3WorkspaceHarness>("s3")),
                         compute::testing::WorkspaceConformanceParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::aws
