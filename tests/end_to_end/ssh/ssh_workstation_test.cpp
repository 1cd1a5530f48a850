// SSH workstations from end to end: the real control-plane program, driven
// over HTTP, runs jobs on a private OpenSSH server on 127.0.0.1 whose Python
// is Debian's, through the remote supervisor: a profile created and checked
// (its host key audited), a demo and a real trajectory analysis with verified
// artifacts, a restart of the control plane in the middle of a job, and a
// host without the configured interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/digest.hpp"
#include "core/process.hpp"
#include "portable/json.hpp"
#include "support/api/server_process.hpp"
#include "support/eventually.hpp"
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
// Read from the source tree named at build time, so the tests do not depend on the working
// directory when that path is absolute.
const fs::path FIXTURES = fs::path(QUVELA_SOURCE_DIR) / "tests/fixtures";

std::string file_uri(const fs::path& path) { return "file://" + fs::absolute(path).string(); }

Json body_of(const Reply& reply) { return parse_json(reply.body); }

// Each test gets its own directory, agent and server, but all share one sshd and its remote root,
// so whatever a test leaves on the host is seen by the next. The members' order matters: server
// comes last because start() reads dir and agent.
class SshWorkstationEndToEnd : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the wrapper is in place for all of them.
    static void SetUpTestSuite() {
        // The job's "python3" is Debian's, with the scientific packages; a
        // hold file pauses a job before it starts, for the restart test.
        PrivateSshd& sshd = quvela::testing::shared_sshd();
        // The full path in the last line keeps the wrapper from calling itself, and exec puts the
        // interpreter in the shell's place, so signals and the exit code pass straight through.
        // The hold file's path goes in unquoted and must contain no spaces. The profile's
        // python_command is /usr/bin/python3, so commands run by that path are not held; only
        // those that call python3 by name are.
        sshd.add_fake_program("python3", "#!/bin/sh\n"
                                         "while test -e " + hold_file().string() + "; do sleep 0.1; done\n"
                                         "exec /usr/bin/python3 \"$@\"\n");
    }
    // Static because SetUpTestSuite needs it before any fixture object exists. While the file is
    // there, every job that reaches the wrapper waits, whichever test started it.
    static fs::path hold_file() { return quvela::testing::shared_sshd().remote_root() / "hold"; }

    PrivateSshd& sshd = quvela::testing::shared_sshd();
    quvela::testing::TempDir dir;
    quvela::testing::SshAgent agent{sshd, dir.path() / "agent"};
    std::unique_ptr<ServerProcess> server = start();

    // Every call uses the same "cp" directory, so a server started after a kill takes over the
    // jobs of the one before it.
    std::unique_ptr<ServerProcess> start() {
        return std::make_unique<ServerProcess>(PROGRAM, dir.path() / "cp",
                                               std::vector<std::string>{agent.environment_entry()});
    }

    // Returned as Json and not yet posted, so that a test can change one setting first. Only the
    // interpreter is a parameter, for the test of a host that lacks it.
    Json profile_body(const std::string& python = "/usr/bin/python3") const {
        // The user and the known_hosts file are dereferenced below, so the connection must have
        // both set.
        const auto c = sshd.connection();
        return Json::object({{"name", Json("Workstation")},
                             {"backend_type", Json("ssh")},
                             {"config", Json::object({{"host", Json(c.host)},
                                                      {"user", Json(*c.user)},
                                                      {"port", Json(c.port)},
                                                      {"remote_root", Json(c.remote_root)},
                                                      {"known_hosts_file", Json(*c.known_hosts_file)},
                                                      {"python_command", Json(python)},
                                                      {"poll_interval_seconds", Json(0.2)}})}});
    }
    // Throws on refusal, which ends the test at once, since nothing can run without the profile's
    // id.
    std::string create_profile(const Json& body) const {
        const Reply created = server->post("/api/v1/compute-profiles", write_json(body));
        if (created.status != 201) throw std::runtime_error("profile: " + created.raw);
        return body_of(created).at("id").as_string();
    }

    // inputs and parameters are JSON text, not values: a list such as [{"logical_name":...}] and
    // an object such as {}. They are spliced in as they stand, so a malformed one spoils the whole
    // request body.
    std::string submit(const std::string& profile, const std::string& workflow, const std::string& mode,
                       const std::string& inputs, const std::string& parameters) const {
        const std::string body = R"({"project_id":")" + server->project_id() + R"(","workflow_id":")" + workflow +
                                 R"(","mode":")" + mode + R"(","inputs":)" + inputs + R"(,"parameters":)" +
                                 parameters + "}";
        const Reply created = server->post("/api/v1/jobs", body);
        if (created.status != 201) throw std::runtime_error("job: " + created.raw);
        const std::string id = body_of(created).at("job").at("id").as_string();
        // Creating the job does not start it on a host; the profile is chosen only here.
        const Reply submitted = server->post("/api/v1/jobs/" + id + "/submit", R"({"profile_id":")" + profile + R"("})");
        if (submitted.status != 200) throw std::runtime_error("submit: " + submitted.raw);
        return id;
    }

    // Polls the job until it reaches one of `wanted` or the limit passes;
    // the last state seen. Staging alone takes a minute on a busy machine
    // (a connection per remote step), so limits are in minutes.
    std::string wait_state(const std::string& job, const std::vector<std::string>& wanted,
                           std::chrono::seconds limit = 240s) const {
        std::string state;
        // The result is dropped on purpose of the return value: the last state seen tells a caller
        // more than a plain timeout, for example that the job was still "running".
        quvela::testing::eventually(
            [&] {
                state = body_of(server->get("/api/v1/jobs/" + job)).at("state").as_string();
                return std::find(wanted.begin(), wanted.end(), state) != wanted.end();
            },
            limit, 200ms);
        return state;
    }
    // Failure and cancellation are waited for as well, so a broken job ends the wait at once and
    // the caller's comparison shows its state.
    std::string wait_end(const std::string& job) const {
        return wait_state(job, {"succeeded", "failed", "canceled"});
    }

    Json events(const std::string& job) const { return body_of(server->get("/api/v1/jobs/" + job + "/events")); }

    // Fetches the events over HTTP, so the server must be up. After an assertion's << it costs
    // nothing unless the assertion fails.
    std::string describe(const std::string& job) const {
        return "events: " + write_json(events(job)) + "\nserver: " +
               api::testing::read_text_file(dir.path() / "cp" / "server.err");
    }

    // The provider events the job recorded: sequences 1..n, each once.
    void expect_provider_events_whole(const std::string& job, const std::string& last) const {
        std::vector<std::string> messages;
        // Counts only events that carry a provider sequence; the control plane's own are skipped.
        // Sequences 1, 2, 3 pass, 1, 2, 2 fails at the third event as a repeat, and 1, 3 fails at
        // the second as a gap.
        std::int64_t expected = 1;
        // Kept in a variable because as_array() refers into the value; looping over it on the
        // temporary from events() would leave the references dangling.
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            const Json* payload = e.find("provider_payload");
            const Json* sequence = payload ? payload->find("provider_sequence") : nullptr;
            if (!sequence) continue;
            EXPECT_EQ(sequence->integer_text(), std::to_string(expected)) << describe(job);
            ++expected;
            messages.push_back(e.at("message").as_string());
        }
        // Fatal because the indexing below would be undefined on a shorter list. With three or
        // more messages the last one is also distinct from the first two.
        ASSERT_GE(messages.size(), 3u) << describe(job);
        EXPECT_EQ(messages[0], "Remote process submitted");
        EXPECT_EQ(messages[1], "Remote process running");
        EXPECT_EQ(messages.back(), last);
    }

    // Every artifact is verified and downloads as the bytes verified.
    void expect_verified_artifacts(const std::string& job, const std::string& name) const {
        const Json artifacts = body_of(server->get("/api/v1/jobs/" + job + "/artifacts"));
        // The loop passes on an empty list, so the named artifact must be found too. Only the end
        // of the logical name is compared, which allows for a leading folder.
        bool found = false;
        for (const Json& a : artifacts.as_array()) {
            EXPECT_EQ(a.at("sync_state").as_string(), "verified") << write_json(a);
            const Reply bytes = server->get("/api/v1/jobs/" + job + "/artifacts/" + a.at("id").as_string() + "/download");
            ASSERT_EQ(bytes.status, 200);
            const fs::path scratch = dir.path() / "download";
            // The stream is a temporary, closed at the end of this statement, so all bytes are on
            // disk before the next line hashes the file. Each artifact overwrites the same scratch
            // file.
            std::ofstream(scratch, std::ios::binary | std::ios::trunc) << bytes.body;
            EXPECT_EQ(sha256_file(scratch), a.at("sha256").as_string());
            found = found || a.at("logical_name").as_string().ends_with(name);
        }
        EXPECT_TRUE(found) << name << " in " << write_json(artifacts);
    }
};

TEST_F(SshWorkstationEndToEnd, ProfileIsCheckedAndAnUnknownHostKeyIsRefused) {
    const std::string profile = create_profile(profile_body());
    const Reply validated = server->post("/api/v1/compute-profiles/" + profile + "/validate", "");
    ASSERT_EQ(validated.status, 200) << validated.raw;
    EXPECT_EQ(body_of(validated).at("issues").size(), 0u);

    // Here the host is really contacted, so the answer carries the outcome of the host key check.
    const Reply capabilities = server->get("/api/v1/compute-profiles/" + profile + "/capabilities");
    ASSERT_EQ(capabilities.status, 200) << capabilities.raw;
    const Json snapshot = body_of(capabilities);
    EXPECT_EQ(snapshot.at("scheduler").as_string(), "none");
    EXPECT_EQ(snapshot.at("host_key_audit").at("outcome").as_string(), "verified");
    EXPECT_EQ(snapshot.at("engines").at("mdanalysis").as_string(), "MDAnalysis");

    // The file exists but lists no host, so the key is unknown, not changed.
    const fs::path empty = dir.path() / "known_hosts";
    std::ofstream(empty) << "";
    Json stranger = profile_body();
    // with() gives back a changed copy, so the inner call alters the config and the outer one puts
    // it into the profile. All other settings stay those of the profile that was accepted above.
    stranger = stranger.with("config", stranger.at("config").with("known_hosts_file", Json(empty.string())));
    // Creation must still succeed, or this throws: an unknown key is refused when the host is
    // contacted, not when the profile is saved.
    const std::string unknown = create_profile(stranger);
    const Reply refused = server->get("/api/v1/compute-profiles/" + unknown + "/capabilities");
    // Fatal because the audit read below exists only in a refusal's detail.
    ASSERT_EQ(refused.status, 409) << refused.raw;
    const Json detail = body_of(refused).at("detail");
    EXPECT_EQ(detail.at("host_key_audit").at("outcome").as_string(), "unknown");
    EXPECT_EQ(detail.at("host_key_audit").at("blocking"), Json(true));
    EXPECT_EQ(detail.at("message").as_string(),
              "SSH host key is not trusted. Verify its fingerprint outside Quvela, add it to known_hosts, and retry.");
}

TEST_F(SshWorkstationEndToEnd, DemoAndRealTrajectoryAnalysisRunRemotely) {
    // One profile serves both jobs, the second submitted only after the first has ended.
    const std::string profile = create_profile(profile_body());
    const std::string demo = submit(profile, "protein.basic_md", "demo",
                                    R"([{"logical_name":"structure","uri":"pdb:6EQE"}])", "{}");
    ASSERT_EQ(wait_end(demo), "succeeded") << describe(demo);
    expect_provider_events_whole(demo, "Process exited with code 0");
    expect_verified_artifacts(demo, "demo-result.json");

    const fs::path fixtures = FIXTURES / "trajectory";
    // Same route as the demo but in "real" mode, with two local files as inputs and parameters of
    // its own, so staging and analysis are exercised on actual data.
    const std::string analysis = submit(
        profile, "analysis.trajectory", "real",
        R"([{"logical_name":"topology","uri":")" + file_uri(fixtures / "met-enkephalin.pdb") +
            R"("},{"logical_name":"trajectory","uri":")" + file_uri(fixtures / "met-enkephalin.xtc") + R"("}])",
        R"({"stride":2,"label":"Peptide"})");
    ASSERT_EQ(wait_end(analysis), "succeeded") << describe(analysis);
    expect_provider_events_whole(analysis, "Process exited with code 0");
    expect_verified_artifacts(analysis, "trajectory_analysis.json");
}

TEST_F(SshWorkstationEndToEnd, AKilledControlPlaneReconnectsAndTheJobSucceeds) {
    const std::string profile = create_profile(profile_body());
    // Must exist before the job is submitted; otherwise the short demo could finish before
    // "running" is ever seen.
    std::ofstream(hold_file()) << "";
    const std::string job = submit(profile, "protein.basic_md", "demo",
                                   R"([{"logical_name":"structure","uri":"pdb:6EQE"}])", "{}");
    // Running on the host, held before the job's interpreter starts.
    ASSERT_EQ(wait_state(job, {"running", "succeeded", "failed", "canceled"}), "running") << describe(job);
    // Killed before the hold is lifted, so this server cannot record the job's end. The next one
    // has to learn it from the host.
    server->kill_now();
    fs::remove(hold_file());  // the job ends while nobody watches
    // Time for the released job to finish unobserved. Nothing checks that it has.
    std::this_thread::sleep_for(2s);
    server = start();
    ASSERT_EQ(wait_end(job), "succeeded") << describe(job);
    // The first process recorded the events up to "running" and the second the rest, so an
    // unbroken sequence shows that the reconnect neither lost nor repeated one.
    expect_provider_events_whole(job, "Process exited with code 0");
    expect_verified_artifacts(job, "demo-result.json");
}

// What a program on this machine answers, standard error included.
std::string answer_of(const std::string& program, const std::string& option) {
    process::Options options;
    options.executable = program;
    options.arguments = {option};
    options.standard_output = process::Stream::pipe();
    // Merged so that the version is found whichever stream the program prints it to. The exit
    // status is not looked at.
    options.standard_error = process::Stream::merged();
    return process::run(options, process::Limits{.time_limit = Duration{30'000}}).output;
}

// The pointer leads into the caller's document, so that must be kept in a variable for as long as
// the check is used. The first match wins, and an absent id gives null, which callers assert on
// before reading.
const Json* check_of(const Json& preflight, const std::string& id) {
    for (const Json& check : preflight.at("checks").as_array())
        if (check.at("id").as_string() == id) return &check;
    return nullptr;
}

// The host's AutoDock Vina and Open Babel are Debian's executables (the
// sshd runs on this machine): discovery over SSH reads the versions they
// report, and the environment check shows path and version as it does for
// this computer, Vina's below the catalogue's minimum as a warning naming
// both, never a block.
TEST_F(SshWorkstationEndToEnd, TheEnvironmentCheckShowsTheHostsVinaAndOpenBabelWithTheirVersions) {
    const std::string profile = create_profile(profile_body());
    const Reply capabilities = server->get("/api/v1/compute-profiles/" + profile + "/capabilities");
    ASSERT_EQ(capabilities.status, 200) << capabilities.raw;
    const Json engines = body_of(capabilities).at("engines");
    // Looked up with find first, so a missing version fails with the whole engine list printed
    // instead of an exception from at().
    ASSERT_NE(engines.find("vina_executable_version"), nullptr) << write_json(engines);
    ASSERT_NE(engines.find("obabel_version"), nullptr) << write_json(engines);
    EXPECT_EQ(engines.at("vina_executable").as_string(), "/usr/bin/vina");
    EXPECT_EQ(engines.at("obabel").as_string(), "/usr/bin/obabel");
    const std::string vina = engines.at("vina_executable_version").as_string();
    const std::string obabel = engines.at("obabel_version").as_string();
    // The text around the version makes the match exact: a cut-off "1.2" would not be found in
    // "AutoDock Vina v1.2.3" followed by a line end. The space after Open Babel's version does the
    // same below.
    EXPECT_NE(answer_of("/usr/bin/vina", "--version").find("AutoDock Vina v" + vina + "\n"), std::string::npos) << vina;
    EXPECT_NE(answer_of("/usr/bin/obabel", "-V").find("Open Babel " + obabel + " "), std::string::npos) << obabel;

    const std::string request = R"({"profile_id":")" + profile + R"(","parameters":{}})";
    const Reply checked = server->post("/api/v1/workflows/drug.protein_ligand/preflight", request);
    ASSERT_EQ(checked.status, 200) << checked.raw;
    const Json preflight = body_of(checked);
    // Has to hold although Vina is below the minimum, since that gives only a warning.
    EXPECT_EQ(preflight.at("can_launch"), Json(true)) << write_json(preflight);
    const Json* docking = check_of(preflight, "vina");
    ASSERT_NE(docking, nullptr) << write_json(preflight);
    EXPECT_EQ(docking->at("status").as_string(), "ready");
    EXPECT_EQ(docking->at("found").as_string(), "AutoDock Vina " + vina + " (executable /usr/bin/vina)");
    EXPECT_EQ(docking->at("minimum_version").as_string(), "AutoDock Vina>=1.2.7");
    // Debian's Vina is 1.2.3.
    ASSERT_TRUE(docking->at("warning").is_string()) << write_json(*docking);
    // With 1.2.3 installed and 1.2.7 wanted, the warning must name both. A host whose Vina met the
    // minimum would give no warning and stop at the assertion above.
    const std::string warning = docking->at("warning").as_string();
    EXPECT_NE(warning.find("AutoDock Vina " + vina + " is installed"), std::string::npos) << warning;
    EXPECT_NE(warning.find("AutoDock Vina>=1.2.7"), std::string::npos) << warning;
    // Open Babel satisfies the check with the id "meeko", as the found text below shows.
    const Json* preparer = check_of(preflight, "meeko");
    ASSERT_NE(preparer, nullptr);
    EXPECT_EQ(preparer->at("status").as_string(), "ready");
    EXPECT_EQ(preparer->at("found").as_string(), "Open Babel " + obabel + " (executable /usr/bin/obabel)");

    // A Vina that answers no version keeps its path: ready, without a
    // version or a warning.
    sshd.add_fake_program("vina", "#!/bin/sh\necho 'usage: vina --receptor ...'\n");
    // The settings are the same but the profile is new, so it has not been probed while the real
    // Vina was the one found.
    const std::string other = create_profile(profile_body());
    const Reply again = server->post("/api/v1/workflows/drug.protein_ligand/preflight",
                                     R"({"profile_id":")" + other + R"(","parameters":{}})");
    // Removed before the assertions, because a fatal one would end the test and leave the fake on
    // the shared host for the tests that follow.
    sshd.remove_fake_program("vina");
    ASSERT_EQ(again.status, 200) << again.raw;
    const Json second = body_of(again);
    const Json* unversioned = check_of(second, "vina");
    ASSERT_NE(unversioned, nullptr);
    EXPECT_EQ(unversioned->at("status").as_string(), "ready");
    // The path in fake_bin shows that the fake was found ahead of /usr/bin/vina. Only the text is
    // composed here, so the file need not exist any more.
    EXPECT_EQ(unversioned->at("found").as_string(),
              "AutoDock Vina (executable " + (sshd.fake_bin() / "vina").string() + ")");
    EXPECT_TRUE(unversioned->at("warning").is_null()) << write_json(*unversioned);
}

TEST_F(SshWorkstationEndToEnd, AHostWithoutTheInterpreterFailsTheJobWithTheLaunchersStatus) {
    // The profile is accepted and the job can be submitted even though the interpreter is missing;
    // the fault shows only once the host is asked to run it.
    const std::string profile = create_profile(profile_body("quvela-no-such-python"));
    const std::string job = submit(profile, "protein.basic_md", "demo",
                                   R"([{"logical_name":"structure","uri":"pdb:6EQE"}])", "{}");
    ASSERT_EQ(wait_end(job), "failed") << describe(job);
    const std::string text = write_json(events(job));
    // Searched in the job's events alone, without the server's error output, so the cause has to
    // reach the user's view of the job.
    EXPECT_NE(text.find("SshCommandError"), std::string::npos) << text;
}

}  // namespace
}  // namespace quvela::e2e
