// The Kubernetes API gateway against the API stand-in and its Job
// controller (Pods run as local processes): discovery and its refusals,
// create-or-verify read back by python3-kubernetes, the state table, Pod log
// lines as events in bounded polls, rotated logs, Pods that cannot start,
// cancellation and cleanup.
#include "compute/kubernetes/gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "compute/kubernetes/manifest.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::kubernetes {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using quvela::testing::run;
using stand_in::shared_kube;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pinned by digest, and used both as the profile's default image and as the image of each test Job
// that names no other. Pods run as local processes here, so the Python snippet is what decides a
// Job's behaviour.
constexpr const char* IMAGE = "registry.test/quvela/runtime@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const Time NOW = Time::parse("2026-12-17T08:00:00+00:00");

std::string unique_job_name() { return "quvela-" + Uuid::random_v4().hex().substr(0, 20); }

// A Job as the manifest builder writes one, running a Python snippet.
Json job_manifest(const std::string& name, const std::string& script, const std::string& image = IMAGE) {
    // The same path goes into the stage annotation and the mount's subPath, and workdir() rebuilds
    // it on the host. That is how a test can drop a file named "go" into the directory the running
    // script sees as its current one.
    const std::string subpath = "runs/" + name;
    // Three numbers in this spec are relied on by the tests. A backoffLimit of 0 makes the first
    // failed Pod fail the Job; a deadline of 600 seconds is passed by advancing the clock 601; a
    // time to live of 3600 lets an advance of 3600 remove a finished Job.
    return parse_json(write_json(Json::object(
        {{"apiVersion", Json("batch/v1")},
         {"kind", Json("Job")},
         {"metadata", Json::object({{"name", Json(name)},
                                    {"namespace", Json("quvela")},
                                    {"labels", Json::object({{"app.kubernetes.io/name", Json("quvela")}})},
                                    {"annotations", Json::object({{"quvela/stage-uri", Json("pvc://workspace/" + subpath)}})}})},
         {"spec",
          Json::object(
              {{"backoffLimit", Json(0)},
               {"activeDeadlineSeconds", Json(600)},
               {"ttlSecondsAfterFinished", Json(3600)},
               {"template",
                Json::object(
                    {{"metadata", Json::object({{"labels", Json::object({{"job-name", Json(name)}, {"app", Json("quvela")}})}})},
                     {"spec",
                      Json::object(
                          {{"restartPolicy", Json("Never")},
                           {"containers",
                            Json::array({Json::object(
                                {{"name", Json("workflow")},
                                 {"image", Json(image)},
                                 {"command", Json::array({Json(QUVELA_TEST_PYTHON)})},
                                 {"args", Json::array({Json("-c"), Json(script)})},
                                 {"workingDir", Json("/workspace")},
                                 {"volumeMounts", Json::array({Json::object({{"name", Json("workspace")},
                                                                             {"mountPath", Json("/workspace")},
                                                                             {"subPath", Json(subpath)}})})}})})},
                           {"volumes", Json::array({Json::object(
                                           {{"name", Json("workspace")},
                                            {"persistentVolumeClaim",
                                             Json::object({{"claimName", Json("workspace")}})}})})}})}})}})}})));
}

struct Call {
    std::string method;
    std::string path;
    std::string user;
    Json body;
};

// The call record is shared and keeps growing, so a test takes mark() before the action it studies
// and passes that length here. A `first` equal to the current length gives an empty list.
std::vector<Call> calls_since(std::size_t first) {
    std::vector<Call> out;
    const std::vector<Json> all = shared_kube().calls();
    for (std::size_t i = first; i < all.size(); ++i) {
        const Json& call = all[i];
        out.push_back({call.at("method").as_string(), call.at("path").as_string(),
                       call.at("user").is_string() ? call.at("user").as_string() : "", call.at("body")});
    }
    return out;
}

// Reduces events to their numbers so that a test can state order and completeness in one line. The
// dereference needs a value that fits 64 bits; the largest number expected in this suite is the
// terminal sequence, 2000000000.
std::vector<std::uint64_t> sequences(const std::vector<BackendEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& event : events) out.push_back(*event.sequence.to_uint64());
    return out;
}

// Member order matters, since members are initialised as declared: `factory` writes its kubeconfig
// below `home`, and `gateway` takes `factory`. GoogleTest builds a new fixture for each test, so
// each starts with a gateway that has numbered no Pod log yet, while the cluster behind it is
// shared.
struct KubernetesGatewayTest : ::testing::Test {
    quvela::testing::TempDir home;
    KubernetesProfileConfig profile;
    std::shared_ptr<OfficialKubernetesClientFactory> factory = make_factory(stand_in::KubeAuth::token);
    KubernetesSdkGateway gateway{factory, [] { return NOW; }};

    // Each kind of credentials gets its own directory, so one test can hold a token factory and a
    // certificate factory at once. The environment is passed in explicitly, with KUBECONFIG and
    // HOME both pointing into the temporary directory.
    std::shared_ptr<OfficialKubernetesClientFactory> make_factory(stand_in::KubeAuth auth) {
        const fs::path kubeconfig = home.path() / (auth == stand_in::KubeAuth::token ? "token" : "certificate") / "config";
        shared_kube().write_kubeconfig(kubeconfig, auth);
        KubeconfigEnvironment environment;
        environment.variables = process::Environment{{"KUBECONFIG", kubeconfig.string()}, {"HOME", home.path().string()}};
        environment.now = [] { return NOW; };
        return std::make_shared<OfficialKubernetesClientFactory>(environment);
    }
    // Undoes what an earlier test may have left in the shared cluster: faults, denied reviews,
    // unpullable images, exhausted quotas, slow deletion and a moved clock. Nodes and claims are
    // not reset here, so a test that changes them has to leave a state the others can use.
    void SetUp() override {
        shared_kube().server->clear_faults();
        shared_kube().hook("settings", Json::object({{"deny", Json::array()},
                                                     {"unpullable", Json::array()},
                                                     {"exhausted_quotas", Json::object()},
                                                     {"foreground_seconds", Json(0)}}));
        shared_kube().hook("clock", Json::object({{"now", Json()}}));
        profile.namespace_ = "quvela";
        profile.default_image = IMAGE;
        profile.persistent_volume_claim = "workspace";
    }
    // The current length of the call record, to be handed to calls_since() later.
    std::size_t mark() const { return shared_kube().calls().size(); }
    // The key is derived from the name, so two Jobs made through this helper never share an
    // idempotency key. The create test calls the gateway directly because it needs to vary key and
    // manifest on their own.
    std::string create(const std::string& name, const std::string& script, const std::string& image = IMAGE) {
        return run(gateway.create_job(profile, job_manifest(name, script, image), "key-" + name));
    }
    void wait_for(const std::string& name) {
        shared_kube().hook("wait", Json::object({{"namespace", Json("quvela")}, {"job", Json(name)}}));
    }
    // `cursor` is the last sequence already seen, and the events returned lie above it. Passing 0
    // asks for everything from the start.
    std::vector<BackendEvent> poll(const std::string& name, std::uint64_t cursor) {
        return run(gateway.list_events(profile, name, Nat(cursor)));
    }
    fs::path workdir(const std::string& name) const { return shared_kube().volumes() / "workspace" / "runs" / name; }
};

TEST_F(KubernetesGatewayTest, DiscoveryReviewsEveryRequiredPermissionAndReadsOnePageOfNodes) {
    // The names are deliberately out of order and one is empty. The gateway is expected to sort
    // them and drop the empty one, and to take the accelerator from node-b, the one node whose
    // capacity lists it.
    shared_kube().hook("settings",
                       Json::object({{"nodes", Json::array({Json::object({{"name", Json("node-b")},
                                                                          {"capacity", Json::object({{"nvidia.com/gpu", Json("2")}})}}),
                                                            Json::object({{"name", Json("node-a")}, {"capacity", Json::object()}}),
                                                            Json::object({{"name", Json("")}})})}}));
    const std::size_t first = mark();
    const KubernetesDiscovery found = run(gateway.discover(profile));
    EXPECT_EQ(found.server_version, "1.29.3");
    EXPECT_THAT(found.nodes, ElementsAre("node-a", "node-b"));
    EXPECT_THAT(found.accelerators, ElementsAre("nvidia.com/gpu"));
    EXPECT_TRUE(found.warnings.empty());

    // Multisets, so that a review sent twice fails the comparison as surely as a missing one,
    // while the order in which the reviews are sent stays free.
    std::multiset<std::string> reviewed, expected;
    for (const AccessCheck& check : REQUIRED_ACCESS) {
        // A row reads group|resource|verb|subresource|namespace. Reading Pod logs, for instance,
        // gives "|pods|get|log|quvela", with an empty first part because Pods belong to the core
        // group.
        std::string row = std::string(check.group) + "|" + std::string(check.resource) + "|" + std::string(check.verb) +
                          "|" + std::string(check.subresource) + "|quvela";
        expected.insert(row);
    }
    std::vector<std::string> reads;
    for (const Call& call : calls_since(first)) {
        // Checked on the reviews and on the plain reads alike: no request of discovery may go out
        // without the profile's token.
        EXPECT_EQ(call.user, stand_in::KUBE_TOKEN_USER);
        if (call.path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews") {
            EXPECT_EQ(call.body.at("kind").as_string(), "SelfSubjectAccessReview");
            const Json& attributes = call.body.at("spec").at("resourceAttributes");
            // Only the rows with a subresource name one.
            const Json* subresource = attributes.find("subresource");
            EXPECT_TRUE(!subresource || !subresource->as_string().empty());
            // An absent subresource is written as an empty string, which is how REQUIRED_ACCESS
            // states it, so both sides produce the same row.
            reviewed.insert(attributes.at("group").as_string() + "|" + attributes.at("resource").as_string() + "|" +
                            attributes.at("verb").as_string() + "|" + (subresource ? subresource->as_string() : "") +
                            "|" + attributes.at("namespace").as_string());
        } else {
            reads.push_back(call.method + " " + call.path);
        }
    }
    EXPECT_EQ(reviewed, expected);
    // Each read must occur exactly once, in whatever order. The limit of 500 is
    // KUBERNETES_NODE_PAGE, and a second page or a repeated version request would add an entry and
    // fail here.
    EXPECT_THAT(reads, ::testing::UnorderedElementsAre("GET /api/v1/namespaces/quvela",
                                                       "GET /api/v1/namespaces/quvela/persistentvolumeclaims/workspace",
                                                       "GET /version", "GET /api/v1/nodes?limit=500"));

    // The independent client reads the same cluster the same way.
    const fs::path kubeconfig = home.path() / "python" / "config";
    shared_kube().write_kubeconfig(kubeconfig, stand_in::KubeAuth::certificate);
    const Json python = stand_in::run_python_kubernetes(kubeconfig, Json::object({{"do", Json("cluster")}, {"namespace", Json("quvela")}}));
    // The raw version carries a leading "v" that the gateway removed above: "v1.29.3" against
    // "1.29.3".
    EXPECT_EQ(python.at("version").as_string(), "v1.29.3");
    // The cluster's own order, empty name included, which shows that the sorting and dropping seen
    // above are the gateway's work.
    EXPECT_EQ(python.at("nodes"), Json::array({Json("node-b"), Json("node-a"), Json("")}));
    EXPECT_EQ(python.at("allowed"), Json(true));

    // A client certificate reaches the same server as its own user.
    KubernetesSdkGateway by_certificate(make_factory(stand_in::KubeAuth::certificate));
    const std::size_t before = mark();
    run(by_certificate.discover(profile));
    for (const Call& call : calls_since(before)) EXPECT_EQ(call.user, stand_in::KUBE_CERTIFICATE_USER);
}

TEST_F(KubernetesGatewayTest, DiscoveryRefusalsAndTheForbiddenNodeListing) {
    // One row per outcome of discovery. `settings` changes the cluster, `faults` changes the
    // server's replies, and `error` is compared as a prefix of "kind: message", so a row can pin
    // the whole text or just the kind.
    struct Case {
        const char* name;
        Json settings;
        Json faults;
        bool require_read_write_many;
        std::string error;  // empty: discovery succeeds
    };
    // Claims are keyed as "namespace/claim", so this is the claim the fixture's profile names. The
    // two variants differ in the access mode alone.
    const Json all_modes = Json::object({{"quvela/workspace", Json::object({{"accessModes", Json::array({Json("ReadWriteMany")})}})}});
    const Json once_only = Json::object({{"quvela/workspace", Json::object({{"accessModes", Json::array({Json("ReadWriteOnce")})}})}});
    // The third row lists the events denial before the jobs one, yet expects "delete jobs, list
    // events": the message follows the order of REQUIRED_ACCESS, not the order of denial. The two
    // claim rows use the same ReadWriteOnce claim and differ just in the profile's flag.
    const Case cases[] = {
        {"one denied review",
         Json::object({{"deny", Json::array({Json::object({{"group", Json("")}, {"resource", Json("pods")},
                                                           {"verb", Json("get")}, {"subresource", Json("log")}})})},
                       {"claims", all_modes}}),
         Json::array(), true, "PermissionError: Kubernetes profile lacks required namespace permissions: get pods/log"},
        // The exec channel's WebSocket is a GET, authorised as get before 1.35.
        {"exec allowed to create but not to get",
         Json::object({{"deny", Json::array({Json::object({{"group", Json("")}, {"resource", Json("pods")},
                                                           {"verb", Json("get")}, {"subresource", Json("exec")}})})},
                       {"claims", all_modes}}),
         Json::array(), true, "PermissionError: Kubernetes profile lacks required namespace permissions: get pods/exec"},
        {"two denied reviews in table order",
         Json::object({{"deny", Json::array({Json::object({{"resource", Json("events")}, {"verb", Json("list")}}),
                                             Json::object({{"group", Json("batch")}, {"resource", Json("jobs")},
                                                           {"verb", Json("delete")}})})},
                       {"claims", all_modes}}),
         Json::array(), true,
         "PermissionError: Kubernetes profile lacks required namespace permissions: delete jobs, list events"},
        {"a claim without ReadWriteMany", Json::object({{"claims", once_only}}), Json::array(), true,
         "ValueError: Kubernetes workspace PVC must advertise ReadWriteMany for remote transfer Pods"},
        {"the check turned off", Json::object({{"claims", once_only}}), Json::array(), false, ""},
        {"a missing claim", Json::object({{"claims", Json::object()}}), Json::array(), true, "ProviderHttpError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied first because the last three rows set no `deny` of their own and must not
        // inherit the denials of the row before them.
        shared_kube().hook("settings", Json::object({{"deny", Json::array()}}));
        shared_kube().hook("settings", c.settings);
        shared_kube().server->set_faults(c.faults);
        // The profile belongs to the fixture and keeps this flag after the loop, which is why it
        // is set back to true before the Node cases below.
        profile.require_read_write_many = c.require_read_write_many;
        std::string outcome;
        try {
            run(gateway.discover(profile));
        } catch (const Error& error) {
            // Kind and text are joined so that one string states both. An exception outside the
            // Error hierarchy is not caught here and fails the test by itself.
            outcome = std::string(error.kind_name()) + ": " + error.what();
        }
        if (c.error.empty())
            EXPECT_EQ(outcome, "");
        else
            EXPECT_THAT(outcome, StartsWith(c.error));
    }
    shared_kube().hook("settings", Json::object({{"claims", all_modes}}));
    profile.require_read_write_many = true;

    // Nodes forbidden: the configured resource stands in for what they hold.
    shared_kube().server->set_faults(parse_json(R"([{"path": "/api/v1/nodes", "status": 403, "times": -1,
        "body": "{\"kind\":\"Status\",\"reason\":\"Forbidden\",\"code\":403}"}])"));
    // Not the "nvidia.com/gpu" that the first test's Nodes carry, so finding it among the
    // accelerators shows that the value came from the profile.
    profile.gpu_resource = "example.com/accelerator";
    const KubernetesDiscovery forbidden = run(gateway.discover(profile));
    EXPECT_TRUE(forbidden.nodes.empty());
    EXPECT_THAT(forbidden.accelerators, ElementsAre("example.com/accelerator"));
    EXPECT_THAT(forbidden.warnings, ElementsAre(std::string(NODE_LISTING_WARNING)));
    // Any other failure of the listing is passed on.
    shared_kube().server->set_faults(parse_json(R"([{"path": "/api/v1/nodes", "status": 401, "times": -1}])"));
    // 401 says the credentials were not accepted, while 403 says the listing is not permitted.
    // Falling back on 401 as well would report a profile with bad credentials as usable.
    try {
        run(gateway.discover(profile));
        ADD_FAILURE() << "only a forbidden listing is forgiven";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(error.status(), 401);
    }
}

// Follows one Job through creation, a verified repeat, two refusals and a lost reply, then checks
// the manifests that are turned away. The two digest annotations carry the proof: a name that
// already exists is accepted only if both match.
TEST_F(KubernetesGatewayTest, CreateIsReadBackByPythonKubernetesAndRepeatsAreVerified) {
    const std::string name = unique_job_name();
    const Json manifest = job_manifest(name, "print('hello')");
    EXPECT_EQ(run(gateway.create_job(profile, manifest, "key-1")), name);

    const fs::path kubeconfig = home.path() / "python" / "config";
    shared_kube().write_kubeconfig(kubeconfig, stand_in::KubeAuth::token);
    const Json read = stand_in::run_python_kubernetes(
        kubeconfig, Json::object({{"do", Json("job")}, {"namespace", Json("quvela")}, {"name", Json(name)}}));
    EXPECT_EQ(read.at("name").as_string(), name);
    const Json& annotations = read.at("annotations");
    // The request digest covers the manifest as received, without the two.
    EXPECT_EQ(annotations.at("quvela/request-sha256").as_string(), _sha256_json(manifest));
    // The cluster stores the digest of the idempotency key, not the key. The stage annotation on
    // the next line shows that the caller's own annotations survive when the two are added.
    EXPECT_EQ(annotations.at("quvela/idempotency-sha256").as_string(), sha256_hex("key-1"));
    EXPECT_EQ(annotations.at("quvela/stage-uri").as_string(), "pvc://workspace/runs/" + name);

    // The same request again meets 409 and proves the Job its own.
    const std::size_t first = mark();
    EXPECT_EQ(run(gateway.create_job(profile, manifest, "key-1")), name);
    // Another manifest or another key under the same name is refused.
    const Json other = job_manifest(name, "print('other')");
    // The key is the same and the manifest differs, so only the request digest can tell them
    // apart; in the next check it is the other way round. Without both annotations one of the two
    // would be taken for a repeat.
    EXPECT_EQ(quvela::testing::failure<ValueError>([&] { run(gateway.create_job(profile, other, "key-1")); }),
              "Kubernetes idempotent Job identity exists for a different request");
    EXPECT_EQ(quvela::testing::failure<ValueError>([&] { run(gateway.create_job(profile, manifest, "key-2")); }),
              "Kubernetes idempotent Job identity exists for a different request");
    std::vector<std::string> seen;
    // Limited to the batch API so that just the Job requests are compared. The expected list is
    // three pairs of POST and GET, one for the repeat and one for each refusal: a conflict leads
    // to one read-back and no second create.
    for (const Call& call : calls_since(first))
        if (call.path.starts_with("/apis/batch/v1/")) seen.push_back(call.method + " " + call.path);
    const std::string jobs = "/apis/batch/v1/namespaces/quvela/jobs";
    EXPECT_THAT(seen, ElementsAre("POST " + jobs, "GET " + jobs + "/" + name, "POST " + jobs,
                                  "GET " + jobs + "/" + name, "POST " + jobs, "GET " + jobs + "/" + name));

    // A lost reply: the Job was made, and the read-back proves it.
    const std::string lost = unique_job_name();
    shared_kube().server->set_faults(parse_json(R"([{"method": "POST", "path": "/apis/batch/v1/", "then_fail": true}])"));
    EXPECT_EQ(run(gateway.create_job(profile, job_manifest(lost, "print(1)"), "key-lost")), lost);
    // Lost, and the read-back fails too: the create's own error, nothing retried.
    const std::string unknown = unique_job_name();
    // Here the connection drops before any reply, and the read-back meets 403, so nothing shows
    // whether the Job exists.
    shared_kube().server->set_faults(parse_json(R"([{"method": "POST", "path": "/apis/batch/v1/", "drop": "before_reply", "times": 2},
        {"method": "GET", "path": "/apis/batch/v1/", "status": 403}])"));
    const std::size_t before = mark();
    try {
        run(gateway.create_job(profile, job_manifest(unknown, "print(1)"), "key-unknown"));
        ADD_FAILURE() << "an unproved create must fail";
    } catch (const https::ProviderHttpError& error) {
        // Status 0 means that no HTTP reply arrived, which is the dropped POST. A 403 here would
        // mean that the read-back's error had replaced the one the caller needs to see.
        EXPECT_EQ(error.status(), 0);
    }
    for (const Call& call : calls_since(before)) EXPECT_NE(call.method, "POST") << "no create reached the server";

    struct Bad {
        Json manifest;
        const char* error;
    };
    const Json base = job_manifest(unique_job_name(), "print(1)");
    // Copies the base manifest with one metadata field replaced. It replaces and does not add: a
    // key that metadata lacks gives back an unchanged manifest. Both keys used below are present
    // in what job_manifest() writes.
    auto with = [&](const std::string& path_key, Json value) {
        JsonObject top = base.as_object();
        for (auto& member : top)
            if (member.first == "metadata") {
                JsonObject metadata = member.second.as_object();
                for (auto& field : metadata)
                    if (field.first == path_key) field.second = value;
                member.second = Json(std::move(metadata));
            }
        return Json(std::move(top));
    };
    // Each row breaks one precondition of create_job: metadata must be present, its namespace must
    // be the profile's, and its annotations must be an object so that the two digests can be added
    // to them.
    const Bad bad[] = {
        {Json::object({{"kind", Json("Job")}}), "Kubernetes Job manifest is missing metadata"},
        {with("namespace", Json("default")), "Kubernetes Job namespace does not match the profile"},
        {with("annotations", Json::array()), "Kubernetes Job annotations must be an object"},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(quvela::testing::failure<ValueError>([&] { run(gateway.create_job(profile, b.manifest, "key")); }), b.error);
}

TEST_F(KubernetesGatewayTest, StatesExitCodesAndMessagesFromTheJobAndItsPods) {
    const std::string ok = create(unique_job_name(), "print('done')");
    const std::string bad = create(unique_job_name(), "import sys; sys.exit(3)");
    wait_for(ok);
    wait_for(bad);
    struct Case {
        std::string job;
        JobState state;
        const char* provider_state;
        std::optional<std::int64_t> exit_code;
        const char* message;
    };
    // The provider state is the type of the Job's finished condition. The exit code has to come
    // from the Job's Pod, because a Job's status has no field for one; with no retries allowed,
    // the 3 passed to sys.exit is the code of its one Pod.
    const Case cases[] = {
        {ok, JobState::succeeded, "Complete", 0, "Completed"},
        {bad, JobState::failed, "Failed", 3, "Job has reached the specified backoff limit"},
    };
    for (const Case& c : cases) {
        const KubernetesJobSnapshot got = run(gateway.read_job(profile, c.job));
        EXPECT_EQ(got.provider_job_id, c.job);
        EXPECT_EQ(got.state, c.state) << c.job;
        EXPECT_EQ(got.provider_state, c.provider_state);
        EXPECT_EQ(got.exit_code, c.exit_code);
        EXPECT_EQ(got.message, c.message);
    }
    // Gone without a marker: the 404 is passed on.
    shared_kube().hook("clock", Json::object({{"advance", Json(3600)}}));
    try {
        // The clock has moved by the Job's whole time to live, so the Job is gone. The missing
        // marker makes the difference: with one, the same 404 would read as canceled, as the
        // cancellation test shows.
        run(gateway.read_job(profile, ok));
        ADD_FAILURE() << "a Job removed after its time to live is no state";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(error.status(), 404);
    }
}

// The script writes 2497 numbered lines, 2 long ones and one that a carriage return splits in two,
// which makes 2501 log events. With the terminal event that is 2502, read in polls of 1000, 1000
// and 502.
TEST_F(KubernetesGatewayTest, LogLinesComeInPollsOfAThousandWithTheTerminalEventLast) {
    const std::string name =
        create(unique_job_name(),
               "import sys\n"
               "for i in range(2497): print('line', i + 1)\n"
               "print('x' * 10000); print('y' * 10001)\n"
               "sys.stdout.write('carriage\\rno-blank\\n')\n");
    wait_for(name);
    std::vector<BackendEvent> all;
    std::vector<std::size_t> sizes;
    std::uint64_t cursor = 0;
    for (int poll_number = 0; poll_number < 3; ++poll_number) {
        std::vector<BackendEvent> events = poll(name, cursor);
        sizes.push_back(events.size());
        // The terminal event must wait for the log to be used up. Sent with the first thousand
        // lines, it would move the cursor to 2000000000 and the 1501 remaining lines would lie
        // below it for good.
        EXPECT_EQ(events.back().kind == BackendEventKind::state, poll_number == 2) << poll_number;
        // The next poll continues from the last number received, as a caller that stores its
        // cursor would do.
        cursor = *events.back().sequence.to_uint64();
        for (auto& event : events) all.push_back(std::move(event));
    }
    EXPECT_THAT(sizes, ElementsAre(1000, 1000, 502));
    EXPECT_TRUE(poll(name, cursor).empty());
    ASSERT_EQ(all.size(), 2502u);
    for (std::size_t i = 0; i < 2501; ++i) {
        // A line's number is KUBERNETES_LOG_SEQUENCE_BASE plus its position counted from 1, so
        // index 0 is 1000001 and index 2500 is 1002501, without gaps across the polls.
        ASSERT_EQ(*all[i].sequence.to_uint64(), 1000001 + i);
        ASSERT_EQ(all[i].kind, BackendEventKind::stdout_text);
    }
    EXPECT_EQ(all[0].message, "line 1");
    EXPECT_NE(all[0].created_at, NOW) << "a timestamped line keeps its time";
    // The limit lies between these two lines. 10000 characters pass unchanged; 10001 are cut to
    // 9988, and the 12 characters of " [truncated]" bring the message back to exactly 10000.
    EXPECT_EQ(all[2497].message, std::string(10000, 'x'));
    EXPECT_EQ(all[2498].message, std::string(9988, 'y') + " [truncated]");
    // A CR ends a line as Python's splitlines sees it; the piece after it
    // has no timestamp, so it is the whole message at the current time.
    EXPECT_EQ(all[2499].message, "carriage");
    EXPECT_EQ(all[2500].message, "no-blank");
    EXPECT_EQ(all[2500].created_at, NOW);
    EXPECT_EQ(*all[2501].sequence.to_uint64(), KUBERNETES_TERMINAL_SEQUENCE);
    EXPECT_EQ(all[2501].state, JobState::succeeded);
    EXPECT_EQ(all[2501].message, "Job completed") << "the last Job Event's message";
    EXPECT_TRUE(poll(name, KUBERNETES_TERMINAL_SEQUENCE).empty());
    // Numbering past the cursor would reach the terminal sequence.
    KubernetesSdkGateway restarted(factory, [] { return NOW; });
    // The new gateway holds no mark for the Pod, and the log is far shorter than the cursor of
    // 1999999999. Numbering above that cursor would begin at 2000000000, the terminal sequence
    // itself, so the poll fails instead of handing out a number that means the end.
    EXPECT_EQ(quvela::testing::failure<RuntimeError>(
                  [&] { run(restarted.list_events(profile, name, Nat(KUBERNETES_TERMINAL_SEQUENCE - 1))); }),
              "Kubernetes log exceeds the cursor namespace");
}

TEST_F(KubernetesGatewayTest, ARunningJobReportsItsStateOnceAndForbiddenEventsLeaveTheSnapshotMessage) {
    const std::string name = create(unique_job_name(),
                                    "import os, time\nprint('started', flush=True)\n"
                                    "while not os.path.exists('go'): time.sleep(0.02)\n");
    // Until the first line is out, the Pod may still be starting.
    std::vector<BackendEvent> events;
    // Each try starts again at cursor 0, so a poll that saw just the state does not lose it for
    // the next one. Two events are the goal: the running state and the first line.
    for (int tries = 0; tries < 500; ++tries) {
        events = poll(name, 0);
        if (events.size() == 2) break;
    }
    // No queued event precedes the running one. The state is reported as it stands at the poll,
    // and 2 is its fixed number, so repeated polls from 0 give the same sequence.
    EXPECT_THAT(sequences(events), ElementsAre(2, 1000001));
    EXPECT_EQ(events[0].state, JobState::running);
    // The text comes from the Job's Event, and the Pod's name is cut out of it further down to
    // build the expected log path.
    EXPECT_THAT(events[0].message, StartsWith("Created pod: " + name + "-"));
    // One poll: the Job, its Pods once by their label, its Events by field,
    // and each Pod's log with timestamps.
    const std::size_t first = mark();
    poll(name, 0);
    std::vector<std::string> reads;
    for (const Call& call : calls_since(first)) reads.push_back(call.method + " " + call.path);
    const std::string pod = events[0].message.substr(std::string("Created pod: ").size());
    // The order is exact. The Pods are listed once because the reading of the Job's state hands
    // its list on to the log step. %3D and %2C are "=" and "," encoded inside the selectors.
    EXPECT_THAT(reads, ElementsAre("GET /apis/batch/v1/namespaces/quvela/jobs/" + name,
                                   "GET /api/v1/namespaces/quvela/pods?labelSelector=job-name%3D" + name,
                                   "GET /api/v1/namespaces/quvela/events?fieldSelector=involvedObject.kind%3DJob%2C"
                                   "involvedObject.name%3D" + name,
                                   "GET /api/v1/namespaces/quvela/pods/" + pod + "/log?timestamps=true"));
    shared_kube().server->set_faults(parse_json(R"([{"path": "/api/v1/namespaces/quvela/events", "status": 403, "times": -1}])"));
    events = poll(name, 0);
    // Without the right to read Events the poll still succeeds; the message is then built from the
    // provider state of the snapshot.
    EXPECT_EQ(events[0].message, "Kubernetes state: Active");
    // The running state has number 2, below this cursor, and the script has printed nothing since,
    // so there is nothing to report.
    EXPECT_TRUE(poll(name, 1000001).empty());
    // Lets the script leave its loop. Without it the process would go on after the test, until
    // something else stopped it.
    std::ofstream(workdir(name) / "go") << "";
    wait_for(name);
}

TEST_F(KubernetesGatewayTest, RotatedLogsKeepTheirNumbersAndARestartRepeatsRatherThanLoses) {
    const std::string name = create(unique_job_name(),
                                    "import os, time\n"
                                    "for i in range(3): print('first', i + 1, flush=True)\n"
                                    "while not os.path.exists('go'): time.sleep(0.02)\n"
                                    "print('second 1'); print('second 2')\n");
    std::vector<BackendEvent> events;
    // Four events are the running state and the three lines of the first file. The gateway has to
    // have counted all three before the rotation, or the numbers expected below would not follow.
    for (int tries = 0; tries < 500 && events.size() < 4; ++tries) events = poll(name, 0);
    EXPECT_THAT(sequences(events), ElementsAre(2, 1000001, 1000002, 1000003));

    // The kubelet starts a new file; the endpoint serves only that one.
    ApiCall listing;
    // The path has no "/api/v1" because the core client adds it; in the recorded calls the same
    // listing appears with that prefix.
    listing.path = "/namespaces/quvela/pods";
    listing.query = {{"labelSelector", "job-name=" + name}};
    const Json pods = factory->core(profile)->call(listing);
    const std::string pod = pods.at("items").at(0).at("metadata").at("name").as_string();
    // The rotation must come before the "go" file. The other way round, the script could write its
    // second pair of lines into the old file, and the endpoint would serve neither of them.
    shared_kube().hook("rotate", Json::object({{"namespace", Json("quvela")}, {"pod", Json(pod)}}));
    std::ofstream(workdir(name) / "go") << "";
    wait_for(name);
    events = poll(name, 1000003);
    ASSERT_THAT(sequences(events), ElementsAre(1000004, 1000005, KUBERNETES_TERMINAL_SEQUENCE));
    EXPECT_EQ(events[0].message, "second 1");
    EXPECT_EQ(events[1].message, "second 2");
    EXPECT_THAT(sequences(poll(name, 1000005)), ElementsAre(KUBERNETES_TERMINAL_SEQUENCE)) << "nothing is numbered twice";

    // A gateway that has not seen the Pod (a restart) and a log shorter than
    // the cursor: a warning, then the current lines above the cursor.
    KubernetesSdkGateway restarted(factory, [] { return NOW; });
    // The cursor says 5 lines were delivered, the file holds 2, and this gateway has no mark to
    // reconcile them. It takes 1000006 for the warning and numbers both lines after it, although
    // the first gateway had already delivered them.
    events = run(restarted.list_events(profile, name, Nat(1000005)));
    ASSERT_THAT(sequences(events), ElementsAre(1000006, 1000007, 1000008, KUBERNETES_TERMINAL_SEQUENCE));
    EXPECT_EQ(events[0].kind, BackendEventKind::warning);
    EXPECT_THAT(events[0].message, HasSubstr("Pod " + pod));
    EXPECT_EQ(events[1].message, "second 1");
    EXPECT_EQ(events[2].message, "second 2");
    // Its numbers stay put on the next poll.
    EXPECT_THAT(sequences(run(restarted.list_events(profile, name, Nat(1000006)))),
                ElementsAre(1000007, 1000008, KUBERNETES_TERMINAL_SEQUENCE));
}

// Covers the two ways out of a persistent waiting reason: the image becomes available and the Job
// runs, or the Job's deadline ends it. In between, the Job stays queued and is not reported as
// failed.
TEST_F(KubernetesGatewayTest, APodThatCannotStartIsQueuedWithAWarningUntilItRuns) {
    const std::string image = "registry.test/missing/image:1";
    shared_kube().hook("settings", Json::object({{"unpullable", Json::array({Json(image)})}}));
    const std::string name = create(unique_job_name(), "print('at last')", image);
    const KubernetesJobSnapshot waiting = run(gateway.read_job(profile, name));
    EXPECT_EQ(waiting.state, JobState::queued);
    EXPECT_EQ(waiting.provider_state, "Pending");
    // The kubelet moves between these two reasons as it tries and backs off, so either may be the
    // current one when the Job is read.
    EXPECT_THAT(waiting.message, ::testing::AnyOf(StartsWith("ErrImagePull"), StartsWith("ImagePullBackOff")));

    std::vector<BackendEvent> events = poll(name, 0);
    // 1 is the queued state and 3 the warning. The 2 between them is left out because a running
    // state was not reported; one that came now would need a number above 3 to get past a cursor
    // that has taken the warning.
    ASSERT_THAT(sequences(events), ElementsAre(1, KUBERNETES_WAITING_WARNING_SEQUENCE));
    EXPECT_EQ(events[0].state, JobState::queued);
    EXPECT_EQ(events[1].kind, BackendEventKind::warning);
    EXPECT_THAT(events[1].message, HasSubstr("registry.test/missing/image:1"));
    // The Pod is still waiting for the same reason, but the warning has one fixed number and is
    // not repeated once the cursor has reached it.
    EXPECT_TRUE(poll(name, KUBERNETES_WAITING_WARNING_SEQUENCE).empty());

    // Pullable again: it runs, and the running state lies above the warning.
    shared_kube().hook("settings", Json::object({{"unpullable", Json::array()}}));
    run(gateway.read_job(profile, name));  // the controller's next round starts it
    wait_for(name);
    events = poll(name, KUBERNETES_WAITING_WARNING_SEQUENCE);
    // By this poll the Job has finished, so no running state is reported for it: just its one line
    // and the terminal event follow the warning.
    EXPECT_THAT(sequences(events), ElementsAre(1000001, KUBERNETES_TERMINAL_SEQUENCE));

    // One that never starts ends at its deadline on the stand-in's clock.
    shared_kube().hook("settings", Json::object({{"unpullable", Json::array({Json(image)})}}));
    const std::string stuck = create(unique_job_name(), "print(1)", image);
    shared_kube().hook("clock", Json::object({{"advance", Json(601)}}));
    const KubernetesJobSnapshot ended = run(gateway.read_job(profile, stuck));
    EXPECT_EQ(ended.state, JobState::failed);
    EXPECT_EQ(ended.message, "Job was active longer than specified deadline");
}

// Gives three Jobs whose counts alone would mislead: one that failed with no Pod counted, one
// canceled whose Pod counts as failed, and one completed that is already being deleted.
TEST_F(KubernetesGatewayTest, AJobIsReadByItsConditionBeforeItsCounts) {
    // A quota refuses the Pod: the Job waits with every count 0, and fails
    // at its deadline with the counts still 0.
    shared_kube().hook("settings", Json::object({{"exhausted_quotas", Json::object({{"quvela", Json("compute-resources")}})}}));
    const std::string refused = create(unique_job_name(), "print(1)");
    shared_kube().hook("settings", Json::object({{"exhausted_quotas", Json::object()}}));
    const KubernetesJobSnapshot waiting = run(gateway.read_job(profile, refused));
    EXPECT_EQ(waiting.state, JobState::queued);
    const std::vector<BackendEvent> queued = poll(refused, 0);
    // No warning with number 3 here, unlike the unpullable image: the quota stopped the Pod from
    // being created, so there is no container with a waiting reason. The cause shows in the text
    // of the Job's Event instead.
    ASSERT_THAT(sequences(queued), ElementsAre(1));
    EXPECT_THAT(queued[0].message, HasSubstr("exceeded quota: compute-resources"));
    shared_kube().hook("clock", Json::object({{"advance", Json(601)}}));
    const KubernetesJobSnapshot ended = run(gateway.read_job(profile, refused));
    EXPECT_EQ(ended.state, JobState::failed);
    EXPECT_EQ(ended.provider_state, "Failed");
    EXPECT_EQ(ended.message, "Job was active longer than specified deadline");
    // No container ever ran, so there is no exit code to report, and the field stays empty instead
    // of holding a 0 or an invented failure code.
    EXPECT_FALSE(ended.exit_code);
    EXPECT_THAT(sequences(poll(refused, 1)), ElementsAre(KUBERNETES_TERMINAL_SEQUENCE));
    // Its counts as an independent client reads them.
    const fs::path kubeconfig = home.path() / "python" / "config";
    shared_kube().write_kubeconfig(kubeconfig, stand_in::KubeAuth::token);
    const Json counts = stand_in::run_python_kubernetes(
        kubeconfig, Json::object({{"do", Json("job")}, {"namespace", Json("quvela")}, {"name", Json(refused)}}));
    // The server leaves out counts that are zero, so they read as null. A state taken from the
    // counts would still be queued; the Failed condition is what ends this Job.
    EXPECT_EQ(counts.at("failed"), Json());
    EXPECT_EQ(counts.at("succeeded"), Json());
    EXPECT_TRUE(counts.at("active").is_null() || counts.at("active") == Json(0));

    // Canceled and still under foreground deletion: its stopped Pod counts
    // as failed, yet the Job reads canceled, and so once it is gone.
    shared_kube().hook("settings", Json::object({{"foreground_seconds", Json(30)}}));
    // With foreground_seconds at 30 the Job object outlives its deletion for that long, which
    // makes the state between cancel and removal readable. The later advance by 31 passes it.
    const std::string canceled = create(unique_job_name(), "import time; time.sleep(60)");
    EXPECT_TRUE(run(gateway.cancel_job(profile, canceled)));
    const Json deleting = stand_in::run_python_kubernetes(
        kubeconfig, Json::object({{"do", Json("job")}, {"namespace", Json("quvela")}, {"name", Json(canceled)}}));
    // This count alone would make the Job failed. The marker and the pending deletion take
    // precedence, so a user's cancel is not shown as a fault of the program.
    EXPECT_EQ(deleting.at("failed"), Json(1));
    const KubernetesJobSnapshot stopping = run(gateway.read_job(profile, canceled));
    EXPECT_EQ(stopping.state, JobState::canceled);
    EXPECT_EQ(stopping.provider_state, "Deleting");
    EXPECT_EQ(stopping.message, "Kubernetes Job is being deleted after cancellation request.");
    EXPECT_FALSE(stopping.exit_code);
    EXPECT_FALSE(run(gateway.cancel_job(profile, canceled))) << "a canceled Job is terminal";
    shared_kube().hook("clock", Json::object({{"advance", Json(31)}}));
    // The object is gone now and the API answers 404; the marker that cancel_job left behind turns
    // that into a canceled state.
    EXPECT_EQ(run(gateway.read_job(profile, canceled)).provider_state, "Deleted");
    // A Job that had completed before the deletion keeps its success.
    const std::string finished = create(unique_job_name(), "print(1)");
    wait_for(finished);
    run(gateway.cleanup_job(profile, finished));
    // foreground_seconds is still 30, so the Job can be read after its cleanup. It has a deletion
    // under way, but its Complete condition decides and no cancel was requested.
    EXPECT_EQ(run(gateway.read_job(profile, finished)).state, JobState::succeeded);
}

// Checks the exact writes of cancel and cleanup, then the cases in which part of the work is
// already done or refused. Both operations have to be repeatable, since a caller may not know how
// far an earlier attempt got.
TEST_F(KubernetesGatewayTest, CancelMarksAndDeletesAndCleanupNeverRaises) {
    const std::string name = create(unique_job_name(), "import time; time.sleep(60)");
    const std::size_t first = mark();
    EXPECT_TRUE(run(gateway.cancel_job(profile, name)));
    const KubernetesJobSnapshot canceled = run(gateway.read_job(profile, name));
    EXPECT_EQ(canceled.state, JobState::canceled);
    // SetUp left foreground_seconds at 0, so the Job vanishes at once and the state is "Deleted"
    // without the "Deleting" step seen in the previous test.
    EXPECT_EQ(canceled.provider_state, "Deleted");
    EXPECT_EQ(canceled.message, "Kubernetes Job deleted after cancellation request.");
    EXPECT_FALSE(canceled.exit_code);
    EXPECT_FALSE(run(gateway.cancel_job(profile, name))) << "a canceled Job is terminal";
    // The Job's Pod went with it, so there is no log left to read, and the terminal event is all
    // that a poll from 0 returns.
    EXPECT_THAT(sequences(poll(name, 0)), ElementsAre(KUBERNETES_TERMINAL_SEQUENCE));

    const std::string marker = "quvela-cancel-" + name.substr(7);
    EXPECT_TRUE(run(gateway.cleanup_job(profile, name)));
    // A 404 on either deletion counts as done, so that a repeated cleanup does not report failure
    // for work already finished.
    EXPECT_TRUE(run(gateway.cleanup_job(profile, name))) << "nothing left is success";
    std::vector<std::string> writes;
    for (const Call& call : calls_since(first)) {
        if (call.method == "GET") continue;
        // Canonical JSON sorts the keys, so the bodies can be compared as text. "-" stands for a
        // request without a body.
        writes.push_back(call.method + " " + call.path + " " +
                         (call.body.is_null() ? "-" : write_json(call.body, JsonFormat::canonical_utf8())));
    }
    const std::string job_path = "/apis/batch/v1/namespaces/quvela/jobs/" + name;
    const std::string marker_path = "/api/v1/namespaces/quvela/configmaps/" + marker;
    // The marker comes before the deletion. In the other order a stop between the two would leave
    // a Job that is gone with nothing to say it was canceled. Cancel asks for a grace period of 0
    // while cleanup leaves it to the Pod, and each cleanup deletes the Job and then the marker.
    // The refused second cancel wrote nothing.
    EXPECT_THAT(writes,
                ElementsAre("POST /api/v1/namespaces/quvela/configmaps "
                            "{\"apiVersion\":\"v1\",\"data\":{\"job\":\"" + name +
                                "\",\"requested\":\"true\"},\"kind\":\"ConfigMap\",\"metadata\":{\"labels\":{"
                                "\"app.kubernetes.io/name\":\"quvela\"},\"name\":\"" + marker +
                                "\",\"namespace\":\"quvela\"}}",
                            "DELETE " + job_path + " {\"gracePeriodSeconds\":0,\"propagationPolicy\":\"Foreground\"}",
                            "DELETE " + job_path + " {\"propagationPolicy\":\"Foreground\"}", "DELETE " + marker_path + " -",
                            "DELETE " + job_path + " {\"propagationPolicy\":\"Foreground\"}", "DELETE " + marker_path + " -"));

    // A finished Job is not canceled and gets no marker.
    const std::string done = create(unique_job_name(), "print(1)");
    wait_for(done);
    const std::size_t before = mark();
    EXPECT_FALSE(run(gateway.cancel_job(profile, done)));
    // A marker written here would be wrong information: once the finished Job was removed, its 404
    // would read as a cancellation.
    for (const Call& call : calls_since(before)) EXPECT_EQ(call.method, "GET");
    // A second cancel while the first is under way meets the marker and a
    // Job already gone.
    const std::string twice = create(unique_job_name(), "import time; time.sleep(60)");
    EXPECT_TRUE(run(gateway.cancel_job(profile, twice)));
    // The faked reply applies to one GET and shows the Job as active, though it is gone. The
    // cancel therefore goes on, finds its marker in place and the Job missing, and accepts both.
    shared_kube().server->set_faults(parse_json(R"([{"method": "GET", "path": "/apis/batch/v1/", "times": 1,
        "status": 200, "body": "{\"metadata\":{\"name\":\"x\"},\"status\":{\"active\":1}}"}])"));
    EXPECT_TRUE(run(gateway.cancel_job(profile, twice)));
    // Failed deletions are reported, never raised.
    shared_kube().server->set_faults(parse_json(R"([{"method": "DELETE", "status": 403, "times": -1}])"));
    EXPECT_FALSE(run(gateway.cleanup_job(profile, twice)));
    shared_kube().server->set_faults(parse_json(R"([{"method": "DELETE", "path": "/api/v1/", "status": 403, "times": -1}])"));
    // The fault's path covers the core API, where the marker lives, and not the Job's path below
    // /apis/. One failed deletion of the two is enough for the result to be false.
    EXPECT_FALSE(run(gateway.cleanup_job(profile, twice)));
    shared_kube().server->clear_faults();
    // The marker was still there after the failures, and the same call now removes it, so a caller
    // can retry a cleanup that returned false.
    EXPECT_TRUE(run(gateway.cleanup_job(profile, twice)));
}

// Line boundaries decide how many log events there are and so every number after them, which makes
// each separator part of the numbering.
TEST(KubernetesLogLines, SplitWhereverPythonsSplitlinesDoes) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // Some literals are split, as in "\x1c" "f", because a hex escape takes every hex digit that
    // follows and would swallow the letter. "\r\r\n" is a CR and then one CR LF, so two empty
    // lines and not three. The last two rows are near misses: U+001F follows the U+001C to U+001E
    // range, and U+2027 shares its first two bytes with U+2028.
    const Case cases[] = {
        {"", {}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\rc\vd\fe\x1c" "f\x1dg\x1eh", {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", {"a", "b", "c", "d"}},
        {"\r\r\n", {"", ""}},
        {"tab\tand\x1f unit separator stay", {"tab\tand\x1f unit separator stay"}},
        {"\xe2\x80\xa7 not a boundary", {"\xe2\x80\xa7 not a boundary"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        // The pieces are views into c.text, which outlives the loop; they are copied to strings so
        // that they can be compared with the expected list.
        for (auto piece : split_lines(c.text)) got.emplace_back(piece);
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

}  // namespace
}  // namespace quvela::compute::kubernetes
