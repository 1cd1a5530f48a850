// AWS Batch from end to end: the real control-plane program, driven over
// HTTP, with an aws_batch profile against the AWS stand-in: its capabilities
// read from the queue and job definition, a demo job staged to S3 and run
// by the static worker through the fake Batch, its events followed and its
// artifacts fetched and verified; a cancel; and a control plane killed in
// the middle of a job whose events still arrive once each. The program
// knows only the production names: it runs in a mount namespace whose host
// map sends them to the stand-in, trusting the test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "end_to_end/cloud/managed_batch_end_to_end.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e::aws {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
namespace stand_in = quvela::cloud::testing;
using namespace std::chrono_literals;
using api::testing::Reply;
using api::testing::ServerProcess;
using stand_in::shared_aws;

const fs::path PROGRAM = qt::control_plane_program();
constexpr const char* QUEUE = "quvela-e2e";

Json control(const std::string& path, const Json& body) {
    https::Request request;
    request.method = "POST";
    request.url = shared_aws().server->url(path);
    request.body = write_json(body, JsonFormat::compact_utf8());
    return parse_json(shared_aws().client()->perform(request).body);
}

// The fake Batch's jobs, as a value: a loop over a member of the answer
// must not outlive it.
Json batch_jobs() { return control("/_batch/state", Json::object()).at("jobs"); }

class AwsBatchEndToEnd : public testing::ManagedBatchEndToEnd {
protected:
    // The queue and the job definition; the definition's PATH puts the
    // jobs' "python3" first.
    static void SetUpTestSuite() {
        static qt::TempDir shared;
        bin_ = shared.path() / "bin";
        hold_ = shared.path() / "hold";
        testing::write_job_python3(bin_, hold_, shared.path() / "never");
        shared_aws().set_settings(Json::object({{"owner", Json("123456789012")}, {"run_commands", Json(true)}}));
        control("/_batch/queues",
                Json::object(
                    {{"queues", Json::array({Json::object({{"jobQueueName", Json(QUEUE)},
                                                           {"state", Json("ENABLED")},
                                                           {"status", Json("VALID")}})})},
                     {"definitions",
                      Json::array({Json::object(
                          {{"jobDefinitionName", Json("quvela-runtime")},
                           {"revision", Json(1)},
                           {"status", Json("ACTIVE")},
                           {"platformCapabilities", Json::array({Json("FARGATE")})},
                           {"containerProperties",
                            Json::object({{"environment",
                                           Json::array({Json::object(
                                               {{"name", Json("PATH")},
                                                {"value", Json(bin_.string() + ":/usr/bin:/bin")}})})}})}})})}}));
    }
    static fs::path bin_, hold_;

    qt::TempDir dir;

    AwsBatchEndToEnd() { server = start(); }
    void TearDown() override { fs::remove(hold_); }
    std::string provider_jobs() override { return write_json(batch_jobs()); }

    std::unique_ptr<ServerProcess> start() {
        const fs::path launcher = dir.path() / "control-plane";
        if (!fs::exists(launcher)) shared_aws().write_launcher(launcher, PROGRAM);
        // CloudWatch's settling margin, shortened: the fake shows each line
        // at once.
        return std::make_unique<ServerProcess>(
            launcher, dir.path() / "cp",
            std::vector<std::string>{std::string("AWS_ACCESS_KEY_ID=") + stand_in::AWS_TEST_ACCESS_KEY,
                                     std::string("AWS_SECRET_ACCESS_KEY=") + stand_in::AWS_TEST_SECRET,
                                     "QUVELA_TEST_AWS_LOG_SETTLING_SECONDS=0.5"});
    }

    std::string create_profile() {
        return ManagedBatchEndToEnd::create_profile(
            "AWS Batch", "aws_batch",
            Json::object({{"region", Json("us-east-1")},
                          {"job_queue", Json(QUEUE)},
                          {"job_definition", Json("quvela-runtime:1")},
                          {"s3_bucket", Json(stand_in::AWS_WORKER_BUCKET)},
                          {"expected_bucket_owner", Json("123456789012")},
                          {"platform_capability", Json("FARGATE")},
                          {"poll_interval_seconds", Json(0.2)}}));
    }
};

fs::path AwsBatchEndToEnd::bin_;
fs::path AwsBatchEndToEnd::hold_;

TEST_F(AwsBatchEndToEnd, ADemoJobRunsOnTheWorkerWithItsEventsAndVerifiedArtifacts) {
    const std::string profile = create_profile();
    const Json snapshot = ready_capabilities(profile, "AWS Batch", "aws_batch");
    EXPECT_EQ(write_json(snapshot.at("queues")), std::string("[\"") + QUEUE + "\"]");

    const auto [job, state, stream] = run_followed(profile);
    ASSERT_EQ(state, "succeeded") << describe(job);
    ASSERT_FALSE(stream.empty()) << "the stream did not end";

    const std::vector<std::string> messages = provider_messages(job);
    ASSERT_FALSE(messages.empty()) << describe(job);
    EXPECT_EQ(messages.back(), "AWS Batch state: SUCCEEDED");
    EXPECT_THAT(messages, ::testing::Contains("the job's python3 starts")) << describe(job);
    expect_stream_of_every_event(job, stream);
    expect_verified_artifacts(job);
    // The program and the worker asked for the map's names only: none of a name server.
    EXPECT_EQ(shared_aws().host_map->queries_received(), 0);
}

TEST_F(AwsBatchEndToEnd, CancelTerminatesTheRunningJob) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms))
        << describe(job);
    const Reply canceled = server->post("/api/v1/jobs/" + job + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    // Batch ended the job's process: it never got past the hold.
    bool found = false;
    const Json jobs = batch_jobs();
    for (const Json& j : jobs.as_array()) {
        if (j.at("jobId").as_string() != provider_job_id(job)) continue;
        found = true;
        EXPECT_EQ(j.at("statusReason").as_string(), "Quvela cancellation requested");
        EXPECT_EQ(j.at("status").as_string(), "FAILED");
        EXPECT_EQ(j.at("container").at("exitCode").as_int64(), 137) << write_json(j);
    }
    EXPECT_TRUE(found) << describe(job);
    EXPECT_THAT(provider_messages(job), ::testing::Not(::testing::Contains("AWS Batch state: SUCCEEDED")));
}

TEST_F(AwsBatchEndToEnd, AControlPlaneKilledMidJobResumesAndEveryEventArrivesOnce) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms))
        << describe(job);
    EXPECT_EQ(state_of(job), "running");
    const std::string provider = provider_job_id(job);
    server->kill_now();
    fs::remove(hold_);  // the job goes on and ends while nobody watches
    ASSERT_TRUE(qt::eventually(
        [&] {
            const Json jobs = batch_jobs();
            for (const Json& j : jobs.as_array())
                if (j.at("jobId").as_string() == provider) return j.at("status").as_string() == "SUCCEEDED";
            return false;
        },
        120s, 100ms));
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const std::vector<std::string> messages = provider_messages(job);
    for (const char* line : {"the job's python3 starts", "waiting for the hold", "AWS Batch state: SUCCEEDED"})
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line << "\n" << describe(job);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "AWS Batch state: SUCCEEDED");
    expect_verified_artifacts(job);
}

}  // namespace
}  // namespace quvela::e2e::aws
