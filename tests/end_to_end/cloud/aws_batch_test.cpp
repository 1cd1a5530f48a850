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
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "digest.hpp"
#include "files.hpp"
#include "json.hpp"
#include "support/api/server_process.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e {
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
constexpr const char* DEMO = R"([{"logical_name":"structure","uri":"pdb:6EQE"}])";

Json body_of(const Reply& reply) { return parse_json(reply.body); }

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

class AwsBatchEndToEnd : public ::testing::Test {
protected:
    // The queue and the job definition; the definition's PATH puts first a
    // "python3" that says it starts (a log line of every job) and waits
    // while the hold file exists, so that a test can find its job running.
    static void SetUpTestSuite() {
        static qt::TempDir shared;
        bin_ = shared.path() / "bin";
        hold_ = shared.path() / "hold";
        fs::create_directories(bin_);
        files::write_atomic(bin_ / "python3",
                            "#!/bin/sh\n"
                            "echo \"the job's python3 starts\"\n"
                            "if test -e " + hold_.string() + "; then echo 'waiting for the hold' ; fi\n"
                            "while test -e " + hold_.string() + "; do sleep 0.1; done\n"
                            "exec /usr/bin/python3 \"$@\"\n",
                            {.sync = false});
        fs::permissions(bin_ / "python3", fs::perms::owner_all);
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
    std::unique_ptr<ServerProcess> server = start();

    void TearDown() override { fs::remove(hold_); }

    std::unique_ptr<ServerProcess> start() {
        const fs::path launcher = dir.path() / "control-plane";
        if (!fs::exists(launcher)) shared_aws().write_launcher(launcher, PROGRAM);
        return std::make_unique<ServerProcess>(
            launcher, dir.path() / "cp",
            std::vector<std::string>{std::string("AWS_ACCESS_KEY_ID=") + stand_in::AWS_TEST_ACCESS_KEY,
                                     std::string("AWS_SECRET_ACCESS_KEY=") + stand_in::AWS_TEST_SECRET});
    }

    std::string create_profile() {
        const Json body = Json::object(
            {{"name", Json("AWS Batch")},
             {"backend_type", Json("aws_batch")},
             {"config", Json::object({{"region", Json("us-east-1")},
                                      {"job_queue", Json(QUEUE)},
                                      {"job_definition", Json("quvela-runtime:1")},
                                      {"s3_bucket", Json(stand_in::AWS_WORKER_BUCKET)},
                                      {"expected_bucket_owner", Json("123456789012")},
                                      {"platform_capability", Json("FARGATE")},
                                      {"poll_interval_seconds", Json(0.2)}})}});
        const Reply created = server->post("/api/v1/compute-profiles", write_json(body));
        if (created.status != 201) throw std::runtime_error("profile: " + created.raw);
        return body_of(created).at("id").as_string();
    }

    std::string submit(const std::string& profile) {
        const std::string body = R"({"project_id":")" + server->project_id() +
                                 R"(","workflow_id":"protein.basic_md","mode":"demo","inputs":)" + DEMO +
                                 R"(,"parameters":{}})";
        const Reply created = server->post("/api/v1/jobs", body);
        if (created.status != 201) throw std::runtime_error("job: " + created.raw);
        const std::string id = body_of(created).at("job").at("id").as_string();
        const Reply submitted = server->post("/api/v1/jobs/" + id + "/submit", R"({"profile_id":")" + profile + R"("})");
        if (submitted.status != 200) throw std::runtime_error("submit: " + submitted.raw);
        return id;
    }

    std::string state_of(const std::string& job) {
        return body_of(server->get("/api/v1/jobs/" + job)).at("state").as_string();
    }
    std::string wait_state(const std::string& job, const std::set<std::string>& wanted) {
        std::string state;
        qt::eventually(
            [&] {
                state = state_of(job);
                return wanted.contains(state);
            },
            180s, 100ms);
        return state;
    }
    std::string wait_end(const std::string& job) { return wait_state(job, {"succeeded", "failed", "canceled"}); }

    Json events(const std::string& job) { return body_of(server->get("/api/v1/jobs/" + job + "/events")); }
    bool has_event(const std::string& job, const std::string& message) {
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array())
            if (e.at("message").as_string() == message) return true;
        return false;
    }
    std::string describe(const std::string& job) {
        return "events: " + write_json(events(job)) +
               "\nbatch: " + write_json(batch_jobs()) +
               "\nserver: " + api::testing::read_text_file(server->dir() / "server.err");
    }

    // The provider's events the job recorded, each once, in ascending
    // order: the job's log lines, then AWS Batch's terminal state.
    std::vector<std::string> provider_messages(const std::string& job) {
        std::vector<std::string> messages;
        std::set<std::string> sequences;
        std::string last;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            const Json* payload = e.find("provider_payload");
            const Json* sequence = payload ? payload->find("provider_sequence") : nullptr;
            if (!sequence) continue;
            EXPECT_TRUE(sequences.insert(sequence->integer_text()).second) << "twice: " << sequence->integer_text();
            const std::string number = sequence->integer_text();
            EXPECT_TRUE(last.empty() || last.size() < number.size() || (last.size() == number.size() && last < number))
                << last << " before " << number;
            last = number;
            messages.push_back(e.at("message").as_string());
        }
        return messages;
    }

    std::string provider_job_id(const std::string& job) {
        const Json attempts = body_of(server->get("/api/v1/jobs/" + job + "/attempts"));
        const Json* id = attempts.size() ? attempts.at(attempts.size() - 1).find("provider_job_id") : nullptr;
        return id && id->is_string() ? id->as_string() : "";
    }

    // Every artifact verified, downloading as the size and digest recorded.
    void expect_verified_artifacts(const std::string& job) {
        const Json artifacts = body_of(server->get("/api/v1/jobs/" + job + "/artifacts"));
        ASSERT_GT(artifacts.size(), 0u);
        bool result = false;
        for (const Json& a : artifacts.as_array()) {
            EXPECT_EQ(a.at("sync_state").as_string(), "verified") << write_json(a);
            const Reply bytes =
                server->get("/api/v1/jobs/" + job + "/artifacts/" + a.at("id").as_string() + "/download");
            ASSERT_EQ(bytes.status, 200);
            EXPECT_EQ(static_cast<std::int64_t>(bytes.body.size()), a.at("size_bytes").as_int64()) << write_json(a);
            EXPECT_EQ(sha256_hex(bytes.body), a.at("sha256").as_string()) << write_json(a);
            result = result || a.at("logical_name").as_string().ends_with("demo-result.json");
        }
        EXPECT_TRUE(result) << write_json(artifacts);
    }
};

fs::path AwsBatchEndToEnd::bin_;
fs::path AwsBatchEndToEnd::hold_;

TEST_F(AwsBatchEndToEnd, ADemoJobRunsOnTheWorkerWithItsEventsAndVerifiedArtifacts) {
    const std::string profile = create_profile();
    const Reply validated = server->post("/api/v1/compute-profiles/" + profile + "/validate", "");
    ASSERT_EQ(validated.status, 200) << validated.raw;
    EXPECT_EQ(body_of(validated).at("issues").size(), 0u) << validated.raw;

    const Reply capabilities = server->get("/api/v1/compute-profiles/" + profile + "/capabilities");
    ASSERT_EQ(capabilities.status, 200) << capabilities.raw;
    const Json snapshot = body_of(capabilities);
    EXPECT_EQ(snapshot.at("operating_system").as_string(), "AWS Batch");
    EXPECT_EQ(snapshot.at("scheduler").as_string(), "aws_batch");
    EXPECT_EQ(write_json(snapshot.at("queues")), std::string("[\"") + QUEUE + "\"]");
    EXPECT_EQ(snapshot.at("warnings").size(), 0u) << capabilities.raw;

    const std::string job = submit(profile);
    // Followed from the submit on: the stream ends when the job does.
    auto followed = std::async(std::launch::async, [&] {
        return server->get("/api/v1/jobs/" + job + "/events/stream").body;
    });
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    ASSERT_EQ(followed.wait_for(60s), std::future_status::ready);
    const std::string stream = followed.get();

    const std::vector<std::string> messages = provider_messages(job);
    ASSERT_FALSE(messages.empty()) << describe(job);
    EXPECT_EQ(messages.back(), "AWS Batch state: SUCCEEDED");
    EXPECT_THAT(messages, ::testing::Contains("the job's python3 starts")) << describe(job);
    // The stream handed over every stored event, each once.
    std::vector<std::string> streamed, stored;
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("id: ")) streamed.push_back(line.substr(4));
    const Json recorded = events(job);
    for (const Json& e : recorded.as_array()) stored.push_back(e.at("sequence").integer_text());
    EXPECT_EQ(streamed, stored);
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
}  // namespace quvela::e2e
