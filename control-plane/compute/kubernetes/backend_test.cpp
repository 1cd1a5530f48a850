// The Kubernetes backend over the real API gateway and volume workspace,
// against the API stand-in whose Jobs and helper Pods run in directories
// standing for the claim: the backend contract, the profile's issue table,
// the context refusals, and a Job removed by its time-to-live before its end
// was seen, judged by what its stage holds.
#include "compute/kubernetes/backend.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "compute/kubernetes/gateway.hpp"
#include "compute/kubernetes/pvc_workspace.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::kubernetes {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using compute::testing::BackendContract;
using quvela::testing::error_text;
using quvela::testing::run;
using stand_in::shared_kube;

// Pinned by digest: 64 hexadecimal characters, the length of a SHA-256. The .test domain is
// reserved, so the name can reach no real registry.
const std::string JOB_IMAGE = "registry.test/quvela/runtime@sha256:" + std::string(64, 'b');
// Serves both as what the finishing bundle writes and as what the tests look for afterwards. The
// second file lies in a subdirectory, so a fetch has to keep the relative path and not just the
// file name.
const std::vector<std::pair<std::string, std::string>> JOB_OUTPUTS = {{"result.txt", "finished in a Kubernetes Job\n"},
                                                                      {"nested/data.txt", "1 2 3\n"}};

// The stand-in as these tests need it: the image's search path holds the
// transfer helper of this build and Debian's python3; no fault is scripted.
void prepare_stand_in() {
    shared_kube().hook(
        "settings",
        Json::object({{"path", Json(fs::path(QUVELA_PVC_TRANSFER).parent_path().string() + ":/usr/bin:/bin")},
                      {"failing", Json::array()},
                      {"unpullable", Json::array()},
                      {"deny", Json::array()},
                      {"exec", Json::object()}}));
    // Puts the clock back in case an earlier test moved it and stopped before its own reset.
    shared_kube().hook("clock", Json::object({{"now", Json()}}));
}

// A backend as create_app builds it, on a kubeconfig reaching the stand-in.
class KubernetesSetup {
public:
    KubernetesSetup() {
        kubeconfig_ = home_.path() / "kube" / "config";
        shared_kube().write_kubeconfig(kubeconfig_, stand_in::KubeAuth::token);
        prepare_stand_in();
        restart();
        profile_.name = "contract kubernetes";
        profile_.backend_type = ComputeBackendType::kubernetes;
        profile_.config = Json::object({{"namespace", Json("quvela")},
                                        {"default_image", Json(JOB_IMAGE)},
                                        {"persistent_volume_claim", Json("workspace")},
                                        {"transfer_timeout_seconds", Json(60.0)},
                                        {"ttl_seconds_after_finished", Json(60)},
                                        {"poll_interval_seconds", Json(0.1)},
                                        {"cancel_timeout_seconds", Json(10.0)}});
        profile_ = domain::build(profile_);
    }
    // Nothing survives but what the cluster holds.
    void restart() {
        KubeconfigEnvironment environment;
        // The clients get an environment of just these two variables, which leads them to the
        // temporary kubeconfig and home.
        environment.variables =
            process::Environment{{"KUBECONFIG", kubeconfig_.string()}, {"HOME", home_.path().string()}};
        auto clients = std::make_shared<OfficialKubernetesClientFactory>(environment);
        // The new backend starts with empty maps and no verdicts, as a restarted control plane
        // does. Its gateway and its file transfer share one client factory.
        backend_ = std::make_unique<KubernetesBackend>(
            std::make_shared<KubernetesSdkGateway>(clients),
            std::make_shared<KubernetesPvcWorkspace>(std::make_shared<KubernetesExecPvcTransfer>(clients)));
    }
    KubernetesBackend& backend() { return *backend_; }
    const domain::ComputeProfile& profile() const { return profile_; }
    fs::path bundles() const { return home_.path() / "bundles"; }
    fs::path home() const { return home_.path(); }

private:
    // Declared first and so destroyed last: the directory with the kubeconfig outlives the backend
    // that was pointed at it.
    quvela::testing::TempDir home_;
    fs::path kubeconfig_;
    std::unique_ptr<KubernetesBackend> backend_;
    domain::ComputeProfile profile_;
};

// Fits the setup to the shared contract suite, which drives it through the ComputeBackend
// interface: the suite asks for a profile and bundles, and calls restart to see what survives the
// loss of the in-memory context.
class KubernetesHarness : public compute::testing::BackendHarness {
public:
    ComputeBackendType type() const override { return ComputeBackendType::kubernetes; }
    ComputeBackend& backend() override { return setup_.backend(); }
    void restart() override { setup_.restart(); }
    domain::ComputeProfile profile() override { return setup_.profile(); }
    std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() override {
        domain::ComputeProfile p = setup_.profile();
        // A space and capitals cannot stand in a DNS label, so exactly this field is at fault; the
        // returned string is where the issue must point. The change is made on a copy, and the
        // setup's own profile stays valid.
        p.config = p.config.with("namespace", Json("Two Words"));
        return std::pair{p, "config.namespace"};
    }
    // The Job runs the bundle's entry in its stage directory, where the
    // outputs stay.
    JobBundle finishing_bundle() override { return compute::testing::writing_bundle(setup_.bundles(), JOB_OUTPUTS); }
    JobBundle long_running_bundle() override { return compute::testing::working_bundle(setup_.bundles()); }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return JOB_OUTPUTS; }
    // The selected files come as one gzip archive.
    bool counts_file_bytes() const override { return false; }

private:
    KubernetesSetup setup_;
};

INSTANTIATE_TEST_SUITE_P(Kubernetes, BackendContract,
                         ::testing::Values(compute::testing::BackendContractParam{
                             "kubernetes",
                             [](asio::io_context&) -> std::unique_ptr<compute::testing::BackendHarness> {
                                 return std::make_unique<KubernetesHarness>();
                             }}),
                         compute::testing::BackendContractParam::name_of);

struct KubernetesBackendTest : ::testing::Test {
    KubernetesSetup setup;

    // Blocks until the stream ends by itself, so it suits only a Job whose end can be told. The
    // sink may hold seen by reference because run returns before seen goes out of scope.
    std::vector<BackendEvent> events(const Submission& submission, std::int64_t cursor) {
        std::vector<BackendEvent> seen;
        run(setup.backend().stream_events(submission, Integer(cursor),
                                          [&seen](BackendEvent e) -> asio::awaitable<void> {
                                              seen.push_back(std::move(e));
                                              co_return;
                                          }));
        return seen;
    }
    // The namespace must be the one in the setup's profile, or the Job would be sought in the
    // wrong place.
    void wait_for(const std::string& job) {
        shared_kube().hook("wait", Json::object({{"namespace", Json("quvela")}, {"job", Json(job)}}));
    }
};

// Issues are compared as a list of strings, so a changed order, code, field or wording fails the
// test, and so does an extra issue.
TEST_F(KubernetesBackendTest, IssuesComeInTheOrderOfTheTable) {
    auto ref = [](domain::CredentialProvider provider) {
        domain::CredentialRef r;
        r.provider = provider;
        r.reference = "ref";
        r.label = "label";
        return r;
    };
    domain::ComputeProfile wrong = setup.profile();
    wrong.backend_type = ComputeBackendType::aws_batch;
    wrong.enabled = false;
    // Two refused references, yet the table expects one credential issue, since validation stops
    // at the first.
    wrong.credential_refs = {ref(domain::CredentialProvider::ssh_agent), ref(domain::CredentialProvider::environment)};
    // The underscores and capitals break the label rule, and 0.0 lies below the minimum of 0.05.
    // The two configuration issues are expected after the three found by the backend itself.
    wrong.config = wrong.config.with("namespace", Json("Not_A_Label")).with("poll_interval_seconds", Json(0.0));

    struct Case {
        const char* name;
        domain::ComputeProfile profile;
        std::vector<std::string> issues;  // code [field] message
    };
    domain::ComputeProfile from_environment = setup.profile();
    // Tested alone because in the profile above the SSH reference comes first and ends the loop,
    // so a wrongly accepted environment credential would go unnoticed there.
    from_environment.credential_refs = {ref(domain::CredentialProvider::environment)};
    domain::ComputeProfile identities = setup.profile();
    // The full set of accepted providers; a single one refused would put an issue in a list
    // expected to be empty.
    identities.credential_refs = {ref(domain::CredentialProvider::cloud_sdk),
                                  ref(domain::CredentialProvider::os_keychain),
                                  ref(domain::CredentialProvider::interactive)};
    const std::string credentials =
        "kubernetes.credential_provider [credential_refs] Use kubeconfig/cloud identity references; raw or SSH "
        "credentials are not accepted.";
    const std::vector<Case> cases = {
        {"everything wrong",
         wrong,
         {"kubernetes.backend_type [backend_type] KubernetesBackend requires a kubernetes compute profile.",
          "profile.disabled [enabled] The compute profile is disabled.", credentials,
          "kubernetes.profile_config [config.namespace] Kubernetes name must be a DNS label",
          "kubernetes.profile_config [config.poll_interval_seconds] Input should be greater than or equal to 0.05"}},
        {"a credential from the environment", from_environment, {credentials}},
        {"kubeconfig and cloud identities", identities, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ValidationReport report = run(setup.backend().validate_profile(c.profile));
        std::vector<std::string> got;
        for (const ValidationIssue& issue : report.issues) {
            EXPECT_EQ(issue.severity, IssueSeverity::error);
            // The field is optional; an issue without one would show as empty brackets.
            got.push_back(issue.code + " [" + issue.field.value_or("") + "] " + issue.message);
        }
        EXPECT_EQ(got, c.issues);
        // Ties ok to the list: a report passes exactly when nothing was found.
        EXPECT_EQ(report.ok(), c.issues.empty());
    }
    // The bundle is a good one, so the refusal can only come from the profile. Of the five issues
    // only the general message is left, as valid_config drops the report.
    EXPECT_EQ(error_text([&] { run(setup.backend().stage(compute::testing::working_bundle(setup.bundles()), wrong)); }),
              "ValueError: invalid Kubernetes profile");
}

// First the snapshot of a reachable cluster, then three refusals: a submit without a stage, a
// restore with the wrong stage, and a status without a context.
TEST_F(KubernetesBackendTest, CapabilitiesAndTheRefusalsOfAMissingContext) {
    const domain::CapabilitySnapshot capabilities = run(setup.backend().discover_capabilities(setup.profile()));
    EXPECT_EQ(capabilities.operating_system, "Kubernetes 1.29.3");
    EXPECT_EQ(capabilities.scheduler, "kubernetes");
    EXPECT_EQ(capabilities.queues, std::vector<std::string>{"quvela"});
    // Compared as a set, so the order in which the backend lists its features does not matter.
    EXPECT_EQ(capabilities.features,
              (std::set<std::string>{"job_api", "namespace_scope", "persistent_workspace", "pod_events"}));

    StagedJob unstaged;
    // A random id that was never staged. The other fields are filled in so that the lookup of the
    // stage is what fails.
    unstaged.id = Uuid::random_v4();
    unstaged.bundle_id = Uuid::random_v4();
    unstaged.run_spec_id = Uuid::random_v4();
    unstaged.idempotency_key = "kubernetes:elsewhere";
    unstaged.staged_root = "/kubernetes/" + unstaged.id.str();
    unstaged.command.executable = "python3";
    EXPECT_EQ(error_text([&] { run(setup.backend().submit(domain::build(unstaged), setup.profile())); }),
              "ValueError: Kubernetes stage context is unavailable");

    KubernetesStage stage;
    // Differs from the random staged_job_id given to the submission below, and that mismatch is
    // the only thing wrong with it.
    stage.id = Uuid::random_v4();
    stage.bundle_id = Uuid::random_v4();
    stage.mount_subpath = "runs/" + stage.id.str();
    stage.uri = "pvc://workspace/" + stage.mount_subpath;
    stage.manifest_sha256 = std::string(64, 'c');
    Submission other;
    other.staged_job_id = Uuid::random_v4();
    other.provider_job_id = "quvela-0123456789abcdef0123";
    other.metadata = Json::object({{"stage", domain::to_json(stage)}, {"namespace", Json("quvela")}});
    EXPECT_EQ(error_text([&] { run(setup.backend().restore_submission(domain::build(other), setup.profile())); }),
              "ValueError: Kubernetes stage does not match submission");
    // The refused restore threw before writing to either map, so the same submission still has no
    // context.
    EXPECT_EQ(error_text([&] { run(setup.backend().status(other)); }),
              "LookupError: Kubernetes submission context is unavailable; restore it first");
}

// The cluster removes a finished Job after its time-to-live, its log with
// it; a control plane that was not running then finds only a 404.
TEST_F(KubernetesBackendTest, AJobRemovedByItsTimeToLiveIsJudgedByItsStage) {
    struct Case {
        const char* name;
        JobBundle bundle;
        JobState state;
        std::string message;
    };
    // Both bundles run to their end; they differ in whether a result manifest is left in the
    // stage, the one thing the verdict rests on.
    const std::vector<Case> cases = {
        {"wrote its result manifest", compute::testing::writing_bundle(setup.bundles(), JOB_OUTPUTS),
         JobState::succeeded,
         "Kubernetes Job was removed before its end was seen; its stage holds result-manifest.json."},
        {"ended without one", compute::testing::script_bundle(setup.bundles(), "print('no results', flush=True)\n"),
         JobState::failed,
         "Kubernetes Job was removed before its end was seen, and its stage holds no result-manifest.json."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StagedJob staged = run(setup.backend().stage(c.bundle, setup.profile()));
        const Submission submission = run(setup.backend().submit(staged, setup.profile()));
        // The Job has to end before the clock moves, or the advance would not take it past its
        // time-to-live: 120 seconds against the 60 in the profile.
        wait_for(submission.provider_job_id);
        // Past its time-to-live, and the control plane started afresh.
        shared_kube().hook("clock", Json::object({{"advance", Json(120)}}));
        // Drops the stage, the configuration and any verdict, so what follows can rest only on the
        // submission and the cluster.
        setup.restart();
        run(setup.backend().restore_submission(submission, setup.profile()));

        // Two readings at once look at the stage once.
        const std::size_t execs_before = shared_kube().hook("execs").size();
        using namespace asio::experimental::awaitable_operators;
        // Both calls run on one loop and meet the same 404. Whichever comes second to removed_job
        // waits or finds the verdict ready, which is why a single exec is added and both report
        // the same state.
        const auto [status, beside] = run(setup.backend().status(submission) && setup.backend().cancel(submission));
        EXPECT_EQ(shared_kube().hook("execs").size(), execs_before + 1);
        EXPECT_EQ(beside.status.state, c.state);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.provider_state, "Deleted");
        EXPECT_EQ(status.message, c.message);
        // With the Job gone there is no container status left to take an exit code from.
        EXPECT_EQ(status.exit_code, std::nullopt);

        // The stream resumed after the running state ends with the Job's
        // terminal event, where the gateway would have put it.
        const std::vector<BackendEvent> rest = events(submission, KUBERNETES_RUNNING_SEQUENCE);
        // Exactly one event: the log went with the Job, so only its end can still be told.
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0].sequence, Nat(KUBERNETES_TERMINAL_SEQUENCE));
        EXPECT_EQ(rest[0].state, c.state);
        EXPECT_EQ(rest[0].message, c.message);
        // Resuming from the terminal event itself must bring nothing and must also return, not
        // poll on for an end already told.
        EXPECT_TRUE(events(submission, KUBERNETES_TERMINAL_SEQUENCE).empty());

        // Only this case has outputs. The fetch works although the Job is gone, since it reads the
        // stage.
        if (c.state == JobState::succeeded) {
            ArtifactSelection all;
            all.include_all = true;
            const SyncResult fetched = run(setup.backend().fetch_artifacts(submission, all, setup.home() / "fetched"));
            EXPECT_TRUE(fetched.verified);
            for (const auto& [name, content] : JOB_OUTPUTS)
                EXPECT_TRUE(fs::is_regular_file(setup.home() / "fetched" / name)) << name;
            EXPECT_TRUE(fs::is_regular_file(setup.home() / "fetched" / "result-manifest.json"));
        }
        // Nothing is left to cancel, so the request is not accepted, but the ended state is
        // confirmed.
        const CancelResult cancel = run(setup.backend().cancel(submission));
        EXPECT_FALSE(cancel.accepted);
        EXPECT_TRUE(cancel.confirmed);
        // One exec for the look and, where files were fetched, one for the archive: two in the
        // first case, one in the second. The streams and the later cancel add none because they
        // use the kept verdict.
        EXPECT_EQ(shared_kube().hook("execs").size(), execs_before + 1 + (c.state == JobState::succeeded ? 1 : 0))
            << "looked at once, then fetched";
        const CleanupResult cleaned = run(setup.backend().cleanup(submission));
        // The cluster had already dropped the Job, and cleanup must still count it as removed, or
        // the result would be incomplete.
        EXPECT_TRUE(cleaned.removed) << cleaned.message;
        EXPECT_EQ(cleaned.path, "runs/" + staged.id.str());
        // Checks the claim's directory itself and not just the reported result.
        EXPECT_FALSE(fs::exists(shared_kube().volumes() / "workspace" / "runs" / staged.id.str()));
        shared_kube().hook("clock", Json::object({{"now", Json()}}));
    }
}

}  // namespace
}  // namespace quvela::compute::kubernetes
