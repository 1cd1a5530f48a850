// The exec channel and the volume workspace against the API stand-in, whose
// exec runs the real quvela-pvc-transfer in a directory standing for the
// claim: the channel on v5 and v4 beside python3-kubernetes, the helper Pod
// and the argument vectors as the server received them, resumed uploads and
// downloads, a corrupted download, Pods that fail or belong to another
// stage, and a server that stops reading the upload.
#include "compute/kubernetes/pvc_workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "compute/kubernetes/gateway.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "portable/base64.hpp"
#include "transfer/archive.hpp"
#include "transfer/line_stream.hpp"
#include "support/cloud/connect_proxy.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "support/error_text.hpp"
#include "support/ports.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "transfer/archive.hpp"
#include "transfer/line_stream.hpp"

namespace quvela::compute::kubernetes {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using quvela::testing::error_text;
using quvela::testing::run;
using stand_in::shared_kube;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* HELPER_IMAGE = "registry.test/quvela/runtime:1";
constexpr const char* FAILING_IMAGE = "registry.test/quvela/broken:1";

std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list.as_array()) out.push_back(item.as_string());
    return out;
}

std::vector<Json> execs() {
    const Json all = shared_kube().hook("execs");
    return std::vector<Json>(all.as_array().begin(), all.as_array().end());
}

struct PvcWorkspaceTest : ::testing::Test {
    quvela::testing::TempDir home;
    KubernetesProfileConfig profile;
    std::shared_ptr<OfficialKubernetesClientFactory> factory;
    std::shared_ptr<KubernetesExecPvcTransfer> exec_transfer;
    KubernetesPvcWorkspace workspace{nullptr};

    void SetUp() override {
        const fs::path kubeconfig = home.path() / "kube" / "config";
        shared_kube().write_kubeconfig(kubeconfig, stand_in::KubeAuth::token);
        KubeconfigEnvironment environment;
        environment.variables =
            process::Environment{{"KUBECONFIG", kubeconfig.string()}, {"HOME", home.path().string()}};
        factory = std::make_shared<OfficialKubernetesClientFactory>(environment);
        exec_transfer = std::make_shared<KubernetesExecPvcTransfer>(factory);
        workspace = KubernetesPvcWorkspace(exec_transfer);
        shared_kube().hook(
            "settings",
            Json::object({{"path", Json(fs::path(QUVELA_PVC_TRANSFER).parent_path().string() + ":/usr/bin:/bin")},
                          {"failing", Json::array({Json(FAILING_IMAGE)})},
                          {"unpullable", Json::array()},
                          {"exec", Json::object()},
                          {"exec_protocols", Json::array({Json("v5.channel.k8s.io"), Json("v4.channel.k8s.io")})}}));
        shared_kube().hook("reset");
        profile.namespace_ = "quvela";
        profile.default_image = HELPER_IMAGE;
        profile.persistent_volume_claim = "workspace";
        profile.transfer_timeout_seconds = 60;
        profile.poll_interval_seconds = 0.05;
    }

    // A bundle of a manifest and `files` (name, bytes).
    JobBundle bundle(const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path root = home.path() / ("bundle-" + Uuid::random_v4().hex().substr(0, 8));
        fs::create_directories(root);
        files::write_atomic(root / "manifest.json", "{\"schema\":1}", {.sync = false});
        for (const auto& [name, bytes] : files) {
            fs::create_directories((root / name).parent_path());
            files::write_atomic(root / name, bytes, {.sync = false});
        }
        JobBundle out;
        out.root = root.string();
        out.manifest_path = (root / "manifest.json").string();
        out.manifest_sha256 = sha256_hex("{\"schema\":1}");
        return out;
    }
    fs::path volume() const { return shared_kube().volumes() / "workspace"; }
    // The helper Pod of `for_stage`, made as a crashed operation leaves it.
    void leave_pod(const KubernetesStage& for_stage) {
        ApiCall create;
        create.method = "POST";
        create.path = "/namespaces/quvela/pods";
        create.body = KubernetesExecPvcTransfer::pod_manifest(profile, for_stage);
        factory->core(profile)->call(create);
    }
    KubernetesStage stage(const JobBundle& b, const Uuid& id) { return run(workspace.stage_bundle(b, profile, id)); }
    std::vector<Json> pod_calls(const std::string& method) const {
        std::vector<Json> out;
        for (const Json& call : shared_kube().calls())
            if (call.at("method").as_string() == method &&
                call.at("path").as_string().find("/pods") != std::string::npos &&
                call.at("path").as_string().find("/exec") == std::string::npos)
                out.push_back(call);
        return out;
    }
};

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string out(size + 8, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(out.data() + i, &word, 8);
    }
    out.resize(size);
    return out;
}

TEST_F(PvcWorkspaceTest, ExecChannelSpeaksV5AndFallsBackToV4AsThePythonClientDoes) {
    const KubernetesStage for_pod{Uuid::random_v4(), Uuid::random_v4(), "pvc://workspace/runs/x", "runs/x",
                                  std::string(64, 'a')};
    leave_pod(for_pod);
    const std::string pod = KubernetesExecPvcTransfer::pod_name(for_pod);
    const std::vector<std::string> command = {
        "/usr/bin/python3", "-c",
        "import sys; data = sys.stdin.readline(); sys.stdout.write('out:' + data); sys.stderr.write('err & more'); "
        "sys.exit(3)"};
    struct Row {
        std::vector<std::string> offered;
        std::string protocol;
    };
    for (const Row& row : {Row{{"v5.channel.k8s.io", "v4.channel.k8s.io"}, "v5.channel.k8s.io"},
                           Row{{"v4.channel.k8s.io"}, "v4.channel.k8s.io"}}) {
        JsonArray offered;
        for (const std::string& name : row.offered) offered.emplace_back(name);
        shared_kube().hook("settings", Json::object({{"exec_protocols", Json(std::move(offered))}}));
        auto session =
            ExecSession::open(*factory->core(profile, true)->client(),
                              ExecRequest{"quvela", pod, "transfer", command, true}, std::chrono::seconds(30));
        EXPECT_EQ(session->protocol(), row.protocol);
        ASSERT_TRUE(session->write_stdin("a b&c\n", std::chrono::seconds(30)));
        std::string out, err;
        while (session->is_open()) {
            session->update(std::chrono::seconds(1));
            out += session->take_stdout();
            err += session->take_stderr();
        }
        EXPECT_EQ(out, "out:a b&c\n") << row.protocol;
        EXPECT_EQ(err, "err & more");
        EXPECT_THAT(session->status(), HasSubstr("NonZeroExitCode"));
        EXPECT_EQ(texts(execs().back().at("argv")), command);
    }
    // The same exec through python3-kubernetes (v4), the independent client.
    const fs::path kubeconfig = home.path() / "kube" / "config";
    const Json answer = stand_in::run_python_kubernetes(
        kubeconfig, Json::object({{"do", Json("exec")},
                                  {"namespace", Json("quvela")},
                                  {"pod", Json(pod)},
                                  {"container", Json("transfer")},
                                  {"command", Json::array({Json(command[0]), Json(command[1]), Json(command[2])})},
                                  {"stdin", Json("a b&c\n")}}));
    EXPECT_EQ(answer.at("stdout").as_string(), "out:a b&c\n") << write_json(execs().back(), JsonFormat::compact_utf8());
    EXPECT_EQ(answer.at("stderr").as_string(), "err & more");
    EXPECT_EQ(execs().back().at("protocol").as_string(), "v4.channel.k8s.io");
    EXPECT_EQ(texts(execs().back().at("argv")), command);
}

TEST_F(PvcWorkspaceTest, StagesFetchesAndCleansWithTheHelperPodAndTheFourArgumentVectors) {
    profile.run_as_user = 1000;
    profile.service_account_name = "runner";
    profile.node_selector = Json::object({{"pool", Json("transfer")}});
    profile.tolerations = {KubernetesToleration{"dedicated", TolerationOperator::Exists, std::nullopt, std::nullopt}};
    const JobBundle b = bundle({{"inputs/a.txt", "alpha"}, {"b.bin", random_bytes(100000, 1)}});
    const Uuid id = Uuid::random_v4();
    const KubernetesStage staged = stage(b, id);
    EXPECT_EQ(staged.uri, "pvc://workspace/runs/" + id.str());
    EXPECT_EQ(staged.mount_subpath, "runs/" + id.str());
    EXPECT_EQ(files::read_file(volume() / staged.mount_subpath / "inputs/a.txt"), "alpha");
    EXPECT_TRUE(fs::exists(volume() / staged.mount_subpath / ".quvela-stage.json"));

    const std::string name = "quvela-xfer-" + id.hex().substr(0, 20);
    const std::vector<Json> created = pod_calls("POST");
    ASSERT_EQ(created.size(), 1u);
    const Json golden = parse_json(
        R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
        R"(","labels":{"app.kubernetes.io/name":"quvela","app.kubernetes.io/component":"workspace-transfer"},)"
        R"("annotations":{"quvela/stage-id":")" +
        id.str() + R"(","quvela/manifest-sha256":")" + b.manifest_sha256 +
        R"(","quvela/pvc":"workspace"}},"spec":{"automountServiceAccountToken":false,"restartPolicy":"Never",)"
        R"("containers":[{"name":"transfer","image":"registry.test/quvela/runtime:1","imagePullPolicy":"IfNotPresent",)"
        R"("command":["quvela-pvc-transfer","serve"],"resources":{"requests":{"cpu":"100m","memory":"128Mi"},)"
        R"("limits":{"cpu":"1","memory":"1Gi"}},"securityContext":{"allowPrivilegeEscalation":false,)"
        R"("capabilities":{"drop":["ALL"]},"runAsNonRoot":true,"runAsUser":1000},)"
        R"("volumeMounts":[{"name":"workspace","mountPath":"/quvela-pvc"}]}],)"
        R"("volumes":[{"name":"workspace","persistentVolumeClaim":{"claimName":"workspace"}}],)"
        R"("serviceAccountName":"runner","nodeSelector":{"pool":"transfer"},)"
        R"("tolerations":[{"key":"dedicated","operator":"Exists"}]}})");
    EXPECT_EQ(write_json(created[0].at("body"), JsonFormat::compact_utf8()),
              write_json(golden, JsonFormat::compact_utf8()));

    // The job writes its results into the stage directory.
    files::write_atomic(volume() / staged.mount_subpath / "result-manifest.json", "{}", {.sync = false});
    fs::create_directories(volume() / staged.mount_subpath / "outputs");
    files::write_atomic(volume() / staged.mount_subpath / "outputs/r.dat", "result", {.sync = false});
    const fs::path out = home.path() / "out";
    const SyncResult fetched =
        run(workspace.fetch_files(staged, ArtifactSelection{{"result-manifest.json", "outputs/r.dat"}, false}, out));
    EXPECT_THAT(fetched.transferred, ElementsAre((fs::canonical(out) / "outputs/r.dat").string(),
                                                 (fs::canonical(out) / "result-manifest.json").string()));
    EXPECT_TRUE(fetched.verified);
    EXPECT_EQ(files::read_file(out / "outputs/r.dat"), "result");
    EXPECT_FALSE(fs::exists(out / (".quvela-pvc-" +
                                   sha256_hex(staged.uri + std::string(1, '\0') +
                                              KubernetesExecPvcTransfer::selection_payload(
                                                  {{"result-manifest.json", "outputs/r.dat"}, false}))
                                       .substr(0, 20) +
                                   ".tar.gz")));

    // A repeat of the staging asks and sends nothing.
    EXPECT_EQ(stage(b, id), staged);
    EXPECT_TRUE(run(workspace.cleanup_stage(staged)));
    EXPECT_FALSE(fs::exists(volume() / staged.mount_subpath));

    const std::string subpath = "runs/" + id.str();
    const std::vector<Json> all = execs();
    ASSERT_EQ(all.size(), 5u);
    const std::string archive_size = texts(all[0].at("argv"))[9];
    const std::string archive_sha = texts(all[0].at("argv"))[11];
    const std::vector<std::string> status = {
        "quvela-pvc-transfer", "receive-status",  "--root",         "/quvela-pvc", "--subpath",        subpath,
        "--manifest-sha256",   b.manifest_sha256, "--archive-size", archive_size,  "--archive-sha256", archive_sha};
    std::vector<std::string> receive = status;
    receive[1] = "receive";
    const std::vector<std::string> send = {
        "quvela-pvc-transfer",
        "send",
        "--root",
        "/quvela-pvc",
        "--subpath",
        subpath,
        "--selection",
        "eyJpbmNsdWRlX2FsbCI6ZmFsc2UsImxvZ2ljYWxfbmFtZXMiOlsicmVzdWx0LW1hbmlmZXN0Lmpzb24iLCJvdXRwdXRzL3IuZGF0Il19"};
    const std::vector<std::string> cleanup = {"quvela-pvc-transfer", "cleanup",   "--root",
                                              "/quvela-pvc",         "--subpath", subpath};
    struct Expected {
        std::vector<std::string> argv;
        bool stdin;
    };
    const std::vector<Expected> expected = {
        {status, false}, {receive, true}, {send, false}, {status, false}, {cleanup, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(texts(all[i].at("argv")), expected[i].argv) << i;
        EXPECT_EQ(all[i].at("stdin").as_bool(), expected[i].stdin) << i;
        EXPECT_EQ(all[i].at("pod").as_string(), name);
        EXPECT_EQ(all[i].at("protocol").as_string(), "v5.channel.k8s.io");
    }
    // One Pod per operation, each deleted at its end.
    EXPECT_EQ(pod_calls("POST").size(), 4u);
    EXPECT_EQ(pod_calls("DELETE").size(), 4u);
    for (const Json& call : pod_calls("DELETE"))
        EXPECT_EQ(write_json(call.at("body"), JsonFormat::compact_utf8()),
                  R"({"gracePeriodSeconds":0,"propagationPolicy":"Background"})");
}

TEST_F(PvcWorkspaceTest, AnUploadCutHalfwaySendsOnlyTheRest) {
    const JobBundle b = bundle({{"big.bin", random_bytes(400000, 2)}});
    const Uuid id = Uuid::random_v4();
    shared_kube().hook(
        "settings", Json::object({{"exec", Json::object({{"cut", Json("receive")}, {"stdin_bytes", Json(300000)}})}}));
    EXPECT_THAT(error_text([&] { stage(b, id); }), StartsWith("RuntimeError: Kubernetes PVC upload helper failed: "));
    const KubernetesStage staged = stage(b, id);
    EXPECT_EQ(files::read_file(volume() / staged.mount_subpath / "big.bin"), random_bytes(400000, 2));

    std::vector<Json> receives;
    for (const Json& exec : execs())
        if (texts(exec.at("argv"))[1] == "receive") receives.push_back(exec);
    ASSERT_EQ(receives.size(), 2u);
    const std::int64_t size = std::stoll(texts(receives[0].at("argv"))[9]);
    const std::string first_head = receives[0].at("stdin_head").as_string();
    const std::string second_head = receives[1].at("stdin_head").as_string();
    EXPECT_THAT(first_head, HasSubstr("\"offset\":0}"));
    const auto at = second_head.find("\"offset\":");
    ASSERT_NE(at, std::string::npos);
    const std::int64_t offset = std::stoll(second_head.substr(at + 9));
    EXPECT_GT(offset, 0);
    EXPECT_EQ(offset % static_cast<std::int64_t>(::quvela::transfer::CHUNK_BYTES), 0);
    // The second stream carries the header, the rest in base64 and "END".
    const std::int64_t rest = size - offset;
    const std::int64_t lines = (rest + ::quvela::transfer::CHUNK_BYTES - 1) / ::quvela::transfer::CHUNK_BYTES;
    const auto header_length = static_cast<std::int64_t>(second_head.find('\n') + 1);
    EXPECT_EQ(receives[1].at("stdin_bytes").as_int64(), header_length + (rest + 2) / 3 * 4 + lines + 4);
}

TEST_F(PvcWorkspaceTest, ACutDownloadResumesFromItsJournalAndACorruptOneIsFetchedOnceMore) {
    const JobBundle b = bundle({{"a", "x"}});
    const KubernetesStage staged = stage(b, Uuid::random_v4());
    const std::string content = random_bytes(300000, 3);
    fs::create_directories(volume() / staged.mount_subpath / "outputs");
    files::write_atomic(volume() / staged.mount_subpath / "outputs/big.bin", content, {.sync = false});
    const ArtifactSelection selection{{"outputs/big.bin"}, false};
    const fs::path out = home.path() / "fetched";

    shared_kube().hook("settings",
                       Json::object({{"exec", Json::object({{"cut", Json("send")}, {"stdout_bytes", Json(200000)}})}}));
    EXPECT_THAT(error_text([&] { run(workspace.fetch_files(staged, selection, out)); }),
                HasSubstr("PVC transfer stream ended without a valid terminator"));
    std::int64_t kept = 0;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().filename().string().ends_with(".quvela.partial"))
            kept = static_cast<std::int64_t>(entry.file_size());
    EXPECT_GT(kept, 0);
    const SyncResult resumed = run(workspace.fetch_files(staged, selection, out));
    EXPECT_EQ(files::read_file(out / "outputs/big.bin"), content);
    // What the first attempt kept is not written again.
    const fs::path archive_copy = home.path() / "archive.tar.gz";
    const ::quvela::transfer::ArchiveDigest archive =
        ::quvela::transfer::create_archive(volume() / staged.mount_subpath, {"outputs/big.bin"}, archive_copy);
    EXPECT_EQ(kept + resumed.bytes_transferred, archive.size);

    // A stream of the right length and the wrong digest: discarded, fetched once more.
    shared_kube().hook("settings", Json::object({{"exec", Json::object({{"corrupt", Json("send")}})}}));
    const fs::path again = home.path() / "again";
    const SyncResult refetched = run(workspace.fetch_files(staged, selection, again));
    EXPECT_EQ(files::read_file(again / "outputs/big.bin"), content);
    EXPECT_EQ(refetched.bytes_transferred, 2 * archive.size);
    // Twice wrong: the journal's failure.
    shared_kube().hook("settings",
                       Json::object({{"exec", Json::object({{"corrupt", Json("send")}, {"times", Json(2)}})}}));
    EXPECT_EQ(error_text([&] { run(workspace.fetch_files(staged, selection, home.path() / "twice")); }),
              "ValueError: completed transfer failed SHA-256 verification");
}

TEST_F(PvcWorkspaceTest, PodRefusalsFailedPodsAndLocalRefusals) {
    const JobBundle b = bundle({{"a", "x"}});
    // A Pod of this stage's name made for another stage.
    const Uuid id = Uuid::random_v4();
    KubernetesStage other{id, Uuid::random_v4(), "pvc://workspace/runs/" + id.str(), "runs/" + id.str(),
                          std::string(64, 'b')};
    leave_pod(other);
    EXPECT_EQ(error_text([&] { stage(b, id); }),
              "ValueError: Kubernetes transfer Pod identity exists for another stage");

    // One left behind by this stage is adopted, and deleted at the end.
    const Uuid own = Uuid::random_v4();
    leave_pod(KubernetesStage{own, b.id, "pvc://workspace/runs/" + own.str(), "runs/" + own.str(), b.manifest_sha256});
    const std::size_t made = pod_calls("POST").size();
    EXPECT_EQ(error_text([&] { stage(b, own); }), "no error");
    EXPECT_EQ(pod_calls("POST").size(), made + 1);  // the create answered 409
    EXPECT_THAT(pod_calls("DELETE").back().at("path").as_string(), HasSubstr("quvela-xfer-" + own.hex().substr(0, 20)));

    // One that never becomes ready is left for the next operation to adopt.
    shared_kube().hook("settings", Json::object({{"unpullable", Json::array({Json(HELPER_IMAGE)})}}));
    profile.transfer_timeout_seconds = 1;
    const Uuid waiting = Uuid::random_v4();
    EXPECT_EQ(error_text([&] { stage(b, waiting); }), "TimeoutError: Kubernetes transfer Pod did not become ready");
    ApiCall still;
    still.path = "/namespaces/quvela/pods/quvela-xfer-" + waiting.hex().substr(0, 20);
    EXPECT_EQ(factory->core(profile)->call(still).at("status").at("phase").as_string(), "Pending");
    shared_kube().hook("settings", Json::object({{"unpullable", Json::array()}}));
    profile.transfer_timeout_seconds = 60;

    // A Pod that fails before it runs is deleted all the same.
    profile.default_image = FAILING_IMAGE;
    const Uuid failing = Uuid::random_v4();
    EXPECT_EQ(error_text([&] { stage(b, failing); }),
              "RuntimeError: Kubernetes transfer Pod entered terminal phase Failed");
    const std::string failed_pod = "quvela-xfer-" + failing.hex().substr(0, 20);
    const std::vector<Json> deletes = pod_calls("DELETE");
    ASSERT_FALSE(deletes.empty());
    EXPECT_THAT(deletes.back().at("path").as_string(), HasSubstr(failed_pod));
    ApiCall read;
    read.path = "/namespaces/quvela/pods/" + failed_pod;
    EXPECT_THAT(error_text([&] { factory->core(profile)->call(read); }), HasSubstr("404"));

    // Refused before any Pod is made, and stages this process does not know.
    profile.default_image = HELPER_IMAGE;
    const std::size_t before = pod_calls("POST").size();
    JobBundle linked = bundle({{"a", "x"}});
    fs::create_symlink("a", fs::path(linked.root) / "link");
    KubernetesStage unknown{Uuid::random_v4(), Uuid::random_v4(), "pvc://workspace/runs/u", "runs/u",
                            std::string(64, 'c')};
    KubernetesProfileConfig elsewhere = profile;
    elsewhere.persistent_volume_claim = "scratch";
    struct Row {
        std::function<void()> action;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {[&] { stage(linked, Uuid::random_v4()); }, "ValueError: PVC staging rejects symbolic links"},
        {[&] {
             run(workspace.fetch_files(unknown, ArtifactSelection{{}, true}, home.path() / "u"));
         },
         "LookupError: Kubernetes PVC stage context is unavailable; restore it first"},
        {[&] { workspace.restore_stage(unknown, elsewhere); },
         "ValueError: Kubernetes PVC stage does not match the compute profile"},
    };
    for (const Row& row : rows) EXPECT_EQ(error_text(row.action), row.expected);
    EXPECT_EQ(pod_calls("POST").size(), before);
}

// The helper Pod's start is waited for on the transfer's own clock and
// sleep: a Pod that stays Pending fails the operation after exactly the
// reads its time-out allows, each wait the smaller of the poll interval and
// a second, and no time passes but the simulated one (on the real clock the
// reads would run on for the whole time-out).
TEST_F(PvcWorkspaceTest, TheHelperPodsStartIsWaitedForOnTheInjectedClock) {
    shared_kube().hook("settings", Json::object({{"unpullable", Json::array({Json(HELPER_IMAGE)})}}));
    struct Row {
        double poll_interval_seconds;
        double transfer_timeout_seconds;
        Duration pause;
        std::size_t reads;
    };
    const Row rows[] = {
        {5, 30, std::chrono::seconds(1), 31},
        {0.25, 10, std::chrono::milliseconds(250), 41},
    };
    const JobBundle b = bundle({{"a", "x"}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.poll_interval_seconds);
        Duration elapsed{0};
        std::vector<Duration> sleeps;
        cloud::ManagedTiming timing;
        timing.sleep = [&](Duration wait) -> asio::awaitable<void> {
            sleeps.push_back(wait);
            elapsed += wait;
            co_return;
        };
        timing.now = [&] { return SteadyTime{} + elapsed; };
        KubernetesPvcWorkspace simulated(std::make_shared<KubernetesExecPvcTransfer>(factory, timing));
        profile.poll_interval_seconds = row.poll_interval_seconds;
        profile.transfer_timeout_seconds = row.transfer_timeout_seconds;
        const Uuid id = Uuid::random_v4();
        EXPECT_EQ(error_text([&] { run(simulated.stage_bundle(b, profile, id)); }),
                  "TimeoutError: Kubernetes transfer Pod did not become ready");
        EXPECT_EQ(sleeps, std::vector<Duration>(row.reads - 1, row.pause));
        EXPECT_EQ(elapsed, record_seconds(row.transfer_timeout_seconds));
        const std::string pod = "/pods/" + KubernetesExecPvcTransfer::pod_name(KubernetesStage{id, b.id, "", "", ""});
        std::size_t reads = 0;
        for (const Json& call : pod_calls("GET")) reads += call.at("path").as_string().ends_with(pod);
        EXPECT_EQ(reads, row.reads);
    }
}

// The exec channel's silences are timed on the transfer's clock too: on one
// that runs a hundred times faster, a helper silent for 20 s outlasts a
// 600 s time-out (on the real clock the stream would go on after the pause).
TEST_F(PvcWorkspaceTest, AnExecSilenceIsTimedOnTheInjectedClock) {
    const KubernetesStage staged = stage(bundle({{"a", "x"}}), Uuid::random_v4());
    fs::create_directories(volume() / staged.mount_subpath / "outputs");
    files::write_atomic(volume() / staged.mount_subpath / "outputs/r.txt", "result", {.sync = false});
    cloud::ManagedTiming timing;
    const SteadyTime origin = steady_clock_now();
    timing.now = [origin] { return origin + (steady_clock_now() - origin) * 100; };
    KubernetesPvcWorkspace fast(std::make_shared<KubernetesExecPvcTransfer>(factory, timing));
    profile.transfer_timeout_seconds = 600;
    fast.restore_stage(staged, profile);
    shared_kube().hook("settings", Json::object({{"exec", Json::object({{"stall", Json("send")}})},
                                                 {"exec_stall_seconds", Json(20)}}));
    const ArtifactSelection selection{{"outputs/r.txt"}, false};
    EXPECT_EQ(error_text([&] { run(fast.fetch_files(staged, selection, home.path() / "fast")); }),
              "TimeoutError: Kubernetes exec transfer timed out");
}

TEST_F(PvcWorkspaceTest, AServerThatStopsReadingTheUploadTimesOut) {
    // More than the sockets' buffers hold, so that writing blocks.
    const JobBundle b = bundle({{"big.bin", random_bytes(24 * 1024 * 1024, 4)}});
    profile.transfer_timeout_seconds = 2;
    shared_kube().hook("settings", Json::object({{"exec", Json::object({{"stall", Json("receive")}})},
                                                 {"exec_stall_seconds", Json(20)}}));
    const Uuid id = Uuid::random_v4();
    EXPECT_EQ(error_text([&] { stage(b, id); }), "TimeoutError: Kubernetes exec transfer timed out");
    // The Pod went with the failure.
    EXPECT_THAT(pod_calls("DELETE").back().at("path").as_string(), HasSubstr("quvela-xfer-" + id.hex().substr(0, 20)));
}

TEST_F(PvcWorkspaceTest, ADownloadMayOutlastTheTimeOutWhileBytesKeepComingButNotASilence) {
    // The stage keeps the profile it was made with.
    profile.transfer_timeout_seconds = 2;
    const JobBundle b = bundle({{"a", "x"}});
    const KubernetesStage staged = stage(b, Uuid::random_v4());
    const std::string content = random_bytes(300000, 5);
    fs::create_directories(volume() / staged.mount_subpath / "outputs");
    files::write_atomic(volume() / staged.mount_subpath / "outputs/big.bin", content, {.sync = false});
    const ArtifactSelection selection{{"outputs/big.bin"}, false};

    // At least seven pieces 0.7 s apart: the stream takes more than twice
    // the time-out and is never silent for as long as it.
    shared_kube().hook("settings", Json::object({{"exec", Json::object({{"trickle", Json("send")},
                                                                        {"trickle_seconds", Json(0.7)}})}}));
    run(workspace.fetch_files(staged, selection, home.path() / "slow"));
    EXPECT_EQ(files::read_file(home.path() / "slow/outputs/big.bin"), content);

    shared_kube().hook("settings", Json::object({{"exec", Json::object({{"stall", Json("send")}})},
                                                 {"exec_stall_seconds", Json(20)}}));
    EXPECT_EQ(error_text([&] { run(workspace.fetch_files(staged, selection, home.path() / "silent")); }),
              "TimeoutError: Kubernetes exec transfer timed out");
}

// A peer that sends faster than its output is taken (a helper streaming
// while each chunk is synced, a hostile server) fills the connection, not
// this process: reading pauses at about a MiB waiting, and every byte still
// arrives once it is taken.
TEST_F(PvcWorkspaceTest, AFastPeersOutputWaitsInTheConnectionNotInMemory) {
    const KubernetesStage for_pod{Uuid::random_v4(), Uuid::random_v4(), "pvc://workspace/runs/x", "runs/x",
                                  std::string(64, 'a')};
    leave_pod(for_pod);
    constexpr std::size_t FLOOD = 64u << 20;
    auto session = ExecSession::open(
        *factory->core(profile, true)->client(),
        ExecRequest{"quvela", KubernetesExecPvcTransfer::pod_name(for_pod), "transfer",
                    {"/usr/bin/head", "-c", std::to_string(FLOOD), "/dev/zero"}, false},
        std::chrono::seconds(30));
    // Long enough for the whole flood to arrive were it read.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && session->is_open())
        if (!session->update(std::chrono::milliseconds(100)))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(session->waiting_stdout(), std::size_t{2} << 20);
    std::size_t total = session->take_stdout().size();
    while (session->is_open()) {
        session->update(std::chrono::seconds(1));
        total += session->take_stdout().size();
    }
    total += session->take_stdout().size();
    EXPECT_EQ(total, FLOOD);
    EXPECT_THAT(session->status(), HasSubstr("Success"));
}

// The download sink cuts lines as the helper reads them: at a line feed or
// at the line limit (the header's, then the data lines'), so an endless line
// is refused at its limit instead of held, and a line cut there still reads
// as the helper would read it.
TEST(ResumableArchiveSink, CutsLinesAtTheHelpersLimits) {
    quvela::testing::TempDir dir;
    const std::string data = random_bytes(2 * 73740, 7);
    const std::string header = "{\"schema_version\":\"1.0\",\"size\":" + std::to_string(data.size()) +
                               ",\"sha256\":\"" + sha256_hex(data) + "\"}\n";
    const std::string encoded = base64_encode(data);
    ASSERT_EQ(encoded.size(), 2 * transfer::DATA_LINE_LIMIT);
    struct Row {
        const char* name;
        std::string stream;
        std::string error;  // empty: the archive is the data
        std::size_t piece;
    };
    const Row rows[] = {
        {"a header without its line feed", std::string(transfer::HEADER_LINE_LIMIT + 1, '{'),
         "PVC transfer stream header is invalid", 4096},
        {"a header one character too long", std::string(transfer::HEADER_LINE_LIMIT, ' ') + "\n",
         "PVC transfer stream header is invalid", 4096},
        {"an endless data line",
         "{\"schema_version\":\"1.0\",\"size\":1000,\"sha256\":\"" + std::string(64, 'a') + "\"}\n" +
             std::string(32u << 20, 'A'),
         "PVC transfer stream exceeds its declared size", 65536},
        {"two limits' worth of data on one line", header + encoded + "\nEND\n", "", 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path archive = dir.path() / (std::string(row.name) + ".tar.gz");
        ResumableArchiveSink sink(archive, "pvc://workspace/runs/x#selection=e30");
        std::string failure;
        std::size_t written = 0;
        try {
            for (; written < row.stream.size() && failure.empty(); written += row.piece)
                sink.write(std::string_view(row.stream).substr(written, row.piece));
            if (row.error.empty()) sink.finish();
        } catch (const ValueError& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, row.error);
        if (row.error.empty()) EXPECT_EQ(files::read_file(archive), data);
        // Refused within a line's limit of where the line began.
        if (!row.error.empty()) EXPECT_LE(written, header.size() + transfer::DATA_LINE_LIMIT + row.piece);
    }
}

TEST_F(PvcWorkspaceTest, CapturedStandardErrorIsBounded) {
    // A helper of the image's search path that fails its status with far
    // more standard error than is kept, in pieces that cross the limit.
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    files::write_atomic(bin / "chatty-transfer",
                        "#!/usr/bin/python3\nimport sys, time\nif sys.argv[1] == 'serve':\n    time.sleep(3600)\n"
                        "for _ in range(8):\n    sys.stderr.write('e' * 25000)\n    sys.stderr.flush()\n"
                        "sys.exit(70)\n",
                        {.sync = false});
    fs::permissions(bin / "chatty-transfer", fs::perms::owner_all);
    shared_kube().hook("settings", Json::object({{"path", Json(bin.string() + ":/usr/bin:/bin")}}));
    profile.transfer_helper_command = "chatty-transfer";
    const std::string text = error_text([&] { stage(bundle({{"a", "x"}}), Uuid::random_v4()); });
    const std::string prefix = "RuntimeError: Kubernetes PVC upload status failed: ";
    ASSERT_THAT(text, StartsWith(prefix));
    const std::size_t kept = text.size() - prefix.size();
    EXPECT_EQ(kept, EXEC_CAPTURE_LIMIT);
    EXPECT_EQ(text.find_first_not_of('e', prefix.size()), std::string::npos);
}

// A kubeconfig that narrows the stand-in's token with as: and reaches the
// server only through the CONNECT proxy: the cluster's proxy-url (its server
// a closed loopback port that the proxy routes to the stand-in) or the
// environment's HTTPS_PROXY (its server a name that only the proxy knows).
// Every API call and every exec channel carries the impersonation headers
// and goes through the proxy's tunnel, with the proxy's credentials.
TEST_F(PvcWorkspaceTest, ImpersonationAndTheProxyReachEveryApiCallAndTheExecChannel) {
    const std::string real = "127.0.0.1:" + std::to_string(shared_kube().server->port());
    const std::string closed = "127.0.0.1:" + std::to_string(quvela::testing::free_server_port());
    const std::string proxied = std::string(stand_in::KUBE_PROXIED_NAME) + ":443";
    const stand_in::ConnectProxy proxy(home.path() / "proxy", {closed + "=" + real, proxied + "=" + real},
                                       "proxy-user:proxy-pass");
    const std::string proxy_url = "http://proxy-user:proxy-pass@127.0.0.1:" + std::to_string(proxy.port());
    const Json narrowed = parse_json(R"({"user": "narrow-user", "uid": "uid-42", "groups": ["readers", "batch users"],
                                        "extra": {"scopes": ["view", "edit"], "reason/why": ["audit"]}})");
    const std::string as = "    as: narrow-user\n    as-uid: uid-42\n    as-groups: [readers, \"batch users\"]\n"
                           "    as-user-extra:\n      scopes: [view, edit]\n      reason/why: [audit]\n";
    struct Row {
        std::string name;
        std::string server;  // host:port
        bool proxy_url_in_kubeconfig;
    };
    for (const Row& row : {Row{"the cluster's proxy-url", closed, true}, Row{"HTTPS_PROXY", proxied, false}}) {
        SCOPED_TRACE(row.name);
        const fs::path kubeconfig = home.path() / row.name / "config";
        shared_kube().write_kubeconfig(kubeconfig, stand_in::KubeAuth::token);
        std::string text = files::read_file(kubeconfig);
        const std::string server_line = "    server: " + shared_kube().server->url("") + "\n";
        text.replace(text.find(server_line), server_line.size(),
                     "    server: https://" + row.server + "\n" +
                         (row.proxy_url_in_kubeconfig ? "    proxy-url: " + proxy_url + "\n" : ""));
        const std::string token_line = std::string("    token: ") + stand_in::KUBE_TEST_TOKEN + "\n";
        text.insert(text.find(token_line) + token_line.size(), as);
        files::write_atomic(kubeconfig, text, {.sync = false});
        KubeconfigEnvironment environment;
        environment.variables = process::Environment{{"KUBECONFIG", kubeconfig.string()}, {"HOME", home.path().string()}};
        if (!row.proxy_url_in_kubeconfig) {
            environment.variables.emplace_back("HTTPS_PROXY", proxy_url);
            environment.variables.emplace_back("NO_PROXY", "elsewhere.invalid,10.0.0.0/8");
        }
        auto narrow_factory = std::make_shared<OfficialKubernetesClientFactory>(environment);
        KubernetesPvcWorkspace narrow(std::make_shared<KubernetesExecPvcTransfer>(narrow_factory));
        const std::size_t first_call = shared_kube().calls().size();
        const std::size_t first_tunnel = proxy.tunnels().size();

        run(narrow.stage_bundle(bundle({{"workflow/entrypoint.py", "print(1)\n"}}), profile, Uuid::random_v4()));
        const std::vector<Json> calls = shared_kube().calls();
        std::size_t execs_seen = 0;
        for (std::size_t i = first_call; i < calls.size(); ++i) {
            SCOPED_TRACE(calls[i].at("method").as_string() + " " + calls[i].at("path").as_string());
            EXPECT_EQ(calls[i].at("user"), Json(stand_in::KUBE_TOKEN_USER));
            EXPECT_EQ(calls[i].at("impersonate"), narrowed);
            if (calls[i].at("path").as_string().find("/exec?") != std::string::npos) ++execs_seen;
        }
        EXPECT_EQ(execs_seen, 2u) << "the upload's status and receive commands";
        const std::vector<Json> tunnels = proxy.tunnels();
        ASSERT_GE(tunnels.size(), first_tunnel + 3) << "the API calls' connection and one per exec channel";
        for (std::size_t i = first_tunnel; i < tunnels.size(); ++i) {
            EXPECT_EQ(tunnels[i].at("target"), Json(row.server));
            EXPECT_EQ(tunnels[i].at("status"), Json(200));
            EXPECT_EQ(tunnels[i].at("authorization"), Json("Basic cHJveHktdXNlcjpwcm94eS1wYXNz"));
            EXPECT_EQ(tunnels[i].at("tls"), Json(true)) << "the token travels inside TLS";
        }

        // The narrowed user's own rights decide: a review that the stand-in
        // denies to narrow-user alone fails discovery.
        shared_kube().hook("settings", Json::object({{"deny", Json::array({Json::object(
                                                        {{"user", Json("narrow-user")}, {"group", Json("batch")},
                                                         {"resource", Json("jobs")}, {"verb", Json("create")}})})}}));
        KubernetesSdkGateway gateway(narrow_factory);
        EXPECT_EQ(error_text([&] { run(gateway.discover(profile)); }),
                  "PermissionError: Kubernetes profile lacks required namespace permissions: create jobs");
        shared_kube().hook("settings", Json::object({{"deny", Json::array()}}));
    }

    // python3-kubernetes, the independent client, through the same proxy
    // with the same header: its review acts as narrow-user. Its exec passes
    // on no header but the token, so it shows the tunnel alone.
    // Its server is the name only the proxy knows: the library's WebSocket
    // would go around a proxy to 127.0.0.1.
    const fs::path plain = home.path() / "python" / "config";
    shared_kube().write_kubeconfig(plain, stand_in::KubeAuth::token);
    std::string text = files::read_file(plain);
    const std::string server_line = "    server: " + shared_kube().server->url("") + "\n";
    text.replace(text.find(server_line), server_line.size(), "    server: https://" + proxied + "\n");
    files::write_atomic(plain, text, {.sync = false});
    shared_kube().hook("settings", Json::object({{"deny", Json::array({Json::object(
                                                    {{"user", Json("narrow-user")}, {"group", Json("batch")},
                                                     {"resource", Json("jobs")}, {"verb", Json("create")}})})}}));
    const Json headers = Json::object({{"Impersonate-User", Json("narrow-user")}});
    const std::string proxy_plain = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::size_t first_tunnel = proxy.tunnels().size();
    const Json cluster = stand_in::run_python_kubernetes(
        plain, Json::object({{"do", Json("cluster")}, {"namespace", Json("quvela")}, {"headers", headers},
                             {"proxy", Json(proxy_plain)}, {"proxy_auth", Json("proxy-user:proxy-pass")}}));
    shared_kube().hook("settings", Json::object({{"deny", Json::array()}}));
    EXPECT_EQ(cluster.at("allowed"), Json(false));
    const KubernetesStage for_pod{Uuid::random_v4(), Uuid::random_v4(), "pvc://workspace/runs/p", "runs/p",
                                  std::string(64, 'a')};
    leave_pod(for_pod);
    const Json answer = stand_in::run_python_kubernetes(
        plain, Json::object({{"do", Json("exec")}, {"namespace", Json("quvela")},
                             {"pod", Json(KubernetesExecPvcTransfer::pod_name(for_pod))},
                             {"container", Json("transfer")}, {"command", Json::array({Json("/bin/echo"), Json("hi")})},
                             {"proxy", Json(proxy_plain)},
                             {"proxy_auth", Json("proxy-user:proxy-pass")}}));
    EXPECT_EQ(answer.at("stdout"), Json("hi\n"));
    const std::vector<Json> tunnels = proxy.tunnels();
    ASSERT_GE(tunnels.size(), first_tunnel + 2);
    for (std::size_t i = first_tunnel; i < tunnels.size(); ++i) {
        EXPECT_EQ(tunnels[i].at("target"), Json(proxied));
        EXPECT_EQ(tunnels[i].at("authorization"), Json("Basic cHJveHktdXNlcjpwcm94eS1wYXNz"));
    }
}

}  // namespace
}  // namespace quvela::compute::kubernetes
