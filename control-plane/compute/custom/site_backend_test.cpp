// The custom-site backend: the stream, cancel and restore rules against
// scripted wrapper answers, and the whole path against our wrapper package
// on a private sshd (discovery, stage at the planned directory, one job per
// idempotency key, events, verified results, cancel), including a wrapper
// that only echoes the identity it is handed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include "compute/custom/site_backend.hpp"
#include "compute/ssh/run_script.hpp"
#include "domain/state_machine.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/custom/site_wrappers.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::custom {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

// What the scripted host's four installed wrapper files hash to, and the
// package digest they add up to.
const std::vector<std::string> FILE_DIGESTS = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
                                               std::string(64, 'd')};
const std::string PINNED = wrapper_package_digest(
    {"quvela-site-probe", "quvela-site-submit", "quvela-site-status", "quvela-site-cancel"}, FILE_DIGESTS);

Json identity_of(const std::string& digest = PINNED) {
    return Json::object({{"schema_version", Json("1.0")},
                         {"adapter_id", Json("site-a")},
                         {"wrapper_version", Json("1.2.3")},
                         {"wrapper_sha256", Json(digest)}});
}

domain::ComputeProfile profile_with(Json config) {
    domain::ComputeProfile p;
    p.name = "site";
    p.backend_type = ComputeBackendType::custom;
    p.config = std::move(config);
    return domain::build(std::move(p));
}

Json scripted_config() {
    return Json::object({{"host", Json("login.site.example")},
                         {"remote_root", Json("/scratch/quvela")},
                         {"adapter_id", Json("site-a")},
                         {"wrapper_version", Json("1.2.3")},
                         {"wrapper_sha256", Json(PINNED)},
                         {"wrapper_reviewed", Json(true)},
                         {"poll_interval_seconds", Json(0.05)},
                         {"cancel_timeout_seconds", Json(0.1)}});
}

// Answers each remote command from a queue of (exit status, output) per
// wrapper role; an empty output of status 255 is an unreachable host, of
// status -1 a changed host key. The hashing of the installed wrappers is
// counted apart and answered with `file_digests`.
class ScriptedRunner : public ssh::SshRunner {
public:
    asio::awaitable<ssh::SshCommandResult> run(ssh::SshConnectionConfig, ssh::SshCommand command) const override {
        if (command.argv.front() == "sh") {
            ++hashes;
            co_return ssh::SshCommandResult{command.argv, 0, text::join(file_digests, "\n") + "\n", ""};
        }
        const std::string role = command.argv.front().substr(std::string("quvela-site-").size());
        commands.push_back(command.argv);
        std::deque<std::pair<int, std::string>>& queue = answers[role];
        if (queue.empty()) throw std::runtime_error("no answer left for " + role);
        auto [status, output] = queue.front();
        if (queue.size() > 1) queue.pop_front();
        if (status == 255) throw ssh::SshError("SSH connection to login.site.example failed");
        if (status == -1) throw ssh::SshHostKeyError(ssh::HostKeyState::changed);
        if (status != 0 && command.check) throw ssh::SshCommandError(command.argv, status, "wrapper failed");
        co_return ssh::SshCommandResult{command.argv, status, output, ""};
    }
    mutable std::map<std::string, std::deque<std::pair<int, std::string>>> answers;
    mutable std::vector<std::vector<std::string>> commands;
    mutable std::vector<std::string> file_digests = FILE_DIGESTS;
    mutable int hashes = 0;
};

std::string status_answer(std::int64_t sequence, const std::string& state, const std::string& job = "77.site") {
    return write_json(identity_of()
                          .with("provider_job_id", Json(job))
                          .with("provider_state", Json(text::upper(state)))
                          .with("sequence", Json(sequence))
                          .with("state", Json(state)));
}

Submission submission_of(const Json& metadata) {
    Submission s;
    s.staged_job_id = Uuid::random_v4();
    s.provider_job_id = "77.site";
    s.metadata = metadata;
    return domain::build(std::move(s));
}

Json metadata() {
    return Json::object({{"remote_root", Json("/scratch/quvela/r/a-1")},
                         {"adapter_id", Json("site-a")},
                         {"wrapper_version", Json("1.2.3")},
                         {"wrapper_sha256", Json(PINNED)},
                         {"attestation_key_id", Json()},
                         {"attestation_public_key_sha256", Json()},
                         {"provider_state", Json("ACCEPTED")}});
}

// What a job's sentence tells a user who must stop it at the scripted site.
std::string scripted_stop_line() {
    return " To stop it, on login.site.example run: cd /scratch/quvela/r/a-1 && quvela-site-cancel --schema-version "
           "1.0 --adapter-id site-a --wrapper-version 1.2.3 --wrapper-sha256 " +
           PINNED + " --job-id 77.site";
}

class CustomSiteScripted : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
    int sleeps = 0;
    CustomSiteSshBackend backend{runner, nullptr,
                                 scheduler::SchedulerSshBackend::Timing{
                                     .sleep = [this](std::chrono::milliseconds) -> asio::awaitable<void> {
                                         ++sleeps;
                                         co_return;
                                     }}};
    domain::ComputeProfile profile = profile_with(scripted_config());

    void restore(const Json& meta = metadata()) { qt::run(backend.restore_submission(submission_of(meta), profile)); }

    std::vector<std::string> stream(std::int64_t cursor) {
        std::vector<std::string> seen;
        EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
            seen.push_back(e.sequence.to_string() + " " + std::string(domain::to_text(*e.state)) + " " + e.message);
            co_return;
        };
        qt::run(backend.stream_events(submission_of(metadata()), Integer(cursor), std::move(sink)));
        return seen;
    }
};

TEST_F(CustomSiteScripted, EventsCarryTheWrappersSequence) {
    restore();
    runner->answers["status"] = {{0, status_answer(3, "queued")},
                                 {0, status_answer(3, "queued")},
                                 {255, ""},
                                 {0, status_answer(5, "running")},
                                 {0, status_answer(9, "succeeded")}};
    EXPECT_EQ(stream(2), (std::vector<std::string>{"3 queued QUEUED", "5 running RUNNING", "9 succeeded SUCCEEDED"}));
    EXPECT_EQ(sleeps, 4);
    const std::vector<std::string>& status_call = runner->commands.front();
    EXPECT_EQ(status_call, (std::vector<std::string>{"quvela-site-status", "--schema-version", "1.0", "--adapter-id",
                                                     "site-a", "--wrapper-version", "1.2.3", "--wrapper-sha256",
                                                     PINNED, "--job-id", "77.site"}));

    // Resumed at the terminal event's sequence: nothing more.
    EXPECT_EQ(stream(9), std::vector<std::string>{});
}

TEST_F(CustomSiteScripted, StreamFailures) {
    restore();
    EXPECT_EQ(qt::error_text([&] { stream(-1); }), "ValueError: event cursor cannot be negative");
    runner->answers["status"] = {{0, status_answer(1, "running")}};
    EXPECT_EQ(qt::error_text([&] { stream(3); }), "ValueError: custom-site status sequence moved backwards");
    runner->answers["status"] = {{0, status_answer(4, "running", "78.site")}};
    EXPECT_EQ(qt::error_text([&] { stream(0); }), "ValueError: custom-site status belongs to another provider job");
    runner->answers["status"] = {{0, write_json(identity_of(std::string(64, 'e'))
                                                    .with("provider_job_id", Json("77.site"))
                                                    .with("sequence", Json(std::int64_t{4}))
                                                    .with("state", Json("running")))}};
    EXPECT_EQ(qt::error_text([&] { stream(0); }),
              "ValueError: custom-site wrapper digest differs from the reviewed profile");
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.status(submission_of(metadata()))); }),
              "ValueError: custom-site wrapper digest differs from the reviewed profile");

    // An unreachable host is a state not known now, never a failed job.
    runner->answers["status"] = {{255, ""}};
    BackendStatus unknown = qt::run(backend.status(submission_of(metadata())));
    EXPECT_EQ(unknown.state, JobState::submitted);
    EXPECT_EQ(unknown.provider_state, "UNKNOWN");
}

// The key may be another host's: nothing is sent there, and the job's
// sentence says that it may still run and how to stop it.
TEST_F(CustomSiteScripted, AChangedHostKeyEndsTheJobSayingHowToStopItAtTheSite) {
    restore();
    runner->answers["status"] = {{0, status_answer(1, "queued")}, {255, ""}, {0, status_answer(2, "running")},
                                 {-1, ""}};
    // The unreachable host before it was waited out; the key was not.
    EXPECT_EQ(stream(0), (std::vector<std::string>{
                             "1 queued QUEUED", "2 running RUNNING",
                             "3 failed SSH host key changed. Connection is blocked. Verify the new fingerprint with "
                             "the site administrator before updating known_hosts. Job 77.site is no longer followed, "
                             "and it may still run at the site." + scripted_stop_line()}));
    for (const std::vector<std::string>& command : runner->commands) EXPECT_NE(command.front(), "quvela-site-cancel");
}

TEST_F(CustomSiteScripted, ARestoredJobHashesTheWrappersBeforeItsFirstCall) {
    struct Case {
        std::string name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"status", [&] { qt::run(backend.status(submission_of(metadata()))); }},
        {"cancel", [&] { qt::run(backend.cancel(submission_of(metadata()))); }},
    };
    runner->answers["status"] = {{0, status_answer(2, "succeeded")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changed since the submit: no wrapper is asked anything.
        runner->file_digests[2] = std::string(64, 'e');
        restore();
        runner->commands.clear();
        EXPECT_EQ(qt::error_text(c.call), "ValueError: custom-site installed wrapper files differ from the reviewed digest");
        EXPECT_TRUE(runner->commands.empty());

        // As reviewed: hashed once in this life, then the wrappers answer.
        runner->file_digests = FILE_DIGESTS;
        runner->hashes = 0;
        c.call();
        c.call();
        EXPECT_EQ(runner->hashes, 1);
        EXPECT_FALSE(runner->commands.empty());
    }
}

// The installed wrapper files changed since the review: unreviewed code
// would answer for the job, which ends failed. Its cancel file, if it is
// still the reviewed one (known from the submission's metadata or from an
// earlier hashing), stops it at the site; otherwise nothing is run, and the
// sentence says the job may still run and how to stop it.
TEST_F(CustomSiteScripted, AJobWhoseWrappersChangedIsStoppedOnlyByItsReviewedCancelFile) {
    const std::string changed = "1 failed custom-site installed wrapper files differ from the reviewed digest. Job "
                                "77.site is no longer followed";
    JsonArray reviewed;
    for (const std::string& digest : FILE_DIGESTS) reviewed.emplace_back(digest);
    const Json known = metadata().with("wrapper_file_sha256", Json(reviewed));
    struct Case {
        std::string name;
        Json metadata;
        std::size_t changed_file;
        int cancel_exit;  // -2: the cancel wrapper is not run
        std::string sentence;
    };
    // The cases without known reviewed files come first: what a hashing
    // learns is kept for the job.
    const std::vector<Case> cases = {
        {"reviewed files unknown", metadata(), 2, -2,
         changed + ", and it may still run at the site." + scripted_stop_line()},
        {"reviewed files that do not add up",
         metadata().with("wrapper_file_sha256", Json(JsonArray(4, Json(std::string(64, 'f'))))), 2, -2,
         changed + ", and it may still run at the site." + scripted_stop_line()},
        {"status file changed", known, 2, 0,
         changed + "; its cancel wrapper, unchanged since the review, was asked to stop it at the site and accepted."},
        {"status file changed, the cancel refused", known, 2, 1,
         changed + "; its cancel wrapper, unchanged since the review, refused to stop it (exit 1), and it may still "
                   "run at the site." + scripted_stop_line()},
        {"cancel file changed", known, 3, -2, changed + ", and it may still run at the site." + scripted_stop_line()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner->file_digests = FILE_DIGESTS;
        runner->file_digests[c.changed_file] = std::string(64, 'e');
        runner->answers["cancel"] = {{c.cancel_exit, ""}};
        restore(c.metadata);
        runner->commands.clear();
        EXPECT_EQ(stream(0), std::vector<std::string>{c.sentence});
        std::vector<std::vector<std::string>> expected;
        if (c.cancel_exit != -2)
            expected.push_back({"quvela-site-cancel", "--schema-version", "1.0", "--adapter-id", "site-a",
                                "--wrapper-version", "1.2.3", "--wrapper-sha256", PINNED, "--job-id", "77.site"});
        EXPECT_EQ(runner->commands, expected);
    }

    // Known from a hashing in this life that added up: the same.
    runner->file_digests = FILE_DIGESTS;
    runner->answers["status"] = {{0, status_answer(2, "running")}};
    runner->answers["cancel"] = {{0, ""}};
    restore();
    EXPECT_EQ(qt::run(backend.status(submission_of(metadata()))).state, JobState::running);
    runner->file_digests[1] = std::string(64, 'e');
    restore();
    runner->commands.clear();
    EXPECT_EQ(stream(2).size(), 1u);
    ASSERT_EQ(runner->commands.size(), 1u);
    EXPECT_EQ(runner->commands.front().front(), "quvela-site-cancel");
}

TEST_F(CustomSiteScripted, CancelReadsTheWrappersExitStatus) {
    restore();
    runner->answers["status"] = {{0, status_answer(2, "running")}};
    runner->answers["cancel"] = {{1, ""}};
    CancelResult refused = qt::run(backend.cancel(submission_of(metadata())));
    EXPECT_FALSE(refused.accepted);
    EXPECT_FALSE(refused.confirmed);
    EXPECT_EQ(refused.status.state, JobState::running);

    runner->answers["status"] = {{0, status_answer(2, "running")}, {0, status_answer(2, "running")},
                                 {0, status_answer(3, "canceled")}};
    runner->answers["cancel"] = {{0, ""}};
    CancelResult done = qt::run(backend.cancel(submission_of(metadata())));
    EXPECT_TRUE(done.accepted);
    EXPECT_TRUE(done.confirmed);
    EXPECT_EQ(done.status.state, JobState::canceled);

    // Already ended: the wrapper is not asked.
    const std::size_t before = runner->commands.size();
    CancelResult ended = qt::run(backend.cancel(submission_of(metadata())));
    EXPECT_FALSE(ended.accepted);
    EXPECT_TRUE(ended.confirmed);
    EXPECT_EQ(runner->commands.size(), before + 1);
}

TEST_F(CustomSiteScripted, RestoreNeedsTheSameReviewedIdentity) {
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.status(submission_of(metadata()))); }),
              "LookupError: custom-site context is unavailable; restore the submission first");
    const std::string mismatch = "ValueError: custom-site submission metadata does not match the profile";
    struct Case {
        std::string name;
        Json metadata;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"the same", metadata(), "no error"},
        {"attestation keys absent, not null", Json::object({{"remote_root", Json("/scratch/quvela/r/a-1")},
                                                            {"adapter_id", Json("site-a")},
                                                            {"wrapper_version", Json("1.2.3")},
                                                            {"wrapper_sha256", Json(PINNED)}}),
         "no error"},
        {"another version", metadata().with("wrapper_version", Json("1.2.4")), mismatch},
        {"another adapter", metadata().with("adapter_id", Json("site-b")), mismatch},
        {"another digest", metadata().with("wrapper_sha256", Json(std::string(64, 'e'))), mismatch},
        {"a key the profile lacks", metadata().with("attestation_key_id", Json("k1")), mismatch},
        {"no remote root", metadata().with("remote_root", Json(std::int64_t{3})), mismatch},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qt::error_text([&] { restore(c.metadata); }), c.outcome) << c.name;

    domain::ComputeProfile disabled = profile;
    disabled.enabled = false;
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.restore_submission(submission_of(metadata()), disabled)); }),
              "ValueError: invalid custom-site profile");
}

TEST(CustomSitePlan, StableForTheSameBundleAndAttempt) {
    qt::TempDir dir;
    JobBundle bundle = testing::script_bundle(dir / "bundles", "print('hi')\n");
    const domain::ComputeProfile profile = profile_with(scripted_config());
    const ssh::RemoteStagePlan first = CustomSiteSshBackend::plan_stage(bundle, profile);
    EXPECT_EQ(CustomSiteSshBackend::plan_stage(bundle, profile), first);
    EXPECT_EQ(first.remote_root, "/scratch/quvela/" + bundle.run_spec_id.str() + "/" + bundle.attempt_id->str() + "-" +
                                     first.staging_fingerprint.substr(0, 16));
    EXPECT_EQ(first.staging_fingerprint,
              ssh::staging_fingerprint(bundle.manifest_sha256, {{"run.sh", ssh::render_ssh_run_script(bundle)}}));

    // Another attempt: only the directory's last component changes.
    JobBundle retried = bundle;
    retried.attempt_id = Uuid::random_v4();
    const ssh::RemoteStagePlan second = CustomSiteSshBackend::plan_stage(retried, profile);
    EXPECT_EQ(second.staging_fingerprint, first.staging_fingerprint);
    EXPECT_EQ(fs::path(second.remote_root).parent_path(), fs::path(first.remote_root).parent_path());
    EXPECT_NE(second.remote_root, first.remote_root);

    // Only the configuration is read: an unreviewed profile fails, a
    // disabled one still plans.
    domain::ComputeProfile disabled = profile;
    disabled.enabled = false;
    EXPECT_EQ(CustomSiteSshBackend::plan_stage(bundle, disabled), first);
    EXPECT_THROW(CustomSiteSshBackend::plan_stage(bundle, profile_with(scripted_config().with("wrapper_reviewed", Json(false)))),
                 ValueError);
}

// --------------------------------------------------------- the real wrappers

class CustomSiteBackend : public ::testing::Test {
protected:
    qt::PrivateSshd& sshd = qt::shared_sshd();
    qt::SiteWrappers site{sshd, "quvela-test-site", "1.4.2"};
    std::shared_ptr<ssh::OpenSshRunner> runner = std::make_shared<ssh::OpenSshRunner>(sshd.ssh_program().string());
    std::shared_ptr<ssh::OpenSshWorkspace> workspace =
        std::make_shared<ssh::OpenSshWorkspace>(runner, sshd.sftp_program().string());
    CustomSiteSshBackend backend{runner, workspace};
    qt::TempDir local;

    void SetUp() override { site.install(); }
    void TearDown() override {
        site.clear("hold");
        site.clear("fail-cancel");
    }

    domain::ComputeProfile site_profile(const std::string& suffix, const std::string& digest) const {
        const auto c = sshd.connection();
        Json config = Json::object({
            {"host", Json(c.host)},
            {"user", Json(*c.user)},
            {"port", Json(c.port)},
            {"remote_root", Json(c.remote_root)},
            {"known_hosts_file", Json(*c.known_hosts_file)},
            {"connect_timeout_seconds", Json(std::int64_t{120})},
            {"adapter_id", Json(site.adapter_id())},
            {"wrapper_version", Json(site.wrapper_version())},
            {"wrapper_sha256", Json(digest)},
            {"wrapper_reviewed", Json(true)},
            {"poll_interval_seconds", Json(0.1)},
            {"cancel_timeout_seconds", Json(60.0)},
        });
        for (const char* role : {"probe", "submit", "status", "cancel"})
            config = config.with(std::string(role) + "_command", Json(std::string("quvela-site-") + role + suffix));
        return profile_with(std::move(config));
    }

    // The installed wrapper files' digests, in the order probe, submit,
    // status, cancel.
    JsonArray site_file_digests() const {
        JsonArray digests;
        for (const char* role : {"probe", "submit", "status", "cancel"})
            digests.emplace_back(sha256_file(sshd.fake_bin() / (std::string("quvela-site-") + role)));
        return digests;
    }

    std::vector<BackendEvent> stream(const Submission& submission,
                                     std::function<void(const BackendEvent&)> on_event = {}) {
        std::vector<BackendEvent> events;
        EventSink sink = [&](BackendEvent e) -> asio::awaitable<void> {
            if (on_event) on_event(e);
            events.push_back(std::move(e));
            co_return;
        };
        qt::run(backend.stream_events(submission, Integer(0), std::move(sink)));
        return events;
    }
};

TEST_F(CustomSiteBackend, RunsOnceAtThePlannedDirectoryWithVerifiedResults) {
    const domain::ComputeProfile profile = site_profile("", site.package_digest());
    domain::CapabilitySnapshot snapshot = qt::run(backend.discover_capabilities(profile));
    EXPECT_EQ(snapshot.scheduler, "test-site");
    EXPECT_EQ(snapshot.queues, std::vector<std::string>{"main"});
    EXPECT_EQ(snapshot.features, (std::set<std::string>{"custom_site_protocol", "site_wrapper_fake", "ssh",
                                                        "verified_wrapper_files"}));
    EXPECT_EQ(snapshot.warnings,
              std::vector<std::string>{"Wrapper package identity is reviewed but not independently signed."});

    JobBundle bundle = testing::script_bundle(
        local / "bundles", "import os\nos.makedirs('outputs', exist_ok=True)\n"
                           "open('outputs/result.txt', 'w').write('the site ran me')\n");
    site.inject("hold");
    StagedJob staged = qt::run(backend.stage(bundle, profile));
    EXPECT_EQ(staged.staged_root, CustomSiteSshBackend::plan_stage(bundle, profile).remote_root);
    EXPECT_EQ(staged.idempotency_key,
              "custom:" + profile.id.str() + ":" + bundle.attempt_id->str() + ":" + bundle.manifest_sha256);
    Submission submission = qt::run(backend.submit(staged, profile));
    EXPECT_EQ(submission.metadata,
              Json::object({{"remote_root", Json(staged.staged_root)},
                            {"adapter_id", Json("quvela-test-site")},
                            {"wrapper_version", Json("1.4.2")},
                            {"wrapper_sha256", Json(site.package_digest())},
                            {"attestation_key_id", Json()},
                            {"attestation_public_key_sha256", Json()},
                            {"provider_state", Json("ACCEPTED")},
                            {"wrapper_file_sha256", Json(site_file_digests())}}));
    // The same stage submitted again is the same job.
    EXPECT_EQ(qt::run(backend.submit(staged, profile)).provider_job_id, submission.provider_job_id);

    std::vector<BackendEvent> events = stream(submission, [&](const BackendEvent& e) {
        if (e.state == JobState::queued) site.clear("hold");
    });
    std::vector<std::string> seen;
    for (const BackendEvent& e : events) seen.push_back(e.sequence.to_string() + " " + std::string(domain::to_text(*e.state)));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "1 queued");
    EXPECT_EQ(seen.back(), "3 succeeded");

    ArtifactSelection selection;
    selection.logical_names = {"outputs/result.txt"};
    SyncResult fetched = qt::run(backend.fetch_artifacts(submission, selection, local / "fetched"));
    EXPECT_TRUE(fetched.verified);
    EXPECT_EQ(files::read_file(local / "fetched" / "outputs" / "result.txt"), "the site ran me");

    // A fresh process restores the job from its metadata.
    CustomSiteSshBackend restarted{runner, workspace};
    qt::run(restarted.restore_submission(submission, profile));
    EXPECT_EQ(qt::run(restarted.status(submission)).state, JobState::succeeded);
    EXPECT_TRUE(qt::run(restarted.cleanup(submission)).removed);
}

TEST_F(CustomSiteBackend, CancelEndsTheJobAtTheSite) {
    const domain::ComputeProfile profile = site_profile("", site.package_digest());
    StagedJob staged = qt::run(backend.stage(testing::script_bundle(local / "bundles", "import time\ntime.sleep(600)\n"),
                                             profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    for (int i = 0; i < 300 && qt::run(backend.status(submission)).state != JobState::running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    site.inject("fail-cancel");
    CancelResult refused = qt::run(backend.cancel(submission));
    EXPECT_FALSE(refused.accepted);
    EXPECT_FALSE(refused.confirmed);
    site.clear("fail-cancel");
    CancelResult result = qt::run(backend.cancel(submission));
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.status.state, JobState::canceled);
    EXPECT_EQ(qt::run(backend.cleanup(submission)).removed, true);
}

TEST_F(CustomSiteBackend, AHostKeyChangedMidJobEndsTheJobSayingHowToStopIt) {
    const fs::path known = local / "known_hosts";
    fs::copy_file(sshd.known_hosts(), known);
    domain::ComputeProfile profile = site_profile("", site.package_digest());
    profile.config = profile.config.with("known_hosts_file", Json(known.string()));
    profile = domain::build(std::move(profile));
    site.inject("hold");
    StagedJob staged = qt::run(backend.stage(testing::script_bundle(local / "bundles", "print(1)\n"), profile));
    Submission submission = qt::run(backend.submit(staged, profile));
    const std::size_t cancels = site.calls_of("cancel");

    // Should the key go on being refused unnoticed, the site's own key comes
    // back after a while and the job ends: the test fails, it does not hang.
    std::mutex lock;
    std::condition_variable_any wake;
    std::jthread put_back([&](std::stop_token stop) {
        std::unique_lock held(lock);
        if (wake.wait_for(held, stop, std::chrono::seconds(30), [] { return false; }) || stop.stop_requested()) return;
        fs::copy_file(sshd.known_hosts(), known, fs::copy_options::overwrite_existing);
        site.clear("hold");
    });
    const std::vector<BackendEvent> events = stream(submission, [&](const BackendEvent&) {
        // The site's key changes while the job waits in its queue.
        std::ofstream(known, std::ios::trunc) << sshd.foreign_known_hosts_line() << "\n";
    });
    put_back.request_stop();
    put_back.join();
    std::vector<std::string> seen;
    for (const BackendEvent& e : events) seen.push_back(std::string(domain::to_text(*e.state)));
    EXPECT_EQ(seen, (std::vector<std::string>{"queued", "failed"}));
    const std::string stop_line = "cd " + staged.staged_root + " && " +
                                  ssh::shell_command_line(wrapper_argv(read_site_config(profile.config),
                                                                       "quvela-site-cancel",
                                                                       {"--job-id", submission.provider_job_id}));
    EXPECT_EQ(events.back().message,
              "SSH host key changed. Connection is blocked. Verify the new fingerprint with the site administrator "
              "before updating known_hosts. Job " + submission.provider_job_id +
                  " is no longer followed, and it may still run at the site. To stop it, on 127.0.0.1 run: " +
                  stop_line);
    // Nothing was sent to a host whose key did not verify; the job still
    // waits at the site, and the line stops it.
    EXPECT_EQ(site.calls_of("cancel"), cancels);
    fs::copy_file(sshd.known_hosts(), known, fs::copy_options::overwrite_existing);
    EXPECT_EQ(qt::run(backend.status(submission)).state, JobState::queued);
    ssh::SshCommand by_hand;
    by_hand.argv = {"sh", "-c", stop_line};
    by_hand.check = false;
    const ssh::SshCommandResult stopped = qt::run(runner->run(sshd.connection(), by_hand));
    EXPECT_EQ(stopped.returncode, 0) << stopped.stderr_text;
    EXPECT_EQ(qt::run(backend.status(submission)).state, JobState::canceled);
}

// The installed status wrapper changes while no control plane runs: the
// restored job is answered for by no unreviewed file. Its cancel file is as
// reviewed (the submission's metadata says so), and stops the job at the
// site; a changed cancel file is run by nobody.
TEST_F(CustomSiteBackend, AWrapperChangedBeforeARestartStopsTheJobOnlyWithTheReviewedCancelFile) {
    struct Case {
        const char* changed;
        bool stopped;
    };
    for (const Case& c : {Case{"status", true}, Case{"cancel", false}}) {
        SCOPED_TRACE(c.changed);
        site.install();
        const domain::ComputeProfile profile = site_profile("", site.package_digest());
        site.inject("hold");
        StagedJob staged = qt::run(backend.stage(testing::script_bundle(local / "bundles", "print(1)\n"), profile));
        Submission submission = qt::run(backend.submit(staged, profile));
        EXPECT_EQ(qt::run(backend.status(submission)).state, JobState::queued);

        const std::string command = std::string("quvela-site-") + c.changed;
        const std::string installed = files::read_file(sshd.fake_bin() / command);
        sshd.add_fake_program(command, installed + "# changed after the review\n");
        CustomSiteSshBackend restarted{runner, workspace};
        qt::run(restarted.restore_submission(submission, profile));
        const std::size_t statuses = site.calls_of("status");
        const std::size_t cancels = site.calls_of("cancel");
        const std::string refused = "ValueError: custom-site installed wrapper files differ from the reviewed digest";
        EXPECT_EQ(qt::error_text([&] { qt::run(restarted.status(submission)); }), refused);
        EXPECT_EQ(qt::error_text([&] { qt::run(restarted.cancel(submission)); }), refused);
        std::vector<BackendEvent> events;
        qt::run(restarted.stream_events(submission, Integer(0), [&](BackendEvent e) -> asio::awaitable<void> {
            events.push_back(std::move(e));
            co_return;
        }));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].state, JobState::failed);
        const std::string lead = "custom-site installed wrapper files differ from the reviewed digest. Job " +
                                 submission.provider_job_id + " is no longer followed";
        if (c.stopped)
            EXPECT_EQ(events[0].message, lead + "; its cancel wrapper, unchanged since the review, was asked to stop "
                                                "it at the site and accepted.");
        else
            EXPECT_EQ(events[0].message.substr(0, lead.size() + 40),
                      (lead + ", and it may still run at the site. To stop it").substr(0, lead.size() + 40));
        EXPECT_EQ(site.calls_of("status"), statuses);
        EXPECT_EQ(site.calls_of("cancel"), cancels + (c.stopped ? 1 : 0));

        // Put back as reviewed, the restored job is followed again.
        site.install();
        EXPECT_EQ(qt::run(restarted.status(submission)).state, c.stopped ? JobState::canceled : JobState::queued);
        if (!c.stopped) EXPECT_TRUE(qt::run(restarted.cancel(submission)).confirmed);
    }
}

// A wrapper that echoes the identity it is handed passes every envelope
// check for any digest a profile pins; the installed files do not.
TEST_F(CustomSiteBackend, AnEchoingWrapperIsRefusedByItsInstalledFiles) {
    site.install("-echo");
    const std::size_t submits = site.calls_of("submit");
    const std::string refused = "ValueError: custom-site installed wrapper files differ from the reviewed digest";
    const domain::ComputeProfile claimed = site_profile("-echo", std::string(64, '7'));
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.discover_capabilities(claimed)); }), refused);
    StagedJob staged = qt::run(backend.stage(testing::script_bundle(local / "bundles", "print(1)\n"), claimed));
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.submit(staged, claimed)); }), refused);
    EXPECT_EQ(site.calls_of("submit"), submits);

    // The honest package with a digest it does not have: refused before it
    // is even asked.
    const std::size_t probes = site.calls_of("probe");
    EXPECT_EQ(qt::error_text([&] { qt::run(backend.discover_capabilities(site_profile("", std::string(64, '7')))); }),
              refused);
    EXPECT_EQ(site.calls_of("probe"), probes);

    // Pinned to what is installed, the echoing package is what was reviewed.
    domain::CapabilitySnapshot snapshot =
        qt::run(backend.discover_capabilities(site_profile("-echo", site.package_digest("-echo"))));
    EXPECT_EQ(snapshot.scheduler, "test-site");
}

// ------------------------------------------------------------ the contract

const std::vector<std::pair<std::string, std::string>> SITE_OUTPUTS = {
    {"outputs/result.json", "{\"energy\": -1.5}\n"},
    {"logs/run.log", "step 1\nstep 2\n"},
};

class SiteHarness : public testing::BackendHarness {
public:
    SiteHarness() {
        site_.install();
        restart();
        const ssh::SshConnectionConfig c = sshd_.connection();
        profile_.name = "site";
        profile_.backend_type = ComputeBackendType::custom;
        profile_.config = Json::object({{"host", Json(c.host)},
                                        {"user", Json(*c.user)},
                                        {"port", Json(c.port)},
                                        {"remote_root", Json(c.remote_root)},
                                        {"known_hosts_file", Json(*c.known_hosts_file)},
                                        {"adapter_id", Json(site_.adapter_id())},
                                        {"wrapper_version", Json(site_.wrapper_version())},
                                        {"wrapper_sha256", Json(site_.package_digest())},
                                        {"wrapper_reviewed", Json(true)},
                                        {"poll_interval_seconds", Json(0.05)}});
        profile_ = domain::build(profile_);
    }
    ComputeBackendType type() const override { return ComputeBackendType::custom; }
    ComputeBackend& backend() override { return *backend_; }
    void restart() override {
        auto runner = std::make_shared<ssh::OpenSshRunner>(sshd_.ssh_program().string());
        auto workspace = std::make_shared<ssh::OpenSshWorkspace>(runner, sshd_.sftp_program().string());
        backend_ = std::make_unique<CustomSiteSshBackend>(runner, workspace);
    }
    domain::ComputeProfile profile() override { return profile_; }
    std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() override {
        domain::ComputeProfile p = profile_;
        p.config = p.config.with("adapter_id", Json("Site A"));
        return std::pair{p, std::string("config.adapter_id")};
    }
    JobBundle finishing_bundle() override {
        std::string script = "import os\n";
        for (const auto& [name, content] : SITE_OUTPUTS) {
            script += "os.makedirs(os.path.dirname('" + name + "'), exist_ok=True)\n";
            script += "open('" + name + "', 'w').write(" + write_json(Json(content)) + ")\n";
        }
        return testing::script_bundle(dir_ / "bundles", script);
    }
    JobBundle long_running_bundle() override {
        return testing::script_bundle(dir_ / "bundles", "import time\nprint('working', flush=True)\ntime.sleep(60)\n");
    }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return SITE_OUTPUTS; }

private:
    qt::PrivateSshd& sshd_ = qt::shared_sshd();
    qt::SiteWrappers site_{sshd_, "quvela-contract-site", "0.9.0"};
    qt::TempDir dir_;
    std::unique_ptr<CustomSiteSshBackend> backend_;
    domain::ComputeProfile profile_;
};

using testing::BackendContract;
INSTANTIATE_TEST_SUITE_P(CustomSite, BackendContract,
                         ::testing::Values(testing::BackendContractParam{
                             "custom", [](asio::io_context&) { return std::make_unique<SiteHarness>(); }}),
                         testing::BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute::custom
