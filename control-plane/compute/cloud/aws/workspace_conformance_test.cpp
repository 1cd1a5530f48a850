// The S3 stage workspace under the promises every stage workspace keeps,
// against the AWS stand-in.
#include <memory>

#include "compute/cloud/aws/workspace.hpp"
#include "core/digest.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/compute/workspace_conformance_suite.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::cloud::aws {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using compute::testing::Tampering;
using compute::testing::WorkspaceConformance;
using compute::testing::WorkspaceConformanceParam;
using compute::testing::WorkspaceHarness;
using quvela::testing::run;
using stand_in::shared_aws;

class S3WorkspaceHarness final : public WorkspaceHarness {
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

    std::string stage(const JobBundle& bundle) override {
        stage_ = run(workspace_->stage_bundle(bundle, profile_, stage_id_));
        return stage_.uri;
    }
    void restart() override {
        factory_ = std::make_shared<AwsSdkClientFactory>(shared_aws().client(), stand_in::aws_test_environment(home_));
        workspace_ = std::make_unique<AwsS3Workspace>(factory_);
    }
    std::map<std::string, std::string> stored() override {
        auto s3 = factory_->s3(profile_);
        std::map<std::string, std::string> out;
        std::optional<std::string> token;
        for (;;) {
            const S3ObjectsPage page = s3->list_objects_v2(bucket(), prefix() + "/", token);
            for (const std::string& key : page.keys)
                out[key.substr(prefix().size() + 1)] = sha256_hex(s3->get_object(bucket(), key));
            if (!page.is_truncated) return out;
            token = page.next_continuation_token;
        }
    }
    std::string stored_name_of(const std::string& path) const override { return "bundle/" + path; }
    std::string selection_name_of(const std::string& name) const override { return name; }
    std::string put_output(const std::string& name, const std::string& bytes) override {
        write(name, bytes, sha256_hex(bytes));
        return selection_name_of(name);
    }
    void tamper(const std::string& name, Tampering how) override {
        // Other bytes under the key, the digest the job recorded kept.
        const std::string key = prefix() + "/outputs/" + name;
        auto s3 = factory_->s3(profile_);
        const std::string held = s3->get_object(bucket(), key);
        const std::string recorded = s3->head_object(bucket(), key).metadata.at(std::string(METADATA_SHA256_KEY));
        std::string changed = held;
        if (how == Tampering::content)
            changed[changed.size() / 2] ^= 0x01;
        else
            changed += "x";
        write(name, changed, recorded);
    }
    SyncResult fetch(const ArtifactSelection& selection, const fs::path& destination) override {
        return run(workspace_->fetch_files(stage_, selection, destination));
    }
    bool cleanup() override { return run(workspace_->cleanup_stage(stage_)); }
    bool restores_stages() const override { return true; }
    void take_back(const std::string& address) override {
        CloudStage persisted = stage_;
        persisted.uri = address;
        workspace_->restore_stage(persisted, profile_);
    }
    std::vector<std::string> foreign_addresses() const override {
        const std::string own = "/stages/" + stage_id_.str();
        return {"s3://" + profile_.s3_bucket + "-other/quvela" + own, "s3://" + profile_.s3_bucket + "/elsewhere" + own,
                "s3://" + profile_.s3_bucket + "/quvela/stages/" + Uuid::random_v4().str(),
                "s3://" + profile_.s3_bucket + "/quvela" + own + "/../../" + Uuid::random_v4().str()};
    }

private:
    S3Bucket bucket() const { return {profile_.s3_bucket, std::nullopt}; }
    std::string prefix() const { return "quvela/stages/" + stage_id_.str(); }
    void write(const std::string& name, const std::string& bytes, const std::string& digest) const {
        factory_->s3(profile_)->put_object(bucket(), {.key = prefix() + "/outputs/" + name,
                                                      .body = bytes,
                                                      .checksum_sha256 = checksum_sha256(sha256_hex(bytes)),
                                                      .metadata = {{std::string(METADATA_SHA256_KEY), digest}}});
    }

    fs::path home_;
    AwsBatchProfileConfig profile_;
    Uuid stage_id_ = Uuid::random_v4();
    std::shared_ptr<AwsSdkClientFactory> factory_;
    std::unique_ptr<AwsS3Workspace> workspace_;
    CloudStage stage_;
};

INSTANTIATE_TEST_SUITE_P(S3, WorkspaceConformance,
                         ::testing::Values(WorkspaceConformanceParam{
                             "s3",
                             [](const fs::path& scratch) { return std::make_unique<S3WorkspaceHarness>(scratch); }}),
                         WorkspaceConformanceParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::aws
