// The Blob stage workspace under the promises every stage workspace keeps,
// against Azurite under the production account name.
#include <memory>

#include "compute/cloud/azure/workspace.hpp"
#include "portable/endpoints.hpp"
#include "portable/stage_layout.hpp"
#include "support/cloud/azure_stand_in.hpp"
#include "support/compute/workspace_conformance_suite.hpp"

namespace quvela::compute::cloud::azure {
namespace {

using compute::testing::WorkspaceConformance;
using quvela::cloud::testing::shared_azure;

// Gives the shared suite direct access to the container next to the workspace under test, so it
// can inspect and plant blobs without going through the code it judges.
class BlobWorkspaceHarness final
    : public compute::testing::ObjectStoreHarness<AzureBlobWorkspace, CloudStage, AzureBatchProfileConfig> {
public:
    // The order matters: the settings come before the first client is made, and restart must have
    // built the factory before the container can be created through it.
    BlobWorkspaceHarness() {
        shared_azure().set_settings();
        profile_.account_url = "https://quvela.westeurope.batch.azure.com";
        profile_.blob_account_url = quvela::cloud::testing::AZURE_TEST_BLOB_URL;
        profile_.pool_id = "pool";
        // A random suffix of 8 characters gives each harness its own container, so tests do not
        // see one another's blobs.
        profile_.blob_container = "conf-" + Uuid::random_v4().str().substr(0, 8);
        restart();
        factory_->blob(profile_)->create_container(profile_.blob_container);
    }

    // A new workspace starts with no known stages, as after a process restart, while the profile
    // and the stored blobs remain. Stages made earlier must then be restored before use.
    void restart() override {
        factory_ =
            std::make_shared<AzureSdkClientFactory>(shared_azure().client(), shared_azure().secret_environment());
        workspace_ = std::make_unique<AzureBlobWorkspace>(factory_);
    }
    // Each address departs from the stage's own in one part: first the account, then the
    // container, then the object prefix, and last the stage id.
    std::vector<std::string> foreign_addresses() const override {
        const std::string own = "/stages/" + stage_id_.str();
        const std::string account = profile_.blob_account_url;
        return {"https://other.blob.core.windows.net/" + profile_.blob_container + "/quvela" + own,
                account + "/" + profile_.blob_container + "-other/quvela" + own,
                account + "/" + profile_.blob_container + "/elsewhere" + own,
                account + "/" + profile_.blob_container + "/quvela/stages/" + Uuid::random_v4().str()};
    }

private:
    // Follows the markers through all pages, so a listing longer than one page is returned whole.
    std::vector<std::string> list(const std::string& prefix) override {
        auto blob = factory_->blob(profile_);
        std::vector<std::string> out;
        std::optional<std::string> marker;
        for (;;) {
            const BlobPage page = blob->list_blobs(profile_.blob_container, prefix, marker);
            for (const BlobItem& item : page.items) out.push_back(item.name);
            if (!page.next_marker) return out;
            marker = page.next_marker;
        }
    }
    std::string read(const std::string& object) override {
        auto blob = factory_->blob(profile_);
        const std::int64_t size = blob->get_properties(profile_.blob_container, object).size;
        // An empty blob has no first byte to name in a range, so it is answered without a request.
        return size == 0 ? std::string() : blob->get_range(profile_.blob_container, object, 0, size);
    }
    std::string recorded_sha256(const std::string& object) override {
        // Throws when the key is missing, so an object stored without its digest fails the test
        // that asks for it.
        return factory_->blob(profile_)
            ->get_properties(profile_.blob_container, object)
            .metadata.at(std::string(stage_layout::AZURE_METADATA_SHA256_KEY));
    }
    // Passes false where the workspace passes true for a create-only put, and takes the digest as
    // given, so it can plant a blob whose digest does not fit its bytes.
    void write(const std::string& object, const std::string& bytes, const std::string& sha256) override {
        factory_->blob(profile_)->put_blob(profile_.blob_container, object, bytes,
                                           {{std::string(stage_layout::AZURE_METADATA_SHA256_KEY), sha256}}, false);
    }

    std::shared_ptr<AzureSdkClientFactory> factory_;
};

INSTANTIATE_TEST_SUITE_P(Blob, WorkspaceConformance,
                         ::testing::Values(compute::testing::workspace_param<BlobWorkspaceHarness>("blob")),
                         compute::testing::WorkspaceConformanceParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::azure
