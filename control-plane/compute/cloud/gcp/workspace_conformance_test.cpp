// The Cloud Storage stage workspace under the promises every stage
// workspace keeps, against the fake Cloud Storage of the Google stand-in.
#include <memory>

#include "compute/cloud/gcp/workspace.hpp"
#include "portable/stage_layout.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/compute/workspace_conformance_suite.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using compute::testing::WorkspaceConformance;
using stand_in::shared_gcp;

// Gives the shared suite its store-specific steps. The list, read and write helpers go through the
// storage client straight to the bucket, so the suite can inspect or spoil objects without the
// workspace under test. workspace_, profile_ and stage_id_ come from the base class.
class GcsWorkspaceHarness final
    : public compute::testing::ObjectStoreHarness<GcsWorkspace, CloudStage, GcpBatchProfileConfig> {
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

    // The old workspace takes its in-memory stages with it; the bucket, the profile and home_
    // stay, as they would for a new process.
    void restart() override {
        factory_ =
            std::make_shared<GoogleCloudClientFactory>(shared_gcp().client(), stand_in::gcs_test_environment(home_));
        workspace_ = std::make_unique<GcsWorkspace>(factory_);
    }
    // Each address differs from the stage's own in one part: the bucket, the object prefix, the
    // stage id, then the scheme.
    std::vector<std::string> foreign_addresses() const override {
        const std::string own = "/stages/" + stage_id_.str();
        return {"gs://" + profile_.gcs_bucket + "-other/quvela" + own,
                "gs://" + profile_.gcs_bucket + "/elsewhere" + own,
                "gs://" + profile_.gcs_bucket + "/quvela/stages/" + Uuid::random_v4().str(),
                "s3://" + profile_.gcs_bucket + "/quvela" + own};
    }

private:
    // Follows the page tokens until a page comes without one, so a short page size cannot hide
    // objects.
    std::vector<std::string> list(const std::string& prefix) override {
        auto storage = factory_->storage(profile_);
        std::vector<std::string> out;
        std::optional<std::string> token;
        for (;;) {
            const GcsObjectsPage page = storage->list(profile_.gcs_bucket, prefix, token);
            for (const GcsObject& object : page.items) out.push_back(object.name);
            if (!page.next_page_token) return out;
            token = page.next_page_token;
        }
    }
    std::string read(const std::string& object) override {
        return factory_->storage(profile_)->read(profile_.gcs_bucket, object);
    }
    // at() throws when the object carries no digest, so a missing one is not taken for an empty
    // value.
    std::string recorded_sha256(const std::string& object) override {
        return factory_->storage(profile_)
            ->get_metadata(profile_.gcs_bucket, object)
            .metadata.at(std::string(stage_layout::METADATA_SHA256_KEY));
    }
    // Over what the name held, a new generation.
    void write(const std::string& object, const std::string& bytes, const std::string& sha256) override {
        // The MD5 is taken from the real bytes while the SHA-256 is the caller's, so an upload
        // whose recorded digest does not fit its content is still accepted.
        factory_->storage(profile_)->insert(profile_.gcs_bucket,
                                            {.name = object,
                                             .body = bytes,
                                             .md5_base64 = md5_base64(bytes),
                                             .metadata = {{std::string(stage_layout::METADATA_SHA256_KEY), sha256}},
                                             .content_type = std::nullopt,
                                             .if_generation_match = std::nullopt});
    }

    fs::path home_;
    std::shared_ptr<GoogleCloudClientFactory> factory_;
};

INSTANTIATE_TEST_SUITE_P(CloudStorage, WorkspaceConformance,
                         ::testing::Values(compute::testing::workspace_param<GcsWorkspaceHarness>("gcs")),
                         compute::testing::WorkspaceConformanceParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::gcp
