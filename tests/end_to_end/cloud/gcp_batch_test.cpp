// Google Cloud Batch from end to end: the real control-plane program, driven
// over HTTP, with a gcp_batch profile against the Google stand-in: a demo job
// staged to Cloud Storage and run by the static worker through the fake
// Batch, its lines read back from the fake Cloud Logging as events, its
// artifacts fetched and verified; a cancel; a control plane killed in the
// middle of a job whose events still arrive once each; and the same stage
// run again, writing other bytes, which the worker refuses. The program
// knows only the production names: it runs in a mount namespace whose host
// map sends them to the stand-in, trusting the test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "end_to_end/cloud/managed_batch_end_to_end.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e::gcp {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
namespace stand_in = quvela::cloud::testing;
using namespace std::chrono_literals;
using api::testing::Reply;
using api::testing::ServerProcess;
using stand_in::shared_gcp;

Json control(const std::string& path, const Json& body) { return shared_gcp().control(path, body); }

const fs::path PROGRAM = qt::control_plane_program();
constexpr const char* PROJECT = "quvela-test";
constexpr const char* REGION = "us-central1";
// The fake Batch's jobs, as a value: a loop over a member of the answer
// must not outlive it.
Json batch_jobs() { return control("/_gcp_batch/state", Json::object()).at("jobs"); }

Json batch_job(const std::string& name) {
    const Json jobs = batch_jobs();
    for (const Json& j : jobs.as_array())
        if (j.at("name").as_string() == name) return j;
    return Json::object();
}

std::string batch_state(const std::string& name) {
    const Json job = batch_job(name);
    const Json* status = job.find("status");
    return status ? status->at("state").as_string() : "";
}

class GcpBatchEndToEnd : public testing::ManagedBatchEndToEnd {
protected:
    // The image's PATH puts the jobs' "python3" first.
    static void SetUpTestSuite() {
        static qt::TempDir shared;
        bin_ = shared.path() / "bin";
        hold_ = shared.path() / "hold";
        other_ = shared.path() / "other";
        testing::write_job_python3(bin_, hold_, other_);
        for (const auto& [name, value] : stand_in::gcs_test_environment(shared.path() / "credentials").variables)
            if (name == "GOOGLE_APPLICATION_CREDENTIALS") credentials_ = value;
        control("/_gcp_batch/settings",
                Json::object({{"run_commands", Json(true)},
                              {"environment", Json::object({{"PATH", Json(bin_.string() + ":/usr/bin:/bin")}})}}));
    }
    static fs::path bin_, hold_, other_;
    static std::string credentials_;

    qt::TempDir dir;

    GcpBatchEndToEnd() { server = start(); }
    void TearDown() override {
        fs::remove(hold_);
        fs::remove(other_);
    }
    std::string provider_jobs() override { return write_json(batch_jobs()); }

    std::unique_ptr<ServerProcess> start() {
        const fs::path launcher = dir.path() / "control-plane";
        if (!fs::exists(launcher)) shared_gcp().write_launcher(launcher, PROGRAM);
        // Cloud Logging's settling margin, shortened: the fake shows each
        // line at once.
        return std::make_unique<ServerProcess>(
            launcher, dir.path() / "cp",
            std::vector<std::string>{"GOOGLE_APPLICATION_CREDENTIALS=" + credentials_,
                                     "QUVELA_TEST_GCP_LOG_SETTLING_SECONDS=0.5"});
    }

    std::string create_profile() {
        return ManagedBatchEndToEnd::create_profile(
            "Google Cloud Batch", "gcp_batch",
            Json::object({{"project_id", Json(PROJECT)},
                          {"region", Json(REGION)},
                          {"gcs_bucket", Json("quvela-e2e-stages")},
                          {"default_image", Json("us-docker.pkg.dev/quvela/runtime@sha256:" + std::string(64, 'a'))},
                          {"machine_type", Json("e2-standard-4")},
                          {"poll_interval_seconds", Json(0.2)},
                          {"cancel_timeout_seconds", Json(10.0)}}));
    }
};

fs::path GcpBatchEndToEnd::bin_;
fs::path GcpBatchEndToEnd::hold_;
fs::path GcpBatchEndToEnd::other_;
std::string GcpBatchEndToEnd::credentials_;

TEST_F(GcpBatchEndToEnd, ADemoJobRunsOnTheWorkerAndItsStageRunAgainWithOtherBytesIsRefused) {
    const std::string profile = create_profile();
    ready_capabilities(profile, "Google Cloud Batch", "gcp_batch");

    const auto [job, state, stream] = run_followed(profile);
    ASSERT_EQ(state, "succeeded") << describe(job);
    ASSERT_FALSE(stream.empty()) << "the stream did not end";

    const std::vector<std::string> messages = provider_messages(job);
    ASSERT_FALSE(messages.empty()) << describe(job);
    EXPECT_EQ(messages.back(), "Job state is set from RUNNING to SUCCEEDED.");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "the job's python3 starts"), 1) << describe(job);
    expect_stream_of_every_event(job, stream);
    expect_verified_artifacts(job);
    // The program and the worker asked for the map's names only: none of a name server.
    EXPECT_EQ(shared_gcp().host_map->queries_received(), 0);
    // The worker's token came from the metadata server, the program's from
    // its service account's key.
    std::set<std::string> grants;
    for (const Json& token : shared_gcp().tokens()) grants.insert(token.at("grant").as_string());
    EXPECT_TRUE(grants.contains("metadata"));
    EXPECT_TRUE(grants.contains("urn:ietf:params:oauth:grant-type:jwt-bearer"));

    // The same task again, as a retry of the provider's would run it, with
    // a result manifest of other bytes: the stage's outputs are written
    // once, so the worker fails with 70 and nothing of the first run changes.
    const std::string provider = provider_job_id(job);
    const Json before = control("/_gcs/objects", Json::object());
    std::ofstream(other_) << "";
    const std::string again = provider.substr(0, provider.rfind('/') + 1) + "quvela-e2e-again";
    control("/_gcp_batch/rerun", Json::object({{"name", Json(provider)}, {"job_id", Json("quvela-e2e-again")}}));
    ASSERT_TRUE(qt::eventually(
        [&] {
            const std::string state = batch_state(again);
            return state == "SUCCEEDED" || state == "FAILED";
        },
        120s, 100ms))
        << write_json(batch_job(again));
    ASSERT_EQ(batch_state(again), "FAILED") << write_json(batch_job(again));
    const Json failed = batch_job(again);
    const Json& events_of_again = failed.at("status").at("statusEvents");
    EXPECT_THAT(events_of_again.at(events_of_again.size() - 1).at("description").as_string(),
                ::testing::HasSubstr("with exit code 70.")) << write_json(failed);
    EXPECT_EQ(write_json(control("/_gcs/objects", Json::object())), write_json(before));
    expect_verified_artifacts(job);
}

TEST_F(GcpBatchEndToEnd, CancelEndsTheRunningTask) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms))
        << describe(job);
    const Reply canceled = server->post("/api/v1/jobs/" + job + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    // Batch ended the task's process: it never got past the hold.
    const Json history = control("/_gcp_batch/state", Json::object()).at("history").at(provider_job_id(job));
    std::vector<std::string> states;
    for (const Json& s : history.as_array()) states.push_back(s.as_string());
    EXPECT_THAT(states, ::testing::ElementsAre("SCHEDULED", "RUNNING", "CANCELLATION_IN_PROGRESS", "CANCELLED"));
    EXPECT_THAT(provider_messages(job),
                ::testing::Not(::testing::Contains("Job state is set from RUNNING to SUCCEEDED.")));
}

TEST_F(GcpBatchEndToEnd, AControlPlaneKilledMidJobResumesAndEveryEventArrivesOnce) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms))
        << describe(job);
    EXPECT_EQ(state_of(job), "running");
    const std::string provider = provider_job_id(job);
    server->kill_now();
    fs::remove(hold_);  // the task goes on and ends while nobody watches
    ASSERT_TRUE(qt::eventually([&] { return batch_state(provider) == "SUCCEEDED"; }, 120s, 100ms))
        << write_json(batch_job(provider));
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const std::vector<std::string> messages = provider_messages(job);
    for (const char* line : {"the job's python3 starts", "waiting for the hold",
                             "Job state is set from RUNNING to SUCCEEDED."})
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line << "\n" << describe(job);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Job state is set from RUNNING to SUCCEEDED.");
    expect_verified_artifacts(job);
}

}  // namespace
}  // namespace quvela::e2e::gcp
