// Azure Batch from end to end: the real control-plane program, driven over
// HTTP, with an azure_batch profile against Azurite, the Entra ID token
// stand-in and the fake Batch: its capabilities read from the pool, a demo
// job staged to Blob storage and run by the static worker (under the node's
// managed identity) through the fake Batch, its events followed and its
// artifacts fetched and verified; a cancel; and a control plane killed in
// the middle of a job whose events still arrive once each. The program
// knows only the production names: it runs in a mount namespace whose host
// map sends them to the peers, trusting the test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "compute/cloud/azure/clients.hpp"
#include "compute/cloud/profiles.hpp"
#include "digest.hpp"
#include "files.hpp"
#include "json.hpp"
#include "support/api/server_process.hpp"
#include "support/cloud/azure_batch_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "uuid.hpp"

namespace quvela::e2e {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
namespace stand_in = quvela::cloud::testing;
using namespace std::chrono_literals;
using api::testing::Reply;
using api::testing::ServerProcess;
using stand_in::shared_azure;
using stand_in::shared_azure_batch;

const fs::path PROGRAM = qt::control_plane_program();
constexpr const char* POOL = "quvela-e2e";
constexpr const char* DEMO = R"([{"logical_name":"structure","uri":"pdb:6EQE"}])";
// 2^128: the first sequence of a task's output.
constexpr const char* SEQUENCE_BASE = "340282366920938463463374607431768211456";

Json body_of(const Reply& reply) { return parse_json(reply.body); }

Json control(const std::string& path, const Json& body) { return shared_azure_batch().control(path, body); }

Json batch_state() { return control("/_batch/state", Json::object()); }

// Decimal texts without signs, by value.
bool below(const std::string& a, const std::string& b) {
    return a.size() < b.size() || (a.size() == b.size() && a < b);
}

class AzureBatchEndToEnd : public ::testing::Test {
protected:
    // The pool, the container, and a PATH whose first "python3" says it
    // starts (an output line of every task) and waits while the hold file
    // exists, so that a test can find its task running.
    static void SetUpTestSuite() {
        static qt::TempDir shared;
        bin_ = shared.path() / "bin";
        hold_ = shared.path() / "hold";
        fs::create_directories(bin_);
        files::write_atomic(bin_ / "python3",
                            "#!/bin/sh\n"
                            "echo \"the task's python3 starts\"\n"
                            "if test -e " + hold_.string() + "; then echo 'waiting for the hold' ; fi\n"
                            "while test -e " + hold_.string() + "; do sleep 0.1; done\n"
                            "exec /usr/bin/python3 \"$@\"\n",
                            {.sync = false});
        fs::permissions(bin_ / "python3", fs::perms::owner_all);
        shared_azure().set_settings();
        control("/_batch/settings", Json::object({{"run_commands", Json(true)}}));
        control("/_batch/pool", Json::object({{"id", Json(POOL)}, {"state", Json("active")}}));
        control("/_batch/worker",
                Json::object({{"environment", Json::object({{"PATH", Json(bin_.string() + ":/usr/bin:/bin")}})}}));
        container_ = "e2e-" + Uuid::random_v4().str().substr(0, 8);
        compute::cloud::AzureBatchProfileConfig config = profile_config();
        compute::cloud::azure::AzureSdkClientFactory(shared_azure_batch().client(), shared_azure().secret_environment())
            .blob(config)
            ->create_container(container_);
    }
    static compute::cloud::AzureBatchProfileConfig profile_config() {
        compute::cloud::AzureBatchProfileConfig config;
        config.account_url = stand_in::AZURE_TEST_BATCH_URL;
        config.blob_account_url = stand_in::AZURE_TEST_BLOB_URL;
        config.pool_id = POOL;
        config.pool_cpus = 2;
        config.pool_memory_gib = 4;
        config.blob_container = container_;
        config.default_image = "quvela.azurecr.io/runtime@sha256:" + std::string(64, 'e');
        config.poll_interval_seconds = 0.2;
        config.cancel_timeout_seconds = 20;
        return config;
    }
    static fs::path bin_, hold_;
    static std::string container_;

    qt::TempDir dir;
    std::unique_ptr<ServerProcess> server = start();

    void TearDown() override { fs::remove(hold_); }

    std::unique_ptr<ServerProcess> start() {
        const fs::path launcher = dir.path() / "control-plane";
        if (!fs::exists(launcher))
            stand_in::write_launcher(launcher, shared_azure_batch().by_production_names(PROGRAM.string(), {}));
        return std::make_unique<ServerProcess>(
            launcher, dir.path() / "cp",
            std::vector<std::string>{std::string("AZURE_TENANT_ID=") + stand_in::AZURE_TEST_TENANT,
                                     std::string("AZURE_CLIENT_ID=") + stand_in::AZURE_TEST_CLIENT_ID,
                                     std::string("AZURE_CLIENT_SECRET=") + stand_in::AZURE_TEST_SECRET});
    }

    std::string create_profile() {
        const Json body = Json::object({{"name", Json("Azure Batch")},
                                        {"backend_type", Json("azure_batch")},
                                        {"config", domain::to_json(profile_config())}});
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
    std::string wait_end(const std::string& job) {
        std::string state;
        qt::eventually(
            [&] {
                state = state_of(job);
                return state == "succeeded" || state == "failed" || state == "canceled";
            },
            180s, 100ms);
        return state;
    }

    Json events(const std::string& job) { return body_of(server->get("/api/v1/jobs/" + job + "/events")); }
    bool has_event(const std::string& job, const std::string& message) {
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array())
            if (e.at("message").as_string().find(message) != std::string::npos) return true;
        return false;
    }
    std::string describe(const std::string& job) {
        return "events: " + write_json(events(job)) + "\nbatch: " + write_json(batch_state().at("tasks")) +
               "\nserver: " + api::testing::read_text_file(server->dir() / "server.err");
    }

    // The provider's events the job recorded, each once, in ascending
    // order: the task's states, its output as it was read (pieces of text,
    // above 2^128), then its terminal state.
    std::vector<std::string> provider_messages(const std::string& job) {
        std::vector<std::string> messages;
        std::set<std::string> sequences;
        std::string last;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            const Json* payload = e.find("provider_payload");
            const Json* sequence = payload ? payload->find("provider_sequence") : nullptr;
            if (!sequence) continue;
            const std::string number = sequence->integer_text();
            EXPECT_TRUE(sequences.insert(number).second) << "twice: " << number;
            EXPECT_TRUE(last.empty() || below(last, number)) << last << " before " << number;
            if (!e.at("message").as_string().starts_with("Azure Batch state: "))
                EXPECT_FALSE(below(number, SEQUENCE_BASE)) << number;
            last = number;
            messages.push_back(e.at("message").as_string());
        }
        return messages;
    }

    // The task's output as the job's events carry it.
    std::string output_of(const std::string& job) {
        std::string text;
        for (const std::string& message : provider_messages(job))
            if (!message.starts_with("Azure Batch state: ")) text += message;
        return text;
    }
    static int count_of(const std::string& text, const std::string& line) {
        int count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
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

    // The fake's record of the job's task.
    Json task_of(const std::string& provider) {
        const Json tasks = batch_state().at("tasks");
        const Json* of_job = tasks.find(provider);
        if (!of_job || of_job->as_object().empty()) return Json();
        return of_job->as_object().front().second;
    }
};

fs::path AzureBatchEndToEnd::bin_;
fs::path AzureBatchEndToEnd::hold_;
std::string AzureBatchEndToEnd::container_;

TEST_F(AzureBatchEndToEnd, ADemoJobRunsOnTheWorkerWithItsEventsAndVerifiedArtifacts) {
    const std::string profile = create_profile();
    const Reply validated = server->post("/api/v1/compute-profiles/" + profile + "/validate", "");
    ASSERT_EQ(validated.status, 200) << validated.raw;
    EXPECT_EQ(body_of(validated).at("issues").size(), 0u) << validated.raw;

    const Reply capabilities = server->get("/api/v1/compute-profiles/" + profile + "/capabilities");
    ASSERT_EQ(capabilities.status, 200) << capabilities.raw;
    const Json snapshot = body_of(capabilities);
    EXPECT_EQ(snapshot.at("scheduler").as_string(), "azure_batch");
    EXPECT_EQ(write_json(snapshot.at("queues")), std::string("[\"") + POOL + "\"]");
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
    EXPECT_EQ(messages.back(), "Azure Batch state: completed") << describe(job);
    EXPECT_EQ(count_of(output_of(job), "the task's python3 starts\n"), 1) << describe(job);
    std::vector<std::string> streamed, stored;
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("id: ")) streamed.push_back(line.substr(4));
    const Json recorded = events(job);
    for (const Json& e : recorded.as_array()) stored.push_back(e.at("sequence").integer_text());
    EXPECT_EQ(streamed, stored);
    expect_verified_artifacts(job);
    EXPECT_EQ(shared_azure_batch().host_map->queries_received(), 0);
}

TEST_F(AzureBatchEndToEnd, CancelTerminatesTheRunningTask) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms))
        << describe(job);
    const Reply canceled = server->post("/api/v1/jobs/" + job + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    // Batch ended the task: it never got past the hold.
    const Json task = task_of(provider_job_id(job));
    ASSERT_TRUE(task.is_object()) << describe(job);
    EXPECT_EQ(task.at("state").as_string(), "completed");
    EXPECT_EQ(task.at("executionInfo").at("failureInfo").at("code").as_string(), "TaskEnded") << write_json(task);
    EXPECT_THAT(provider_messages(job), ::testing::Not(::testing::Contains("Azure Batch state: completed")));
}

TEST_F(AzureBatchEndToEnd, AControlPlaneKilledMidJobResumesAndEveryEventArrivesOnce) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return has_event(job, "waiting for the hold"); }, 180s, 100ms))
        << describe(job);
    EXPECT_EQ(state_of(job), "running");
    const std::string provider = provider_job_id(job);
    server->kill_now();
    fs::remove(hold_);  // the task goes on and ends while nobody watches
    ASSERT_TRUE(qt::eventually(
        [&] {
            const Json task = task_of(provider);
            return task.is_object() && task.at("state").as_string() == "completed";
        },
        120s, 100ms));
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const std::vector<std::string> messages = provider_messages(job);
    const std::string output = output_of(job);
    for (const char* line : {"the task's python3 starts\n", "waiting for the hold\n"})
        EXPECT_EQ(count_of(output, line), 1) << line << "\n" << describe(job);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Azure Batch state: completed"), 1) << describe(job);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Azure Batch state: completed");
    expect_verified_artifacts(job);
}

}  // namespace
}  // namespace quvela::e2e
