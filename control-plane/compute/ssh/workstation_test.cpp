// The SSH workstation backend against a real OpenSSH server on 127.0.0.1,
// with the real remote supervisor run by Debian's /usr/bin/python3: the
// launcher's text, profile validation, discovery, a job from stage to
// cleanup, exactly-once launch, paged events, cancel, and the ways a launch
// or a supervisor fails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "compute/ssh/rsync_workspace.hpp"
#include "compute/ssh/workstation.hpp"
#include "domain/record.hpp"
#include "core/files.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/ssh/sshd.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::ssh {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
using namespace std::chrono_literals;
using qt::error_text;
using qt::PrivateSshd;

// An absolute path, so the supervisor's interpreter does not depend on the remote search path. The
// job is different: its run.sh calls a bare python3, which the suite provides as a fake program.
const char* const DEBIAN_PYTHON = "/usr/bin/python3";

// Processes whose working directory lies in `dir`: the supervisor, the job
// and anything the job left behind.
std::vector<int> processes_in(const fs::path& dir) {
    std::vector<int> found;
    // The cwd links in /proc hold resolved paths, so the directory is resolved as well before the
    // two are compared as text. The weak form also accepts a directory that is already gone.
    const std::string prefix = fs::weakly_canonical(dir).string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only entries made up of digits are processes; this also keeps std::stoi below from
        // meeting text such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
        // A process may exit between the listing and this read, or its link may not be readable.
        // Either way it is skipped and the scan goes on.
        if (ec) continue;
        const std::string text = cwd.string();
        // The added slash keeps siblings apart: for /r/a, the directory /r/a/outputs matches and
        // /r/ab does not.
        if (text == prefix || text.rfind(prefix + "/", 0) == 0) found.push_back(std::stoi(name));
    }
    return found;
}

// Splits at newlines without adding an empty entry for a final newline, so the size equals the
// number of journal lines. Blank lines inside the text are kept: "a\n\nb" gives "a", "" and "b",
// and an unterminated last line counts too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Fixture for the tests that use the server. Members are initialised in the order they are
// declared: the runner needs sshd, the workspaces need the runner, and the backend needs all of
// them plus settings(), so that order must stay. The server itself is shared between tests, so a
// fake program added by one test is visible to the next until it is removed.
class Workstation : public ::testing::Test {
protected:
    PrivateSshd& sshd = qt::shared_sshd();
    qt::TempDir local;
    std::shared_ptr<OpenSshRunner> runner = std::make_shared<OpenSshRunner>(sshd.ssh_program().string());
    std::shared_ptr<OpenSshWorkspace> sftp = std::make_shared<OpenSshWorkspace>(runner, sshd.sftp_program().string());
    std::shared_ptr<RsyncSshWorkspace> rsync =
        std::make_shared<RsyncSshWorkspace>(runner, sshd.rsync_program().string());
    std::shared_ptr<RoutedSshWorkspace> routed = std::make_shared<RoutedSshWorkspace>(sftp, rsync);
    // The backend's clock runs this far ahead of the real one.
    std::int64_t skew_micros = 0;
    // The clock captures the fixture and reads skew_micros on each call, so a test can move time
    // after the backend was built. A backend with these settings must not outlive the fixture.
    SshWorkstationBackend::Settings settings() {
        SshWorkstationBackend::Settings s;
        s.clock = [this] { return utc_now().plus_micros(skew_micros); };
        return s;
    }
    SshWorkstationBackend backend{runner, routed, settings()};

    // Runs once before the first test of the suite, and python3 then stays in place. Programs
    // added inside a test are removed by that test.
    static void SetUpTestSuite() {
        // The job's "python3" is Debian's, as on a workstation with its
        // scientific packages.
        qt::shared_sshd().add_fake_program("python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    }

    // Builds a configuration that passes validation; tests change single fields of it using
    // with(). The poll interval of 0.05 is the lowest value the rules accept, which keeps the
    // tests quick. The server's connection must carry a user and a known-hosts file, as both
    // optionals are dereferenced here.
    Json config_json(const std::string& python = DEBIAN_PYTHON) const {
        const SshConnectionConfig c = sshd.connection();
        return Json::object({{"host", Json(c.host)},
                             {"user", Json(*c.user)},
                             {"port", Json(c.port)},
                             {"remote_root", Json(c.remote_root)},
                             {"known_hosts_file", Json(*c.known_hosts_file)},
                             {"python_command", Json(python)},
                             {"poll_interval_seconds", Json(0.05)},
                             {"cancel_timeout_seconds", Json(20.0)}});
    }
    domain::ComputeProfile profile(Json config) const {
        domain::ComputeProfile p;
        p.name = "workstation";
        p.backend_type = ComputeBackendType::ssh;
        p.config = std::move(config);
        return p;
    }
    domain::ComputeProfile profile() const { return profile(config_json()); }

    // Writes the script as a bundle below the test's own temporary directory and adds an outputs
    // directory to it, so that the directory exists before the bundle is staged.
    JobBundle bundle(const std::string& script) {
        JobBundle b = compute::testing::script_bundle(local / "bundles", script);
        fs::create_directories(fs::path(b.root) / "outputs");
        return b;
    }

    template <class T>
    T run(boost::asio::awaitable<T> operation) {
        // The qualification matters: inside the fixture a plain run would name this member and
        // call itself. The call returns the operation's value or lets its exception through, which
        // the error_text checks depend on.
        return qt::run(std::move(operation));
    }

    // Stages and submits in one go. The staged job is dropped, so a test that needs its directory
    // afterwards takes it from the submission through remote_root_of, and a test that changes
    // files between the two steps calls them separately.
    Submission launch(const JobBundle& b, const domain::ComputeProfile& p) {
        StagedJob staged = run(backend.stage(b, p));
        return run(backend.submit(staged, p));
    }

    // Collects the batches into one list and returns when the stream ends, which is why the
    // callback may hold the list by reference. The cursor is the sequence number of the last event
    // already seen: with five events, cursor 4 yields only the fifth.
    std::vector<BackendEvent> stream(Submission s, std::int64_t cursor = 0) {
        std::vector<BackendEvent> events;
        run(backend.stream_events(s, Integer(cursor), [&](std::vector<BackendEvent> batch) -> asio::awaitable<void> {
            for (BackendEvent& e : batch) events.push_back(std::move(e));
            co_return;
        }));
        return events;
    }

    // Polls up to 600 times, 100 ms apart, so it waits about a minute plus the time of the status
    // calls. On timeout it records a failure and returns a default status instead of stopping the
    // test, so the caller's own checks still run.
    BackendStatus wait_terminal(const Submission& s) {
        for (int i = 0; i < 600; ++i) {
            BackendStatus st = run(backend.status(s));
            if (st.state == JobState::succeeded || st.state == JobState::failed || st.state == JobState::canceled)
                return st;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "job did not end";
        return {};
    }

    // The server runs on this machine, so this remote path is also a local one. Tests use it to
    // read and rewrite the supervisor's files without going through SSH.
    static std::string remote_root_of(const Submission& s) { return s.metadata.at("remote_root").as_string(); }
};

// ---------------------------------------------------------------- renderers

TEST(WorkstationScripts, LauncherAndControlDocument) {
    const std::string id = "ssh-0123abcd-0000-5000-8000-00000000abcd";
    const std::string launcher = render_ssh_launch_script(id, "python3");
    const std::vector<std::string> lines = lines_of(launcher);
    // Fatal on a mismatch because the checks below index into the list. The indices count from
    // zero, so lines[35] is the last of the 36.
    ASSERT_EQ(lines.size(), 36u);
    EXPECT_EQ(lines[0], "#!/bin/sh");
    EXPECT_EQ(lines[10], "  if ! command -v python3 >/dev/null 2>&1; then");
    EXPECT_EQ(lines[11], "    echo 'configured Python command is unavailable' >&2");
    // Python's sys.exit turns True into exit code 1. On 3.5 the comparison is True, the command
    // fails, and the negation enters the branch with the error; on 3.6 it is False, the exit code
    // is 0, and the launch goes on. The fake interpreters below answer this -c call to pass or
    // fail the check.
    EXPECT_EQ(lines[14], "  if ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 6))' >/dev/null 2>&1; then");
    EXPECT_EQ(lines[15], "    echo 'configured Python command is older than Python 3.6' >&2");
    // All three streams are redirected, so the background process holds none of the SSH session's
    // streams and the session can close while the supervisor keeps running.
    EXPECT_EQ(lines[18], "  nohup python3 remote-supervisor.py . </dev/null >/dev/null 2>&1 &");
    EXPECT_EQ(lines[20], "  printf '%s\\n' " + id + " > \"$temporary\"");
    EXPECT_EQ(lines[34], "echo 'remote launch lock did not resolve' >&2");
    EXPECT_EQ(lines[35], "exit 75");
    EXPECT_EQ(launcher.back(), '\n');

    // The cases are upper-case digits, a truncated identifier, another prefix and a trailing
    // newline. The shape has to be strict because the identifier goes unquoted into a shell line
    // of the launcher, as the printf line above shows.
    for (const char* bad : {"ssh-0123ABCD-0000-5000-8000-00000000abcd", "ssh-0123abcd", "slurm-0123abcd-0000-5000-8000-00000000abc",
                            "ssh-0123abcd-0000-5000-8000-00000000abcd\n"})
        EXPECT_EQ(error_text([&] { render_ssh_launch_script(bad, "python3"); }),
                  "ValueError: invalid SSH provider identifier")
            << bad;

    // The text is pinned byte for byte, with sorted keys and no spaces. The job's own environment
    // is empty here, since its variables are exported by run.sh instead.
    EXPECT_EQ(render_ssh_control_document(id),
              "{\"command\":{\"arguments\":[\"run.sh\"],\"environment\":{},\"executable\":\"bash\"},"
              "\"provider_job_id\":\"" + id + "\",\"schema_version\":\"1.0\"}");
}

TEST(WorkstationScripts, IdentitiesFollowProfileAttemptAndManifest) {
    JobBundle b;
    b.id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
    b.attempt_id = *Uuid::parse("22222222-2222-4222-8222-222222222222");
    b.manifest_sha256 = std::string(64, 'a');
    const Uuid profile = *Uuid::parse("33333333-3333-4333-8333-333333333333");
    const Uuid stage = ssh_stage_id(b, profile);
    // The stage identifier is a name-based UUID over the profile, the attempt and the manifest
    // hash. The same three inputs give the same identifier again, so a repeated stage or submit
    // addresses the same job instead of a new one.
    EXPECT_EQ(stage, Uuid::v5_url("quvela-ssh-stage:33333333-3333-4333-8333-333333333333:"
                                  "22222222-2222-4222-8222-222222222222:" + std::string(64, 'a')));
    EXPECT_EQ(ssh_provider_job_id(stage), "ssh-" + stage.str());
    EXPECT_EQ(ssh_idempotency_key(b, profile), "ssh:33333333-3333-4333-8333-333333333333:"
                                               "22222222-2222-4222-8222-222222222222:" + std::string(64, 'a'));
    // Without an attempt the bundle's own identifier takes its place in the key: the middle part
    // changes from the 2222 value to the 1111 one, while the profile and the hash stay.
    b.attempt_id.reset();
    EXPECT_EQ(ssh_idempotency_key(b, profile), "ssh:33333333-3333-4333-8333-333333333333:"
                                               "11111111-1111-4111-8111-111111111111:" + std::string(64, 'a'));
}

// --------------------------------------------------------------- validation

TEST_F(Workstation, ValidationReportsEachRule) {
    // One row per rule. Each change is applied to a fresh valid profile, and the issues are
    // expected in exactly this order.
    struct Case {
        const char* name;
        void (*change)(domain::ComputeProfile&);
        std::vector<std::string> issues;  // code field: message
    };
    const Case cases[] = {
        {"valid", [](domain::ComputeProfile&) {}, {}},
        {"another type, disabled, a keychain credential",
         [](domain::ComputeProfile& p) {
             p.backend_type = ComputeBackendType::slurm;
             p.enabled = false;
             domain::CredentialRef ref;
             ref.provider = domain::CredentialProvider::os_keychain;
             ref.reference = "k";
             ref.label = "k";
             // Two references of the same unsupported kind, yet the expected list has a single
             // credential issue: the rule reports once for the profile, not once per reference.
             p.credential_refs = {ref, ref};
         },
         {"ssh.backend_type backend_type: SshWorkstationBackend requires an ssh compute profile.",
          "profile.disabled enabled: The compute profile is disabled.",
          "ssh.credential_provider credential_refs: This backend currently accepts only OpenSSH agent credential "
          "references."}},
        {"python command and poll interval",
         [](domain::ComputeProfile& p) {
             // The launcher places the Python command in shell lines, so "python3; id" would run a
             // second command there. The interval of 0.01 lies below the minimum of 0.05. Both
             // faults sit in one profile to show that validation goes on after the first.
             p.config = p.config.with("python_command", Json("python3; id")).with("poll_interval_seconds", Json(0.01));
         },
         {"ssh.profile_config config.python_command: python_command must be a command name or absolute path",
          "ssh.profile_config config.poll_interval_seconds: Input should be greater than or equal to 0.05"}},
        {"connection rules", [](domain::ComputeProfile& p) { p.config = p.config.with("remote_root", Json("/")); },
         {"ssh.profile_config config.remote_root: "}},
        {"missing known hosts",
         [](domain::ComputeProfile& p) { p.config = p.config.with("known_hosts_file", Json("/nonexistent/known")); },
         {"ssh.known_hosts_missing config.known_hosts_file: The configured known-hosts file does not exist."}},
        {"undeclared field", [](domain::ComputeProfile& p) { p.config = p.config.with("password", Json("x")); },
         {"ssh.profile_config config.password: "}},
    };
    for (const Case& c : cases) {
        domain::ComputeProfile p = profile();
        c.change(p);
        ValidationReport report = run(backend.validate_profile(p));
        std::vector<std::string> got;
        for (const ValidationIssue& i : report.issues) got.push_back(i.code + " " + i.field.value_or("") + ": " + i.message);
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(got.size(), c.issues.size()) << c.name << ": " << (got.empty() ? "" : got.front());
        // Only as many characters as the expected text has are compared. A row ending in ": "
        // therefore pins the code and the field and leaves the wording of the message open.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].substr(0, c.issues[i].size()), c.issues[i]) << c.name;
        EXPECT_EQ(report.ok(), c.issues.empty()) << c.name;
    }
    // Discovery checks the profile before it does its work and reduces whatever issue it finds to
    // a single exception, so the caller gets no list of issues here.
    domain::ComputeProfile disabled = profile();
    disabled.enabled = false;
    EXPECT_EQ(error_text([&] { run(backend.discover_capabilities(disabled)); }),
              "ValueError: invalid SSH workstation profile");
}

// ---------------------------------------------------------------- discovery

TEST_F(Workstation, DiscoversTheHostAndRefusesAnUnknownKey) {
    domain::CapabilitySnapshot snapshot = run(backend.discover_capabilities(profile()));
    EXPECT_EQ(snapshot.scheduler, "none");
    EXPECT_TRUE(snapshot.operating_system->starts_with("Linux ")) << *snapshot.operating_system;
    EXPECT_EQ(snapshot.features,
              (std::set<std::string>{"detached_supervisor", "restart_recovery", "ssh", "strict_host_keys"}));
    ASSERT_NE(snapshot.engines.find("python"), nullptr);
    // The profile names /usr/bin/python3, but the engine found is the python3 in the server's fake
    // program directory. Discovery reports what a job calling a bare python3 would get, not the
    // supervisor's interpreter.
    EXPECT_EQ(snapshot.engines.at("python").as_string(), sshd.fake_bin().string() + "/python3");
    // Debian's interpreter has numpy: the probe ran through the found path.
    ASSERT_NE(snapshot.engines.find("numpy"), nullptr);
    EXPECT_EQ(snapshot.engines.at("numpy").as_string(), "numpy");

    // The file exists but is empty. A missing file would already be stopped by the known-hosts
    // rule of validation, and the test would not reach the check of the host key.
    const fs::path empty_known_hosts = local / "known_hosts";
    std::ofstream(empty_known_hosts) << "";
    domain::ComputeProfile stranger = profile(config_json().with("known_hosts_file", Json(empty_known_hosts.string())));
    // A try block instead of error_text, because the key state and the audit event are read from
    // the exception itself.
    try {
        run(backend.discover_capabilities(stranger));
        FAIL() << "an unknown host key passed";
    } catch (const SshHostKeyError& e) {
        EXPECT_EQ(e.state(), HostKeyState::unknown);
        EXPECT_EQ(e.audit_event().at("outcome").as_string(), "unknown");
    }
}

// ------------------------------------------------------------------ one job

TEST_F(Workstation, RunsAJobOnceFromStageToCleanup) {
    // The second printed line looks like a credential followed by an explanation. The expected
    // event below shows that only the value is replaced, while the reason after it survives for
    // the user.
    const JobBundle b = bundle(
        "import json, os\n"
        "print('hello from the workstation', flush=True)\n"
        "print('api_token=abc rejected: the reason stays', flush=True)\n"
        "os.makedirs('outputs', exist_ok=True)\n"
        "open('outputs/result.txt', 'w').write('42\\n')\n"
        "json.dump({'artifacts': ['outputs/result.txt']}, open('result-manifest.json', 'w'))\n");
    const domain::ComputeProfile p = profile();
    const StagedJob staged = run(backend.stage(b, p));
    EXPECT_EQ(staged.id, ssh_stage_id(b, p.id));
    EXPECT_EQ(staged.idempotency_key, ssh_idempotency_key(b, p.id));
    EXPECT_EQ(files::read_file(fs::path(staged.staged_root) / "remote-supervisor.py"),
              std::string(remote_supervisor_script()));
    // The exec makes Python take the place of the shell, so the job is one process rather than a
    // shell waiting for a child. The CPU count is exported even though the job's command sets no
    // variable.
    EXPECT_EQ(files::read_file(fs::path(staged.staged_root) / "run.sh"),
              "#!/bin/bash -l\nset -eu\nexport QUVELA_CPUS=1\nexec python3 workflow/entrypoint.py\n");

    const Submission first = run(backend.submit(staged, p));
    const Submission again = run(backend.submit(staged, p));  // a retried handoff
    EXPECT_EQ(first.provider_job_id, "ssh-" + staged.id.str());
    EXPECT_EQ(again.provider_job_id, first.provider_job_id);
    EXPECT_EQ(first.metadata, Json::object({{"remote_root", Json(staged.staged_root)}}));

    const std::vector<BackendEvent> events = stream(first);
    std::vector<std::string> seen;
    // Sequence numbers start at 1 and have no gaps, so the event at index i carries number i + 1.
    // Output events have no state and are shown with "-" in its place.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, Nat(i + 1));
        seen.push_back(std::string(domain::to_text(events[i].kind)) + " " +
                       (events[i].state ? std::string(domain::to_text(*events[i].state)) : "-") + " " +
                       events[i].message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"state submitted Remote process submitted",
                                              "state running Remote process running",
                                              "stdout - hello from the workstation",
                                              "stdout - api_token=[REDACTED] rejected: the reason stays",
                                              "state succeeded Process exited with code 0"}));
    // One supervisor was started for both submits: the journal starts once.
    EXPECT_EQ(lines_of(files::read_file(fs::path(staged.staged_root) / ".quvela-ssh-events.jsonl")).size(), 5u);

    const BackendStatus done = run(backend.status(first));
    EXPECT_EQ(done.state, JobState::succeeded);
    EXPECT_EQ(done.provider_state, "SUCCEEDED");
    EXPECT_EQ(done.exit_code, 0);

    // Names are relative to the remote workspace, and the nested outputs directory is recreated
    // below the local target.
    ArtifactSelection selection;
    selection.logical_names = {"result-manifest.json", "outputs/result.txt"};
    const SyncResult fetched = run(backend.fetch_artifacts(first, selection, local / "artifacts"));
    EXPECT_TRUE(fetched.verified);
    EXPECT_EQ(fetched.transferred.size(), 2u);
    EXPECT_EQ(files::read_file(local / "artifacts" / "outputs" / "result.txt"), "42\n");

    // A fresh process knows the job only once it is restored.
    SshWorkstationBackend restarted{runner, routed, settings()};
    EXPECT_EQ(error_text([&] { run(restarted.status(first)); }),
              "LookupError: SSH submission profile is unavailable; restore the submission first");
    // The remote directory travels in the submission's metadata. Without it a restarted backend
    // cannot tell where the job lives, so the restore is refused instead of guessing a path.
    Submission bare = first;
    bare.metadata = Json::object();
    EXPECT_EQ(error_text([&] { run(restarted.restore_submission(bare, p)); }),
              "ValueError: SSH submission metadata does not contain a remote workspace");
    run(restarted.restore_submission(first, p));
    EXPECT_EQ(run(restarted.status(first)).state, JobState::succeeded);
    // After the end the stream delivers what lies beyond the cursor.
    EXPECT_EQ(stream(first, 4).size(), 1u);
    EXPECT_TRUE(stream(first, 9).empty());

    // Has to come last: status, events and artifacts are all read from the directory that this
    // call removes.
    const CleanupResult cleaned = run(backend.cleanup(first));
    EXPECT_TRUE(cleaned.removed);
    EXPECT_EQ(cleaned.message, "Remote workspace removed.");
    EXPECT_FALSE(fs::exists(staged.staged_root));
}

// Nothing on a host without a scheduler grants a job its cores: the run's
// CPU count reaches the job's environment (the workflow scripts take it as
// their engines' thread count), in place of any value the command carried.
TEST_F(Workstation, TheJobIsHandedTheRunsCpuCount) {
    JobBundle b = bundle("import os\nprint('cores', os.environ.get('QUVELA_CPUS'), flush=True)\n");
    // The run asks for 2 cores and the command's environment claims 8. The run's value must win,
    // while the unrelated OMP_PROC_BIND must pass through unchanged.
    b.resources.cpus = 2;
    b.command.environment = Json::object({{"QUVELA_CPUS", Json("8")}, {"OMP_PROC_BIND", Json("close")}});
    const Submission submission = launch(b, profile());
    std::vector<std::string> printed;
    for (const BackendEvent& e : stream(submission))
        if (e.kind == BackendEventKind::stdout_text) printed.push_back(e.message);
    EXPECT_EQ(printed, std::vector<std::string>{"cores 2"});
    EXPECT_EQ(files::read_file(fs::path(remote_root_of(submission)) / "run.sh"),
              "#!/bin/bash -l\nset -eu\nexport OMP_PROC_BIND=close\nexport QUVELA_CPUS=2\n"
              "exec python3 workflow/entrypoint.py\n");
}

// Supervisors running in a stage directory, by their command line.
int supervisors_in(const fs::path& stage) {
    // Counting the processes in the directory would include the job and its children, so the
    // command line decides. In /proc the arguments are separated by NUL bytes, which does no harm
    // because the name is searched within the whole text. A process that has just exited reads as
    // empty and is not counted.
    int count = 0;
    for (int pid : processes_in(stage)) {
        const std::string args =
            files::read_file_if_exists("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
        if (args.find("remote-supervisor.py") != std::string::npos) ++count;
    }
    return count;
}

TEST_F(Workstation, TwoLaunchersAtOnceStartOneSupervisor) {
    // The job sleeps for 8 seconds so that its supervisor is still alive when the processes are
    // counted after the submits.
    const JobBundle b = bundle("import time\ntime.sleep(8)\n");
    const domain::ComputeProfile p = profile();
    const StagedJob staged = run(backend.stage(b, p));
    // Both submits are queued on one loop before it runs, so their remote launchers can overlap.
    // The loop returns when both have finished, and the futures are ready by then.
    boost::asio::io_context loop;
    auto one = boost::asio::co_spawn(loop, backend.submit(staged, p), boost::asio::use_future);
    auto two = boost::asio::co_spawn(loop, backend.submit(staged, p), boost::asio::use_future);
    loop.run();
    EXPECT_EQ(one.get().provider_job_id, two.get().provider_job_id);
    // A third submit, after the race is decided, gets the same job back and must not start another
    // supervisor either.
    const Submission s = run(backend.submit(staged, p));
    EXPECT_EQ(supervisors_in(staged.staged_root), 1);
    EXPECT_EQ(wait_terminal(s).state, JobState::succeeded);
    const std::string journal = files::read_file(fs::path(staged.staged_root) / ".quvela-ssh-events.jsonl");
    // The script prints nothing, so the journal holds the submitted, running and succeeded events
    // only. A second supervisor would have left further lines.
    EXPECT_EQ(lines_of(journal).size(), 3u) << journal;
}

// ------------------------------------------------------------------- events

TEST_F(Workstation, DeliversABacklogInOrderOnce) {
    const JobBundle b = bundle("for i in range(1200):\n    print('line %d' % i)\n");
    const Submission s = launch(b, profile());
    // Waiting for the end first turns the whole journal into a backlog, so the stream has to catch
    // up instead of following the job as it prints.
    EXPECT_EQ(wait_terminal(s).state, JobState::succeeded);
    const std::vector<BackendEvent> events = stream(s);
    // Submitted and running come first, then 1200 printed lines, then the end: 2 + 1200 + 1 =
    // 1203. The first printed line therefore sits at index 2 and the last at 2 + 1199 = 1201.
    ASSERT_EQ(events.size(), 1203u);
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].sequence, Nat(i + 1));
    EXPECT_EQ(events[2].message, "line 0");
    EXPECT_EQ(events[1201].message, "line 1199");
    EXPECT_EQ(events.back().state, JobState::succeeded);
}

TEST_F(Workstation, PagesOfLongLinesStayUnderTheOutputCap) {
    // Each line is 10,000 characters outside the basic plane, 120,000 bytes
    // once escaped: 500 of them would be far beyond the runner's cap.
    const JobBundle b = bundle("for i in range(80):\n    print(chr(0x1F600) * 10000)\nprint('end')\n");
    const Submission s = launch(b, profile());
    EXPECT_EQ(wait_terminal(s).state, JobState::succeeded);
    // The page must hold more than the two state events, so at least one long line fits and the
    // stream makes progress. It must also hold fewer than 83 of the 84 events, which shows that it
    // was cut by size.
    const std::vector<BackendEvent> first_page = run(backend.event_page(s, Nat(0))).value();
    EXPECT_GT(first_page.size(), 2u);
    EXPECT_LT(first_page.size(), 83u);
    const std::vector<BackendEvent> events = stream(s);
    ASSERT_EQ(events.size(), 84u);
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].sequence, Nat(i + 1));
    // The message is plain UTF-8 again: 10,000 characters of four bytes each make 40,000 bytes. In
    // the journal each one is a pair of six-byte escapes, hence the 120,000 above.
    EXPECT_EQ(events[2].message.size(), 40000u);
    EXPECT_EQ(events[82].message, "end");
}

// Fails the first `failures` page reads as a runner does at its time limit.
class SlowPages : public SshRunner {
public:
    SlowPages(std::shared_ptr<const SshRunner> inner, int failures) : inner_(std::move(inner)), failures_(failures) {}
    boost::asio::awaitable<SshCommandResult> run(SshConnectionConfig config, SshCommand command) const override {
        // Page reads are recognised by their form, a command starting with sh -c; anything else
        // goes straight to the real runner. The count falls with each failure, and at zero page
        // reads pass as well. The argument list must not be empty, since its first element is read
        // unconditionally.
        if (command.argv.front() == "sh" && command.argv.size() > 1 && command.argv[1] == "-c" && failures_ > 0) {
            --failures_;
            throw SshError("SSH command timed out");
        }
        co_return co_await inner_->run(std::move(config), std::move(command));
    }

private:
    std::shared_ptr<const SshRunner> inner_;
    // Mutable because run is const in the runner interface, yet each simulated failure has to be
    // counted.
    mutable int failures_;
};

TEST_F(Workstation, APageThatCannotBeReadIsReadAgainAndTheStreamStillEnds) {
    const Submission s = launch(bundle("print('x')\n"), profile());
    EXPECT_EQ(wait_terminal(s).state, JobState::succeeded);
    // This backend is new and has no profile for the submission, so it must be restored before it
    // can stream.
    SshWorkstationBackend slow{std::make_shared<SlowPages>(runner, 3), routed, settings()};
    run(slow.restore_submission(s, profile()));
    std::vector<BackendEvent> events;
    run(slow.stream_events(s, Integer(0), [&](std::vector<BackendEvent> batch) -> asio::awaitable<void> {
        for (BackendEvent& e : batch) events.push_back(std::move(e));
        co_return;
    }));
    // Submitted, running, one printed line and succeeded. The failed reads must neither end the
    // stream nor lose or repeat an event.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back().state, JobState::succeeded);
}

TEST_F(Workstation, JournalLinesThatAreNotEventsAreSkippedAndAnotherJobsFail) {
    const JobBundle b = bundle("print('x')\n");
    const Submission s = launch(b, profile());
    EXPECT_EQ(wait_terminal(s).state, JobState::succeeded);
    const fs::path journal = fs::path(remote_root_of(s)) / ".quvela-ssh-events.jsonl";
    std::string lines = files::read_file(journal);
    std::vector<std::string> split = lines_of(lines);
    ASSERT_EQ(split.size(), 4u);
    // Line 3 broken: the page skips it and delivers line 4.
    std::ofstream(journal, std::ios::trunc) << split[0] << "\n" << split[1] << "\n{not json\n" << split[3] << "\n";
    std::vector<BackendEvent> page = run(backend.event_page(s, Nat(0))).value();
    ASSERT_EQ(page.size(), 3u);
    // Events keep the number of their journal line. After the broken third line the page goes from
    // 2 to 4, so a reader must not expect the numbers to be free of gaps.
    EXPECT_EQ(page[2].sequence, Nat(4));
    // A line of another job fails the page.
    std::string foreign = split[0];
    const std::string id = s.provider_job_id;
    // The replacement is itself a well-formed identifier, so the line fails because it belongs to
    // another job and not because of its shape. The whole page throws, including the valid events
    // before that line.
    foreign.replace(foreign.find(id), id.size(), "ssh-00000000-0000-5000-8000-000000000000");
    std::ofstream(journal, std::ios::app) << foreign << "\n";
    EXPECT_EQ(error_text([&] { run(backend.event_page(s, Nat(0))); }),
              "ValueError: remote event journal contains another provider job");
}

// ------------------------------------------------------------------- cancel

TEST_F(Workstation, CancelEndsTheJobAndEverythingItStarted) {
    // The job leaves a grandchild of its own in the background.
    const JobBundle b = bundle(
        "import subprocess, time\n"
        "subprocess.Popen(['sleep', '300'])\n"
        "print('started', flush=True)\n"
        "time.sleep(300)\n");
    const Submission s = launch(b, profile());
    const fs::path stage = remote_root_of(s);
    // Waits up to 30 seconds for the printed word to reach the journal. The script prints it after
    // starting the background sleep, so from then on there is a grandchild for the cancel to end.
    for (int i = 0; i < 300 && files::read_file_if_exists(stage / ".quvela-ssh-events.jsonl").value_or("").find(
                                   "started") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run(backend.status(s)).state, JobState::running);
    EXPECT_GE(processes_in(stage).size(), 3u);  // supervisor, job, its sleep

    // A refused cleanup is an ordinary result, not an exception, and the job goes on running, as
    // the cancel below needs it to.
    const CleanupResult refused = run(backend.cleanup(s));
    EXPECT_FALSE(refused.removed);
    EXPECT_EQ(refused.message, "Cannot clean up a nonterminal SSH job.");

    const CancelResult result = run(backend.cancel(s));
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.status.state, JobState::canceled);
    std::vector<int> left;
    // Confirmation speaks of the job's state. The processes, the supervisor among them, get up to
    // five more seconds to disappear before the check.
    for (int i = 0; i < 50; ++i) {
        left = processes_in(stage);
        if (left.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the job are left";

    const std::vector<BackendEvent> events = stream(s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, JobState::canceled);
    // A repeated cancel finds the job already ended: there is nothing left to accept, but the end
    // is still confirmed.
    const CancelResult again = run(backend.cancel(s));
    EXPECT_FALSE(again.accepted);
    EXPECT_TRUE(again.confirmed);
}

TEST_F(Workstation, CancelThatIsNotConfirmedInTime) {
    // A supervisor stand-in that never answers the cancel request.
    sshd.add_fake_program("deafpy", "#!/bin/sh\ncase \"$1\" in -c) exit 0;; esac\nexec sleep 60\n");
    domain::ComputeProfile p = profile(config_json("deafpy").with("cancel_timeout_seconds", Json(0.3)));
    const Submission s = launch(bundle("pass\n"), p);
    const fs::path stage = remote_root_of(s);
    std::ofstream(stage / ".quvela-ssh-status.json", std::ios::trunc)
        << "{\"provider_job_id\":\"" << s.provider_job_id << "\",\"state\":\"running\"}";
    const CancelResult result = run(backend.cancel(s));
    EXPECT_TRUE(result.accepted);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(result.status.provider_state, "RUNNING");
    // The sleep would go on for a minute in the stage directory. It is found by its working
    // directory and killed, so that nothing is left for the following tests.
    for (int pid : processes_in(stage)) ::kill(pid, SIGKILL);
    sshd.remove_fake_program("deafpy");
}

TEST_F(Workstation, AWallClockStepDuringACancelMovesNotItsDeadline) {
    // The deaf supervisor never ends the job: the cancel waits out its
    // 0.3 s, a 0.05 s poll apart, on the steady clock the test advances by
    // each sleep, while the wall clock jumps an hour at each sleep.
    sshd.add_fake_program("deafpy", "#!/bin/sh\ncase \"$1\" in -c) exit 0;; esac\nexec sleep 60\n");
    const domain::ComputeProfile p = profile(config_json("deafpy").with("cancel_timeout_seconds", Json(0.3)));
    struct Case {
        const char* name;
        std::int64_t step_micros;
    };
    const Case cases[] = {{"forward an hour", 3'600'000'000}, {"back an hour", -3'600'000'000}, {"none", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Switched on only around the cancel, so that waits during stage and submit neither count
        // as polls nor move the clocks.
        bool stepping = false;
        int sleeps = 0;
        SteadyTime steady = std::chrono::steady_clock::now();
        SshWorkstationBackend::Settings s = settings();
        s.sleep = [&](Duration wait) -> asio::awaitable<void> {
            if (stepping) {
                // The simulated sleep returns at once, so a deadline that did not advance would
                // loop without end. A hundred rounds is far above the expected six and turns such
                // a loop into an error.
                if (++sleeps > 100) throw RuntimeError("the cancel wait did not end");
                steady += wait;
                skew_micros += c.step_micros;
            }
            co_return;
        };
        s.steady_clock = [&] { return steady; };
        SshWorkstationBackend stepped{runner, routed, s};
        const StagedJob staged = run(stepped.stage(bundle("pass\n"), p));
        const Submission sub = run(stepped.submit(staged, p));
        const fs::path stage = remote_root_of(sub);
        std::ofstream(stage / ".quvela-ssh-status.json", std::ios::trunc)
            << "{\"provider_job_id\":\"" << sub.provider_job_id << "\",\"state\":\"running\"}";
        stepping = true;
        const CancelResult result = run(stepped.cancel(sub));
        stepping = false;
        // The skew has grown by one step per sleep, six hours in the first case. It is cleared so
        // that the next case starts from the real time.
        skew_micros = 0;
        EXPECT_TRUE(result.accepted);
        EXPECT_FALSE(result.confirmed);
        // The 0.3 s timeout divided by the 0.05 s poll gives six sleeps in each case. If the wall
        // clock took part, an hour forward would end the wait early and an hour back would prolong
        // it.
        EXPECT_EQ(sleeps, 6);
        for (int pid : processes_in(stage)) ::kill(pid, SIGKILL);
    }
    sshd.remove_fake_program("deafpy");
}

// ---------------------------------------------------------- failed launches

TEST_F(Workstation, AMissingInterpreterFailsTheSubmitUntilItIsInstalled) {
    const domain::ComputeProfile p = profile(config_json("quvela-absent-python"));
    const JobBundle b = bundle("print('ok')\n");
    // Staging succeeds without the interpreter; only the launcher looks for it. The same staged
    // job can therefore be submitted again further down.
    const StagedJob staged = run(backend.stage(b, p));
    try {
        run(backend.submit(staged, p));
        FAIL() << "submitted without an interpreter";
    } catch (const SshCommandError& e) {
        EXPECT_EQ(e.returncode(), 69);
        EXPECT_EQ(std::string(e.what()), "SSH command failed with exit code 69: configured Python command is unavailable");
    }
    // A failed launch must leave neither file. A remaining lock would make the next launcher wait,
    // and a remaining job identifier would look like a launch that had already happened.
    EXPECT_FALSE(fs::exists(fs::path(staged.staged_root) / ".quvela-ssh-launch-lock"));
    EXPECT_FALSE(fs::exists(fs::path(staged.staged_root) / ".quvela-ssh-provider-job-id"));

    sshd.add_fake_program("quvela-absent-python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    const Submission s = run(backend.submit(staged, p));
    EXPECT_EQ(wait_terminal(s).state, JobState::succeeded);
    sshd.remove_fake_program("quvela-absent-python");
}

TEST_F(Workstation, AnInterpreterTooOldForTheSupervisorIsRefused) {
    // The program exists, so the launcher's command lookup finds it, but it fails every call,
    // including the version check. That leads to the second of the two interpreter errors, not the
    // first.
    sshd.add_fake_program("oldpy", "#!/bin/sh\nexit 1\n");
    const domain::ComputeProfile p = profile(config_json("oldpy"));
    const StagedJob staged = run(backend.stage(bundle("print('ok')\n"), p));
    EXPECT_EQ(error_text([&] { run(backend.submit(staged, p)); }),
              "SshCommandError: SSH command failed with exit code 69: configured Python command is older than Python "
              "3.6");
    sshd.remove_fake_program("oldpy");
}

TEST_F(Workstation, ASupervisorThatNeverWritesFailsAfterTheStartupDeadline) {
    // Passes the version check, then dies before its first write.
    sshd.add_fake_program("deadpy", "#!/bin/sh\ncase \"$1\" in -c) exit 0;; esac\nexit 1\n");
    const domain::ComputeProfile p = profile(config_json("deadpy"));
    // The submit still succeeds: the launcher starts the supervisor in the background and does not
    // wait for its first write. Its death shows only in the status calls that follow.
    const Submission s = launch(bundle("print('ok')\n"), p);
    const BackendStatus starting = run(backend.status(s));
    EXPECT_EQ(starting.state, JobState::submitted);
    EXPECT_EQ(starting.provider_state, "STARTING");
    EXPECT_EQ(starting.message, "Remote supervisor status is not available yet.");

    // Moves the backend's clock 301 seconds ahead, in microseconds, which passes the startup
    // deadline without waiting for it.
    skew_micros = 301'000'000;
    const BackendStatus failed = run(backend.status(s));
    EXPECT_EQ(failed.state, JobState::failed);
    EXPECT_EQ(failed.provider_state, "SUPERVISOR_NOT_STARTED");
    // The supervisor wrote no journal, so this event does not come from the remote side. It takes
    // number 1 and repeats the message of the status, which lets a reader of the stream see the
    // failure and the stream end.
    const std::vector<BackendEvent> events = stream(s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sequence, Nat(1));
    EXPECT_EQ(events[0].state, JobState::failed);
    EXPECT_EQ(events[0].message, failed.message);
    sshd.remove_fake_program("deadpy");
}

TEST_F(Workstation, AStaleLaunchLockIsNamedInTheError) {
    const domain::ComputeProfile p = profile();
    const StagedJob staged = run(backend.stage(bundle("print('ok')\n"), p));
    const fs::path lock = fs::path(staged.staged_root) / ".quvela-ssh-launch-lock";
    // The state a launcher leaves when it dies while holding the lock: the directory is there, but
    // no job identifier.
    fs::create_directory(lock);
    // The launcher's sixty one-second waits, at once.
    sshd.add_fake_program("sleep", "#!/bin/sh\nexit 0\n");
    const std::string error = error_text([&] { run(backend.submit(staged, p)); });
    // Removed straight away, because the server is shared and other tests rely on a real sleep,
    // for instance the background process of the cancel test.
    sshd.remove_fake_program("sleep");
    EXPECT_EQ(error, "SshCommandError: SSH command failed with exit code 75: remote launch lock did not resolve (lock "
                     "directory " + lock.string() + "; remove it if no launch of this job is running)");
    // Follows the advice in the message. With the lock gone the same staged job launches under its
    // usual identifier, so nothing has to be staged again.
    fs::remove(lock);
    EXPECT_EQ(run(backend.submit(staged, p)).provider_job_id, "ssh-" + staged.id.str());
}

TEST_F(Workstation, AFailedSupervisorIsReportedWithItsEvent) {
    const JobBundle b = bundle("print('ok')\n");
    const domain::ComputeProfile p = profile();
    const StagedJob staged = run(backend.stage(b, p));
    // A control document with a fourth command key: the supervisor refuses it.
    const fs::path control = fs::path(staged.staged_root) / ".quvela-ssh-control.json";
    std::string text = files::read_file(control);
    // Inserts the extra key in front of "executable". The document stays valid JSON, so the
    // supervisor refuses it for its content and not for its syntax.
    text.replace(text.find("\"executable\""), 0, "\"cwd\":\"/\",");
    std::ofstream(control, std::ios::trunc) << text;
    const Submission s = run(backend.submit(staged, p));
    const BackendStatus st = wait_terminal(s);
    EXPECT_EQ(st.state, JobState::failed);
    EXPECT_EQ(st.provider_state, "SUPERVISOR_FAILED");
    EXPECT_EQ(st.exit_code, 125);
    const std::vector<BackendEvent> events = stream(s);
    // The supervisor gives up before the submitted event, so the failure is the only entry. Its
    // message names the type of the exception and leaves out its text.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, JobState::failed);
    EXPECT_EQ(events[0].message, "Remote supervisor failed (ValueError).");
}

TEST_F(Workstation, ABadModuleNameStopsTheStageBeforeAnyUpload) {
    JobBundle b = bundle("print('ok')\n");
    b.environment.mode = domain::EnvironmentMode::modules_conda;
    b.environment.modules = {"gcc 12"};
    // The server is shared and earlier tests have uploaded through it, so the number of batches is
    // compared before and after instead of with zero.
    const std::size_t batches = sshd.sftp_batches().size();
    EXPECT_EQ(error_text([&] { run(backend.stage(b, profile())); }),
              "ValueError: module name contains unsupported characters: 'gcc 12'");
    EXPECT_EQ(sshd.sftp_batches().size(), batches);
}


// ------------------------------------------------------------ the contract

const std::vector<std::pair<std::string, std::string>> CONTRACT_OUTPUTS = {
    {"outputs/result.json", "{\"energy\": -1.5}\n"},
    {"logs/run.log", "step 1\nstep 2\n"},
};

// Connects the backend to the contract suite shared by the compute backends. It supplies the
// profiles and scripts, and restart() replaces the whole client side while the server and its
// files stay, so a job can be found again only through what is stored remotely and in its
// submission.
class SshHarness : public compute::testing::BackendHarness {
public:
    SshHarness() {
        // The contract tests do not run the Workstation suite's setup, so the job's python3 is
        // installed here as well.
        qt::shared_sshd().add_fake_program("python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
        restart();
        const SshConnectionConfig c = qt::shared_sshd().connection();
        profile_.name = "workstation";
        profile_.backend_type = ComputeBackendType::ssh;
        profile_.config = Json::object({{"host", Json(c.host)},
                                        {"user", Json(*c.user)},
                                        {"port", Json(c.port)},
                                        {"remote_root", Json(c.remote_root)},
                                        {"known_hosts_file", Json(*c.known_hosts_file)},
                                        {"python_command", Json(DEBIAN_PYTHON)},
                                        {"poll_interval_seconds", Json(0.05)}});
        profile_ = domain::build(profile_);
    }
    ComputeBackendType type() const override { return ComputeBackendType::ssh; }
    ComputeBackend& backend() override { return *backend_; }
    // Builds a new runner, new workspaces and a new backend, as a new process would. The old
    // backend is destroyed by the assignment, so a reference taken from backend() earlier must not
    // be used afterwards.
    void restart() override {
        const PrivateSshd& sshd = qt::shared_sshd();
        auto runner = std::make_shared<OpenSshRunner>(sshd.ssh_program().string());
        auto routed = std::make_shared<RoutedSshWorkspace>(
            std::make_shared<OpenSshWorkspace>(runner, sshd.sftp_program().string()),
            std::make_shared<RsyncSshWorkspace>(runner, sshd.rsync_program().string()));
        backend_ = std::make_unique<SshWorkstationBackend>(runner, routed, SshWorkstationBackend::Settings{});
    }
    domain::ComputeProfile profile() override { return profile_; }
    std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() override {
        domain::ComputeProfile p = profile_;
        // The space makes this neither a command name nor an absolute path. The string returned
        // with the profile names the field that the reported issue must point to.
        p.config = p.config.with("python_command", Json("python 3"));
        return std::pair{p, std::string("config.python_command")};
    }
    // Generates a script that writes each expected output, so the files and the expectations come
    // from one table. Content is inserted as a JSON string, which Python reads as a literal of its
    // own: quotes are escaped, and the line breaks of "step 1\nstep 2\n" become \n inside the
    // quotes.
    JobBundle finishing_bundle() override {
        std::string script = "import os\n";
        for (const auto& [name, content] : CONTRACT_OUTPUTS) {
            script += "os.makedirs(os.path.dirname('" + name + "'), exist_ok=True)\n";
            script += "open('" + name + "', 'w').write(" + write_json(Json(content)) + ")\n";
        }
        script += "print('finished')\n";
        return compute::testing::script_bundle(dir_ / "bundles", script);
    }
    // The word is flushed before the sleep, so it is visible while the job is still running, and a
    // minute leaves time to act on the running job.
    JobBundle long_running_bundle() override {
        return compute::testing::script_bundle(dir_ / "bundles",
                                               "import time\nprint('working', flush=True)\ntime.sleep(60)\n");
    }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return CONTRACT_OUTPUTS; }

private:
    qt::TempDir dir_;
    std::unique_ptr<SshWorkstationBackend> backend_;
    domain::ComputeProfile profile_;
};

using compute::testing::BackendContract;
// The factory makes a new harness each time it is called, with its own temporary directory and
// backend. The loop it is handed is not needed here.
INSTANTIATE_TEST_SUITE_P(SshWorkstation, BackendContract,
                         ::testing::Values(compute::testing::BackendContractParam{
                             "ssh", [](asio::io_context&) { return std::make_unique<SshHarness>(); }}),
                         compute::testing::BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute::ssh
