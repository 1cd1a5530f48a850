// Azure Batch from end to end: the real control-plane program, driven over
// HTTP, with an azure_batch profile against Azurite, the Entra ID token
// stand-in and the fake Batch: its capabilities read from the pool, a demo
// job staged to Blob storage and run by the static worker (under the node's
// managed identity, in an address space smaller than one of the bundle's
// files) through the fake Batch, its events followed and its artifacts
// fetched and verified; a cancel; and a control plane killed in the middle
// of a job, which resumes from the cursor it had stored and whose events
// still arrive once each. The program
// knows only the production names: it runs in a mount namespace whose host
// map sends them to the peers, trusting the test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "compute/cloud/azure/clients.hpp"
#include "compute/cloud/profiles.hpp"
#include "end_to_end/cloud/managed_batch_end_to_end.hpp"
#include "portable/base64.hpp"
#include "support/cloud/azure_batch_stand_in.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace quvela::e2e::azure {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
namespace stand_in = quvela::cloud::testing;
using namespace std::chrono_literals;
using api::testing::Reply;
using api::testing::ServerProcess;
using boost::multiprecision::cpp_int;
using stand_in::shared_azure;
using stand_in::shared_azure_batch;

const fs::path PROGRAM = qt::control_plane_program();
constexpr const char* POOL = "quvela-e2e";
constexpr const char* STATE = "Azure Batch state: ";
// 2^128: the first sequence of a task's output.
constexpr const char* SEQUENCE_BASE = "340282366920938463463374607431768211456";
// The node's memory as the fake Batch holds its workers (their address
// space), and a bundle file larger than that: a worker that held a whole
// blob could not fetch it.
constexpr std::int64_t WORKER_ADDRESS_SPACE = 48ll << 20;
constexpr std::int64_t LARGE_INPUT_BYTES = 64ll << 20;

Json control(const std::string& path, const Json& body) { return shared_azure_batch().control(path, body); }

Json batch_state() { return control("/_batch/state", Json::object()); }

const cpp_int OUTPUT_BASE = cpp_int(1) << 128;
const cpp_int TERMINAL = cpp_int(1) << 256;

// The cursor of a task whose output was read to `out` bytes and its error
// to `err`: 2^128 + out * 2^64 + err.
std::string log_cursor(std::size_t out, std::size_t err) {
    return (OUTPUT_BASE + (cpp_int(out) << 64) + cpp_int(err)).str();
}

// Decimal texts without signs, by value.
bool below(const std::string& a, const std::string& b) {
    return a.size() < b.size() || (a.size() == b.size() && a < b);
}

class AzureBatchEndToEnd : public testing::ManagedBatchEndToEnd {
protected:
    // The pool, the container, the workers' memory, a PATH whose first
    // "python3" is the jobs' (managed_batch_end_to_end.hpp), and the large
    // input (sparse: its bytes cost nothing here, but every one is staged
    // and fetched).
    static void SetUpTestSuite() {
        static qt::TempDir shared;
        bin_ = shared.path() / "bin";
        hold_ = shared.path() / "hold";
        large_input_ = shared.path() / "large-structure.pdb";
        testing::write_job_python3(bin_, hold_, shared.path() / "never",
                                   "echo \"the job's standard error: \303\251\" >&2\n",
                                   "echo 'the hold is gone'\necho 'so says standard error' >&2\n");
        std::ofstream(large_input_) << "";
        fs::resize_file(large_input_, LARGE_INPUT_BYTES);
        shared_azure().set_settings();
        control("/_batch/settings", Json::object({{"run_commands", Json(true)}}));
        control("/_batch/pool", Json::object({{"id", Json(POOL)}, {"state", Json("active")}}));
        control("/_batch/worker",
                Json::object({{"environment", Json::object({{"PATH", Json(bin_.string() + ":/usr/bin:/bin")}})},
                              {"address_space_bytes", Json(WORKER_ADDRESS_SPACE)}}));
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
    static fs::path bin_, hold_, large_input_;
    static std::string container_;

    qt::TempDir dir;

    AzureBatchEndToEnd() { server = start(); }
    void TearDown() override { fs::remove(hold_); }
    std::string provider_jobs() override { return write_json(batch_state().at("tasks")); }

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
        return ManagedBatchEndToEnd::create_profile("Azure Batch", "azure_batch", domain::to_json(profile_config()));
    }

    // The task's output as the job's events carry it: pieces of text as they
    // were read, each above 2^128.
    std::string output_of(const std::string& job) {
        std::string text;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            const Json* payload = e.find("provider_payload");
            const std::string& message = e.at("message").as_string();
            if (!payload || !payload->find("provider_sequence") || message.starts_with(STATE)) continue;
            EXPECT_FALSE(below(payload->at("provider_sequence").integer_text(), SEQUENCE_BASE)) << write_json(e);
            text += message;
        }
        return text;
    }
    static int count_of(const std::string& text, const std::string& line) {
        int count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }

    struct Streams {
        std::string out, err;
    };
    // The task's standard output and error as the job's log events carry
    // them: each event's offsets (its sequence less 2^128, split at 2^64)
    // move on by exactly the bytes it carries, on its own stream alone.
    Streams streams_of(const std::string& job) {
        Streams streams;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            const Json* payload = e.find("provider_payload");
            const Json* sequence = payload ? payload->find("provider_sequence") : nullptr;
            if (!sequence) continue;
            const cpp_int value(sequence->integer_text());
            if (value < OUTPUT_BASE || value >= TERMINAL) continue;
            const cpp_int out = (value - OUTPUT_BASE) >> 64;
            const cpp_int err = (value - OUTPUT_BASE) & ((cpp_int(1) << 64) - 1);
            const std::string& message = e.at("message").as_string();
            const bool on_out = out != cpp_int(streams.out.size());
            std::string& stream = on_out ? streams.out : streams.err;
            stream += message;
            EXPECT_EQ(out, cpp_int(streams.out.size())) << write_json(e);
            EXPECT_EQ(err, cpp_int(streams.err.size())) << write_json(e);
        }
        return streams;
    }

    // The task's files as the fake Batch holds them.
    Streams task_files(const std::string& provider) {
        const Json files = batch_state().at("files");
        const Json* of_job = files.find(provider);
        auto file = [&](const char* name) {
            const Json* data = of_job ? of_job->find(name) : nullptr;
            return data ? base64_decode(data->as_string()).value_or("(not Base64)")
                        : std::string();
        };
        return {file("stdout.txt"), file("stderr.txt")};
    }

    std::string stored_cursor(const std::string& job) {
        const Json attempts = body_of(server->get("/api/v1/jobs/" + job + "/attempts"));
        return attempts.size() ? attempts.at(attempts.size() - 1).at("provider_event_cursor").integer_text() : "";
    }

    // The range of the first Get Task File of `file` after the first
    // `from` requests the fake Batch logged.
    std::string first_range_read(const std::string& provider, const std::string& file, std::size_t from) {
        const std::vector<Json> requests = shared_azure_batch().server->requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            const Json& r = requests[i];
            if (r.at("method").as_string() != "GET" ||
                !r.at("path").as_string().starts_with("/jobs/" + provider + "/tasks/main/files/" + file))
                continue;
            for (const Json& header : r.at("headers").as_array())
                if (text::ascii_lower(header.at(0).as_string()) == "ocp-range") return header.at(1).as_string();
            return "(no range)";
        }
        return "(no read)";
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
fs::path AzureBatchEndToEnd::large_input_;
std::string AzureBatchEndToEnd::container_;

TEST_F(AzureBatchEndToEnd, ADemoJobRunsOnTheWorkerWithItsEventsAndVerifiedArtifacts) {
    const std::string profile = create_profile();
    const Json snapshot = ready_capabilities(profile, "Azure Batch", "azure_batch");
    EXPECT_EQ(write_json(snapshot.at("queues")), std::string("[\"") + POOL + "\"]");

    const auto [job, state, stream] =
        run_followed(profile, R"([{"logical_name":"structure","uri":"file://)" + large_input_.string() + R"("}])");
    ASSERT_EQ(state, "succeeded") << describe(job);
    ASSERT_FALSE(stream.empty()) << "the stream did not end";
    // The bundle held the large file, and the worker that fetched it ran
    // under an address space smaller than it.
    const compute::cloud::azure::BlobPage staged =
        compute::cloud::azure::AzureSdkClientFactory(shared_azure_batch().client(), shared_azure().secret_environment())
            .blob(profile_config())
            ->list_blobs(container_, "", std::nullopt);
    EXPECT_TRUE(std::ranges::any_of(staged.items, [](const auto& blob) {
        return blob.name.ends_with("/large-structure.pdb") && blob.size == LARGE_INPUT_BYTES;
    }));
    const Json worker = batch_state().at("workers").at(provider_job_id(job));
    EXPECT_EQ(worker.at("addressSpaceLimit").as_string(), std::to_string(WORKER_ADDRESS_SPACE)) << write_json(worker);
    EXPECT_LE(worker.at("vmPeakKiB").as_int64() * 1024, WORKER_ADDRESS_SPACE) << write_json(worker);

    const std::vector<std::string> messages = provider_messages(job);
    ASSERT_FALSE(messages.empty()) << describe(job);
    EXPECT_EQ(messages.back(), "Azure Batch state: completed") << describe(job);
    EXPECT_EQ(count_of(output_of(job), "the job's python3 starts\n"), 1) << describe(job);
    expect_stream_of_every_event(job, stream);
    expect_verified_artifacts(job);
    EXPECT_EQ(shared_azure_batch().host_map->queries_received(), 0);
}

// The workers' limit bites: a reader that holds the large file whole fails
// under it, one that streams it in the worker's 4 MiB ranges does not.
TEST_F(AzureBatchEndToEnd, TheWorkersMemoryIsTooSmallToHoldTheLargeFileWhole) {
    struct Case {
        const char* reader;
        const char* program;
        bool fits;
    };
    const Case cases[] = {
        {"whole", "import sys\nopen(sys.argv[1], 'rb').read()\n", false},
        {"in 4 MiB reads", "import sys\nf = open(sys.argv[1], 'rb')\nwhile f.read(4 << 20): pass\n", true},
    };
    for (const Case& c : cases) {
        const Json ran =
            control("/_batch/limited",
                    Json::object({{"command", Json::array({Json("/usr/bin/python3"), Json("-c"), Json(c.program),
                                                           Json(large_input_.string())})}}));
        if (c.fits) {
            EXPECT_EQ(ran.at("exitCode").as_int64(), 0) << c.reader << ": " << write_json(ran);
        } else {
            EXPECT_NE(ran.at("exitCode").as_int64(), 0) << c.reader;
            EXPECT_THAT(ran.at("stderr").as_string(), ::testing::HasSubstr("MemoryError")) << c.reader;
        }
    }
}

TEST_F(AzureBatchEndToEnd, CancelTerminatesTheRunningTask) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return count_of(output_of(job), "waiting for the hold\n") > 0; }, 180s, 100ms))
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

TEST_F(AzureBatchEndToEnd, AControlPlaneKilledMidJobResumesAtItsCursorAndEveryEventArrivesOnce) {
    const std::string profile = create_profile();
    std::ofstream(hold_) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(qt::eventually([&] { return count_of(output_of(job), "waiting for the hold\n") > 0; }, 180s, 100ms))
        << describe(job);
    EXPECT_EQ(state_of(job), "running");
    const std::string provider = provider_job_id(job);
    // Everything the held task wrote has been read: the stored cursor is
    // 2^128 + its output's bytes * 2^64 + its error's bytes, exactly.
    Streams written;
    std::string cursor;
    ASSERT_TRUE(qt::eventually(
        [&] {
            written = task_files(provider);
            cursor = stored_cursor(job);
            return !written.err.empty() && cursor == log_cursor(written.out.size(), written.err.size());
        },
        60s, 100ms))
        << cursor << " for " << written.out.size() << " and " << written.err.size() << " bytes\n"
        << describe(job);
    server->kill_now();
    const std::size_t before_restart = shared_azure_batch().server->requests().size();
    fs::remove(hold_);  // the task goes on and ends while nobody watches
    ASSERT_TRUE(qt::eventually(
        [&] {
            const Json task = task_of(provider);
            return task.is_object() && task.at("state").as_string() == "completed";
        },
        120s, 100ms));
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    // The new process read on from that cursor's offsets.
    EXPECT_EQ(first_range_read(provider, "stdout.txt", before_restart),
              "bytes=" + std::to_string(written.out.size()) + "-" + std::to_string(written.out.size() + 8191));
    EXPECT_EQ(first_range_read(provider, "stderr.txt", before_restart),
              "bytes=" + std::to_string(written.err.size()) + "-" + std::to_string(written.err.size() + 8191));
    // Every byte of both files once, in order; every event once.
    const Streams read = streams_of(job);
    const Streams whole = task_files(provider);
    EXPECT_EQ(read.out, whole.out);
    EXPECT_EQ(read.err, whole.err);
    EXPECT_TRUE(read.out.starts_with(written.out)) << read.out;
    EXPECT_TRUE(read.err.starts_with(written.err)) << read.err;
    EXPECT_GT(whole.out.size(), written.out.size()) << "the task wrote nothing after the kill";
    EXPECT_GT(whole.err.size(), written.err.size()) << "the task wrote nothing after the kill";
    const std::vector<std::string> messages = provider_messages(job);
    const std::string output = output_of(job);
    for (const char* line :
         {"the job's python3 starts\n", "waiting for the hold\n", "the job's standard error: \303\251\n"})
        EXPECT_EQ(count_of(output, line), 1) << line << "\n" << describe(job);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Azure Batch state: completed"), 1) << describe(job);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Azure Batch state: completed");
    EXPECT_EQ(stored_cursor(job), TERMINAL.str());
    expect_verified_artifacts(job);
}

}  // namespace
}  // namespace quvela::e2e::azure
