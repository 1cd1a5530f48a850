// The Cloud Storage stage workspace under the promises every stage
// workspace keeps, against the fake Cloud Storage of the Google stand-in.
#include <memory>

#include "compute/cloud/gcp/workspace.hpp"
#include "core/digest.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/compute/workspace_conformance_suite.hpp"
#include "support/run_loop.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using compute::testing::Tampering;
using compute::testing::WorkspaceConformance;
using compute::testing::WorkspaceConformanceParam;
using compute::testing::WorkspaceHarness;
using quvela::testing::run;
using stand_in::shared_gcp;

class GcsWorkspaceHarness final : public WorkspaceHarness {
public:
    explicit GcsWorkspaceHarness(const fs::path& scratch) : home_(scratch / "home") {
        shared_gcp().server->clear_faults();
        shared_gcp().set_storage_settings(Json::object());
        profile_.project_id = "quvela-test";
        profile_.region = "us-central1";
        profile_.gcs_bucket = "conf-" + Uuid::random_v4().str().substr(0, 8);
        profile_.default_image = "us-docker.pkg.dev/quvela/worker:1";
        restart();
    }

    std::string stage(const JobBundle& bundle) override {
        stage_ = run(workspace_->stage_bundle(bundle, profile_, stage_id_));
        return stage_.uri;
    }
    void restart() override {
        factory_ =
            std::make_shared<GoogleCloudClientFactory>(shared_gcp().client(), stand_in::gcs_test_environment(home_));
        workspace_ = std::make_unique<GcsWorkspace>(factory_);
    }
    std::map<std::string, std::string> stored() override {
        auto storage = factory_->storage(profile_);
        std::map<std::string, std::string> out;
        std::optional<std::string> token;
        for (;;) {
            const GcsObjectsPage page = storage->list(profile_.gcs_bucket, prefix() + "/", token);
            for (const GcsObject& object : page.items)
                out[object.name.substr(prefix().size() + 1)] =
                    sha256_hex(storage->read(profile_.gcs_bucket, object.name));
            if (!page.next_page_token) return out;
            token = page.next_page_token;
        }
    }
    std::string stored_name_of(const std::string& path) const override { return "bundle/" + path; }
    std::string selection_name_of(const std::string& name) const override { return name; }
    std::string put_output(const std::string& name, const std::string& bytes) override {
        write(name, bytes, sha256_hex(bytes));
        return selection_name_of(name);
    }
    void tamper(const std::string& name, Tampering how) override {
        // A new generation with other bytes and the digest the job recorded.
        const std::string object = prefix() + "/outputs/" + name;
        auto storage = factory_->storage(profile_);
        std::string changed = storage->read(profile_.gcs_bucket, object);
        const std::string recorded =
            storage->get_metadata(profile_.gcs_bucket, object).metadata.at(std::string(METADATA_SHA256_KEY));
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
        return {"gs://" + profile_.gcs_bucket + "-other/quvela" + own,
                "gs://" + profile_.gcs_bucket + "/elsewhere" + own,
                "gs://" + profile_.gcs_bucket + "/quvela/stages/" + Uuid::random_v4().str(),
                "s3://" + profile_.gcs_bucket + "/quvela" + own};
    }

private:
    std::string prefix() const { return "quvela/stages/" + stage_id_.str(); }
    void write(const std::string& name, const std::string& bytes, const std::string& digest) const {
        factory_->storage(profile_)->insert(profile_.gcs_bucket,
                                            {.name = prefix() + "/outputs/" + name,
                                             .body = bytes,
                                             .md5_base64 = md5_base64(bytes),
                                             .metadata = {{std::string(METADATA_SHA256_KEY), digest}},
                                             .content_type = std::nullopt,
                                             .if_generation_match = std::nullopt});
    }

    fs::path home_;
    GcpBatchProfileConfig profile_;
    Uuid stage_id_ = Uuid::random_v4();
    std::shared_ptr<GoogleCloudClientFactory> factory_;
    std::unique_ptr<GcsWorkspace> workspace_;
    CloudStage stage_;
};

INSTANTIATE_TEST_SUITE_P(CloudStorage, WorkspaceConformance,
                         ::testing::Values(WorkspaceConformanceParam{
                             "gcs",
                             [](const fs::path& scratch) { return std::make_unique<GcsWorkspaceHarness>(scratch); }}),
                         WorkspaceConformanceParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::gcp
