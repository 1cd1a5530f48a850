// The Azure Batch gateway against the fake Azure Batch of the stand-ins,
// with its cancel marker on Azurite: the bodies of Add Job, Add Task and
// the job's update as the service received them, the identities a repeat
// meets, requests refused before anything exists, the state table, task
// files read by ocp-range into offset-packed sequences, cancel and cleanup.
// Waits are counted on a clock the tests move.
#include "compute/cloud/azure/gateway.hpp"

#include <gtest/gtest.h>

#include "compute/cloud/azure/credentials.hpp"
#include "compute/cloud/azure/errors.hpp"
#include "compute/cloud/requests.hpp"
#include "core/digest.hpp"
#include "portable/base64.hpp"
#include "sigv4.hpp"
#include "support/cloud/azure_batch_stand_in.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace quvela::compute::cloud::azure {
namespace {

namespace stand_in = quvela::cloud::testing;
using quvela::testing::error_text;
using quvela::testing::run;
using stand_in::shared_azure;
using stand_in::shared_azure_batch;

// The digest part is 32 + 32 = 64 hex digits, the shape of a real SHA-256 digest. Submit accepts
// an image only when it is pinned by digest, so a shorter filler would be refused before the tests
// reach the service.
const std::string IMAGE = "quvela.azurecr.io/runtime@sha256:" + std::string(32, 'a') + std::string(32, 'b');
// Equals log_sequence(0, 0), that is 2^128, so a log event sorts above the small state sequences
// 1, 2 and 3.
const std::string SEQUENCE_BASE(AZURE_LOG_SEQUENCE_BASE);
const std::string TERMINAL(AZURE_TERMINAL_SEQUENCE);

// Drives the fake through its own "/_batch/" paths, which are not part of the Azure API;
// service_requests leaves these calls out. The default empty body is enough for a plain read such
// as the state.
Json control(const std::string& path, const Json& body = Json::object()) {
    return shared_azure_batch().control(path, body);
}

// File contents go to the fake as base64 because a JSON string cannot carry raw bytes such as a
// lone C3, which the split-character test needs.
std::string b64(std::string_view bytes) { return quvela::base64_encode(bytes); }

// The fake service is shared by the whole test program and keeps its jobs, so the fixture isolates
// tests by name: a random job id and a random blob container for each. Faults, settings and
// recorded requests are reset in SetUp instead. The helpers act on the member job_id, which a test
// reassigns whenever it moves on to another job.
struct AzureBatchGateway : ::testing::Test {
    std::shared_ptr<stand_in::TestClient> http = shared_azure_batch().client();
    std::shared_ptr<AzureSdkClientFactory> factory =
        std::make_shared<AzureSdkClientFactory>(http, shared_azure().secret_environment());
    // Each sleep the gateway asked for, in order. Tests that check it across several cases clear
    // it before each one.
    std::vector<Duration> waits;
    // The gateway's steady clock. It moves only when the gateway sleeps, so a deadline is reached
    // by counted waits and not by the speed of the machine.
    SteadyTime steady{};
    AzureBatchProfileConfig profile;
    std::string job_id = "quvela-" + Uuid::random_v4().str().substr(0, 8);

    // Posting empty settings puts the fake back to its defaults, so that a value set by an earlier
    // test, such as a job that never finishes deleting, does not carry over. The profile must
    // match request(): same account URL, pool and image, with a pool large enough for the 2 CPUs
    // and 4096 MiB asked for.
    void SetUp() override {
        shared_azure().set_settings();
        control("/_batch/settings");
        shared_azure_batch().server->clear_faults();
        profile.account_url = stand_in::AZURE_TEST_BATCH_URL;
        profile.blob_account_url = stand_in::AZURE_TEST_BLOB_URL;
        profile.pool_id = "quvela-pool";
        profile.pool_cpus = 4;
        profile.pool_memory_gib = 16;
        profile.blob_container = "batch-" + Uuid::random_v4().str().substr(0, 8);
        profile.default_image = IMAGE;
        profile.poll_interval_seconds = 2.5;
        profile.cancel_timeout_seconds = 10;
        factory->blob(profile)->create_container(profile.blob_container);
        // The request log is shared too. RefusedRequestsCreateNothing expects it to be empty of
        // service calls, and ranges() matches by file name alone, so leftovers from earlier tests
        // would be counted.
        shared_azure_batch().server->clear_requests();
    }
    // Builds a new gateway on each call, all of them sharing one client factory and the fixture's
    // clock. The timing callbacks capture this, so a gateway must not outlive the fixture.
    AzureBatchSdkGateway gateway() {
        GatewayTiming timing;
        // Records the wait, advances the clock by the same amount and returns at once. Without the
        // advance, a loop that polls until a deadline would never reach it.
        timing.sleep = [this](Duration wait) -> asio::awaitable<void> {
            waits.push_back(wait);
            steady += wait;
            co_return;
        };
        timing.steady = [this] { return steady; };
        return AzureBatchSdkGateway(factory, timing);
    }
    // A request that agrees with the profile from SetUp and passes every check of submit. The
    // environment lists QUVELA_B before QUVELA_A on purpose: the submit test sees that this order
    // survives into the task body.
    Json request() const {
        return Json::object({
            {"accountUrl", Json(profile.account_url)},
            {"poolId", Json(profile.pool_id)},
            {"jobId", Json("quvela-0123456789abcdef01234567")},
            {"taskId", Json("main")},
            {"containerImage", Json(IMAGE)},
            {"commandArgv", Json::array({Json("quvela-cloud-entrypoint"), Json("--stage-uri"),
                                         Json("azure://quvelatest/stages/s1"), Json("--mode"), Json("run")})},
            {"environment", Json::object({{"QUVELA_B", Json("2")}, {"QUVELA_A", Json("1")}})},
            {"constraints", Json::object({{"maxWallClockTimeSeconds", Json(3600)}, {"maxTaskRetryCount", Json(0)}})},
            {"resources", Json::object({{"cpus", Json(2)}, {"memoryMiB", Json(4096)}, {"gpus", Json(0)}})},
            {"metadata", Json::object({{"runSpecId", Json("r1")}})},
        });
    }
    // The job id is part of the JSON that is hashed, so requests for two ids also differ in their
    // request digest.
    Json request_for(const std::string& id) const { return request().with("jobId", Json(id)); }
    // A job and its task "main", made at the service without the gateway.
    void prepared_task(const std::string& state, const Json& fields = Json::object()) {
        // Takes two calls: the first creates the job with its task, the second sets the task's
        // state and any further fields, such as output or an exit code. The job carries no
        // identity metadata, so it suits status, log, cancel and cleanup tests but not a submit
        // under the same id.
        control("/_batch/job",
                Json::object({{"id", Json(job_id)},
                              {"poolInfo", Json::object({{"poolId", Json(profile.pool_id)}})},
                              {"task", Json::object({{"id", Json("main")}, {"commandLine", Json("true")}})}}));
        control("/_batch/task", fields.with("job", Json(job_id)).with("state", Json(state)));
    }
    // Changes the task "main" of the current job_id. Output given here is added to the end of the
    // file: the split-character test sends new bytes and reads them at the offset where the
    // previous ones ended.
    void task(const Json& fields) { control("/_batch/task", fields.with("job", Json(job_id))); }
    Json state() const { return control("/_batch/state"); }
    // What reached the service itself, its control calls left out.
    std::vector<Json> service_requests() const {
        std::vector<Json> out;
        for (const Json& entry : shared_azure_batch().server->requests())
            if (!entry.at("path").as_string().starts_with("/_batch/")) out.push_back(entry);
        return out;
    }
    // The bodies of Add Job, Update Job and Add Task for one job, as received.
    std::vector<Json> received_for(const std::string& id) const {
        // Three patterns are needed because Add Job posts to "/jobs?" and names the job only in
        // its body, while the update and Add Task carry the id in their path. The body pattern
        // relies on "id" being the first member, and its closing quote keeps a longer id with the
        // same beginning from matching.
        std::vector<Json> out;
        // The array is copied into a local because state() returns a temporary, and the loop needs
        // the JSON to stay alive until it ends.
        const Json received = state().at("received");
        for (const auto& entry : received.as_array())
            if (entry.at("path").as_string().starts_with("/jobs/" + id + "?") ||
                entry.at("path").as_string().starts_with("/jobs/" + id + "/") ||
                entry.at("body").as_string().starts_with(R"({"id":")" + id + "\""))
                out.push_back(entry);
        return out;
    }
    std::optional<Json> job_at_service(const std::string& id) const {
        const Json jobs = state().at("jobs");
        for (const auto& job : jobs.as_array())
            if (job.at("id") == Json(id)) return job;
        return std::nullopt;
    }
    // The ocp-range headers of the task-file reads the service received.
    std::vector<std::string> ranges(const std::string& file) const {
        std::vector<std::string> out;
        // Matches on the file name and not on the job, and covers all reads since SetUp, so a test
        // sees the ranges of all its polls in order. Header names are lowered first, as HTTP does
        // not distinguish their case.
        for (const Json& entry : shared_azure_batch().server->requests()) {
            if (entry.at("path").as_string().find("/files/" + file) == std::string::npos) continue;
            for (const auto& header : entry.at("headers").as_array())
                if (text::ascii_lower(header.as_array()[0].as_string()) == "ocp-range")
                    out.push_back(header.as_array()[1].as_string());
        }
        return out;
    }
    // Uses a fresh gateway for each poll, so nothing but the cursor links one poll to the next.
    // This is what a restarted control plane has to work with.
    std::vector<BackendEvent> poll(const Nat& cursor) {
        auto g = gateway();
        return run(g.events(profile, job_id, cursor));
    }
    std::string marker() const { return AzureBatchSdkGateway::cancel_marker_name(profile, job_id); }
    bool marker_exists() {
        try {
            factory->blob(profile)->get_properties(profile.blob_container, marker());
            return true;
        } catch (const std::exception& error) {
            // Only a not-found answer means there is no marker. Another storage failure is thrown
            // on, or a test expecting no marker would pass because the blob service did not
            // answer.
            if (provider_failure(error) == ProviderFailure::not_found) return false;
            throw;
        }
    }
};

// Sequences reach beyond 2^128, past any 64-bit integer, so they are written as decimal text and
// parsed.
Nat at(std::string_view decimal) { return Nat::parse(decimal); }

TEST_F(AzureBatchGateway, SubmitSendsJobTaskAndUpdateAsTheServiceReceivesThem) {
    const std::string id = job_id;
    auto g = gateway();
    EXPECT_EQ(run(g.submit(profile, request_for(id), "attempt-1")), id);

    // Digests of the request's canonical JSON and of the key, worked out
    // independently of our code.
    const Json body = request_for(id);
    const std::string request_sha = sha256_hex(write_json(body, JsonFormat::canonical_ascii()));
    const std::string key_sha = "3dafcfaa6218343276ff42263fe100bab5e2b0475a8d98b96abc88c57bfd9992";
    const std::vector<Json> received = received_for(id);
    // The later lines index into this list, so a wrong count has to stop the test here. The order
    // also matters: the job first, then its task, and last the update that lets the job end.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].at("method"), Json("POST"));
    // Compared as text, so the order of members and the spacing count as well as the values. The
    // two metadata entries are what a later submit compares to tell its own job from another's.
    EXPECT_EQ(received[0].at("body").as_string(),
              R"({"id":")" + id + R"(","poolInfo":{"poolId":"quvela-pool"},"metadata":[)"
              R"({"name":"quvela-request-sha256","value":")" + request_sha + R"("},)"
              R"({"name":"quvela-idempotency-sha256","value":")" + key_sha + R"("}]})");
    EXPECT_TRUE(received[1].at("path").as_string().starts_with("/jobs/" + id + "/tasks?"));
    // The display name carries the request digest, which gives the task an identity of its own.
    // The bootstrap executable stays readable as the first word of the command line and the other
    // arguments follow as one encoded word, which leaves nothing for a shell to split. The 3600
    // seconds become the duration PT3600S.
    EXPECT_EQ(received[1].at("body").as_string(),
              R"({"id":"main","displayName":"quvela:)" + request_sha +
                  R"(","commandLine":"quvela-cloud-entrypoint --encoded-argv )"
                  R"(WyItLXN0YWdlLXVyaSIsImF6dXJlOi8vcXV2ZWxhdGVzdC9zdGFnZXMvczEiLCItLW1vZGUiLCJydW4iXQ",)"
                  R"("containerSettings":{"imageName":")" + IMAGE + R"("},)"
                  R"("environmentSettings":[{"name":"QUVELA_B","value":"2"},{"name":"QUVELA_A","value":"1"}],)"
                  R"("constraints":{"maxWallClockTime":"PT3600S","maxTaskRetryCount":0}})");
    EXPECT_EQ(received[2].at("method"), Json("PATCH"));
    // Sent after Add Task and not with Add Job: a job told to end when all its tasks are complete,
    // while it has none, could end before its work is added.
    EXPECT_EQ(received[2].at("body").as_string(), R"({"onAllTasksComplete":"terminatejob"})");

    // A repeat (a lost reply, a restart) finds the job and its task and adds nothing.
    EXPECT_EQ(run(g.submit(profile, request_for(id), "attempt-1")), id);
    // The repeat sends all three bodies again, so 3 + 3 = 6 were received. That the work is not
    // doubled shows in the next check, where the job still has one task.
    EXPECT_EQ(received_for(id).size(), 6u);
    EXPECT_EQ(state().at("tasks").at(id).as_object().size(), 1u);
    EXPECT_EQ(job_at_service(id).value_or(Json()).at("onAllTasksComplete"), Json("terminatejob"));

    // The job ends with its task, so that none stays active.
    job_id = id;
    // Completing the only task triggers the terminatejob setting from the update, and the fake
    // then completes the job as well.
    task(Json::object({{"state", Json("completed")}, {"exitCode", Json(0)}}));
    EXPECT_EQ(job_at_service(id).value_or(Json()).at("state"), Json("completed"));
    // A repeat after the job ended (its update refused) still finds its own job.
    EXPECT_EQ(run(g.submit(profile, request_for(id), "attempt-1")), id);
}

// Once its task is added the work is queued: a failed update of the job
// (to end with its task) does not fail the submit, whose retry would run
// the work a second time. The update is tried again; a job it never
// reaches is left to cleanup, which deletes it.
TEST_F(AzureBatchGateway, AFailedJobUpdateAfterTheTaskWasAddedStillSubmits) {
    struct Case {
        const char* name;
        // How many job updates the fake refuses; -1 refuses them without end.
        int refusals;
        std::string ends;  // the job's onAllTasksComplete after the submit
        std::vector<Duration> waits;
    };
    using std::chrono::seconds;
    // The gateway tries up to three times, one second apart. One refusal gives one wait and two
    // updates; endless refusals give two waits and three updates, after which submit still returns
    // the job id.
    const Case cases[] = {
        {"refused once, then done", 1, "terminatejob", {seconds(1)}},
        {"refused every time", -1, "noaction", {seconds(1), seconds(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "quvela-" + Uuid::random_v4().str().substr(0, 8);
        control("/_batch/settings", Json::object({{"update_job_refusals", Json(c.refusals)}}));
        // Waits pile up on the fixture, so without this the second case would also see the wait of
        // the first.
        waits.clear();
        auto g = gateway();
        EXPECT_EQ(run(g.submit(profile, request_for(id), "attempt-1")), id);
        EXPECT_EQ(waits, c.waits);
        int updates = 0;
        for (const Json& entry : received_for(id)) updates += entry.at("method") == Json("PATCH");
        // There is a wait between two tries but none after the last, hence one more update than
        // waits: 1 + 1 = 2 and 2 + 1 = 3.
        EXPECT_EQ(updates, static_cast<int>(c.waits.size()) + 1);
        const std::optional<Json> job = job_at_service(id);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->at("onAllTasksComplete"), Json(c.ends));
        // A repeat finds the task and adds none.
        EXPECT_EQ(run(g.submit(profile, request_for(id), "attempt-1")), id);
        EXPECT_EQ(state().at("tasks").at(id).as_object().size(), 1u);
        control("/_batch/settings");
        // When no update got through, the job keeps noaction and stays active although its task
        // has completed. Cleanup has to remove such a job, and this branch proves that it does.
        if (c.refusals < 0) {
            // task() works on the member job_id, while this loop submits under a local id.
            job_id = id;
            task(Json::object({{"state", Json("completed")}, {"exitCode", Json(0)}}));
            EXPECT_EQ(job_at_service(id).value_or(Json()).at("state"), Json("active"));
            EXPECT_TRUE(run(g.cleanup(profile, id)));
            EXPECT_FALSE(job_at_service(id).has_value());
        }
    }
}

TEST_F(AzureBatchGateway, RepeatsThatCannotProveTheirIdentityFail) {
    // Every case's job id is its own, and so is the request's digest.
    std::vector<std::string> ids;
    // One id per case, in the order of the cases table below. The table calls own() with its own
    // row number, so moving or inserting a row means changing those numbers too.
    for (int i = 0; i < 4; ++i) ids.push_back("quvela-" + Uuid::random_v4().str().substr(0, 8));
    // The metadata that submit itself would have written for ids[i] under the key "attempt-1".
    // Entry 0 is the request digest and entry 1 the key digest.
    auto own = [&](int i) {
        return Json::array({Json::object({{"name", Json("quvela-request-sha256")},
                                          {"value", Json(request_digest(request_for(ids[i])))}}),
                            Json::object({{"name", Json("quvela-idempotency-sha256")},
                                          {"value", Json(sha256_hex("attempt-1"))}})});
    };
    struct Case {
        const char* name;
        Json metadata;
        std::optional<std::string> display_name;  // a task already there
        std::string error;
    };
    // The second row keeps only the request digest: a missing key digest counts as a different
    // identity. In the third the job matches but its task's display name does not. The last is the
    // state left when a submit stopped between Add Job and Add Task; the repeat recognises the job
    // and carries on without an error.
    const Case cases[] = {
        {"the job of another request", Json::array({Json::object({{"name", Json("quvela-request-sha256")}, {"value", Json("0")}})}),
         std::nullopt, "ValueError: Azure idempotent job identity exists for a different request"},
        {"the job under another key", Json::array({own(1).as_array()[0]}), std::nullopt,
         "ValueError: Azure idempotent job identity exists for a different request"},
        {"a task of another request", own(2), "quvela:other",
         "ValueError: Azure idempotent task identity exists for a different request"},
        {"this request's job without its task", own(3), std::nullopt, "no error"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        job_id = ids[i];
        JsonObject job{{"id", Json(job_id)},
                       {"poolInfo", Json::object({{"poolId", Json(profile.pool_id)}})},
                       {"metadata", c.metadata}};
        // The member is left out altogether when there is no display name, so the fake holds a job
        // without tasks.
        if (c.display_name)
            job.emplace_back("task", Json::object({{"id", Json("main")}, {"displayName", Json(*c.display_name)},
                                                   {"commandLine", Json("true")}}));
        control("/_batch/job", Json(std::move(job)));
        auto g = gateway();
        EXPECT_EQ(error_text([&] { run(g.submit(profile, request_for(job_id), "attempt-1")); }), c.error);
    }

    // A failed Add Job whose job cannot be read back is raised as it came.
    job_id = "quvela-" + Uuid::random_v4().str().substr(0, 8);
    // The path "/jobs?" matches Add Job but not Add Task, whose path goes on with the job id. No
    // job was created, so reading it back finds nothing, and the caller must see the original 500
    // and not the 404 of that lookup.
    shared_azure_batch().server->set_faults(
        Json::array({Json::object({{"method", Json("POST")}, {"path", Json("/jobs?")}, {"status", Json(500)}})}));
    auto g = gateway();
    try {
        run(g.submit(profile, request_for(job_id), "attempt-1"));
        // Reached only if submit returned normally; without it a submit that hid the failure would
        // pass the test.
        ADD_FAILURE() << "no failure";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(error.status(), 500);
    }
}

TEST_F(AzureBatchGateway, RefusedRequestsCreateNothing) {
    auto argv = [&](std::vector<std::string> items) {
        JsonArray out;
        for (auto& item : items) out.push_back(Json(item));
        return Json(std::move(out));
    };
    // Long enough by itself to exceed the limit on the encoded command, while being plain text
    // that passes the character check.
    const std::string big(70000, 'x');
    struct Case {
        const char* name;
        Json request;
        std::string error;
    };
    // Each case changes one field of this valid request, so the error it gets can come from that
    // field alone.
    const Json base = request_for(job_id);
    // The item number in the control character case counts from zero after the bootstrap is taken
    // off: "--x" is item 0 and the text with U+202E is item 1. That character reverses the display
    // order of what follows it, so a command could look different from what it runs.
    const Case cases[] = {
        {"another pool", base.with("poolId", Json("other")),
         "ValueError: Azure Batch request does not match the compute profile"},
        {"an unsafe job id", base.with("jobId", Json("-quvela/../x")), "ValueError: invalid Azure Batch job ID"},
        {"argv of one item", base.with("commandArgv", argv({"quvela-cloud-entrypoint"})),
         "ValueError: Azure Batch request is missing structured argv"},
        {"another bootstrap", base.with("commandArgv", argv({"/bin/sh", "-c"})),
         "ValueError: Azure Batch request changed the trusted bootstrap executable"},
        {"an image by tag", base.with("containerImage", Json("quvela.azurecr.io/runtime:1")),
         "ValueError: Azure Batch container image must be digest-pinned"},
        {"an environment list", base.with("environment", Json::array()),
         "ValueError: Azure Batch environment must be an object"},
        {"a bidirectional override", base.with("commandArgv", argv({"quvela-cloud-entrypoint", "--x", "a\u202E"})),
         "ValueError: cloud argv item 1 contains unsupported control character U+202E"},
        {"a vector past the codec's limit", base.with("commandArgv", argv({"quvela-cloud-entrypoint", big})),
         "ValueError: cloud argv exceeds the encoded command safety limit"},
        {"no wall-clock limit", base.with("constraints", Json::object()),
         "LookupError: Azure Batch request has no constraints.maxWallClockTimeSeconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = gateway();
        EXPECT_EQ(error_text([&] { run(g.submit(profile, c.request, "attempt-1")); }), c.error);
    }
    // Checked once after all the cases: not even a lookup went out, so the checks run before the
    // first call to the service.
    EXPECT_TRUE(service_requests().empty());
}

// Follows one stream through three polls. The first reports the running state as 3 and bytes 0 to
// 8191, the next bytes 8192 to 16383, and the last the remaining 20000 - 16384 = 3616. Each log
// sequence holds the offset after its text, here 8192, 16384 and 20000 times 2^64 above the base.
TEST_F(AzureBatchGateway, LogsArePagedByOffsetIntoTheSequence) {
    std::string output(20000, '\0');
    // The alphabet does not fit evenly into a read (8192 = 315 × 26 + 2), so text lost, repeated
    // or swapped at a read boundary changes the joined output.
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<char>('a' + i % 26);
    prepared_task("running", Json::object({{"stdout", Json(b64(output))}}));

    std::vector<std::string> sequences;
    std::string seen;
    Nat cursor(0);
    for (int i = 0; i < 3; ++i) {
        const auto events = poll(cursor);
        for (const auto& event : events) {
            sequences.push_back(event.sequence.to_string());
            if (event.kind == BackendEventKind::stdout_text) seen += event.message;
            // The last event's sequence becomes the next cursor, as a caller storing its position
            // would do. Events must therefore come in rising order, or a poll would step back and
            // repeat text.
            cursor = event.sequence;
        }
    }
    EXPECT_EQ(sequences, (std::vector<std::string>{"3", "340282366920938614579102059260415049728",
                                                   "340282366920938765694829511089061888000",
                                                   "340282366920938832398256081622800531456"}));
    EXPECT_EQ(seen, output);
    // The third range asks for a full 8192 bytes although only 3616 are left. The gateway does not
    // look up the file size first; the service shortens the answer.
    EXPECT_EQ(ranges("stdout.txt"),
              (std::vector<std::string>{"bytes=0-8191", "bytes=8192-16383", "bytes=16384-24575"}));
    // No stderr.txt: each read is 404, a drained stream.
    EXPECT_EQ(ranges("stderr.txt"), (std::vector<std::string>(3, "bytes=0-8191")));

    // Running and drained: nothing yet. Completed: the range past the end
    // is 416, both are drained, and the terminal event comes once.
    EXPECT_TRUE(poll(cursor).empty());
    task(Json::object({{"state", Json("completed")}, {"exitCode", Json(0)}}));
    const auto last = poll(cursor);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].sequence.to_string(), TERMINAL);
    EXPECT_EQ(last[0].state, JobState::succeeded);
    EXPECT_EQ(last[0].message, "Azure Batch state: completed");
    // An answer longer than the range asked for is refused.
    shared_azure_batch().server->set_faults(Json::array(
        {Json::object({{"path", Json("/jobs/" + job_id + "/tasks/main/files/stdout.txt")},
                       {"status", Json(200)},
                       {"body", Json(std::string(AZURE_LOG_READ_BYTES + 1, 'x'))}})}));
    EXPECT_EQ(error_text([&] { poll(cursor); }), "RuntimeError: Azure Batch returned more log data than requested");
    // The fault would otherwise answer the stdout reads of the polls below as well.
    shared_azure_batch().server->clear_faults();

    // At the terminal sequence and past it, nothing is above the cursor.
    for (const Nat& end : {last[0].sequence, at(TERMINAL + "0")})
        for (const auto& event : poll(end)) EXPECT_LT(event.sequence, end);
}

TEST_F(AzureBatchGateway, StoredCursorResumesBothStreams) {
    // stdout is 100 filler bytes and 9 new ones, 109 in all. stderr is "seven..", 7 bytes, and
    // then "err", 10 in all. The filler stands for what an earlier poll has already delivered.
    prepared_task("completed", Json::object({{"stdout", Json(b64(std::string(100, 'o') + "after-100"))},
                                             {"stderr", Json(b64("seven..err"))},
                                             {"exitCode", Json(0)}}));
    // 2^128 + 100 × 2^64 + 7
    const auto events = poll(at("340282366920938465308049014802723373063"));
    // The cursor is taken apart into both offsets, and each range covers 8192 bytes from there:
    // 100 + 8191 = 8291, and for stderr 7 + 8191 = 8198.
    EXPECT_EQ(ranges("stdout.txt"), (std::vector<std::string>{"bytes=100-8291"}));
    EXPECT_EQ(ranges("stderr.txt"), (std::vector<std::string>{"bytes=7-8198"}));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, BackendEventKind::stdout_text);
    EXPECT_EQ(events[0].message, "after-100");
    // The stdout event moves only its own offset, to 109, and leaves stderr at 7. A caller that
    // stops after this event and resumes from it still gets "err"; with 10 here that text would be
    // lost.
    EXPECT_EQ(events[0].sequence, AzureBatchSdkGateway::log_sequence(109, 7));
    EXPECT_EQ(events[1].kind, BackendEventKind::stderr_text);
    EXPECT_EQ(events[1].message, "err");
    EXPECT_EQ(events[1].sequence, AzureBatchSdkGateway::log_sequence(109, 10));
    EXPECT_LT(events[0].sequence, events[1].sequence);
    EXPECT_EQ(events[2].sequence.to_string(), TERMINAL);
    // The packing, checked against values worked out apart from our code.
    EXPECT_EQ(AzureBatchSdkGateway::log_sequence(150, 10).to_string(), "340282366920938466230386218488200953866");
    EXPECT_EQ(AzureBatchSdkGateway::log_sequence(0, 0).to_string(), SEQUENCE_BASE);
}

TEST_F(AzureBatchGateway, CharacterSplitBetweenReadsArrivesWhole) {
    // "é" is C3 A9: its first byte is the 8192nd of the file.
    prepared_task("running", Json::object({{"stdout", Json(b64(std::string(8191, 'a') + "\xC3\xA9z"))}}));
    // Starting at cursor 3 skips the running event, so the one event left is the log text.
    auto first = poll(Nat(3));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, std::string(8191, 'a'));
    // The read returned 8192 bytes, but the lone C3 at its end is held back and not counted. The
    // next read starts at 8191 and gets the whole character.
    EXPECT_EQ(first[0].sequence, AzureBatchSdkGateway::log_sequence(8191, 0));
    auto second = poll(first[0].sequence);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].message, "\xC3\xA9z");

    // A short read that ends inside a character while the task runs waits
    // for the rest; a final file's unfinished tail is shown replaced.
    task(Json::object({{"stdout", Json(b64("x\xE2\x82"))}}));
    auto third = poll(second[0].sequence);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].message, "x");
    task(Json::object({{"stdout", Json(b64("\xAC!\xF0\x9F"))}, {"state", Json("completed")}, {"exitCode", Json(0)}}));
    auto fourth = poll(third[0].sequence);
    ASSERT_EQ(fourth.size(), 2u);
    // The bytes E2 82 held back by the third poll join the new AC to form the euro sign. The two
    // bytes F0 9F at the end can no longer be completed, and each becomes one replacement
    // character, EF BF BD.
    EXPECT_EQ(fourth[0].message, "\xE2\x82\xAC!\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(fourth[1].sequence.to_string(), TERMINAL);

    struct Case {
        std::string bytes;
        // How many leading bytes can be shown now. An unfinished character at the end is left out,
        // since its remaining bytes may still arrive.
        std::size_t whole;
    };
    // Bytes that can never become a character, such as FF or a lone 80, count as whole. Holding
    // them back would leave the offset where it is and stop the stream for good.
    const Case cases[] = {{"", 0},         {"abc", 3},          {"a\xC3", 1},         {"a\xE2\x82", 1},
                          {"\xF0\x9F\x98", 0}, {"\xF0\x9F\x98\x80", 4}, {"a\xFF", 2},      {"\x80\x80", 2}};
    for (const auto& c : cases) EXPECT_EQ(AzureBatchSdkGateway::whole_characters(c.bytes), c.whole) << c.bytes;
}

// The exit code decides first: 0 is a success even after a cancel, because the work was done. The
// marker matters for the other endings, turning a failure or a missing exit code into canceled.
TEST_F(AzureBatchGateway, CompletedTasksByExitCodeAndCancelMarker) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> exit_code;
        bool cancel_first;
        JobState state;
    };
    const Case cases[] = {
        {"exit 0", 0, false, JobState::succeeded},
        {"exit 1", 1, false, JobState::failed},
        {"exit 1 after a cancel", 1, true, JobState::canceled},
        {"terminated without an exit code", std::nullopt, true, JobState::canceled},
        {"exit 0 after a cancel", 0, true, JobState::succeeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job_id = "quvela-" + Uuid::random_v4().str().substr(0, 8);
        prepared_task("running");
        auto g = gateway();
        if (c.cancel_first) {
            // Sets the exit code the fake gives a task when it is terminated; null leaves the task
            // completed without one.
            control("/_batch/settings", Json::object({{"terminate_exit_code", c.exit_code ? Json(*c.exit_code) : Json()}}));
            EXPECT_TRUE(run(g.cancel(profile, job_id)));
            // 41 is the exact length of the marker text in bytes.
            EXPECT_EQ(factory->blob(profile)->get_range(profile.blob_container, marker(), 0, 41),
                      R"({"schema_version":"1.0","requested":true})");
        } else {
            // Reads the exit code without a check, so a row with no exit code must have
            // cancel_first set.
            task(Json::object({{"state", Json("completed")}, {"exitCode", Json(*c.exit_code)}}));
        }
        const ManagedBatchSnapshot snapshot = run(g.status(profile, job_id));
        EXPECT_EQ(snapshot.state, c.state);
        EXPECT_EQ(snapshot.exit_code, c.exit_code);
        EXPECT_EQ(snapshot.provider_state, "completed");
        // Status and events work out the state in separate calls, and the two must agree on it.
        const auto events = run(g.events(profile, job_id, Nat(0)));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().state, c.state);
        EXPECT_EQ(events.back().sequence.to_string(), TERMINAL);
        // Terminal: a cancel sends nothing.
        EXPECT_FALSE(run(g.cancel(profile, job_id)));
        // For a task that ended by itself the refused cancel must leave no marker behind, since a
        // marker would turn a failed task into a canceled one at the next look.
        EXPECT_EQ(marker_exists(), c.cancel_first);
    }

    // A second cancel while the task still runs takes the marker as made.
    job_id = "quvela-" + Uuid::random_v4().str().substr(0, 8);
    prepared_task("running");
    // The last case left the exit code on termination at 0, which would make this task succeed
    // despite its cancel.
    control("/_batch/settings");
    // Stands for a first cancel that wrote its marker but did not get as far as ending the task.
    factory->blob(profile)->put_blob(profile.blob_container, marker(), std::string(AZURE_CANCEL_MARKER), {}, true);
    auto g = gateway();
    EXPECT_TRUE(run(g.cancel(profile, job_id)));
    EXPECT_EQ(run(g.status(profile, job_id)).state, JobState::canceled);
}

TEST_F(AzureBatchGateway, StatesAndTheirEvents) {
    struct Case {
        const char* state;
        const char* failure;
        std::string error;
        std::vector<std::string> sequences;
        std::string message;
    };
    // The states before the end have the fixed sequences 1, 2 and 3, in the order a task goes
    // through them. A state may also arrive with its full type name, of which the last part
    // counts, in any case. A failure message from the service replaces the standard text, and an
    // unknown state is an error and not a guess.
    const Case cases[] = {
        {"active", nullptr, "no error", {"1"}, "Azure Batch state: active"},
        {"preparing", "Pulling the image failed", "no error", {"2"}, "Pulling the image failed"},
        {"Microsoft.Azure.Batch.Common.TaskState.Running", nullptr, "no error", {"3"}, "Azure Batch state: running"},
        {"suspended", nullptr, "ValueError: unsupported Azure Batch task state: suspended", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        job_id = "quvela-" + Uuid::random_v4().str().substr(0, 8);
        prepared_task(c.state, c.failure ? Json::object({{"failureMessage", Json(c.failure)}}) : Json::object());
        std::vector<BackendEvent> events;
        // When poll throws, the assignment does not happen and events stays empty, which the rows
        // with an error expect.
        EXPECT_EQ(error_text([&] { events = poll(Nat(0)); }), c.error);
        std::vector<std::string> sequences;
        for (const auto& event : events) sequences.push_back(event.sequence.to_string());
        EXPECT_EQ(sequences, c.sequences);
        if (!events.empty()) EXPECT_EQ(events[0].message, c.message);
        // Past its sequence, a state is not reported again.
        if (!events.empty()) EXPECT_TRUE(poll(Nat(3)).empty());
    }
}

TEST_F(AzureBatchGateway, CleanupDeletesTheJobAndTheMarker) {
    struct Case {
        const char* name;
        double poll_interval;
        // At which look the deleted job is gone; -1 keeps it in deletion without end.
        int delete_polls;
        std::vector<Duration> waits;
    };
    using std::chrono::seconds;
    // The interval is rounded to whole seconds, with halves going to the even number: 2.5 gives 2
    // and 3.5 gives 4. 0.4 would give 0 and is raised to 1, so the loop cannot spin. The last wait
    // is cut to what is left of the 10 second limit: 4 + 4 + 2.
    const Case cases[] = {
        {"gone at the first look, 2.5 s rounded to even", 2.5, 1, {seconds(2)}},
        {"gone at the third, 0.4 s waits a second", 0.4, 3, {seconds(1), seconds(1), seconds(1)}},
        {"still deleting at the deadline", 3.5, -1, {seconds(4), seconds(4), seconds(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job_id = "quvela-" + Uuid::random_v4().str().substr(0, 8);
        prepared_task("completed", Json::object({{"exitCode", Json(0)}}));
        factory->blob(profile)->put_blob(profile.blob_container, marker(), std::string(AZURE_CANCEL_MARKER), {}, true);
        control("/_batch/settings", Json::object({{"delete_polls", Json(c.delete_polls)}}));
        profile.poll_interval_seconds = c.poll_interval;
        waits.clear();
        auto g = gateway();
        // True even when the deadline passes, as the service has accepted the deletion and
        // finishes it on its own. The marker is removed in that case too.
        EXPECT_TRUE(run(g.cleanup(profile, job_id)));
        EXPECT_EQ(waits, c.waits);
        EXPECT_FALSE(marker_exists());
        EXPECT_EQ(job_at_service(job_id).has_value(), c.delete_polls == -1);
    }
    // A job that is not there fails cleanup.
    auto g = gateway();
    try {
        run(g.cleanup(profile, "quvela-missing"));
        ADD_FAILURE() << "no failure";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(error.service_code(), "JobNotFound");
    }
}

TEST_F(AzureBatchGateway, DiscoveryReadsThePoolAndFindsTheContainer) {
    struct Case {
        const char* state;
        std::int64_t gpus;
        bool container;  // whether the profile's container exists
        std::vector<std::string> accelerators;
        std::vector<std::string> warnings;
    };
    // Saved because the loop overwrites the profile's container, and the rows after the absent one
    // would need the real name back.
    const std::string container = profile.blob_container;
    // An inactive pool or an absent container is reported as a warning and not thrown, so a user
    // can see the rest of the findings. The accelerator comes from the profile's GPU count, not
    // from the pool.
    const Case cases[] = {
        {"active", 1, true, {"GPU"}, {}},
        {"deleting", 0, true, {}, {"Azure Batch pool is not active."}},
        {"active", 0, false, {}, {"Azure Blob container was not found in the configured storage account."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        control("/_batch/pool", Json::object({{"id", Json(profile.pool_id)}, {"state", Json(c.state)}}));
        profile.pool_gpus = c.gpus;
        profile.blob_container = c.container ? container : "absent-" + Uuid::random_v4().str().substr(0, 8);
        auto g = gateway();
        const ManagedBatchDiscovery found = run(g.discover(profile));
        EXPECT_EQ(found.provider, "Azure Batch");
        EXPECT_EQ(found.queues, std::vector<std::string>{profile.pool_id});
        EXPECT_EQ(found.accelerators, c.accelerators);
        EXPECT_EQ(found.warnings, c.warnings);
    }
}

// The Batch SDK for Node on the fake: what it sends is taken as the service
// takes it, and what the fake answers reads as the SDK expects.
TEST_F(AzureBatchGateway, TheBatchSdkForNodeAgreesWithTheFake) {
    // Sets the pool explicitly because the fake is shared, and the discovery test changes its
    // state.
    control("/_batch/pool", Json::object({{"id", Json(profile.pool_id)}, {"state", Json("active")}}));
    prepared_task("running", Json::object({{"stdout", Json(b64("0123456789"))}}));
    // The run uses two jobs: the SDK creates this one itself, while the prepared job supplies a
    // file with known contents to read.
    const std::string added = "quvela-" + Uuid::random_v4().str().substr(0, 8);
    // Has the same members as the Add Task body the gateway sends, so the SDK shows that this
    // shape is one it can produce and read back.
    const Json task = Json::object(
        {{"id", Json("main")},
         {"displayName", Json("quvela:d")},
         {"commandLine", Json("quvela-cloud-entrypoint --encoded-argv WyJ4Il0")},
         {"containerSettings", Json::object({{"imageName", Json(IMAGE)}})},
         {"environmentSettings", Json::array({Json::object({{"name", Json("QUVELA_A")}, {"value", Json("1")}})})},
         {"constraints", Json::object({{"maxWallClockTime", Json("PT3600S")}, {"maxTaskRetryCount", Json(0)}})}});
    // The token comes from our own credential code and is handed to the Node client, so both
    // clients reach the fake with the same kind of token.
    EntraCredential credential(http, shared_azure().secret_environment());
    const Json seen = stand_in::run_azure_batch_node_client(Json::object({{"token", Json(credential.access_token(BATCH_SCOPE))},
                                                                          {"account_url", Json(profile.account_url)},
                                                                          {"pool_id", Json(profile.pool_id)},
                                                                          {"job_id", Json(added)},
                                                                          {"prepared_job_id", Json(job_id)},
                                                                          {"task", task}}));
    // Stops here if the Node run did not get as far as a job; the reads below need that member.
    ASSERT_TRUE(seen.contains("job"));
    EXPECT_EQ(seen.at("pool"), Json::object({{"id", Json(profile.pool_id)}, {"state", Json("active")}}));
    EXPECT_EQ(seen.at("job").at("metadata"),
              Json::array({Json::object({{"name", Json("quvela-request-sha256")}, {"value", Json("r")}}),
                           Json::object({{"name", Json("quvela-idempotency-sha256")}, {"value", Json("i")}})}));
    EXPECT_EQ(seen.at("job").at("onAllTasksComplete"), Json("terminatejob"));
    EXPECT_EQ(seen.at("task").at("displayName"), Json("quvela:d"));
    EXPECT_EQ(seen.at("task").at("state"), Json("active"));
    EXPECT_EQ(seen.at("task").at("imageName"), Json(IMAGE));
    // Bytes 2 to 5 of "0123456789": the end of a range is included, as the gateway's own ranges
    // assume.
    EXPECT_EQ(seen.at("range"), Json("2345"));
    EXPECT_EQ(seen.at("past_end").at("status"), Json(416));
    EXPECT_EQ(seen.at("missing").at("status"), Json(404)) << write_json(seen, JsonFormat::compact_utf8());
    EXPECT_EQ(seen.at("terminated"), Json::object({{"state", Json("completed")}, {"failure", Json("TaskEnded")}}));
    EXPECT_EQ(seen.at("deleted"), Json::object({{"status", Json(404)}, {"code", Json("JobNotFound")}}));

    // Our client reads the SDK's job and task as the gateway's identity checks need them.
    auto g = gateway();
    // The SDK's task was added but never started, so its state active reads as queued.
    EXPECT_EQ(run(g.status(profile, added)).state, JobState::queued);
}

}  // namespace
}  // namespace quvela::compute::cloud::azure
