/*
 * Pins down which kubernetes configurations and records are accepted, and the exact message and
 * location of each refusal it lists. The profile tests start from a smallest valid config, change
 * one or more members and compare the resulting list of issues, so an unexpected extra issue fails
 * as surely as a missing one. The later tests read the stage, job snapshot and discovery records
 * directly and format the caught ValidationError themselves, without the "config" prefix. Message
 * texts are compared whole, so rewording a rule means changing the expectations here too.
 */
#include "compute/kubernetes/contract.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace quvela::compute::kubernetes {
namespace {

// The digest is 64 hexadecimal digits; the cases below show that 63 are refused and that
// upper-case digits pass.
const std::string PROFILE_IMAGE = "registry.example/quvela/runtime@sha256:" + std::string(64, 'a');

// Holds just the two required fields, so a read of it fills everything else from the defaults.
// Tests derive their input from it with with(), which leaves the other members valid, so any issue
// comes from the member under test.
Json minimal() {
    return Json::object({{"default_image", PROFILE_IMAGE}, {"persistent_volume_claim", "quvela-workspace"}});
}

// Every issue of the configuration as "field: message".
std::vector<std::string> issues_of(const Json& config) {
    // Keeps the order in which the issues are reported, because the declaration order test below
    // depends on it.
    std::vector<std::string> out;
    for (const ValidationIssue& issue : kubernetes_config_issues(config)) {
        // Code and severity are the same for each issue, so they are checked here once and left
        // out of the returned text. EXPECT, unlike ASSERT, lets the loop go on and also works in a
        // function that returns a value.
        EXPECT_EQ(issue.code, "kubernetes.profile_config");
        EXPECT_EQ(issue.severity, IssueSeverity::error);
        // An issue without a field would come out as ": message", which no expected text matches,
        // since those all begin with "config".
        out.push_back(issue.field.value_or("") + ": " + issue.message);
    }
    return out;
}

// The numbered keys "pool-0", "pool-1" and so on are distinct and valid, as is the value "gpu", so
// the number of entries is all that can be refused: 32 pass and 33 do not.
Json selector_of(std::size_t entries) {
    JsonObject members;
    for (std::size_t i = 0; i < entries; ++i) members.emplace_back("pool-" + std::to_string(i), "gpu");
    return Json(std::move(members));
}

// Wraps the members as the one element of a list, which is why the expected locations of
// toleration issues contain index 0.
Json toleration(JsonObject members) { return Json::array({Json(std::move(members))}); }

// The expected values are spelled out instead of taken from the header's constants, so changing a
// default there fails here and has to be a deliberate decision: profiles that leave the field out
// would change with it.
TEST(KubernetesProfile, DefaultsFillWhatTheUserLeftOut) {
    const KubernetesProfileConfig config = read_kubernetes_config(minimal());
    // These three have no default value and stay empty, which keeps "not given" distinct from any
    // text or number.
    EXPECT_FALSE(config.context || config.service_account_name || config.run_as_user);
    EXPECT_EQ(config.namespace_, "default");
    EXPECT_TRUE(config.require_read_write_many);
    EXPECT_EQ(config.workspace_mount_path, "/workspace");
    EXPECT_EQ(config.transfer_helper_command, "quvela-pvc-transfer");
    EXPECT_EQ(config.transfer_timeout_seconds, 600);
    EXPECT_EQ(config.gpu_resource, "nvidia.com/gpu");
    EXPECT_EQ(config.node_selector, Json::object());
    EXPECT_TRUE(config.tolerations.empty());
    EXPECT_EQ(config.image_pull_policy, ImagePullPolicy::IfNotPresent);
    EXPECT_TRUE(config.run_as_non_root);
    EXPECT_EQ(config.ttl_seconds_after_finished, 86400);
    EXPECT_EQ(config.poll_interval_seconds, 2);
    EXPECT_EQ(config.cancel_timeout_seconds, 30);
}

// The JSON form names every field once, keeps the normalised mount path and
// the selector as a plain map, and reads back to the same record.
TEST(KubernetesProfile, JsonFormReadsBackToTheSameRecord) {
    // The mount path is written with a doubled "/", a "." component and a trailing "/", so the
    // record must differ from the input in this field; the toleration leaves out value and effect
    // to show how absent members are written.
    const Json given = minimal()
                           .with("workspace_mount_path", "//data/./run/")
                           .with("node_selector", Json::object({{"kubernetes.io/arch", "amd64"}}))
                           .with("tolerations", toleration({{"key", "gpu"}, {"operator", "Exists"}}));
    const KubernetesProfileConfig config = read_kubernetes_config(given);
    EXPECT_EQ(config.workspace_mount_path, "/data/run");
    const Json written = domain::to_json(config);
    // Equal counts mean that absent optionals such as context are written as well, not skipped.
    EXPECT_EQ(written.size(), domain::field_count<KubernetesProfileConfig>());
    EXPECT_EQ(written.at("namespace"), Json("default"));
    // The selector is compared as text to show that its keys stay direct members, with no wrapper
    // around them.
    EXPECT_EQ(write_json(written.at("node_selector"), JsonFormat::compact_utf8()), R"({"kubernetes.io/arch":"amd64"})");
    // Comparing text also fixes the member order, which follows the schema's declaration, and
    // shows the absent value and effect as null.
    EXPECT_EQ(write_json(written.at("tolerations"), JsonFormat::compact_utf8()),
              R"([{"key":"gpu","operator":"Exists","value":null,"effect":null}])");
    // For this to hold, null has to read back as an absent optional, and the mount path rule must
    // leave its own result alone: "/data/run" normalises to "/data/run".
    EXPECT_EQ(read_kubernetes_config(written), config);
}

// Each case sets a single field of the minimal config and names the one issue it must cause, or
// none. To add a rule or move a bound, add or change the cases on both sides of it.
TEST(KubernetesProfile, EachRuleAtItsBoundsWithItsLocation) {
    struct Case {
        std::string field;
        Json value;
        std::string issue;  // "" accepted
    };
    // 1 + 61 + 1 = 63 characters, the longest namespace allowed. The cases append "d" to make 64
    // that still form a proper label, so the length is the only thing wrong.
    const std::string label_63 = "a" + std::string(61, 'b') + "c";
    // 1 + 251 + 1 = 253 characters, beginning and ending with a letter as the pattern demands; a
    // further "z" makes 254 and breaks nothing but the length.
    const std::string subdomain_253 = "a" + std::string(251, '.') + "z";
    // 1 + 252 = 253 characters, the limit for a selector value. That limit sits in the
    // node_selector rule, not in the schema, so the 254-character case gets the rule's own message
    // instead of "at most 253 characters".
    const std::string value_253 = "a" + std::string(252, 'b');
    // Schema bounds come before a field's own rule, and a value that breaks one does not reach the
    // rule: 2049 times "a" lacks a digest too, yet only its length is reported. An empty string
    // therefore gives "at least 1 character" where a minimum length is declared, as for
    // default_image, and the rule's message where none is, as for namespace. Locations go as deep
    // as the failure: a bad toleration member ends in its name, while a rule over the whole
    // toleration stops at the index.
    const std::vector<Case> cases = {
        {"context", std::string(253, 'c'), ""},
        {"context", std::string(254, 'c'), "config.context: String should have at most 253 characters"},
        {"namespace", "default", ""},
        {"namespace", "a", ""},
        {"namespace", label_63, ""},
        {"namespace", label_63 + "d", "config.namespace: String should have at most 63 characters"},
        {"namespace", "Default", "config.namespace: Kubernetes name must be a DNS label"},
        {"namespace", "team-", "config.namespace: Kubernetes name must be a DNS label"},
        {"namespace", "-team", "config.namespace: Kubernetes name must be a DNS label"},
        {"namespace", "team.a", "config.namespace: Kubernetes name must be a DNS label"},
        {"namespace", "team\n", "config.namespace: Kubernetes name must be a DNS label"},
        {"namespace", "", "config.namespace: Kubernetes name must be a DNS label"},
        {"default_image", "registry.example/runtime@sha256:" + std::string(64, 'F'), ""},
        {"default_image", "registry.example/runtime:latest",
         "config.default_image: default_image must use an immutable sha256 digest"},
        {"default_image", "registry.example/runtime@sha256:" + std::string(63, 'a'),
         "config.default_image: default_image must use an immutable sha256 digest"},
        {"default_image", "", "config.default_image: String should have at least 1 character"},
        {"default_image", std::string(2049, 'a'), "config.default_image: String should have at most 2048 characters"},
        {"service_account_name", "quvela-runner", ""},
        {"service_account_name", "Runner", "config.service_account_name: Kubernetes name must be a DNS label"},
        {"service_account_name", label_63 + "d",
         "config.service_account_name: String should have at most 63 characters"},
        {"persistent_volume_claim", "quvela.workspace-1", ""},
        {"persistent_volume_claim", subdomain_253, ""},
        {"persistent_volume_claim", subdomain_253 + "z",
         "config.persistent_volume_claim: String should have at most 253 characters"},
        {"persistent_volume_claim", "workspace.",
         "config.persistent_volume_claim: persistent_volume_claim must be a DNS subdomain"},
        {"persistent_volume_claim", "Workspace",
         "config.persistent_volume_claim: persistent_volume_claim must be a DNS subdomain"},
        {"persistent_volume_claim", "", "config.persistent_volume_claim: String should have at least 1 character"},
        {"require_read_write_many", "yes", "config.require_read_write_many: Input should be a valid boolean"},
        {"workspace_mount_path", "/data/./run/", ""},
        {"workspace_mount_path", "/",
         "config.workspace_mount_path: workspace_mount_path must be a contained absolute path"},
        {"workspace_mount_path", "//",
         "config.workspace_mount_path: workspace_mount_path must be a contained absolute path"},
        {"workspace_mount_path", "/./",
         "config.workspace_mount_path: workspace_mount_path must be a contained absolute path"},
        {"workspace_mount_path", "/data/../etc",
         "config.workspace_mount_path: workspace_mount_path must be a contained absolute path"},
        {"workspace_mount_path", "/data/..",
         "config.workspace_mount_path: workspace_mount_path must be a contained absolute path"},
        {"workspace_mount_path", "data",
         "config.workspace_mount_path: workspace_mount_path must be a contained absolute path"},
        {"workspace_mount_path", "",
         "config.workspace_mount_path: workspace_mount_path must be a contained absolute path"},
        {"workspace_mount_path", "/" + std::string(1023, 'w'), ""},
        {"workspace_mount_path", "/" + std::string(1024, 'w'),
         "config.workspace_mount_path: String should have at most 1024 characters"},
        {"transfer_helper_command", "quvela-pvc-transfer.v2", ""},
        {"transfer_helper_command", "a" + std::string(127, 'b'), ""},
        {"transfer_helper_command", "a" + std::string(128, 'b'),
         "config.transfer_helper_command: String should have at most 128 characters"},
        {"transfer_helper_command", "/usr/bin/quvela-pvc-transfer",
         "config.transfer_helper_command: transfer_helper_command must be a safe executable name"},
        {"transfer_helper_command", "-help",
         "config.transfer_helper_command: transfer_helper_command must be a safe executable name"},
        {"transfer_helper_command", "", "config.transfer_helper_command: String should have at least 1 character"},
        {"transfer_timeout_seconds", 1, ""},
        {"transfer_timeout_seconds", 86400, ""},
        {"transfer_timeout_seconds", 0.5,
         "config.transfer_timeout_seconds: Input should be greater than or equal to 1"},
        {"transfer_timeout_seconds", 86400.5,
         "config.transfer_timeout_seconds: Input should be less than or equal to 86400"},
        {"gpu_resource", "amd.com/gpu", ""},
        {"gpu_resource", "gpu", ""},
        {"gpu_resource", "Nvidia.com/gpu",
         "config.gpu_resource: gpu_resource is not a Kubernetes extended resource name"},
        {"gpu_resource", "nvidia.com/", "config.gpu_resource: gpu_resource is not a Kubernetes extended resource name"},
        {"gpu_resource", "", "config.gpu_resource: gpu_resource is not a Kubernetes extended resource name"},
        // The two keys the Job's resource map already has.
        {"gpu_resource", "cpu", "config.gpu_resource: gpu_resource is not a Kubernetes extended resource name"},
        {"gpu_resource", "memory", "config.gpu_resource: gpu_resource is not a Kubernetes extended resource name"},
        {"node_selector", selector_of(32), ""},
        {"node_selector", selector_of(33), "config.node_selector: node_selector cannot contain more than 32 entries"},
        {"node_selector", Json::object({{"kubernetes.io/hostname", "node-1.example"}}), ""},
        {"node_selector", Json::object({{"pool", value_253}}), ""},
        {"node_selector", Json::object({{"pool", value_253 + "c"}}),
         "config.node_selector: node_selector contains an invalid key or value"},
        {"node_selector", Json::object({{"pool", ""}}),
         "config.node_selector: node_selector contains an invalid key or value"},
        {"node_selector", Json::object({{"pool", "gpu."}}),
         "config.node_selector: node_selector contains an invalid key or value"},
        {"node_selector", Json::object({{"bad key", "gpu"}}),
         "config.node_selector: node_selector contains an invalid key or value"},
        {"node_selector", Json::object({{"pool", 3}}), "config.node_selector.pool: Input should be a valid string"},
        {"node_selector", Json::array(), "config.node_selector: Input should be a valid dictionary"},
        {"tolerations", toleration({{"key", "gpu"}, {"value", "true"}, {"effect", "NoSchedule"}}), ""},
        {"tolerations", toleration({{"key", "gpu"}, {"operator", "Exists"}, {"effect", "NoExecute"}}), ""},
        {"tolerations", toleration({{"key", "gpu"}, {"value", std::string(253, 'v')}}), ""},
        {"tolerations", toleration({{"key", "gpu"}, {"value", std::string(254, 'v')}}),
         "config.tolerations.0.value: String should have at most 253 characters"},
        {"tolerations", toleration({{"key", "gpu"}, {"operator", "Equal"}}),
         "config.tolerations.0: Equal toleration requires a value"},
        {"tolerations", toleration({{"key", "gpu"}}), "config.tolerations.0: Equal toleration requires a value"},
        {"tolerations", toleration({{"key", "gpu"}, {"operator", "Exists"}, {"value", "true"}}),
         "config.tolerations.0: Exists toleration cannot define a value"},
        {"tolerations", toleration({{"key", "gpu"}, {"operator", "In"}, {"value", "x"}}),
         "config.tolerations.0.operator: Input should be 'Equal' or 'Exists'"},
        {"tolerations", toleration({{"key", "gpu"}, {"value", "x"}, {"effect", "NoRun"}}),
         "config.tolerations.0.effect: Input should be 'NoSchedule', 'PreferNoSchedule' or 'NoExecute'"},
        {"tolerations", toleration({{"key", ""}, {"value", "x"}}),
         "config.tolerations.0.key: String should have at least 1 character"},
        {"tolerations", toleration({{"key", std::string(254, 'k')}, {"value", "x"}}),
         "config.tolerations.0.key: String should have at most 253 characters"},
        {"tolerations", toleration({{"value", "x"}}), "config.tolerations.0.key: Field required"},
        {"tolerations", toleration({{"key", "gpu"}, {"value", "x"}, {"seconds", 5}}),
         "config.tolerations.0.seconds: Extra inputs are not permitted"},
        {"image_pull_policy", "Never", ""},
        {"image_pull_policy", "always",
         "config.image_pull_policy: Input should be 'Always', 'IfNotPresent' or 'Never'"},
        {"run_as_non_root", false, ""},
        {"run_as_user", 1, ""},
        {"run_as_user", 2147483647, ""},
        {"run_as_user", 0, "config.run_as_user: Input should be greater than or equal to 1"},
        {"run_as_user", 2147483648LL, "config.run_as_user: Input should be less than or equal to 2147483647"},
        {"ttl_seconds_after_finished", 60, ""},
        {"ttl_seconds_after_finished", 31536000, ""},
        {"ttl_seconds_after_finished", 59,
         "config.ttl_seconds_after_finished: Input should be greater than or equal to 60"},
        {"ttl_seconds_after_finished", 31536001,
         "config.ttl_seconds_after_finished: Input should be less than or equal to 31536000"},
        {"poll_interval_seconds", 0.05, ""},
        {"poll_interval_seconds", 300, ""},
        {"poll_interval_seconds", 0.04, "config.poll_interval_seconds: Input should be greater than or equal to 0.05"},
        {"poll_interval_seconds", 300.5, "config.poll_interval_seconds: Input should be less than or equal to 300"},
        {"cancel_timeout_seconds", 0.1, ""},
        {"cancel_timeout_seconds", 600, ""},
        {"cancel_timeout_seconds", 0.09, "config.cancel_timeout_seconds: Input should be greater than or equal to 0.1"},
        {"cancel_timeout_seconds", 600.5, "config.cancel_timeout_seconds: Input should be less than or equal to 600"},
        {"surprise", true, "config.surprise: Extra inputs are not permitted"},
    };
    for (const Case& test : cases) {
        // Names the failing case in the output. Some values are thousands of characters long,
        // hence the cut to 80; writing them as JSON makes the newline in "team\n" visible as an
        // escape.
        SCOPED_TRACE(test.field + " = " +
                     std::string(text::cut(write_json(test.value, JsonFormat::compact_ascii()), 80)));
        // An accepted value must yield an empty list and a refused one a list of exactly one text,
        // so a second issue caused by the same value is caught as well.
        const std::vector<std::string> expected =
            test.issue.empty() ? std::vector<std::string>{} : std::vector<std::string>{test.issue};
        // The fields default_image and persistent_volume_claim are already in the minimal config,
        // so for them with() has to replace the member; for the others it adds one.
        EXPECT_EQ(issues_of(minimal().with(test.field, test.value)), expected);
    }
}

// Reading does not stop at the first failing field: a user sees all the problems of a config at
// once, in an order that does not depend on how the input was written.
TEST(KubernetesProfile, EveryFailingFieldIsOneIssueInDeclarationOrder) {
    // The tolerations are added before the namespace, the reverse of the schema's order, so a
    // result in input order would fail. The first toleration is valid, Equal by default with a
    // value; the second has no value, so its issue must carry index 1.
    const Json config =
        minimal()
            .with("tolerations",
                  Json::array({Json::object({{"key", "a"}, {"value", "1"}}), Json::object({{"key", "b"}})}))
            .with("namespace", "Team");
    EXPECT_EQ(issues_of(config), (std::vector<std::string>{"config.namespace: Kubernetes name must be a DNS label",
                                                           "config.tolerations.1: Equal toleration requires a value"}));
    // With nothing given, just the two required fields are reported; the remaining ones have a
    // default or may be absent.
    EXPECT_EQ(issues_of(Json::object()), (std::vector<std::string>{"config.default_image: Field required",
                                                                   "config.persistent_volume_claim: Field required"}));
    // When the config is not a map there is no field to name, so the location is empty and the
    // issue sits at plain "config", with no issues for missing fields beside it.
    EXPECT_EQ(issues_of(Json::array()),
              (std::vector<std::string>{
                  "config: Input should be a valid dictionary or instance of KubernetesProfileConfig"}));
}

// The subpath is judged component by component: dots inside a name are fine, as in "a..b", but a
// component that is ".." is refused wherever it stands, as are a leading "/" or ".", spaces,
// backslashes and a trailing newline.
TEST(KubernetesStageRecord, MountSubpathMustBeASafeRelativePath) {
    // Shared by the cases that break the path rule. The length cases have texts of their own,
    // because the bounds are reported in place of the rule.
    const std::string message = "mount_subpath: mount_subpath must be a safe relative path";
    struct Case {
        std::string subpath;
        std::string error;  // "" accepted
    };
    // "r" plus 1023 more characters is 1024, the longest accepted subpath; with 1024 more it is
    // 1025 and fails on length alone.
    const std::vector<Case> cases = {
        {"runs/22222222-2222-4222-8222-222222222222", ""},
        {"runs/a..b/c.d_e-f", ""},
        {"r", ""},
        {"r" + std::string(1023, 'x'), ""},
        {"r" + std::string(1024, 'x'), "mount_subpath: String should have at most 1024 characters"},
        {"", "mount_subpath: String should have at least 1 character"},
        {"/runs/x", message},
        {"..", message},
        {"runs/../../etc", message},
        {"runs/..", message},
        {".hidden", message},
        {"runs/x\n", message},
        {"runs/x y", message},
        {"runs\\x", message},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.subpath);
        // Every other member is valid and stays the same, so an error can only come from
        // mount_subpath. The uri keeps its own path while the subpath varies, and the accepted
        // cases show that the two need not agree.
        const Json stage = Json::object({{"id", "22222222-2222-4222-8222-222222222222"},
                                         {"bundle_id", "11111111-1111-4111-8111-111111111111"},
                                         {"uri", "pvc://quvela-workspace/runs/22222222-2222-4222-8222-222222222222"},
                                         {"mount_subpath", Json(test.subpath)},
                                         {"manifest_sha256", Json(std::string(64, 'A'))}});
        // Declared outside the try so that it stays empty when the read succeeds, which is what an
        // accepted case expects.
        std::string error;
        try {
            const KubernetesStage read = domain::read<KubernetesStage>(stage);
            // UUIDs as canonical text; the digest as given.
            EXPECT_EQ(domain::to_json(read), stage);
        } catch (const ValidationError& e) {
            // Guards front() below, which is undefined on an empty vector. ASSERT leaves the test
            // at once, so the cases after a failing one are not run.
            ASSERT_EQ(e.errors().size(), 1u);
            error = text::join(e.errors().front().loc, ".") + ": " + e.errors().front().msg;
        }
        EXPECT_EQ(error, test.error);
    }
    // Made in code, the same rule holds.
    KubernetesStage made{Uuid::random_v4(), Uuid::random_v4(), "pvc://c/runs/x", "runs/../x", std::string(64, 'a')};
    // Filling in the struct directly runs no checks; domain::build is the step that applies them,
    // and it refuses the ".." in "runs/../x".
    EXPECT_THROW(domain::build(made), ValidationError);
}

// Length limits and value kinds of the two records that hold what was read from a cluster: a job's
// snapshot and a discovery result.
TEST(KubernetesReadings, BoundsOfDiscoveryAndSnapshot) {
    // Runs the given read and returns its first error as "location: message", or an empty string
    // when nothing is thrown. Further errors are not looked at, so these cases do not prove that
    // there is just one.
    auto first_error = [](auto read) -> std::string {
        try {
            read();
            return "";
        } catch (const ValidationError& e) {
            return text::join(e.errors().front().loc, ".") + ": " + e.errors().front().msg;
        }
    };
    // The valid base that the cases modify. It reads without message or exit_code, so both may be
    // left out.
    const Json snapshot = Json::object(
        {{"provider_job_id", "quvela-22222222222242228222"}, {"state", "running"}, {"provider_state", "Running"}});
    struct Case {
        Json json;
        std::string error;
    };
    // The state must be one of the listed names, so "pending" is refused, whereas provider_state
    // is free text of 1 to 255 characters. A fractional exit_code such as 1.5 is an error and is
    // not rounded.
    const std::vector<Case> snapshots = {
        {snapshot, ""},
        {snapshot.with("provider_job_id", std::string(253, 'j')).with("message", std::string(4000, 'm')), ""},
        {snapshot.with("provider_job_id", std::string(254, 'j')),
         "provider_job_id: String should have at most 253 characters"},
        {snapshot.with("provider_state", ""), "provider_state: String should have at least 1 character"},
        {snapshot.with("provider_state", std::string(256, 's')),
         "provider_state: String should have at most 255 characters"},
        {snapshot.with("message", std::string(4001, 'm')), "message: String should have at most 4000 characters"},
        {snapshot.with("exit_code", 1.5),
         "exit_code: Input should be a valid integer, got a number with a fractional part"},
        {snapshot.with("state", "pending"),
         "state: Input should be 'draft', 'validating', 'staging', 'submitted', "
         "'queued', 'running', 'finalizing', 'succeeded', 'failed', 'canceling' or "
         "'canceled'"},
    };
    // The lambda delays the read until first_error is inside its try block; called directly as an
    // argument, the read would throw past it.
    for (const Case& test : snapshots)
        EXPECT_EQ(first_error([&] { domain::read<KubernetesJobSnapshot>(test.json); }), test.error);
    // The version is held to 1 to 255 characters, and a bad list element is reported at its index:
    // the number 1 in nodes gives "nodes.0".
    const std::vector<Case> discoveries = {
        {Json::object({{"server_version", std::string(255, 'v')}}), ""},
        {Json::object({{"server_version", ""}}), "server_version: String should have at least 1 character"},
        {Json::object({{"server_version", std::string(256, 'v')}}),
         "server_version: String should have at most 255 characters"},
        {Json::object({{"server_version", "v1.29.2"}, {"nodes", Json::array({1})}}),
         "nodes.0: Input should be a valid string"},
    };
    for (const Case& test : discoveries)
        EXPECT_EQ(first_error([&] { domain::read<KubernetesDiscovery>(test.json); }), test.error);
    // A discovery needs nothing but the server version; lists left out are read as empty, so
    // callers can loop over them without a presence test.
    const KubernetesDiscovery read = domain::read<KubernetesDiscovery>(Json::object({{"server_version", "v1.29.2"}}));
    EXPECT_TRUE(read.nodes.empty() && read.accelerators.empty() && read.warnings.empty());
}

}  // namespace
}  // namespace quvela::compute::kubernetes
