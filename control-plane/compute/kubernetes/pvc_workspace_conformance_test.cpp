// The volume workspace under the promises every stage workspace keeps,
// against the API stand-in whose exec runs the real quvela-pvc-transfer in
// a directory standing for the claim.
#include <memory>

#include "compute/kubernetes/pvc_workspace.hpp"
#include "core/files.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "support/compute/workspace_conformance_suite.hpp"

namespace quvela::compute::kubernetes {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using compute::testing::Tampering;
using compute::testing::WorkspaceConformance;
using stand_in::shared_kube;

constexpr std::string_view CONFORMANCE_CLAIM = "workspace";

class PvcWorkspaceHarness final
    : public compute::testing::StageContextHarness<KubernetesPvcWorkspace, KubernetesStage, KubernetesProfileConfig> {
public:
    explicit PvcWorkspaceHarness(const fs::path& scratch) {
        const fs::path kubeconfig = scratch / "kube" / "config";
        shared_kube().write_kubeconfig(kubeconfig, stand_in::KubeAuth::token);
        environment_.variables = process::Environment{{"KUBECONFIG", kubeconfig.string()}, {"HOME", scratch.string()}};
        shared_kube().hook(
            "settings",
            Json::object({{"path", Json(fs::path(QUVELA_PVC_TRANSFER).parent_path().string() + ":/usr/bin:/bin")},
                          {"failing", Json::array()},
                          {"unpullable", Json::array()},
                          {"exec", Json::object()},
                          {"exec_protocols", Json::array({Json("v5.channel.k8s.io"), Json("v4.channel.k8s.io")})}}));
        shared_kube().hook("reset");
        profile_.namespace_ = "quvela";
        profile_.default_image = "registry.test/quvela/runtime:1";
        profile_.persistent_volume_claim = std::string(CONFORMANCE_CLAIM);
        profile_.transfer_timeout_seconds = 60;
        profile_.poll_interval_seconds = 0.05;
        restart();
    }
    ~PvcWorkspaceHarness() override { stop_tampering(); }

    void restart() override {
        auto factory = std::make_shared<OfficialKubernetesClientFactory>(environment_);
        workspace_ = std::make_unique<KubernetesPvcWorkspace>(std::make_shared<KubernetesExecPvcTransfer>(factory));
    }
    std::map<std::string, std::string> stored() override { return compute::testing::stored_files(directory()); }
    std::string stored_name_of(const std::string& path) const override { return path; }
    std::string selection_name_of(const std::string& name) const override { return "outputs/" + name; }
    std::string put_output(const std::string& name, const std::string& bytes) override {
        const fs::path path = directory() / "outputs" / name;
        fs::create_directories(path.parent_path());
        files::write_atomic(path, bytes, {.sync = false});
        return selection_name_of(name);
    }
    void tamper(const std::string&, Tampering how) override {
        // The volume holds no digest of an output: the helper vouches for
        // the archive it sends, and the stream is what arrives otherwise.
        const Json fault = how == Tampering::content
                               ? Json::object({{"corrupt", Json("send")}, {"times", Json(8)}})
                               : Json::object({{"cut", Json("send")}, {"stdout_bytes", Json(200)}, {"times", Json(8)}});
        shared_kube().hook("settings", Json::object({{"exec", fault}}));
    }
    void stop_tampering() override { shared_kube().hook("settings", Json::object({{"exec", Json::object()}})); }
    std::vector<std::string> foreign_addresses() const override {
        const std::string own = "runs/" + stage_id_.str();
        return {"pvc://other/" + own, "pvc://" + std::string(CONFORMANCE_CLAIM) + "/runs/" + Uuid::random_v4().str(),
                "pvc://" + std::string(CONFORMANCE_CLAIM) + "/" + own + "/../../etc"};
    }

private:
    // The stage directory as the address names it.
    void read_address(KubernetesStage& persisted, const std::string& address) const override {
        const std::string claim = "pvc://" + std::string(CONFORMANCE_CLAIM) + "/";
        if (address.starts_with(claim)) persisted.mount_subpath = address.substr(claim.size());
    }
    fs::path directory() const { return shared_kube().volumes() / CONFORMANCE_CLAIM / "runs" / stage_id_.str(); }

    KubeconfigEnvironment environment_;
};

INSTANTIATE_TEST_SUITE_P(KubernetesVolume, WorkspaceConformance,
                         ::testing::Values(compute::testing::workspace_param<PvcWorkspaceHarness>("pvc")),
                         compute::testing::WorkspaceConformanceParam::name_of);

}  // namespace
}  // namespace quvela::compute::kubernetes
