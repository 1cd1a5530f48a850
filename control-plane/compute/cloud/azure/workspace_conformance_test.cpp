// The Blob stage workspace under the promises every stage workspace keeps,
// against Azurite under the production account name.
#include <memory>

#include "compute/cloud/azure/workspace.hpp"
#include "compute/cloud/endpoints.hpp"
#include "core/digest.hpp"
#include "support/cloud/azure_stand_in.hpp"
#include "support/compute/workspace_conformance_suite.hpp"
#include "support/run_loop.hpp"

namespace quvela::compute::cloud::azure {
namespace {

namespace fs = std::filesystem;
using compute::testing::Tampering;
using compute::testing::WorkspaceConformance;
using compute::testing::WorkspaceConformanceParam;
using compute::testing::WorkspaceHarness;
using quvela::cloud::testing::shared_azure;
using quvela::testing::run;

class BlobWorkspaceHarness final : public WorkspaceHarness {
public:
    BlobWorkspaceHarness() {
        shared_azure().set_settings();
        profile_.account_url = "https://quvela.westeurope.batch.azure.com";
        profile_.blob_account_url = quvela::cloud::testing::AZURE_TEST_BLOB_URL;
        profile_.pool_id = "pool";
        profile_.blob_container = "conf-" + Uuid::random_v4().str().substr(0, 8);
        restart();
        factory_->blob(profile_)->create_container(profile_.blob_container);
    }

    std::string stage(const JobBundle& bundle) override {
        stage_ = run(workspace_->stage_bundle(bundle, profile_, stage_id_));
        return stage_.uri;
    }
    void restart() override {
        factory_ =
            std::make_shared<AzureSdkClientFactory>(shared_azure().client(), shared_azure().secret_environment());
        workspace_ = std::make_unique<AzureBlobWorkspace>(factory_);
    }
    std::map<std::string, std::string> stored() override {
        auto blob = factory_->blob(profile_);
        std::map<std::string, std::string> out;
        std::optional<std::string> marker;
        for (;;) {
            const BlobPage page = blob->list_blobs(profile_.blob_container, prefix() + "/", marker);
            for (const BlobItem& item : page.items)
                out[item.name.substr(prefix().size() + 1)] = sha256_hex(read(item.name));
            if (!page.next_marker) return out;
            marker = page.next_marker;
        }
    }
    std::string stored_name_of(const std::string& path) const override { return "bundle/" + path; }
    std::string selection_name_of(const std::string& name) const override { return name; }
    std::string put_output(const std::string& name, const std::string& bytes) override {
        write(name, bytes, sha256_hex(bytes));
        return selection_name_of(name);
    }
    void tamper(const std::string& name, Tampering how) override {
        // Other bytes under the name, the digest the job recorded kept.
        const std::string full = prefix() + "/outputs/" + name;
        std::string changed = read(full);
        const std::string recorded = factory_->blob(profile_)
                                         ->get_properties(profile_.blob_container, full)
                                         .metadata.at(std::string(AZURE_METADATA_SHA256_KEY));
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
        const std::string account = profile_.blob_account_url;
        return {"https://other.blob.core.windows.net/" + profile_.blob_container + "/quvela" + own,
                account + "/" + profile_.blob_container + "-other/quvela" + own,
                account + "/" + profile_.blob_container + "/elsewhere" + own,
                account + "/" + profile_.blob_container + "/quvela/stages/" + Uuid::random_v4().str()};
    }

private:
    std::string prefix() const { return "quvela/stages/" + stage_id_.str(); }
    std::string read(const std::string& name) const {
        auto blob = factory_->blob(profile_);
        const std::int64_t size = blob->get_properties(profile_.blob_container, name).size;
        return size == 0 ? std::string() : blob->get_range(profile_.blob_container, name, 0, size);
    }
    void write(const std::string& name, const std::string& bytes, const std::string& digest) const {
        factory_->blob(profile_)->put_blob(profile_.blob_container, prefix() + "/outputs/" + name, bytes,
                                           {{std::string(AZURE_METADATA_SHA256_KEY), digest}}, false);
    }

    AzureBatchProfileConfig profile_;
    Uuid stage_id_ = Uuid::random_v4();
    std::shared_ptr<AzureSdkClientFactory> factory_;
    std::unique_ptr<AzureBlobWorkspace> workspace_;
    CloudStage stage_;
};

INSTANTIATE_TEST_SUITE_P(Blob, WorkspaceConformance,
                         ::testing::Values(WorkspaceConformanceParam{
                             "blob", [](const fs::path&) { return std::make_unique<BlobWorkspaceHarness>(); }}),
                         WorkspaceConformanceParam::name_of);

}  // namespace
}  // namespace quvela::compute::cloud::azure
