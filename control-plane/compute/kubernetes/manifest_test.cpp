/*
 * Checks the manifests against exact text and their digests against Python's json and hashlib. The
 * sample functions return fresh jobs, stages and profiles by value, so a test changes its own copy
 * and builds from it without touching another test. The expected texts depend on the samples'
 * numbers and ids, so a change to a sample has to be carried into them. The last test starts a
 * Python process and needs an interpreter to run.
 */
#include "compute/kubernetes/manifest.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

#include "support/python.hpp"

namespace quvela::compute::kubernetes {
namespace {

// A sha256 digest has 64 hexadecimal digits, so the repeated letter gives a reference of the right
// form.
const std::string RUNTIME_IMAGE = "registry.example/quvela/runtime@sha256:" + std::string(64, 'a');
// Used for the job's id, the stage's id, the stage URI and the mount subpath; the expected Job
// name holds its first 20 digits without hyphens.
const std::string STAGE_ID = "22222222-2222-4222-8222-222222222222";

StagedJob sample_staged_job() {
    StagedJob staged;
    staged.id = Uuid::parse_or_throw(STAGE_ID);
    staged.bundle_id = Uuid::parse_or_throw("11111111-1111-4111-8111-111111111111");
    staged.run_spec_id = Uuid::parse_or_throw("44444444-4444-4444-8444-444444444444");
    staged.command.executable = "python3";
    staged.command.arguments = {"workflow/entrypoint.py"};
    // The two escaped bytes are é in UTF-8. They show that text outside ASCII passes into the
    // environment list unchanged.
    staged.command.environment = Json::object({{"OMP_NUM_THREADS", "4"}, {"QUVELA_LABEL", "caf\xc3\xa9"}});
    staged.resources.cpus = 4;
    // Chosen because it is no whole number of MiB: 1126.4 has to come out as 1127.
    staged.resources.memory_gib = 1.1;
    staged.resources.gpus = 1;
    staged.resources.walltime_minutes = 90;
    return staged;
}

KubernetesStage sample_stage() {
    // The values are given by position, so their order matters. The digest is in upper case on
    // purpose: the manifest has to show it in lower case, which an input already in lower case
    // could not prove.
    return {Uuid::parse_or_throw(STAGE_ID), Uuid::parse_or_throw("11111111-1111-4111-8111-111111111111"),
            "pvc://quvela-workspace/runs/" + STAGE_ID, "runs/" + STAGE_ID, std::string(64, 'C')};
}

KubernetesProfileConfig minimal_profile() {
    // Reading through the real parser fills in the defaults, so tests built on this profile also
    // pin those defaults.
    return read_kubernetes_config(
        Json::object({{"default_image", RUNTIME_IMAGE}, {"persistent_volume_claim", "quvela-workspace"}}));
}

KubernetesProfileConfig full_profile() {
    // The first toleration leaves out value and effect, the second its operator. Together they
    // cover absent fields being dropped and the operator falling back to Equal.
    return read_kubernetes_config(Json::object({
        {"namespace", "research"},
        {"default_image", RUNTIME_IMAGE},
        {"service_account_name", "quvela-runner"},
        {"persistent_volume_claim", "quvela-workspace"},
        {"node_selector", Json::object({{"accelerator", "a100"}})},
        {"tolerations",
         Json::array({Json::object({{"key", "gpu"}, {"operator", "Exists"}}),
                      Json::object({{"key", "dedicated"}, {"value", "quvela"}, {"effect", "NoSchedule"}})})},
        {"image_pull_policy", "Always"},
        {"run_as_user", 1000},
        {"ttl_seconds_after_finished", 3600},
    }));
}

// This form keeps members in insertion order and writes UTF-8 as it is, so comparing it also
// checks the order of the fields.
std::string compact(const Json& json) { return write_json(json, JsonFormat::compact_utf8()); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. An empty search text would match forever and must not be passed.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(KubernetesManifest, GoldenJobWithEveryOptionalPart) {
    // The full text is compared, so moving a field in the builder fails here even though the
    // sorted digest would stay the same.
    const Json manifest = build_kubernetes_job_manifest(sample_staged_job(), sample_stage(), full_profile());
    // Adjacent literals join into one string. The names between @ signs mark the long values,
    // which are filled in afterwards to keep the text readable.
    const std::string expected = replaced(
        R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"quvela-22222222222242228222",)"
        R"("namespace":"research","labels":{"app.kubernetes.io/name":"quvela",)"
        R"("quvela/run-spec-id":"44444444-4444-4444-8444-444444444444"},"annotations":)"
        R"({"quvela/bundle-sha256":"@LOWER@","quvela/stage-uri":"pvc://quvela-workspace/runs/@STAGE@"}},)"
        R"("spec":{"backoffLimit":0,"activeDeadlineSeconds":5400,"ttlSecondsAfterFinished":3600,)"
        R"("template":{"metadata":{"labels":{"job-name":"quvela-22222222222242228222","app":"quvela"}},)"
        R"("spec":{"automountServiceAccountToken":false,"restartPolicy":"Never","containers":[{"name":"workflow",)"
        R"("image":"@IMAGE@","imagePullPolicy":"Always","command":["python3"],"args":["workflow/entrypoint.py"],)"
        R"("workingDir":"/workspace","env":[{"name":"OMP_NUM_THREADS","value":"4"},)"
        R"({"name":"QUVELA_LABEL","value":"café"}],"resources":)"
        R"({"requests":{"cpu":"4","memory":"1127Mi","nvidia.com/gpu":1},)"
        R"("limits":{"cpu":"4","memory":"1127Mi","nvidia.com/gpu":1}},)"
        R"("securityContext":{"allowPrivilegeEscalation":false,"capabilities":{"drop":["ALL"]},)"
        R"("runAsNonRoot":true,"runAsUser":1000},"volumeMounts":[{"name":"workspace","mountPath":"/workspace",)"
        R"("subPath":"runs/@STAGE@"}]}],"volumes":[{"name":"workspace","persistentVolumeClaim":)"
        R"({"claimName":"quvela-workspace"}}],"serviceAccountName":"quvela-runner",)"
        R"("nodeSelector":{"accelerator":"a100"},"tolerations":[{"key":"gpu","operator":"Exists"},)"
        R"({"key":"dedicated","operator":"Equal","value":"quvela","effect":"NoSchedule"}]}}}})",
        "@LOWER@", std::string(64, 'c'));
    // The stage id occurs twice, in the stage URI and in the subpath, and one call fills both.
    EXPECT_EQ(compact(manifest), replaced(replaced(expected, "@STAGE@", STAGE_ID), "@IMAGE@", RUNTIME_IMAGE));
    // Pure: built again, byte for byte the same.
    EXPECT_EQ(compact(build_kubernetes_job_manifest(sample_staged_job(), sample_stage(), full_profile())),
              compact(manifest));
    // Seven characters of prefix and 20 digits make 27, well within the 63 that a DNS label
    // allows.
    EXPECT_EQ(manifest.at("metadata").at("name").as_string().size(), 27u);
    EXPECT_TRUE(is_dns_label(manifest.at("metadata").at("name").as_string()));
}

TEST(KubernetesManifest, UnsetOptionsLeaveTheirKeysOut) {
    StagedJob staged = sample_staged_job();
    // The sample asks for one GPU; zero is needed here to see the GPU key disappear from the
    // resources.
    staged.resources.gpus = 0;
    const Json manifest = build_kubernetes_job_manifest(staged, sample_stage(), minimal_profile());
    const Json& pod = manifest.at("spec").at("template").at("spec");
    std::vector<std::string> keys;
    for (const auto& member : pod.as_object()) keys.push_back(member.first);
    // Comparing the whole list catches a key that should be absent as well as one that is missing
    // or out of place.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"automountServiceAccountToken", "restartPolicy", "containers", "volumes"}));
    const Json& container = pod.at("containers").at(0);
    EXPECT_EQ(compact(container.at("securityContext")),
              R"({"allowPrivilegeEscalation":false,"capabilities":{"drop":["ALL"]},"runAsNonRoot":true})");
    EXPECT_EQ(compact(container.at("resources")),
              R"({"requests":{"cpu":"4","memory":"1127Mi"},"limits":{"cpu":"4","memory":"1127Mi"}})");
    EXPECT_EQ(container.at("imagePullPolicy"), Json("IfNotPresent"));
    EXPECT_EQ(manifest.at("metadata").at("namespace"), Json("default"));
    // The default is one day: 24 times 3600 seconds.
    EXPECT_EQ(manifest.at("spec").at("ttlSecondsAfterFinished"), Json(86400));
}

TEST(KubernetesManifest, ResourcesDeadlineMountAndImage) {
    // A bare digest belongs in the digest field, while the pinned reference below already carries
    // one behind its @. They use different letters, so the result shows which of the two was
    // taken.
    const std::string digest = "sha256:" + std::string(64, 'd');
    const std::string pinned = "repo/tool@sha256:" + std::string(64, 'e');
    struct Case {
        std::string name;
        std::int64_t cpus;
        double memory_gib;
        std::int64_t gpus;
        std::int64_t walltime_minutes;
        domain::EnvironmentMode mode;
        std::optional<std::string> image, digest;
        std::string resources, image_used;
        std::int64_t deadline;
    };
    using M = domain::EnvironmentMode;
    // The memory values probe the rounding: 0.0009765625 GiB is exactly 1 MiB and stays 1, while
    // 0.001 GiB is 1.024 MiB and becomes 2. At the upper end, 65536 GiB give 67108864 MiB and
    // 525600 minutes give 31536000 seconds. For images, the digest is appended only in container
    // mode and only when the reference has none yet; the other modes shown take the profile's
    // image.
    const std::vector<Case> cases = {
        {"native runs the profile's image", 4, 1.1, 1, 90, M::native, std::nullopt, std::nullopt,
         R"({"cpu":"4","memory":"1127Mi","amd.com/gpu":1})", RUNTIME_IMAGE, 5400},
        {"container with a digest and no @", 1, 0.5, 0, 1, M::container, "repo/tool:1", digest,
         R"({"cpu":"1","memory":"512Mi"})", "repo/tool:1@" + digest, 60},
        {"container already pinned", 2, 0.0009765625, 3, 525600, M::container, pinned, digest,
         R"({"cpu":"2","memory":"1Mi","amd.com/gpu":3})", pinned, 31536000},
        {"container without a digest", 4096, 65536, 0, 60, M::container, "repo/tool:1", std::nullopt,
         R"({"cpu":"4096","memory":"67108864Mi"})", "repo/tool:1", 3600},
        {"modules ignore the container fields", 1, 0.001, 0, 60, M::modules_conda, "repo/ignored:1", digest,
         R"({"cpu":"1","memory":"2Mi"})", RUNTIME_IMAGE, 3600},
    };
    // Both values set below differ from the defaults, so a builder that had them written in would
    // fail.
    KubernetesProfileConfig profile = minimal_profile();
    profile.gpu_resource = "amd.com/gpu";
    profile.workspace_mount_path = "/data/run";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new job per case keeps fields set by one row from reaching the next.
        StagedJob staged = sample_staged_job();
        staged.resources.cpus = test.cpus;
        staged.resources.memory_gib = test.memory_gib;
        staged.resources.gpus = test.gpus;
        staged.resources.walltime_minutes = test.walltime_minutes;
        staged.environment.mode = test.mode;
        staged.environment.container_image = test.image;
        staged.environment.container_digest = test.digest;
        const Json manifest = build_kubernetes_job_manifest(staged, sample_stage(), profile);
        const Json& container = manifest.at("spec").at("template").at("spec").at("containers").at(0);
        EXPECT_EQ(compact(container.at("resources").at("requests")), test.resources);
        EXPECT_EQ(container.at("resources").at("limits"), container.at("resources").at("requests"));
        EXPECT_EQ(container.at("image"), Json(test.image_used));
        EXPECT_EQ(manifest.at("spec").at("activeDeadlineSeconds"), Json(test.deadline));
        EXPECT_EQ(container.at("workingDir"), Json("/data/run"));
        EXPECT_EQ(compact(container.at("volumeMounts")),
                  R"([{"name":"workspace","mountPath":"/data/run","subPath":"runs/)" + STAGE_ID + R"("}])");
    }
}

TEST(KubernetesManifest, RefusalsBuildNothing) {
    struct Case {
        std::int64_t nodes;
        std::int64_t gpus;
        std::string gpu_resource;  // set in code, past the profile's rules
        std::string error;
    };
    // The last two rows need at least one GPU, because the resource name is checked only then. The
    // first two keep a valid name, so the node count alone causes the refusal.
    const std::vector<Case> cases = {
        {2, 0, "nvidia.com/gpu", "Kubernetes backend currently supports one Pod per logical job"},
        {100000, 1, "nvidia.com/gpu", "Kubernetes backend currently supports one Pod per logical job"},
        {1, 1, "memory", "gpu_resource is not a Kubernetes extended resource name"},
        {1, 2, "cpu", "gpu_resource is not a Kubernetes extended resource name"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.error);
        StagedJob staged = sample_staged_job();
        staged.resources.nodes = test.nodes;
        staged.resources.gpus = test.gpus;
        KubernetesProfileConfig profile = minimal_profile();
        profile.gpu_resource = test.gpu_resource;
        // The message is compared too, since both refusals throw the same type and only the text
        // tells them apart.
        try {
            build_kubernetes_job_manifest(staged, sample_stage(), profile);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "built a manifest";
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), test.error);
        }
    }
    // Without GPUs the name is never used.
    KubernetesProfileConfig profile = minimal_profile();
    // The same name that is refused above with one GPU has to pass with none.
    profile.gpu_resource = "memory";
    StagedJob staged = sample_staged_job();
    staged.resources.gpus = 0;
    EXPECT_NO_THROW(build_kubernetes_job_manifest(staged, sample_stage(), profile));
}

// Python reads each mapping from our compact form and writes its canonical
// bytes and their SHA-256; ours must be the same bytes and digest.
TEST(KubernetesManifest, DigestIsPythonsSortedCompactJson) {
    // This job takes the container path with a separate digest, so the second mapping differs from
    // the first in its image as well as its environment.
    StagedJob in_container = sample_staged_job();
    in_container.environment.mode = domain::EnvironmentMode::container;
    in_container.environment.container_image = "docker.io/library/tool:1";
    in_container.environment.container_digest = "sha256:" + std::string(64, 'b');
    // Mixes a character beyond the 16-bit range, which ASCII JSON writes as a surrogate pair, with
    // DEL, a control byte, a quote and a backslash, which need escaping, and "<" and "/", which do
    // not. LABEL stands before A because the environment becomes an array, and sorting keys must
    // leave array order alone.
    in_container.command.environment =
        Json::object({{"LABEL", "\xf0\x9f\xa7\xaa \xef\xbd\x9e \x7f \x01 \"</\\"}, {"A", "1"}});
    // In the last mapping U+FF5E sorts before U+1F600 by code point, but after it in UTF-16, where
    // the latter starts with D83D. The big integer is 2 to the power of 70, which no 64-bit type
    // holds, and 1.0 has to keep its fraction.
    const std::vector<Json> mappings = {
        build_kubernetes_job_manifest(sample_staged_job(), sample_stage(), full_profile()),
        build_kubernetes_job_manifest(in_container, sample_stage(), minimal_profile()),
        // Keys whose code-point order differs from their UTF-16 order, with
        // numbers of every kind the writer knows.
        Json::object({{"\xf0\x9f\x98\x80", 2},
                      {"\xef\xbd\x9e", 1},
                      {"\xc3\xa9", Json::array({0.1, 1e16, 1e-05, 1.0, -3})},
                      {"big", Json::integer_from_text("1180591620717411303424")},
                      {"z", Json::object({{"b", true}, {"a", nullptr}})}}),
    };
    std::string input;
    // One mapping per line is enough framing, because JSON escapes line breaks inside strings and
    // the compact form adds none.
    for (const Json& mapping : mappings) input += compact(mapping) + "\n";
    const std::string output = quvela::testing::python_output(
        "import hashlib, json, sys\n"
        "for line in sys.stdin.buffer:\n"
        "    text = json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'))\n"
        "    print(text)\n"
        "    print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n",
        input);
    const std::vector<std::string> lines = text::split(output, '\n');
    // Each mapping gives two lines, and the final line break leaves an empty piece at the end:
    // three mappings make 7. The assertion stops the test here, before the loop could index past a
    // short output.
    ASSERT_EQ(lines.size(), 2 * mappings.size() + 1);
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(write_json(mappings[i], JsonFormat::canonical_ascii()), lines[2 * i]);
        EXPECT_EQ(_sha256_json(mappings[i]), lines[2 * i + 1]);
    }
}

}  // namespace
}  // namespace quvela::compute::kubernetes
