// Results through Globus from end to end: the real control-plane program,
// driven over HTTP, runs SSH workstation jobs on the private sshd and fetches
// their results through our fake of the Globus CLI, found where a user's
// `pip install --user` puts it (~/.local/bin). The fake's source collection
// is the server's remote root and its destination collection the control
// plane's artifact folder. Readiness without and with the CLI, a job whose
// results come back verified, a restart while a transfer is "submitting",
// and a failed transfer followed by a retry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "portable/json.hpp"
#include "support/api/server_process.hpp"
#include "support/eventually.hpp"
#include "support/globus/fake_globus.hpp"
#include "support/programs.hpp"
#include "support/ssh/agent.hpp"
#include "support/ssh/sshd.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::Reply;
using api::testing::ServerProcess;
using quvela::testing::PrivateSshd;

const fs::path PROGRAM = quvela::testing::control_plane_program();
// The two ids tie both sides together: install_fake registers them with the fake and
// create_profile names them in the profile. Were they to differ, the profile would point at a
// collection the fake does not hold.
const std::string HPC = "11111111-1111-4111-8111-111111111111";
const std::string DESK = "22222222-2222-4222-8222-222222222222";

// Ignores the status, so a caller that depends on it checks it separately.
Json body_of(const Reply& reply) { return parse_json(reply.body); }

// GoogleTest builds a new fixture for each test, so the directory, agent, fake and server are
// fresh every time, while the sshd is shared. Members are initialised in the order written and
// destroyed in reverse, so the server goes away before the fake, the agent and the directory it
// uses.
class GlobusFetchEndToEnd : public ::testing::Test {
protected:
    PrivateSshd& sshd = quvela::testing::shared_sshd();
    quvela::testing::TempDir dir;
    quvela::testing::SshAgent agent{sshd, dir.path() / "agent"};
    quvela::testing::FakeGlobus fake{dir.path() / "fake"};
    // Has to stay after dir and agent: this initialiser calls start(), which reads both.
    std::unique_ptr<ServerProcess> server = start();

    // Uses the same "cp" directory on every call. A second call after a kill therefore finds the
    // jobs and transfer records the first process left, which the restart test depends on.
    std::unique_ptr<ServerProcess> start() {
        return std::make_unique<ServerProcess>(PROGRAM, dir.path() / "cp",
                                               std::vector<std::string>{agent.environment_entry()});
    }
    fs::path home() const { return dir.path() / "cp" / "home"; }

    // The check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value; after a wrong status the body is still parsed.
    Json readiness() const {
        const Reply reply = server->get("/api/v1/artifact-transports/globus/readiness");
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return body_of(reply);
    }

    // The fake installed for the control plane's user, its collections
    // mapped as the profile maps them.
    std::string install_fake() {
        // The server is already running when the CLI appears, so readiness has to notice it
        // without a restart.
        fake.install(home() / ".local/bin/globus");
        // Asked of the server instead of being composed here, so that the fake writes into the
        // very folder the control plane reads.
        const std::string artifacts = readiness().at("artifact_filesystem_root").as_string();
        fake.add_collection(Uuid::parse_or_throw(HPC), sshd.remote_root(), "/hpc");
        fake.add_collection(Uuid::parse_or_throw(DESK), artifacts, "/incoming");
        return artifacts;
    }

    // Validation must report no issues, but a failure there lets the test go on; a refused
    // creation throws, because without an id there is no profile to run on.
    std::string create_profile(const std::string& artifacts) const {
        const auto c = sshd.connection();
        // Each side is described twice, as a real folder and as the collection's path. A file at
        // artifacts/J/f is /incoming/J/f to Globus, so the roots here must match those given in
        // install_fake.
        const Json body = Json::object(
            {{"name", Json("Workstation with Globus")},
             {"backend_type", Json("ssh")},
             {"config", Json::object({{"host", Json(c.host)},
                                      {"user", Json(*c.user)},
                                      {"port", Json(c.port)},
                                      {"remote_root", Json(c.remote_root)},
                                      {"known_hosts_file", Json(*c.known_hosts_file)},
                                      {"python_command", Json("/usr/bin/python3")},
                                      {"poll_interval_seconds", Json(0.2)},
                                      {"artifact_fetch_mode", Json("globus")},
                                      {"globus_source_collection", Json(HPC)},
                                      {"globus_source_path_root", Json("/hpc")},
                                      {"globus_destination_collection", Json(DESK)},
                                      {"globus_destination_path_root", Json("/incoming")},
                                      {"globus_destination_filesystem_root", Json(artifacts)}})}});
        const Reply validated = server->post("/api/v1/compute-profiles/validate", write_json(body));
        EXPECT_EQ(body_of(validated).at("issues"), Json::array()) << validated.raw;
        const Reply created = server->post("/api/v1/compute-profiles", write_json(body));
        if (created.status != 201) throw std::runtime_error("profile: " + created.raw);
        return body_of(created).at("id").as_string();
    }

    // A job is made in two steps, created and then submitted with the profile. The texts are
    // joined without escaping, so ids must hold no quotes or backslashes.
    std::string submit_demo(const std::string& profile) const {
        const std::string body = R"({"project_id":")" + server->project_id() +
                                 R"(","workflow_id":"protein.basic_md","mode":"demo","inputs":)"
                                 R"([{"logical_name":"structure","uri":"pdb:6EQE"}],"parameters":{}})";
        const Reply created = server->post("/api/v1/jobs", body);
        if (created.status != 201) throw std::runtime_error("job: " + created.raw);
        const std::string id = body_of(created).at("job").at("id").as_string();
        const Reply submitted = server->post("/api/v1/jobs/" + id + "/submit", R"({"profile_id":")" + profile + R"("})");
        if (submitted.status != 200) throw std::runtime_error("submit: " + submitted.raw);
        return id;
    }

    // The outcome of the polling is dropped and the last state returned. At the limit a caller's
    // comparison thus fails showing where the job got stuck, such as "running".
    std::string wait_end(const std::string& job, std::chrono::seconds limit = 240s) const {
        std::string state;
        quvela::testing::eventually(
            [&] {
                state = body_of(server->get("/api/v1/jobs/" + job)).at("state").as_string();
                // Any final state stops the polling, so a failed job is reported at once and not
                // after the whole limit.
                return state == "succeeded" || state == "failed" || state == "canceled";
            },
            limit, 200ms);
        return state;
    }

    // Asks the server for the events, so it needs a live one. Behind an assertion's << it is
    // evaluated only when that assertion fails.
    std::string describe(const std::string& job) const {
        return "events: " + write_json(body_of(server->get("/api/v1/jobs/" + job + "/events"))) +
               "\nserver: " + api::testing::read_text_file(dir.path() / "cp" / "server.err");
    }

    // Every artifact verified, downloaded as verified, and each file the
    // job fetched came through exactly one Globus task.
    void expect_verified_through_globus(const std::string& job) const {
        const Json artifacts = body_of(server->get("/api/v1/jobs/" + job + "/artifacts"));
        // Keeps the loop below from passing on an empty list. A fatal assertion leaves only this
        // helper, not the test that called it.
        ASSERT_GE(artifacts.size(), 2u) << write_json(artifacts);
        for (const Json& a : artifacts.as_array()) {
            EXPECT_EQ(a.at("sync_state").as_string(), "verified") << write_json(a);
            const Reply bytes =
                server->get("/api/v1/jobs/" + job + "/artifacts/" + a.at("id").as_string() + "/download");
            ASSERT_EQ(bytes.status, 200);
            // The digest is taken from the bytes just received, so a file altered after
            // verification or during the download is caught too.
            EXPECT_EQ(sha256_hex(bytes.body), a.at("sha256").as_string());
        }
        // Argument 2 is the destination, written as collection:path. The set drops repeats, so the
        // calls A, B, B after a restart count as two destinations for two artifacts. The fake's
        // log covers the whole test, so this fits a test with one job.
        std::multiset<std::string> destinations;
        for (const Json& call : fake.calls_of("transfer")) destinations.insert(call.at("argv").at(2).as_string());
        std::set<std::string> distinct(destinations.begin(), destinations.end());
        EXPECT_EQ(distinct.size(), artifacts.size()) << "one transfer per artifact file";
        for (const std::string& d : distinct)
            EXPECT_NE(d.find(":/incoming/" + job + "/"), std::string::npos) << d;
    }
};

TEST_F(GlobusFetchEndToEnd, ReadinessAndAJobWhoseResultsComeBackThroughGlobus) {
    // Has to be asked before install_fake, while the home directory has no CLI.
    Json answer = readiness();
    EXPECT_EQ(answer.at("available"), Json(false));
    EXPECT_EQ(answer.at("authenticated"), Json(false));
    EXPECT_EQ(answer.at("message"), Json("Install the optional Globus CLI to enable this transport."));

    const std::string artifacts = install_fake();
    answer = readiness();
    EXPECT_EQ(answer.at("available"), Json(true));
    EXPECT_EQ(answer.at("authenticated"), Json(true));
    // canonical() resolves links and throws if the file is missing, so this works only once the
    // fake is installed.
    EXPECT_EQ(answer.at("executable"), Json(fs::canonical(home() / ".local/bin/globus").string()));
    EXPECT_EQ(answer.at("identity"), Json("researcher@example.org"));
    EXPECT_EQ(answer.at("message"), Json("Existing Globus CLI session is ready."));
    EXPECT_EQ(answer.at("artifact_filesystem_root"), Json(artifacts));

    const std::string job = submit_demo(create_profile(artifacts));
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    expect_verified_through_globus(job);
    // Without a restart no submission is repeated, so each call makes its own task.
    EXPECT_EQ(fake.task_count(), fake.calls_of("transfer").size());

    // The CLI ran without the launch token, the agent or any prompt.
    for (const Json& call : fake.calls()) {
        const Json& env = call.at("env");
        EXPECT_FALSE(env.contains("QUVELA_LAUNCH_TOKEN")) << write_json(call.at("argv"));
        EXPECT_FALSE(env.contains("SSH_AUTH_SOCK"));
        EXPECT_EQ(env.at("GLOBUS_CLI_INTERACTIVE"), Json("0"));
    }
}

TEST_F(GlobusFetchEndToEnd, ARestartWhileSubmittingReusesTheSubmissionId) {
    const std::string artifacts = install_fake();
    // The second file's submission stalls at the service: the control plane
    // dies with that record in "submitting".
    fake.add_fault(Json::object({{"command", "transfer"}, {"skip", 1}, {"sleep", 8}, {"times", 1}}));
    // The fault must be in place before this. It lets the first transfer pass and holds the second
    // for 8 seconds, which is the time the polling below has to notice it and kill the server.
    const std::string job = submit_demo(create_profile(artifacts));
    const fs::path records = dir.path() / "cp" / "data" / "globus-transfers";
    const bool submitting = quvela::testing::eventually(
        [&] {
            // Until the first record is written the folder may not exist; with an error code the
            // iterator is then simply empty and the poll tries again.
            std::error_code ignored;
            bool seen = false;
            for (const auto& entry : fs::directory_iterator(records, ignored))
                if (entry.path().extension() == ".json" &&
                    files::read_file(entry.path()).find(R"("state":"submitting")") != std::string::npos)
                    seen = fake.calls_of("transfer").size() == 2;
            // True only with a "submitting" record and exactly two transfer calls. While the first
            // file is being submitted there is one call, so the kill does not come too early.
            return seen;
        },
        240s, 100ms);
    ASSERT_TRUE(submitting) << describe(job);
    // Must come before start(): the assignment below launches the new process before it destroys
    // the old object, and two live servers would share one directory.
    server->kill_now();
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    expect_verified_through_globus(job);

    // The stalled submission was repeated with its submission id and the
    // service gave the same task; the file fetched before the restart was
    // found verified in place and cost no task.
    const std::vector<Json> transfers = fake.calls_of("transfer");
    // Index 1 is the stalled call, as the log is in call order, and argument 5 is its submission
    // id.
    const std::string stalled = transfers.at(1).at("argv").at(5).as_string();
    std::size_t repeats = 0;
    for (const Json& call : transfers) repeats += call.at("argv").at(5).as_string() == stalled ? 1 : 0;
    EXPECT_EQ(repeats, 2u);
    // With two files the calls are A, B, B: three calls but two tasks, as the repeated id yields
    // the task already made.
    EXPECT_EQ(fake.task_count(), transfers.size() - 1);
    // One id per task shows that the restarted server took the id from its record and did not ask
    // for a new one.
    EXPECT_EQ(fake.calls_of("task", "generate-submission-id").size(), fake.task_count());
}

TEST_F(GlobusFetchEndToEnd, AFailedTransferThenARetrySucceeds) {
    const std::string artifacts = install_fake();
    fake.add_task_plan(Json::object(
        {{"outcome", "fail"},
         {"fatal_error", Json::object({{"code", "ENDPOINT_ERROR"}, {"description", "collection is paused"}})}}));
    // The failure plan is never withdrawn, so the retry can succeed only if the first run has used
    // it up.
    const std::string profile = create_profile(artifacts);
    const std::string job = submit_demo(profile);
    ASSERT_EQ(wait_end(job), "failed") << describe(job);
    // The state alone would not tell why the job failed; this text ties it to the transfer. It may
    // stand in the events or in the server's error output, as describe() joins both.
    EXPECT_NE(describe(job).find("Finalization failed (GlobusTransferError)."), std::string::npos) << describe(job);

    const Reply retried = server->post("/api/v1/jobs/" + job + "/retry", R"({"profile_id":")" + profile + R"("})");
    ASSERT_EQ(retried.status, 200) << retried.raw;
    // wait_end takes "failed" as an end, so this relies on the job having left that state by the
    // time the retry is answered.
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const Json artifacts_view = body_of(server->get("/api/v1/jobs/" + job + "/artifacts"));
    // The fake's log also holds the failed run's transfer, so artifacts are checked here by state
    // and not by counting calls.
    ASSERT_GE(artifacts_view.size(), 2u);
    for (const Json& a : artifacts_view.as_array()) EXPECT_EQ(a.at("sync_state").as_string(), "verified");
}

}  // namespace
}  // namespace quvela::e2e
