// What a user reads when a cloud or Kubernetes target refuses: the real
// control-plane program, driven over HTTP, with profiles that the AWS and
// Kubernetes stand-ins refuse in each of the ways a day's use meets (a wrong
// secret, an unknown key, an SSO profile, an unknown region, a denied
// permission, a missing namespace, a wrong token). The capability check
// answers 502 with a sentence naming the service, the operation, the HTTP
// status and the provider's code, or our own refusal; a demo job launched on
// the profile fails with the same kind of sentence stored in its events. No
// provider's own message text appears anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "end_to_end/cloud/managed_batch_end_to_end.hpp"
#include "files.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e::refusals {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
namespace stand_in = quvela::cloud::testing;
using api::testing::Reply;
using api::testing::ServerProcess;

const fs::path PROGRAM = qt::control_plane_program();
constexpr const char* QUEUE = "quvela-refusals";
const std::string IMAGE = "registry.test/quvela/runtime@sha256:" + std::string(64, 'e');

// What a provider says in its own words, which must never reach the user.
constexpr const char* PROVIDER_WORDS[] = {"refused by the stand-in", "not authorized to perform", "not found"};

enum class Target { aws, kubernetes };

struct Refusal {
    std::string name;
    Target target;
    // The control plane's environment and the profile's configuration, made
    // in the test's directory.
    std::function<std::vector<std::string>(const fs::path&)> environment;
    Json config;
    Json aws_settings;        // the AWS stand-in's settings while the case runs
    Json kube_settings;       // merged into the Kubernetes stand-in's
    std::string capabilities;  // the 502's detail
    std::string launch;        // the failed job's stored sentence
};

std::vector<std::string> aws_keys(const fs::path&) {
    return {std::string("AWS_ACCESS_KEY_ID=") + stand_in::AWS_TEST_ACCESS_KEY,
            std::string("AWS_SECRET_ACCESS_KEY=") + stand_in::AWS_TEST_SECRET};
}

Json aws_config(const std::string& region = "us-east-1") {
    return Json::object({{"region", Json(region)},
                         {"job_queue", Json(QUEUE)},
                         {"job_definition", Json("quvela-runtime:1")},
                         {"s3_bucket", Json(stand_in::AWS_WORKER_BUCKET)},
                         {"poll_interval_seconds", Json(0.2)}});
}

Json kube_config(const std::string& ns = "quvela") {
    return Json::object({{"namespace", Json(ns)},
                         {"default_image", Json(IMAGE)},
                         {"persistent_volume_claim", Json("workspace")},
                         {"transfer_timeout_seconds", Json(30.0)},
                         {"poll_interval_seconds", Json(0.2)}});
}

// A kubeconfig reaching the stand-in with its token, or with `token` in its place.
std::function<std::vector<std::string>(const fs::path&)> kubeconfig(const std::string& token = "") {
    return [token](const fs::path& dir) {
        const fs::path path = dir / "kube" / "config";
        stand_in::shared_kube().write_kubeconfig(path, stand_in::KubeAuth::token);
        if (!token.empty()) {
            std::string text = files::read_file(path);
            text.replace(text.find(stand_in::KUBE_TEST_TOKEN), std::string(stand_in::KUBE_TEST_TOKEN).size(), token);
            files::write_atomic(path, text, {.sync = false});
        }
        return std::vector<std::string>{"KUBECONFIG=" + path.string()};
    };
}

const std::string AWS_OWNER = "123456789012";
const std::string SSO_REFUSAL =
    "AWS profile \"research-sso\" obtains credentials through sso_start_url, which Quvela does not support; use "
    "access keys, a session token or credential_process";

const std::vector<Refusal> REFUSALS = {
    {"a wrong AWS secret", Target::aws,
     [](const fs::path&) {
         return std::vector<std::string>{std::string("AWS_ACCESS_KEY_ID=") + stand_in::AWS_TEST_ACCESS_KEY,
                                         "AWS_SECRET_ACCESS_KEY=not-the-secret"};
     },
     aws_config(), Json(), Json(),
     "Compute capability discovery failed: AWS Batch refused DescribeJobQueues: HTTP 403 InvalidSignatureException.",
     "Launch failed: Amazon S3 refused HeadObject: HTTP 403."},
    {"an unknown AWS key", Target::aws,
     [](const fs::path&) {
         return std::vector<std::string>{"AWS_ACCESS_KEY_ID=AKIDUNKNOWNKEY", "AWS_SECRET_ACCESS_KEY=whatever"};
     },
     aws_config(), Json(), Json(),
     "Compute capability discovery failed: AWS Batch refused DescribeJobQueues: HTTP 403 UnrecognizedClientException.",
     "Launch failed: Amazon S3 refused HeadObject: HTTP 403."},
    {"an AWS SSO profile", Target::aws,
     [](const fs::path& dir) {
         files::write_atomic(dir / "aws-config",
                             "[profile research-sso]\nsso_start_url = https://sso.invalid/start\n"
                             "sso_region = us-east-1\n",
                             {.sync = false});
         return std::vector<std::string>{"AWS_CONFIG_FILE=" + (dir / "aws-config").string(),
                                         "AWS_SHARED_CREDENTIALS_FILE=" + (dir / "aws-credentials").string()};
     },
     aws_config().with("sdk_profile", Json("research-sso")), Json(), Json(),
     "Compute capability discovery failed: " + SSO_REFUSAL, "Launch failed: " + SSO_REFUSAL},
    {"an unknown AWS region", Target::aws, aws_keys, aws_config("eu-nowhere-1"), Json(), Json(),
     "Compute capability discovery failed: AWS Batch could not be reached securely at "
     "batch.eu-nowhere-1.amazonaws.com for DescribeJobQueues; check the network connection and the profile's "
     "region or endpoint.",
     "Launch failed: Amazon S3 could not be reached securely at "
     "quvela-worker-stages.s3.eu-nowhere-1.amazonaws.com for HeadObject; check the network connection and the "
     "profile's region or endpoint."},
    {"a denied AWS permission", Target::aws, aws_keys, aws_config(),
     Json::object({{"denied", Json::array({Json("DescribeJobQueues"), Json("SubmitJob")})}}), Json(),
     "Compute capability discovery failed: AWS Batch refused DescribeJobQueues: HTTP 403 AccessDeniedException.",
     "Launch failed: AWS Batch submission outcome is ambiguous; the S3 lock was retained to prevent a duplicate. "
     "AWS Batch refused SubmitJob: HTTP 403 AccessDeniedException."},
    {"a missing Kubernetes namespace", Target::kubernetes, kubeconfig(), kube_config("absent"), Json(), Json(),
     "Compute capability discovery failed: Kubernetes API server refused GET /api/v1/namespaces/absent: HTTP 404 "
     "NotFound.",
     "Launch failed: Kubernetes API server refused POST /api/v1/namespaces/absent/pods: HTTP 404 NotFound."},
    {"a wrong Kubernetes token", Target::kubernetes, kubeconfig("not-the-token"), kube_config(), Json(), Json(),
     "Compute capability discovery failed: Kubernetes API server refused GET /api/v1/namespaces/quvela: HTTP 401 "
     "Unauthorized.",
     "Launch failed: Kubernetes API server refused POST /api/v1/namespaces/quvela/pods: HTTP 401 Unauthorized."},
    {"a denied Kubernetes permission", Target::kubernetes, kubeconfig(), kube_config(), Json(),
     Json::object({{"deny", Json::array({Json::object({{"group", Json("batch")},
                                                       {"resource", Json("jobs")},
                                                       {"verb", Json("create")},
                                                       {"subresource", Json("")}})})}}),
     "Compute capability discovery failed: Kubernetes profile lacks required namespace permissions: create jobs",
     "Launch failed: Kubernetes transfer Pod entered terminal phase Failed"},
};

class CloudRefusals : public testing::ManagedBatchEndToEnd {
protected:
    static void SetUpTestSuite() {
        shared_aws().set_settings(Json::object({{"owner", Json(AWS_OWNER)}}));
        control("/_batch/queues",
                Json::object({{"queues", Json::array({Json::object({{"jobQueueName", Json(QUEUE)},
                                                                    {"state", Json("ENABLED")},
                                                                    {"status", Json("VALID")}})})},
                              {"definitions", Json::array({Json::object({{"jobDefinitionName", Json("quvela-runtime")},
                                                                         {"revision", Json(1)},
                                                                         {"status", Json("ACTIVE")}})})}}));
    }
    static stand_in::SharedAws& shared_aws() { return stand_in::shared_aws(); }
    static Json control(const std::string& path, const Json& body) {
        https::Request request;
        request.method = "POST";
        request.url = shared_aws().server->url(path);
        request.body = write_json(body, JsonFormat::compact_utf8());
        return parse_json(shared_aws().client()->perform(request).body);
    }

    std::string provider_jobs() override { return "(no provider jobs are expected)"; }

    // The job's last failure as stored in its events.
    std::string stored_failure(const std::string& job) {
        std::string message;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            const Json* state = e.find("state");
            if (state && state->is_string() && state->as_string() == "failed") message = e.at("message").as_string();
        }
        return message;
    }
};

TEST_F(CloudRefusals, EachRefusalAnswers502AndStoresASentenceNamingItsCause) {
    for (const Refusal& refusal : REFUSALS) {
        SCOPED_TRACE(refusal.name);
        qt::TempDir dir;
        std::vector<std::string> environment = refusal.environment(dir.path());
        const bool aws = refusal.target == Target::aws;
        fs::path program = PROGRAM;
        if (aws) {
            program = dir.path() / "control-plane";
            shared_aws().write_launcher(program, PROGRAM);
            Json settings = refusal.aws_settings.is_object() ? refusal.aws_settings : Json::object();
            shared_aws().set_settings(settings.with("owner", Json(AWS_OWNER)));
        } else {
            stand_in::shared_kube().hook("reset");
            stand_in::shared_kube().hook(
                "settings", Json::object({{"deny", refusal.kube_settings.is_object() && refusal.kube_settings.find("deny")
                                                       ? refusal.kube_settings.at("deny")
                                                       : Json::array()}}));
        }
        server = std::make_unique<ServerProcess>(program, dir.path() / "cp", environment);
        const std::string profile =
            create_profile(refusal.name, aws ? "aws_batch" : "kubernetes", refusal.config);

        const Reply capabilities = server->get("/api/v1/compute-profiles/" + profile + "/capabilities");
        EXPECT_EQ(capabilities.status, 502) << capabilities.raw;
        if (capabilities.status == 502)
            EXPECT_EQ(body_of(capabilities).at("detail").as_string(), refusal.capabilities) << capabilities.raw;

        const std::string job = submit(profile);
        EXPECT_EQ(wait_end(job), "failed") << describe(job);
        const std::string stored = stored_failure(job);
        EXPECT_EQ(stored, refusal.launch) << describe(job);
        for (const char* words : PROVIDER_WORDS) {
            EXPECT_THAT(capabilities.body, ::testing::Not(::testing::HasSubstr(words)));
            EXPECT_THAT(write_json(events(job)), ::testing::Not(::testing::HasSubstr(words)));
        }
        server.reset();
    }
    shared_aws().set_settings(Json::object({{"owner", Json(AWS_OWNER)}}));
    stand_in::shared_kube().hook("settings", Json::object({{"deny", Json::array()}}));
    // The unknown region was looked up on the silent name server alone.
    shared_aws().host_map->queries_received();
}

}  // namespace
}  // namespace quvela::e2e::refusals
