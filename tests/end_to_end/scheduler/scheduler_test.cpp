// Batch schedulers from end to end: the real control-plane program, driven
// over HTTP, runs demo jobs on a real single-node Slurm cluster, a real
// Grid Engine cell and on our PBS, LSF and HTCondor fakes, each behind a
// private sshd whose job Python is Debian's: a
// profile checked, a job from queued to running to succeeded with verified
// artifacts, a cancel, and a control plane killed inside its submit whose
// retry finds the first scheduler job instead of starting a second.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "portable/json.hpp"
#include "support/api/server_process.hpp"
#include "support/eventually.hpp"
#include "support/lsf_condor/fakes.hpp"
#include "support/pbs/pbs_fake.hpp"
#include "support/programs.hpp"
#include "support/sge/cluster.hpp"
#include "support/slurm/cluster.hpp"
#include "support/ssh/agent.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
using namespace std::chrono_literals;
using api::testing::Reply;
using api::testing::ServerProcess;

// QUVELA_TEST_CONTROL_PLANE names another build of the program to drive
// (an older one, to see which of these cases it gets wrong).
const fs::path PROGRAM = std::getenv("QUVELA_TEST_CONTROL_PLANE") ? fs::path(std::getenv("QUVELA_TEST_CONTROL_PLANE"))
                                                                   : qt::control_plane_program();

Json body_of(const Reply& reply) { return parse_json(reply.body); }

// Staging and scheduling on a loaded machine take minutes: the wait for a
// job's progress is long unless a case names its own.
template <class Ready>
bool eventually(Ready ready, std::chrono::seconds limit = 500s) {
    return qt::eventually(ready, limit, 100ms);
}

// One control plane on a login host: profiles, jobs and their records.
class SchedulerEndToEnd : public ::testing::Test {
protected:
    virtual qt::PrivateSshd& login() = 0;

    // The job's "python3" is Debian's; it waits while the hold file exists.
    void prepare_host() {
        login().add_fake_program("python3", "#!/bin/sh\n"
                                            "while test -e " + hold_file().string() + "; do sleep 0.1; done\n"
                                            "exec /usr/bin/python3 \"$@\"\n");
        fs::remove(hold_file());
        agent = std::make_unique<qt::SshAgent>(login(), dir.path() / "agent");
        server = start();
    }
    fs::path hold_file() { return login().remote_root() / "hold"; }

    // The program's temporary location is its own, so that what it leaves
    // there can be seen.
    std::unique_ptr<ServerProcess> start() {
        fs::create_directories(temporary());
        std::vector<std::string> environment = {agent->environment_entry(), "TMPDIR=" + temporary().string()};
        for (std::string& entry : extra_environment()) environment.push_back(std::move(entry));
        return std::make_unique<ServerProcess>(PROGRAM, dir.path() / "cp", std::move(environment));
    }
    // What a case adds to the program's environment.
    virtual std::vector<std::string> extra_environment() const { return {}; }
    fs::path temporary() { return dir.path() / "tmp"; }
    std::vector<fs::path> stage_copies() {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(temporary(), ignored))
            if (entry.path().filename().string().starts_with("quvela-ssh-stage-")) found.push_back(entry.path());
        return found;
    }

    Json connection_config() {
        const auto c = login().connection();
        return Json::object({{"host", Json(c.host)},
                             {"user", Json(*c.user)},
                             {"port", Json(c.port)},
                             {"remote_root", Json(c.remote_root)},
                             {"known_hosts_file", Json(*c.known_hosts_file)},
                             {"connect_timeout_seconds", Json(std::int64_t{120})},
                             {"poll_interval_seconds", Json(0.2)},
                             {"cancel_timeout_seconds", Json(60.0)}});
    }

    std::string create_profile(const std::string& type, const Json& config) {
        const Json body = Json::object({{"name", Json(type + " cluster")}, {"backend_type", Json(type)}, {"config", config}});
        const Reply created = server->post("/api/v1/compute-profiles", write_json(body));
        if (created.status != 201) throw std::runtime_error("profile: " + created.raw);
        const std::string id = body_of(created).at("id").as_string();
        const Reply validated = server->post("/api/v1/compute-profiles/" + id + "/validate", "");
        EXPECT_EQ(validated.status, 200) << validated.raw;
        EXPECT_EQ(body_of(validated).at("issues").size(), 0u) << validated.raw;
        return id;
    }

    std::string submit(const std::string& profile) {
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

    std::string state_of(const std::string& job) {
        return body_of(server->get("/api/v1/jobs/" + job)).at("state").as_string();
    }
    std::string wait_end(const std::string& job) {
        std::string state;
        eventually([&] {
            state = state_of(job);
            return state == "succeeded" || state == "failed" || state == "canceled";
        });
        return state;
    }
    bool wait_state(const std::string& job, const std::string& wanted) {
        return eventually([&] { return state_of(job) == wanted; });
    }

    Json events(const std::string& job) { return body_of(server->get("/api/v1/jobs/" + job + "/events")); }
    std::size_t events_of_kind(const std::string& job, const std::string& kind) {
        std::size_t count = 0;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) count += e.at("kind").as_string() == kind;
        return count;
    }
    // The job's states, read every 100 ms for `span`.
    std::set<std::string> states_during(const std::string& job, std::chrono::seconds span) {
        std::set<std::string> seen;
        const qt::Deadline end(span);
        while (!end.passed()) {
            seen.insert(state_of(job));
            std::this_thread::sleep_for(100ms);
        }
        return seen;
    }
    // The job's "python3" ignores SIGTERM (as a job that traps it to write
    // a checkpoint does), so that it outlives the first signal of a cancel.
    void ignore_terminate_in_jobs() {
        login().add_fake_program("python3", "#!/bin/sh\n"
                                            "trap '' TERM\n"
                                            "while test -e " + hold_file().string() + "; do sleep 0.1; done\n"
                                            "exec /usr/bin/python3 \"$@\"\n");
    }
    std::string describe(const std::string& job) {
        return "events: " + write_json(events(job)) +
               "\nserver: " + api::testing::read_text_file(dir.path() / "cp" / "server.err");
    }

    // The states of the provider's events, numbered 1..n, each once.
    std::vector<std::string> provider_states(const std::string& job) {
        std::vector<std::string> states;
        std::int64_t expected = 1;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            const Json* payload = e.find("provider_payload");
            const Json* sequence = payload ? payload->find("provider_sequence") : nullptr;
            if (!sequence) continue;
            EXPECT_EQ(sequence->integer_text(), std::to_string(expected++));
            const Json* state = e.find("state");
            states.push_back(state && state->is_string() ? state->as_string() : "");
        }
        return states;
    }

    std::string provider_job_id(const std::string& job) {
        const Json attempts = body_of(server->get("/api/v1/jobs/" + job + "/attempts"));
        const Json* id = attempts.at(attempts.size() - 1).find("provider_job_id");
        return id && id->is_string() ? id->as_string() : "";
    }

    void expect_verified_artifacts(const std::string& job) {
        const Json artifacts = body_of(server->get("/api/v1/jobs/" + job + "/artifacts"));
        ASSERT_GT(artifacts.size(), 0u);
        bool result = false;
        for (const Json& a : artifacts.as_array()) {
            EXPECT_EQ(a.at("sync_state").as_string(), "verified") << write_json(a);
            const Reply bytes =
                server->get("/api/v1/jobs/" + job + "/artifacts/" + a.at("id").as_string() + "/download");
            ASSERT_EQ(bytes.status, 200);
            const fs::path scratch = dir.path() / "download";
            std::ofstream(scratch, std::ios::binary | std::ios::trunc) << bytes.body;
            EXPECT_EQ(sha256_file(scratch), a.at("sha256").as_string());
            result = result || a.at("logical_name").as_string().ends_with("demo-result.json");
        }
        EXPECT_TRUE(result) << write_json(artifacts);
    }

    // An sbatch of the site's: the job script's login shell resets PATH, so
    // it submits a copy that puts the test's fakes (the held python3) first
    // again; `options` go to the real sbatch, `after` runs once it returned.
    fs::path sbatch_wrapper(const std::string& name, const std::string& options, const std::string& after = "") {
        const std::string fakes = login().fake_bin().string();
        login().add_fake_program(name, "#!/bin/sh\n"
                                       "echo \"$*\" >> " + fakes + "/" + name + ".calls\n"
                                       "sed 's|^set -eu$|set -eu\\nexport PATH=" + fakes + ":$PATH|' submit.sbatch"
                                       " > .quvela-test.sbatch\n"
                                       "sbatch --parsable " + options + " .quvela-test.sbatch\n"
                                       "status=$?\n" + after + "exit $status\n");
        return login().fake_bin() / name;
    }

    qt::TempDir dir;
    std::unique_ptr<qt::SshAgent> agent;
    std::unique_ptr<ServerProcess> server;
};

// ------------------------------------------------------------------- Slurm

class SlurmEndToEnd : public SchedulerEndToEnd {
protected:
    qt::SlurmCluster& cluster = qt::shared_slurm_cluster();
    qt::PrivateSshd& login() override { return cluster.sshd(); }
    void SetUp() override { prepare_host(); }

    std::size_t sbatch_calls(const std::string& name) {
        return text::split(text::strip(files::read_file(login().fake_bin() / (name + ".calls"))), '\n').size();
    }
    Json slurm_config(const fs::path& sbatch) {
        return connection_config()
            .with("sacct_command", Json(cluster.accounting_program().string()))
            .with("sbatch_command", Json(sbatch.string()));
    }

    std::string slurm_state(const std::string& id) {
        for (const std::string& line : cluster.jobs())
            if (line.rfind(id + "|", 0) == 0) return line.substr(id.size() + 1);
        return "";
    }
};

TEST_F(SlurmEndToEnd, AJobGoesFromQueuedToRunningToSucceededWithVerifiedArtifacts) {
    // Held at the scheduler (PENDING until released), so that the queued
    // state is seen whatever the machine's speed.
    const std::string profile = create_profile("slurm", slurm_config(sbatch_wrapper("held-sbatch", "--hold")));
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "queued")) << describe(job);
    const std::string id = provider_job_id(job);
    EXPECT_EQ(slurm_state(id), "PENDING");
    EXPECT_EQ(cluster.client("scontrol", {"release", id}).exit_status, 0);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    fs::remove(hold_file());
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);

    const std::vector<std::string> states = provider_states(job);
    ASSERT_GE(states.size(), 3u) << describe(job);
    EXPECT_EQ(states.front(), "queued");
    EXPECT_NE(std::find(states.begin(), states.end(), "running"), states.end());
    EXPECT_EQ(states.back(), "succeeded");
    expect_verified_artifacts(job);
}

TEST_F(SlurmEndToEnd, CancelOfARunningJobIsConfirmedByTheScheduler) {
    const std::string profile = create_profile("slurm", slurm_config(sbatch_wrapper("path-sbatch", "")));
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    const std::string id = provider_job_id(job);
    EXPECT_EQ(slurm_state(id), "RUNNING");
    const Reply canceled = server->post("/api/v1/jobs/" + job + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    EXPECT_EQ(slurm_state(id), "CANCELLED");
    fs::remove(hold_file());
}

TEST_F(SlurmEndToEnd, ARetryAfterARestartInsideTheSubmitFindsTheFirstJob) {
    // sbatch that, once it has submitted, waits while a block file exists:
    // the control plane is killed inside its submit, before it stored what
    // the scheduler answered.
    const fs::path block = login().remote_root() / "block";
    const fs::path submitted = login().remote_root() / "submitted";
    const std::string profile = create_profile(
        "slurm", slurm_config(sbatch_wrapper("blocking-sbatch", "",
                                             "touch " + submitted.string() + "\n"
                                             "while test -e " + block.string() + "; do sleep 0.1; done\n")));
    std::ofstream(block) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(eventually([&] { return fs::exists(submitted); })) << describe(job);
    server->kill_now();
    fs::remove(block);
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);

    EXPECT_EQ(sbatch_calls("blocking-sbatch"), 1u);
    EXPECT_EQ(slurm_state(provider_job_id(job)), "COMPLETED");
    expect_verified_artifacts(job);
}

// A cluster without accounting (the harness runs none; the real sacct
// answers "Slurm accounting storage is disabled"): a job that ends within a
// second is read from squeue's finished jobs and ends as it ended.
TEST_F(SlurmEndToEnd, OnAClusterWithoutAccountingAFinishedJobEndsAsItEnded) {
    const std::string profile =
        create_profile("slurm", connection_config().with("sbatch_command", Json(sbatch_wrapper("sbatch-a", "").string())));
    const std::string job = submit(profile);
    std::string state;
    eventually([&] {
        state = state_of(job);
        return state == "succeeded" || state == "failed" || state == "canceled";
    }, 120s);
    ASSERT_EQ(state, "succeeded") << describe(job);
    EXPECT_EQ(slurm_state(provider_job_id(job)), "COMPLETED");
    EXPECT_EQ(provider_states(job).back(), "succeeded");
    expect_verified_artifacts(job);
}

// slurmctld is down when the cancel is asked for: the route answers within
// its limit with the job canceling, the failed request is an event, the job
// stays canceling while the scheduler (back again) still runs it, and the
// request is sent again until the scheduler ends the job.
TEST_F(SlurmEndToEnd, ACancelThatCannotReachTheControllerIsSentAgainUntilTheSchedulerEndsTheJob) {
    const std::string profile = create_profile("slurm", slurm_config(sbatch_wrapper("sbatch-b", "")));
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    const std::string id = provider_job_id(job);
    cluster.stop_controller();
    const auto asked = std::chrono::steady_clock::now();
    const Reply canceled = server->post("/api/v1/jobs/" + job + "/cancel", "");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 19s);
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    EXPECT_EQ(body_of(canceled).at("state").as_string(), "canceling");
    ASSERT_TRUE(eventually([&] { return events_of_kind(job, "cancel_failed") > 0; }, 300s)) << describe(job);
    cluster.start_controller();
    EXPECT_EQ(slurm_state(id), "RUNNING");
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    EXPECT_EQ(slurm_state(id), "CANCELLED");
    const std::vector<std::string> states = provider_states(job);
    EXPECT_EQ(states.back(), "canceled") << describe(job);
    fs::remove(hold_file());
}

// The control plane is killed while Slurm kills the job (the node daemon
// held, so the job stays COMPLETING): after the restart the stream reports
// the job live again, which must not move it back from canceling, and the
// job ends canceled with every provider event once.
TEST_F(SlurmEndToEnd, ACancelInterruptedByARestartEndsCanceledWithoutGoingBackToRunning) {
    ignore_terminate_in_jobs();
    const std::string profile = create_profile("slurm", slurm_config(sbatch_wrapper("sbatch-c", "")));
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    const std::string id = provider_job_id(job);
    cluster.hold_node_daemon();
    auto reply = std::async(std::launch::async, [&] { return server->post("/api/v1/jobs/" + job + "/cancel", ""); });
    ASSERT_TRUE(eventually([&] { return slurm_state(id) == "COMPLETING"; }, 60s)) << slurm_state(id);
    server->kill_now();
    reply.wait();
    server = start();
    const std::set<std::string> seen = states_during(job, 8s);
    cluster.release_node_daemon();
    EXPECT_EQ(seen, std::set<std::string>{"canceling"}) << describe(job);
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    EXPECT_EQ(slurm_state(id), "CANCELLED");
    EXPECT_EQ(provider_states(job).back(), "canceled");
    fs::remove(hold_file());
}

// The control plane killed (kill -9) at one moment of a Slurm job and
// started again: the job ends in the state it reached at the scheduler,
// with one scheduler job and every provider event once.
enum class Moment { staging, after_sbatch, running, canceling, finalising };
struct MomentCase {
    const char* name;
    Moment moment;
    const char* end;
};

void PrintTo(const MomentCase& c, std::ostream* out) { *out << c.name; }

class SlurmKilledAt : public SlurmEndToEnd, public ::testing::WithParamInterface<MomentCase> {};

TEST_P(SlurmKilledAt, TheJobEndsAsItEndedAtTheScheduler) {
    const Moment moment = GetParam().moment;
    const fs::path block = login().remote_root() / "block";
    const fs::path submitted = login().remote_root() / "submitted";
    const std::string after = moment == Moment::after_sbatch
                                  ? "touch " + submitted.string() + "\n"
                                    "while test -e " + block.string() + "; do sleep 0.1; done\n"
                                  : "";
    const std::string profile = create_profile("slurm", slurm_config(sbatch_wrapper("sbatch-k", "", after)));
    if (moment == Moment::after_sbatch) std::ofstream(block) << "";
    if (moment == Moment::running || moment == Moment::canceling) std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    std::future<Reply> reply;
    switch (moment) {
    case Moment::staging:
        // The local copy of the bundle exists while it is sent.
        ASSERT_TRUE(eventually([&] { return !stage_copies().empty(); }, 120s)) << describe(job);
        break;
    case Moment::after_sbatch:
        ASSERT_TRUE(eventually([&] { return fs::exists(submitted); }, 120s)) << describe(job);
        break;
    case Moment::running:
        ASSERT_TRUE(wait_state(job, "running")) << describe(job);
        break;
    case Moment::canceling:
        ASSERT_TRUE(wait_state(job, "running")) << describe(job);
        reply = std::async(std::launch::async, [&] { return server->post("/api/v1/jobs/" + job + "/cancel", ""); });
        ASSERT_TRUE(eventually([&] { return state_of(job) == "canceling"; }, 60s)) << describe(job);
        // Killed once the scheduler has the cancel (a job whose cancel never
        // left the control plane ends as it ends: released, it succeeds).
        ASSERT_TRUE(eventually([&] {
            const std::string at_scheduler = slurm_state(provider_job_id(job));
            return at_scheduler == "COMPLETING" || at_scheduler == "CANCELLED";
        }, 60s)) << describe(job);
        break;
    case Moment::finalising:
        ASSERT_TRUE(eventually([&] {
            const std::string state = state_of(job);
            return state == "finalizing" || state == "succeeded" || state == "failed";
        }, 300s)) << describe(job);
        ASSERT_EQ(state_of(job), "finalizing") << "the moment passed before it was seen";
        break;
    }
    server->kill_now();
    if (reply.valid()) reply.wait();
    const std::vector<fs::path> left = stage_copies();
    if (moment == Moment::staging) {
        // What the killed staging left is removed by the next staging, once
        // an hour has passed (set back here).
        ASSERT_EQ(left.size(), 1u);
        const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 2h);
        const timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, left.front().c_str(), times, 0), 0);
    }
    fs::remove(block);
    fs::remove(hold_file());
    server = start();
    ASSERT_EQ(wait_end(job), GetParam().end) << describe(job);

    EXPECT_EQ(sbatch_calls("sbatch-k"), 1u);
    const std::string id = provider_job_id(job);
    EXPECT_EQ(slurm_state(id), std::string(GetParam().end) == "canceled" ? "CANCELLED" : "COMPLETED");
    const std::vector<std::string> states = provider_states(job);  // numbered 1..n, each once
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), GetParam().end) << describe(job);
    std::map<std::string, int> messages;
    const Json recorded = events(job);
    for (const Json& e : recorded.as_array())
        if (e.at("kind").as_string() == "state") ++messages[e.at("message").as_string()];
    for (const auto& [message, count] : messages) EXPECT_EQ(count, 1) << message << "\n" << describe(job);
    EXPECT_TRUE(stage_copies().empty());
    if (GetParam().end == std::string("succeeded")) expect_verified_artifacts(job);
}

INSTANTIATE_TEST_SUITE_P(Moments, SlurmKilledAt,
                         ::testing::Values(MomentCase{"Staging", Moment::staging, "succeeded"},
                                           MomentCase{"JustAfterSbatch", Moment::after_sbatch, "succeeded"},
                                           MomentCase{"Running", Moment::running, "succeeded"},
                                           MomentCase{"Canceling", Moment::canceling, "canceled"},
                                           MomentCase{"Finalising", Moment::finalising, "succeeded"}),
                         [](const ::testing::TestParamInfo<MomentCase>& info) { return std::string(info.param.name); });

// A cluster without accounting whose controller forgets a finished job five
// seconds after its end (Slurm's MinJobAge, 300 s by default: a laptop
// asleep for five minutes). The control plane is stopped while the job
// ends and started again once the controller has purged it: neither squeue
// nor sacct knows the job, and its stage decides its end.
struct ForgottenCase {
    const char* name;
    bool writes_results;
    const char* end;
};

void PrintTo(const ForgottenCase& c, std::ostream* out) { *out << c.name; }

class SlurmForgetsAFinishedJob : public SchedulerEndToEnd, public ::testing::WithParamInterface<ForgottenCase> {
protected:
    qt::SlurmCluster cluster{qt::SlurmClusterOptions{.min_job_age_seconds = 5}};
    qt::PrivateSshd& login() override { return cluster.sshd(); }
    void SetUp() override { prepare_host(); }
    std::vector<std::string> extra_environment() const override { return {"QUVELA_TEST_SCHEDULER_GONE_SECONDS=1"}; }
    bool purged(const std::string& id) {
        return cluster.client("squeue", {"-h", "-t", "all", "-j", id}).exit_status != 0;
    }
};

TEST_P(SlurmForgetsAFinishedJob, AJobPurgedWhileTheControlPlaneWasStoppedEndsAsItsStageSays) {
    if (!GetParam().writes_results)
        // The job's command ends well without running the workflow: Slurm
        // completes it, and no result manifest is ever written.
        login().add_fake_program("python3", "#!/bin/sh\n"
                                            "while test -e " + hold_file().string() + "; do sleep 0.1; done\n"
                                            "exit 0\n");
    const std::string profile = create_profile(
        "slurm", connection_config().with("sbatch_command", Json(sbatch_wrapper("sbatch-f", "").string())));
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    const std::string id = provider_job_id(job);
    server.reset();
    fs::remove(hold_file());
    ASSERT_TRUE(eventually([&] { return purged(id); }, 300s)) << text::join(cluster.jobs(), "\n");
    EXPECT_NE(cluster.client("sacct", {"-j", id}).exit_status, 0);
    server = start();
    ASSERT_EQ(wait_end(job), GetParam().end) << describe(job);
    EXPECT_EQ(provider_states(job).back(), GetParam().end) << describe(job);
    if (GetParam().writes_results) {
        expect_verified_artifacts(job);
        return;
    }
    std::vector<std::string> failures;
    const Json recorded = events(job);
    for (const Json& e : recorded.as_array()) {
        const Json* state = e.find("state");
        if (state && state->is_string() && state->as_string() == "failed") failures.push_back(e.at("message").as_string());
    }
    EXPECT_EQ(failures, std::vector<std::string>{"Slurm no longer lists job " + id +
                                                 ", whose end was not seen, and its stage holds no "
                                                 "result-manifest.json."})
        << describe(job);
}

INSTANTIATE_TEST_SUITE_P(Ends, SlurmForgetsAFinishedJob,
                         ::testing::Values(ForgottenCase{"WithItsResults", true, "succeeded"},
                                           ForgottenCase{"WithoutAResultManifest", false, "failed"}),
                         [](const ::testing::TestParamInfo<ForgottenCase>& info) {
                             return std::string(info.param.name);
                         });

// --------------------------------------------------------------------- PBS

class PbsEndToEnd : public SchedulerEndToEnd {
protected:
    qt::PrivateSshd& login() override { return qt::shared_sshd(); }
    void SetUp() override {
        pbs = std::make_unique<qt::PbsFake>(login());
        prepare_host();
    }
    Json pbs_config() {
        return connection_config()
            .with("qsub_command", Json(pbs->qsub().string()))
            .with("qstat_command", Json(pbs->qstat().string()))
            .with("qdel_command", Json(pbs->qdel().string()));
    }
    std::unique_ptr<qt::PbsFake> pbs;
};

TEST_F(PbsEndToEnd, AJobRunsInItsSubmissionDirectoryAndAnotherIsCanceled) {
    const std::string profile = create_profile("pbs", pbs_config());
    // PBS starts jobs in the home directory: the job's relative paths work
    // only after the script's cd into the submission directory.
    pbs->inject("hold", "");
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "queued")) << describe(job);
    pbs->clear("hold");
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const std::vector<std::string> states = provider_states(job);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), "queued");
    EXPECT_EQ(states.back(), "succeeded");
    expect_verified_artifacts(job);
    const Json attempts = body_of(server->get("/api/v1/jobs/" + job + "/attempts"));
    EXPECT_NE(write_json(attempts).find(".quvpbs"), std::string::npos);

    std::ofstream(hold_file()) << "";
    const std::string second = submit(profile);
    ASSERT_TRUE(wait_state(second, "running")) << describe(second);
    const Reply canceled = server->post("/api/v1/jobs/" + second + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    ASSERT_EQ(wait_end(second), "canceled") << describe(second);
    std::size_t deletes = 0;
    for (const std::string& call : pbs->calls()) deletes += call.rfind("qdel ", 0) == 0;
    EXPECT_EQ(deletes, 1u);
    fs::remove(hold_file());
}

// ------------------------------------------------------------- Grid Engine

class SgeEndToEnd : public SchedulerEndToEnd {
protected:
    qt::GridEngineCluster& cell = qt::shared_grid_engine();
    qt::PrivateSshd& login() override { return cell.sshd(); }
    void SetUp() override {
        // The site's qsub: the job script's login shell resets PATH, so it
        // submits a copy that puts the test's fakes (the held python3) first
        // again, held at the scheduler while the hold-at-scheduler file exists.
        const std::string fakes = login().fake_bin().string();
        login().add_fake_program("qsub", "#!/bin/sh\n"
                                         "echo \"$*\" >> " + fakes + "/qsub.calls\n"
                                         "sed 's|^set -eu$|set -eu\\nexport PATH=" + fakes + ":$PATH|' submit.sge"
                                         " > .quvela-test.sge\n"
                                         "hold=\"\"\n"
                                         "test -e " + scheduler_hold().string() + " && hold=-h\n"
                                         "exec " + (qt::GridEngineCluster::client_directory() / "qsub").string() +
                                         " $hold -terse .quvela-test.sge\n");
        prepare_host();
    }
    fs::path scheduler_hold() { return login().remote_root() / "hold-at-scheduler"; }
    std::string job_state_at_scheduler(const std::string& id) {
        const std::string xml = cell.client("qstat", {"-u", "*", "-xml"}).output;
        const auto at = xml.find("<JB_job_number>" + id + "</JB_job_number>");
        if (at == std::string::npos) return "";
        const auto state = xml.find("<state>", at);
        return xml.substr(state + 7, xml.find("</state>", state) - state - 7);
    }
};

TEST_F(SgeEndToEnd, AJobRunsWithVerifiedArtifactsAndAnotherIsCanceledWhileRunning) {
    const std::string profile = create_profile("sge", connection_config().with("queue", Json(cell.queue())));
    std::ofstream(scheduler_hold()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "queued")) << describe(job);
    const std::string id = provider_job_id(job);
    EXPECT_EQ(job_state_at_scheduler(id), "hqw");
    fs::remove(scheduler_hold());
    EXPECT_EQ(cell.client("qrls", {id}).exit_status, 0);
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const std::vector<std::string> states = provider_states(job);
    ASSERT_GE(states.size(), 3u) << describe(job);
    EXPECT_EQ(states.front(), "queued");
    EXPECT_NE(std::find(states.begin(), states.end(), "running"), states.end());
    EXPECT_EQ(states.back(), "succeeded");
    expect_verified_artifacts(job);
    EXPECT_EQ(text::split(text::strip(files::read_file(login().fake_bin() / "qsub.calls")), '\n').size(), 1u);

    std::ofstream(hold_file()) << "";
    const std::string second = submit(profile);
    ASSERT_TRUE(wait_state(second, "running")) << describe(second);
    const std::string second_id = provider_job_id(second);
    EXPECT_EQ(job_state_at_scheduler(second_id), "r");
    const Reply canceled = server->post("/api/v1/jobs/" + second + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    ASSERT_EQ(wait_end(second), "canceled") << describe(second);
    EXPECT_EQ(job_state_at_scheduler(second_id), "");
    EXPECT_EQ(cell.client("qacct", {"-j", second_id}).exit_status, 0);
    fs::remove(hold_file());
}

// Grid Engine lists a deleted job as "dr" until its execution daemon has
// killed it (held here, so that it lasts). The control plane is killed right
// after its qdel: after the restart the job reads canceling, never running,
// and once the daemon ends it (qacct: failed 100) it ends canceled.
TEST_F(SgeEndToEnd, ADeletingJobStaysCancelingAcrossARestartAndEndsCanceled) {
    const std::string profile = create_profile("sge", connection_config().with("queue", Json(cell.queue())));
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    const std::string id = provider_job_id(job);
    cell.hold_execution_daemon();
    auto reply = std::async(std::launch::async, [&] { return server->post("/api/v1/jobs/" + job + "/cancel", ""); });
    ASSERT_TRUE(eventually([&] { return job_state_at_scheduler(id) == "dr"; }, 60s)) << job_state_at_scheduler(id);
    server->kill_now();
    reply.wait();
    server = start();
    const std::set<std::string> seen = states_during(job, 6s);
    cell.release_execution_daemon();
    EXPECT_EQ(seen, std::set<std::string>{"canceling"}) << describe(job);
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    EXPECT_EQ(job_state_at_scheduler(id), "");
    EXPECT_EQ(provider_states(job).back(), "canceled") << describe(job);
    fs::remove(hold_file());
}

// --------------------------------------------------------- LSF, HTCondor

class FakeSchedulerEndToEnd : public SchedulerEndToEnd {
protected:
    qt::PrivateSshd& login() override { return qt::shared_sshd(); }
    void SetUp() override { prepare_host(); }
};

TEST_F(FakeSchedulerEndToEnd, LsfRunsAJobAndKillsAnother) {
    qt::SchedulerFake lsf = qt::install_lsf_fake(login());
    const std::string profile = create_profile("lsf", connection_config());
    lsf.inject("hold", "");
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "queued")) << describe(job);
    lsf.clear("hold");
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const std::vector<std::string> states = provider_states(job);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), "queued");
    EXPECT_EQ(states.back(), "succeeded");
    expect_verified_artifacts(job);

    std::ofstream(hold_file()) << "";
    const std::string second = submit(profile);
    ASSERT_TRUE(wait_state(second, "running")) << describe(second);
    const Reply canceled = server->post("/api/v1/jobs/" + second + "/cancel", "");
    ASSERT_EQ(canceled.status, 200) << canceled.raw;
    ASSERT_EQ(wait_end(second), "canceled") << describe(second);
    EXPECT_EQ(lsf.calls_starting("bkill " + provider_job_id(second)), 1u);
    EXPECT_EQ(lsf.calls_starting("bsub"), 2u);
    fs::remove(hold_file());
}

TEST_F(FakeSchedulerEndToEnd, HtcondorRunsAJobInScratchAndRemovesAnother) {
    qt::SchedulerFake condor = qt::install_condor_fake(login());
    const std::string profile = create_profile("htcondor", connection_config());
    // Held first (queued, with the hold reason in its event), then released.
    condor.inject("hold", "via condor_hold (by user admin)");
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "queued")) << describe(job);
    ASSERT_TRUE(eventually([&] {
        return write_json(events(job)).find("HTCondor job is held: via condor_hold (by user admin)") != std::string::npos;
    })) << describe(job);
    condor.clear("hold");
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    const std::vector<std::string> states = provider_states(job);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), "queued");
    EXPECT_EQ(states.back(), "succeeded");
    // The results came back from the job's scratch directory by name.
    expect_verified_artifacts(job);

    // A removed job reads as canceling while the queue still lists it and as
    // canceled once only the history does.
    condor.inject("leave-seconds", "3");
    std::ofstream(hold_file()) << "";
    const std::string second = submit(profile);
    ASSERT_TRUE(wait_state(second, "running")) << describe(second);
    // The route answers once the job has ended; on a loaded machine the
    // removed job's time in the queue can outlast the test client's 20 s
    // read limit (status 0), which ends nothing.
    const Reply canceled = server->post("/api/v1/jobs/" + second + "/cancel", "");
    EXPECT_TRUE(canceled.status == 200 || canceled.status == 0) << canceled.raw;
    ASSERT_EQ(wait_end(second), "canceled") << describe(second);
    EXPECT_EQ(condor.calls_starting("condor_rm " + provider_job_id(second)), 1u);
    const std::vector<std::string> removal = provider_states(second);
    ASSERT_GE(removal.size(), 2u) << describe(second);
    EXPECT_EQ(removal[removal.size() - 2], "canceling") << describe(second);
    EXPECT_EQ(removal.back(), "canceled");
    fs::remove(hold_file());
}

// LSF ends a killed job as EXIT. A control plane killed before its stream
// saw that end (status reads failing meanwhile) and started again reads the
// EXIT of a job it no longer remembers killing: the cancel kept in the job's
// state makes it end canceled, not failed.
TEST_F(FakeSchedulerEndToEnd, AnLsfJobKilledBeforeARestartEndsCanceledNotFailed) {
    qt::SchedulerFake lsf = qt::install_lsf_fake(login());
    const std::string profile = create_profile("lsf", connection_config());
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    const std::string id = provider_job_id(job);
    lsf.inject("fail-bjobs", "LSF daemon (mbatchd) response timeout");
    lsf.inject("no-history", "");
    auto reply = std::async(std::launch::async, [&] { return server->post("/api/v1/jobs/" + job + "/cancel", ""); });
    ASSERT_TRUE(eventually([&] { return lsf.calls_starting("bkill " + id) == 1; }, 60s)) << describe(job);
    server->kill_now();
    reply.wait();
    lsf.clear("fail-bjobs");
    lsf.clear("no-history");
    server = start();
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    // The restarted worker sends the cancel of a job still canceling once
    // more, unless the job's monitor read its end first: never more.
    EXPECT_LE(lsf.calls_starting("bkill " + id), 2u);
    EXPECT_EQ(provider_states(job).back(), "canceled") << describe(job);
    fs::remove(hold_file());
}

// The same for PBS (qdel, then a job history) and HTCondor (condor_rm, then
// the removed job in the history): killed while status reads failed, and
// started again, the job ends canceled.
TEST_F(FakeSchedulerEndToEnd, APbsJobDeletedBeforeARestartEndsCanceled) {
    qt::PbsFake pbs(login());
    const std::string profile = create_profile("pbs", connection_config()
                                                          .with("qsub_command", Json(pbs.qsub().string()))
                                                          .with("qstat_command", Json(pbs.qstat().string()))
                                                          .with("qdel_command", Json(pbs.qdel().string())));
    auto deletes = [&] {
        std::size_t count = 0;
        for (const std::string& call : pbs.calls()) count += call.rfind("qdel ", 0) == 0;
        return count;
    };
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    pbs.inject("fail-qstat", "Connection refused");
    auto reply = std::async(std::launch::async, [&] { return server->post("/api/v1/jobs/" + job + "/cancel", ""); });
    ASSERT_TRUE(eventually([&] { return deletes() == 1; }, 60s)) << describe(job);
    server->kill_now();
    reply.wait();
    pbs.clear("fail-qstat");
    server = start();
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    // The restarted worker sends the cancel of a job still canceling once
    // more, unless the job's monitor read its end first: never more.
    EXPECT_LE(deletes(), 2u);
    EXPECT_EQ(provider_states(job).back(), "canceled") << describe(job);
    fs::remove(hold_file());
}

TEST_F(FakeSchedulerEndToEnd, AnHtcondorJobRemovedBeforeARestartEndsCanceled) {
    qt::SchedulerFake condor = qt::install_condor_fake(login());
    const std::string profile = create_profile("htcondor", connection_config());
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile);
    ASSERT_TRUE(wait_state(job, "running")) << describe(job);
    const std::string id = provider_job_id(job);
    condor.inject("fail-q", "Failed to connect to the schedd");
    condor.inject("no-history", "");
    auto reply = std::async(std::launch::async, [&] { return server->post("/api/v1/jobs/" + job + "/cancel", ""); });
    ASSERT_TRUE(eventually([&] { return condor.calls_starting("condor_rm " + id) == 1; }, 60s)) << describe(job);
    server->kill_now();
    reply.wait();
    condor.clear("fail-q");
    condor.clear("no-history");
    server = start();
    ASSERT_EQ(wait_end(job), "canceled") << describe(job);
    // The restarted worker sends the cancel of a job still canceling once
    // more, unless the job's monitor read its end first: never more.
    EXPECT_LE(condor.calls_starting("condor_rm " + id), 2u);
    EXPECT_EQ(provider_states(job).back(), "canceled") << describe(job);
    fs::remove(hold_file());
}

}  // namespace
}  // namespace quvela::e2e
