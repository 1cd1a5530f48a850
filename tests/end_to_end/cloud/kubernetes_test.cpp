// Kubernetes from end to end: the real control-plane program, driven over
// HTTP, with a kubernetes profile against the API stand-in, whose Jobs run
// the bundle in a directory standing for the claim and whose exec runs the
// transfer helper of this build there: a demo job staged on the claim, run,
// its log lines read back as events and its artifacts fetched and verified;
// a cancel; a control plane killed in the middle of a job, and one killed
// while it fetched the results; and a Job the cluster removed after its
// time-to-live while no control plane was running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "end_to_end/cloud/managed_batch_end_to_end.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e::kubernetes {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
namespace stand_in = quvela::cloud::testing;
using namespace std::chrono_literals;
using api::testing::Reply;
using api::testing::ServerProcess;
using stand_in::shared_kube;

const fs::path PROGRAM = qt::control_plane_program();
const std::string IMAGE = "registry.test/quvela/runtime@sha256:" + std::string(64, 'e');
constexpr const char* REMOVED_FINISHED =
    "Kubernetes Job was removed before its end was seen; its stage holds result-manifest.json.";

// The Job as the stand-in holds it once its Pod's process has ended.
Json finished_job(const std::string& name) {
    return shared_kube().hook("wait", Json::object({{"namespace", Json("quvela")}, {"job", Json(name)}}));
}

// The sub-commands the helper Pods were asked to run, in order.
std::vector<std::string> helper_commands() {
    std::vector<std::string> out;
    const Json execs = shared_kube().hook("execs");
    for (const Json& exec : execs.as_array()) out.push_back(exec.at("argv").at(1).as_string());
    return out;
}

class KubernetesEndToEnd : public testing::ManagedBatchEndToEnd {
protected:
    // The image's search path puts the jobs' "python3" first, then the
    // transfer helper.
    static void SetUpTestSuite() {
        static qt::TempDir shared;
        bin_ = shared.path() / "bin";
        hold_ = shared.path() / "hold";
        testing::write_job_python3(bin_, hold_, shared.path() / "never");
        kubeconfig_ = shared.path() / "kube" / "config";
        shared_kube().write_kubeconfig(kubeconfig_, stand_in::KubeAuth::token);
        shared_kube().hook(
            "settings",
            Json::object({{"path", Json(bin_.string() + ":" + fs::path(QUVELA_PVC_TRANSFER).parent_path().string() +
                                        ":/usr/bin:/bin")},
                          {"exec", Json::object()}}));
    }
    static fs::path bin_, hold_, kubeconfig_;

    qt::TempDir dir;

    KubernetesEndToEnd() {
        shared_kube().hook("reset");
        server = start();
    }
    void TearDown() override {
        fs::remove(hold_);
        shared_kube().hook("clock", Json::object({{"now", Json()}}));
        shared_kube().hook("settings", Json::object({{"exec", Json::object()}, {"foreground_seconds", Json(0)}}));
    }
    std::string provider_jobs() override {
        std::string out;
        for (const Json& call : shared_kube().calls())
            out += call.at("method").as_string() + " " + call.at("path").as_string() + "\n";
        return out;
    }

    std::unique_ptr<ServerProcess> start() {
        return std::make_unique<ServerProcess>(PROGRAM, dir.path() / "cp",
                                               std::vector<std::string>{"KUBECONFIG=" + kubeconfig_.string()});
    }

    std::string create_profile() {
        return ManagedBatchEndToEnd::create_profile("Kubernetes", "kubernetes",
                                                    Json::object({{"namespace", Json("quvela")},
                                                                  {"default_image", Json(IMAGE)},
                                                                  {"persistent_volume_claim", Json("workspace")},
                                                                  {"ttl_seconds_after_finished", Json(60)},
                                                                  {"transfer_timeout_seconds", Json(60.0)},
                                                                  {"poll_interval_seconds", Json(0.2)},
                                                                  {"cancel_timeout_seconds", Json(10.0)}}));
    }

    // The job's stage directory on the claim: "runs/" and the stage id,
    // whose first 20 hexadecimal digits name the Job.
    fs::path stage_of(const std::string& provider) {
        const std::string digits = provider.substr(std::string("quvela-").size());
        for (const fs::directory_entry& entry :
             fs::directory_iterator(shared_kube().volumes() / "workspace" / "runs")) {
            std::string name = entry.path().filename().string();
            std::erase(name, '-');
            if (name.starts_with(digits)) return entry.path();
        }
        return {};
    }

    void expect_log_lines_once(const std::string& job, std::initializer_list<const char*> lines) {
        const std::vector<std::string> messages = provider_messages(job);
        for (const char* line : lines)
            EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line << "\n" << describe(job);
    }
};

fs::path KubernetesEndToEnd::bin_;
fs::path KubernetesEndToEnd::hold_;
fs::path KubernetesEndToEnd::kubeconfig_;

TEST_F(KubernetesEndToEnd, ADemoJobIsStagedOnTheClaimRunAndItsArtifactsVerified) {
    const std::string profile = create_profile();
    const Json capabilities = ready_capabilities(profile, "Kubernetes 1.29.3", "kubernetes");
    EXPECT_EQ(write_json(capabilities.at("queues")), R"(["quvela"])");
    EXPECT_EQ(write_json(capabilities.at("features")),
              R"(["job_api","namespace_scope","persistent_workspace","pod_events"])");

    const auto [job, state, stream] = run_followed(profile);
    ASSERT_EQ(state, "succeeded") << describe(job);
    ASSERT_FALSE(stream.empty()) << "the stream did not end";
    expect_log_lines_once(job, {"the job's python3 starts"});
    const std::vector<std::string> messages = provider_messages(job);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Job completed") << describe(job);
    expect_stream_of_every_event(job, stream);
    expect_verified_artifacts(job);

    // The bundle was unpacked on the claim, and the job wrote there.
    const fs::path stage = stage_of(provider_job_id(job));
    ASSERT_FALSE(stage.empty()) << provider_jobs();
    EXPECT_TRUE(fs::is_regular_file(stage / "manifest.json"));
    EXPECT_TRUE(fs::is_regular_file(stage / ".quvela-stage.json"));
    EXPECT_TRUE(fs::is_regular_file(stage / "result-manifest.json"));
    EXPECT_THAT(helper_commands(), ::testing::ElementsAre("receive-status", "receive", "send", "send"));
}

TEST_F(KubernetesEndToEnd, CancelEndsTheRunningJob) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms)) << describe(job);
    const Reply canceled = server->post("/api/v1/jobs/" + job + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    // Marked, then deleted with its Pod: the process never got past the hold.
    const std::string provider = provider_job_id(job);
    bool marked = false, deleted = false;
    for (const Json& call : shared_kube().calls()) {
        const std::string line = call.at("method").as_string() + " " + call.at("path").as_string();
        marked = marked || line.starts_with("POST /api/v1/namespaces/quvela/configmaps");
        deleted = deleted || (marked && line.starts_with("DELETE /apis/batch/v1/namespaces/quvela/jobs/" + provider));
    }
    EXPECT_TRUE(deleted) << provider_jobs();
    EXPECT_FALSE(fs::exists(stage_of(provider) / "result-manifest.json"));
}

// A cluster that keeps the canceled Job while its Pod terminates: the stopped
// Pod counts as failed meanwhile, and the run still ends canceled.
TEST_F(KubernetesEndToEnd, ACanceledJobStillUnderForegroundDeletionEndsCanceled) {
    shared_kube().hook("settings", Json::object({{"foreground_seconds", Json(600)}}));
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms)) << describe(job);
    const Reply canceled = server->post("/api/v1/jobs/" + job + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    EXPECT_EQ(wait_end(job), "canceled") << describe(job);
}

TEST_F(KubernetesEndToEnd, AControlPlaneKilledMidJobResumesAndEveryEventArrivesOnce) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms)) << describe(job);
    EXPECT_EQ(state_of(job), "running");
    const std::string provider = provider_job_id(job);
    server->kill_now();
    fs::remove(hold_);  // the Job goes on and ends while nobody watches
    finished_job(provider);
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    expect_log_lines_once(job, {"the job's python3 starts", "waiting for the hold", "Job completed"});
    EXPECT_EQ(provider_messages(job).back(), "Job completed");
    expect_verified_artifacts(job);
}

TEST_F(KubernetesEndToEnd, AControlPlaneKilledWhileFetchingResultsCompletesThemOnRestart) {
    const std::string profile = create_profile();
    // The first fetch from the claim hangs: the control plane dies in it.
    shared_kube().hook("settings", Json::object({{"exec", Json::object({{"stall", Json("send")}})}}));
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually(
        [&] {
            const std::vector<std::string> commands = helper_commands();
            return std::find(commands.begin(), commands.end(), "send") != commands.end();
        },
        180s, 100ms))
        << describe(job);
    server->kill_now();
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    expect_log_lines_once(job, {"the job's python3 starts", "Job completed"});
    expect_verified_artifacts(job);
}

TEST_F(KubernetesEndToEnd, AJobRemovedByItsTimeToLiveWhileNobodyWatchedIsFinalised) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms)) << describe(job);
    const std::string provider = provider_job_id(job);
    server->kill_now();
    fs::remove(hold_);
    finished_job(provider);
    // Past the profile's time-to-live of a minute: the cluster removes the
    // Job, its Pod and its log.
    shared_kube().hook("clock", Json::object({{"advance", Json(120)}}));
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const std::vector<std::string> messages = provider_messages(job);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), REMOVED_FINISHED) << describe(job);
    expect_log_lines_once(job, {"the job's python3 starts", "waiting for the hold", REMOVED_FINISHED});
    expect_verified_artifacts(job);
}

}  // namespace
}  // namespace quvela::e2e::kubernetes
