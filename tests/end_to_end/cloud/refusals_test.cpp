// What a user reads when a cloud or Kubernetes target refuses: the real
// control-plane program, driven over HTTP, with profiles that the AWS,
// Google, Azure and Kubernetes stand-ins refuse in each of the ways a day's
// use meets (a wrong secret, an unknown key, an SSO profile, an unknown
// region, a denied permission, an unknown queue, job definition, pool or
// project, a missing container, bucket, namespace or claim, a wrong token, a
// create that the access review denies). The capability check answers 502
// with a sentence naming the service, the operation, the HTTP status and the
// provider's code, or our own refusal, or, for what every job needs but the
// provider's answer only lacks, 200 with a warning naming it; a demo job
// launched on the profile fails with the same kind of sentence stored in its
// events. No provider's own message text appears anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "compute/cloud/azure/clients.hpp"
#include "compute/cloud/profiles.hpp"
#include "end_to_end/cloud/managed_batch_end_to_end.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/cloud/azure_batch_stand_in.hpp"
#include "support/cloud/azure_stand_in.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/cloud/kube_stand_in.hpp"
#include "core/uuid.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace quvela::e2e::refusals {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
namespace stand_in = quvela::cloud::testing;
using api::testing::Reply;
using api::testing::ServerProcess;

// Handed to ServerProcess as it is for Kubernetes cases; for AWS, Google and Azure a launcher
// script written into the test's directory stands in front of it.
const fs::path PROGRAM = qt::control_plane_program();
constexpr const char* QUEUE = "quvela-refusals";
// The digest is sixty-four hexadecimal digits, the length of a SHA-256, so the reference is well
// formed although it names no particular image.
const std::string IMAGE = "registry.test/quvela/runtime@sha256:" + std::string(64, 'e');

constexpr const char* GCP_PROJECT = "quvela-test";
constexpr const char* GCP_BUCKET = "quvela-refusal-stages";
constexpr const char* AZURE_POOL = "quvela-refusals";
// The first eight characters of a UUID are its first group, so a name looks like
// "refusals-1b4e28ba" and each run of this program creates a container of its own. It is built
// during static initialisation and must stay above REFUSALS, whose Azure rows read it while the
// table is being built.
const std::string AZURE_CONTAINER = "refusals-" + Uuid::random_v4().str().substr(0, 8);

// What a provider says in its own words, which must never reach the user.
constexpr const char* PROVIDER_WORDS[] = {"refused by the stand-in", "not authorized to perform", "\" not found",
                                          "JobQueue ", "JobDefinition ", "does not exist", "is forbidden", "Permission denied"};

enum class Target { aws, gcp, azure, kubernetes };

// One row of the table below. The rows are initialised by position, so a field added in the middle
// shifts the values of each row after it; a new field belongs at the end with a default, like the
// last three, which most rows leave out.
struct Refusal {
    std::string name;
    Target target;
    // The control plane's environment and the profile's configuration, made
    // in the test's directory.
    std::function<std::vector<std::string>(const fs::path&)> environment;
    // Has to be a configuration that the server accepts when the profile is created, since
    // create_profile throws on any status but 201. The refusal under test comes later, when the
    // provider is asked.
    Json config;
    // A null value stands for no special settings; the loop then starts from an empty object, and
    // adds the owner in both cases.
    Json aws_settings;        // the AWS stand-in's settings while the case runs
    // The loop reads the "deny" member alone and sends an empty list when it is absent.
    Json kube_settings;       // merged into the Kubernetes stand-in's
    // A 502 sentence has to contain ": ", because the preflight check cuts it there and expects
    // the rest behind a prefix of its own. A warned sentence has no such prefix and is compared
    // whole.
    std::string capabilities;  // the 502's detail, or with `warned` the one warning of the 200
    // Compared after without_ids, so it is written with STAGE, JOB and FILE where the real
    // sentence has names that change. When it is empty, `waits_in` decides: with a state there the
    // job must stay in it, and with both empty no job is submitted, as for the missing claim.
    std::string launch;        // the failed job's stored sentence
    // Moves the expected status of both the capability check and the preflight from 502 to 200,
    // and turns on the checks that the target is still reported as not ready.
    bool warned = false;
    Json storage_settings = Json();  // Cloud Storage's while the case runs
    std::string waits_in = "";       // without `launch`: the state the job waits in
};

// The directory is unused, but the parameter is needed to fit Refusal::environment, which other
// cases use to write files.
std::vector<std::string> aws_keys(const fs::path&) {
    return {std::string("AWS_ACCESS_KEY_ID=") + stand_in::AWS_TEST_ACCESS_KEY,
            std::string("AWS_SECRET_ACCESS_KEY=") + stand_in::AWS_TEST_SECRET};
}

// With its defaults this names the queue and the definition that SetUpTestSuite registers:
// "quvela-runtime:1" is the name "quvela-runtime" with revision 1. A case overrides just the
// member that is to be refused, so that nothing else can be the cause.
Json aws_config(const std::string& region = "us-east-1") {
    return Json::object({{"region", Json(region)},
                         {"job_queue", Json(QUEUE)},
                         {"job_definition", Json("quvela-runtime:1")},
                         {"s3_bucket", Json(stand_in::AWS_WORKER_BUCKET)},
                         {"poll_interval_seconds", Json(0.2)}});
}

// The defaults describe a target that works; a case replaces the namespace here, or the claim by
// with(), to get one refusal at a time.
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
            // The file must contain the token literally: find would otherwise give npos and
            // replace would throw std::out_of_range, which stops the test instead of letting it go
            // on with the valid token.
            text.replace(text.find(stand_in::KUBE_TEST_TOKEN), std::string(stand_in::KUBE_TEST_TOKEN).size(), token);
            files::write_atomic(path, text, {.sync = false});
        }
        return std::vector<std::string>{"KUBECONFIG=" + path.string()};
    };
}

std::vector<std::string> gcp_credentials(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& [name, value] : stand_in::gcs_test_environment(dir / "gcp").variables)
        if (name == "GOOGLE_APPLICATION_CREDENTIALS") out.push_back(name + "=" + value);
    return out;
}

Json gcp_config(const std::string& project = GCP_PROJECT, const std::string& bucket = GCP_BUCKET) {
    return Json::object({{"project_id", Json(project)},
                         {"region", Json("us-central1")},
                         {"gcs_bucket", Json(bucket)},
                         {"default_image", Json("us-docker.pkg.dev/quvela/runtime@sha256:" + std::string(64, 'a'))},
                         {"machine_type", Json("e2-standard-4")},
                         {"poll_interval_seconds", Json(0.2)}});
}

std::vector<std::string> azure_secret(const fs::path&) {
    return {std::string("AZURE_TENANT_ID=") + stand_in::AZURE_TEST_TENANT,
            std::string("AZURE_CLIENT_ID=") + stand_in::AZURE_TEST_CLIENT_ID,
            std::string("AZURE_CLIENT_SECRET=") + stand_in::AZURE_TEST_SECRET};
}

// Kept as the typed configuration because it has two uses: azure_config turns it into the JSON of
// a profile, and SetUpTestSuite opens a Blob client with it to create the container. Both
// therefore agree on the account and on the container's name.
compute::cloud::AzureBatchProfileConfig azure_profile(const std::string& pool = AZURE_POOL,
                                                      const std::string& container = AZURE_CONTAINER) {
    compute::cloud::AzureBatchProfileConfig config;
    config.account_url = stand_in::AZURE_TEST_BATCH_URL;
    config.blob_account_url = stand_in::AZURE_TEST_BLOB_URL;
    config.pool_id = pool;
    config.pool_cpus = 2;
    config.pool_memory_gib = 4;
    config.blob_container = container;
    config.default_image = "quvela.azurecr.io/runtime@sha256:" + std::string(64, 'e');
    config.poll_interval_seconds = 0.2;
    return config;
}

Json azure_config(const std::string& pool = AZURE_POOL, const std::string& container = AZURE_CONTAINER) {
    return domain::to_json(azure_profile(pool, container));
}

// A settings object with one access rule. The empty group is Kubernetes' core API group, so
// deny("", "pods", "create") denies creating Pods, while Jobs would need the group "batch".
Json deny(const char* group, const char* resource, const char* verb) {
    return Json::object({{"deny", Json::array({Json::object({{"group", Json(group)},
                                                              {"resource", Json(resource)},
                                                              {"verb", Json(verb)},
                                                              {"subresource", Json("")}})})}});
}

const std::string AWS_OWNER = "123456789012";
const std::string AMBIGUOUS =
    "Launch failed: AWS Batch submission outcome is ambiguous; the S3 lock was retained to prevent a duplicate. ";
// The capability check and the failed launch carry this same sentence and differ in the prefix
// alone, so the row builds both from it.
const std::string SSO_REFUSAL =
    "AWS profile \"research-sso\" has no IAM Identity Center sign-in on this computer; run `aws sso login "
    "--profile research-sso`.";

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
    {"an AWS SSO profile without a sign-in", Target::aws,
     [](const fs::path& dir) {
         // Defines the SSO profile and nothing else, with no cached sign-in beside it. The start
         // address ends in ".invalid", a top-level domain reserved so that it never resolves.
         files::write_atomic(dir / "aws-config",
                             "[profile research-sso]\nsso_start_url = https://sso.invalid/start\n"
                             "sso_region = us-east-1\nsso_account_id = 123456789012\nsso_role_name = Research\n",
                             {.sync = false});
         // Both variables replace the AWS files of the user's home directory. The credentials file
         // is named but not written, so keys on the computer that runs the tests cannot take the
         // place of the missing sign-in.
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
    {"a missing Kubernetes claim", Target::kubernetes, kubeconfig(),
     kube_config().with("persistent_volume_claim", Json("absent")), Json(), Json(),
     "Compute capability discovery failed: Kubernetes API server refused GET "
     "/api/v1/namespaces/quvela/persistentvolumeclaims/absent: HTTP 404 NotFound.",
     ""},
    {"a Kubernetes create that the access review denies", Target::kubernetes, kubeconfig(), kube_config(), Json(),
     deny("", "pods", "create"),
     "Compute capability discovery failed: Kubernetes profile lacks required namespace permissions: create pods",
     "Launch failed: Kubernetes API server refused POST /api/v1/namespaces/quvela/pods: HTTP 403 Forbidden."},
    {"an unknown AWS job queue", Target::aws, aws_keys,
     aws_config().with("job_queue", Json("quvela-absent")).with("submission_reconcile_seconds", Json(0.0)), Json(),
     Json(), "AWS Batch job queue was not found in the configured region.",
     AMBIGUOUS + "AWS Batch refused SubmitJob: HTTP 400 ClientException.", true},
    {"an unknown AWS job definition", Target::aws, aws_keys,
     aws_config().with("job_definition", Json("quvela-absent:3")).with("submission_reconcile_seconds", Json(0.0)),
     Json(), Json(), "AWS Batch job definition was not found or is not active.",
     AMBIGUOUS + "AWS Batch refused SubmitJob: HTTP 400 ClientException.", true},
    {"an unknown Google project", Target::gcp, gcp_credentials, gcp_config("quvela-elsewhere"), Json(), Json(),
     "Compute capability discovery failed: Google Cloud Batch refused GET "
     "/v1/projects/quvela-elsewhere/locations/us-central1/jobs: HTTP 403 PERMISSION_DENIED.",
     "Launch failed: Google Cloud Batch refused GET /v1/projects/quvela-elsewhere/locations/us-central1/jobs/JOB: "
     "HTTP 403 PERMISSION_DENIED."},
    {"a missing Cloud Storage bucket", Target::gcp, gcp_credentials, gcp_config(), Json(), Json(),
     "Cloud Storage bucket was not found.",
     "Launch failed: Cloud Storage refused POST /upload/storage/v1/b/quvela-refusal-stages/o: HTTP 404.", true,
     Json::object({{"absent_buckets", Json::array({Json(GCP_BUCKET)})}})},
    {"an unknown Azure Batch pool", Target::azure, azure_secret, azure_config("quvela-absent"), Json(), Json(),
     "Compute capability discovery failed: Azure Batch refused GET /pools/quvela-absent: HTTP 404 PoolNotFound.",
     // Batch takes a job for a pool that does not exist and holds its task
     // until there is one: the capability check is where the user learns it.
     "", false, Json(), "queued"},
    {"a missing Azure Blob container", Target::azure, azure_secret, azure_config(AZURE_POOL, "absent-container"),
     Json(), Json(), "Azure Blob container was not found in the configured storage account.",
     "Launch failed: Azure Blob Storage refused PUT /absent-container/quvela/stages/STAGE/bundle/FILE: HTTP 404 "
     "ContainerNotFound.",
     true},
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
    // Runs once before the first test of the suite and gives the AWS and Azure cases a target in
    // which everything exists but the thing they misname. Google and Kubernetes cases are set up
    // in the loop.
    static void SetUpTestSuite() {
        // The pool and the container that the Azure cases other than their
        // own refusal find.
        stand_in::shared_azure().set_settings();
        stand_in::shared_azure_batch().control("/_batch/pool",
                                               Json::object({{"id", Json(AZURE_POOL)}, {"state", Json("active")}}));
        compute::cloud::azure::AzureSdkClientFactory(stand_in::shared_azure_batch().client(),
                                                     stand_in::shared_azure().secret_environment())
            .blob(azure_profile())
            ->create_container(AZURE_CONTAINER);
        shared_aws().set_settings(Json::object({{"owner", Json(AWS_OWNER)}}));
        // Registers the queue as enabled and valid and the definition as active, so that a warning
        // about either can come from a wrong name alone.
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

    // The base class requires it for describe(), which builds the text of failure messages; no
    // check reads it.
    std::string provider_jobs() override { return "(no provider jobs are expected)"; }

    // `sentence` with the names that differ from run to run as words: the
    // stage id, the provider job's name and the bundle file that was staged
    // first.
    static std::string without_ids(const std::string& sentence) {
        // The stage id goes first, then the other two. For example "PUT
        // /c/stages/1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b/bundle/in/a.json: HTTP 404" becomes "PUT
        // /c/stages/STAGE/bundle/FILE: HTTP 404": the last pattern runs to the next colon and so
        // swallows slashes in the file's path.
        std::string out = std::regex_replace(
            sentence, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "STAGE");
        // The colon belongs to the match and is put back by the replacement, so just a job name
        // that ends the request path is replaced: "/jobs/quvela-0a1b2c:" becomes "/jobs/JOB:".
        out = std::regex_replace(out, std::regex("/jobs/quvela-[0-9a-f]+:"), "/jobs/JOB:");
        return std::regex_replace(out, std::regex("/bundle/[^:]+:"), "/bundle/FILE:");
    }

    // The job's last failure as stored in its events.
    std::string stored_failure(const std::string& job) {
        // Each failed event overwrites the one before, so the last one wins. With no such event
        // the result is empty, which cannot equal the sentence of a case that expects a failure.
        std::string message;
        const Json recorded = events(job);
        for (const Json& e : recorded.as_array()) {
            // An event may come without a state or with one that is not a string, so both are
            // checked before it is read.
            const Json* state = e.find("state");
            if (state && state->is_string() && state->as_string() == "failed") message = e.at("message").as_string();
        }
        return message;
    }
};

TEST_F(CloudRefusals, EachRefusalReadsAsASentenceNamingItsCauseAtEveryRoute) {
    for (const Refusal& refusal : REFUSALS) {
        SCOPED_TRACE(refusal.name);
        // A new directory for each case, so no profile, job or kept check of one case is seen by
        // the next.
        qt::TempDir dir;
        std::vector<std::string> environment = refusal.environment(dir.path());
        fs::path program = dir.path() / "control-plane";
        std::string type = "kubernetes";
        if (refusal.target == Target::aws) {
            type = "aws_batch";
            shared_aws().write_launcher(program, PROGRAM);
            Json settings = refusal.aws_settings.is_object() ? refusal.aws_settings : Json::object();
            shared_aws().set_settings(settings.with("owner", Json(AWS_OWNER)));
        } else if (refusal.target == Target::gcp) {
            type = "gcp_batch";
            stand_in::shared_gcp().write_launcher(program, PROGRAM);
            // Sent for Google cases without settings too, as an empty object, so that the bucket
            // declared absent in one case is not left absent for another.
            stand_in::shared_gcp().set_storage_settings(
                refusal.storage_settings.is_object() ? refusal.storage_settings : Json::object());
        } else if (refusal.target == Target::azure) {
            type = "azure_batch";
            stand_in::write_launcher(program, stand_in::shared_azure_batch().by_production_names(PROGRAM.string(), {}));
        } else {
            program = PROGRAM;
            stand_in::shared_kube().hook("reset");
            // The list is sent even when it is empty, so each Kubernetes case states its own
            // denials.
            stand_in::shared_kube().hook(
                "settings", Json::object({{"deny", refusal.kube_settings.is_object() && refusal.kube_settings.find("deny")
                                                       ? refusal.kube_settings.at("deny")
                                                       : Json::array()}}));
        }
        server = std::make_unique<ServerProcess>(program, dir.path() / "cp", environment);
        // The case's name doubles as the profile's name. A server that turned the profile down
        // here would make create_profile throw and end the whole test, not just this case.
        const std::string profile = create_profile(refusal.name, type, refusal.config);

        const Reply capabilities = server->get("/api/v1/compute-profiles/" + profile + "/capabilities");
        EXPECT_EQ(capabilities.status, refusal.warned ? 200 : 502) << capabilities.raw;
        // The status was compared above; the condition keeps the body from being read as an error
        // report when it is something else, so a wrong status gives one clear failure.
        if (capabilities.status == 502 && !refusal.warned)
            EXPECT_EQ(body_of(capabilities).at("detail").as_string(), refusal.capabilities) << capabilities.raw;
        // The whole list is compared, so a second warning beside the expected one fails as well.
        if (capabilities.status == 200 && refusal.warned)
            EXPECT_EQ(write_json(body_of(capabilities).at("warnings")), write_json(Json::array({Json(refusal.capabilities)})))
                << capabilities.raw;

        // The launcher's environment check discovers the same way and says so alike.
        const Reply preflight = server->post("/api/v1/workflows/protein.basic_md/preflight",
                                             write_json(Json::object({{"profile_id", Json(profile)}})));
        EXPECT_EQ(preflight.status, refusal.warned ? 200 : 502) << preflight.raw;
        if (preflight.status == 502 && !refusal.warned) {
            const std::string detail = body_of(preflight).at("detail").as_string();
            // Cuts at the first ": " and keeps later ones: from "Compute capability discovery
            // failed: AWS Batch refused DescribeJobQueues: HTTP 403 ..." remains "AWS Batch
            // refused DescribeJobQueues: HTTP 403 ...".
            const std::string cause = refusal.capabilities.substr(refusal.capabilities.find(": ") + 2);
            EXPECT_EQ(detail, "Workflow environment preflight failed: " + cause) << preflight.raw;
        }
        if (preflight.status == 200 && refusal.warned) {
            // No run can run there: never ready, and named first by the
            // capability check's own sentence.
            const Json report = body_of(preflight);
            EXPECT_EQ(report.at("can_launch"), Json(false)) << preflight.raw;
            EXPECT_EQ(report.at("status").as_string(), "install_required") << preflight.raw;
            const Json& first = report.at("checks").at(0);
            EXPECT_EQ(first.at("id").as_string(), "compute_target") << preflight.raw;
            EXPECT_EQ(first.at("status").as_string(), "missing") << preflight.raw;
            EXPECT_EQ(write_json(first.at("guidance")), write_json(Json::array({Json(refusal.capabilities)})))
                << preflight.raw;
            // The sentence has become the guidance of the first check and must not be repeated as
            // a warning.
            EXPECT_EQ(write_json(report.at("warnings")), "[]") << preflight.raw;
        }
        // Nor does the profile's live check pass: the page offers only
        // targets whose last check did.
        const Reply checks = server->get("/api/v1/compute-profiles/live-checks");
        ASSERT_EQ(checks.status, 200) << checks.raw;
        const Json kept_checks = body_of(checks);
        // Points into kept_checks, which is therefore a named value that lives as long as the
        // pointer is used.
        const Json* kept = nullptr;
        for (const Json& check : kept_checks.as_array())
            if (check.at("profile_id").as_string() == profile) kept = &check;
        // Has to be an ASSERT, because the next lines dereference the pointer.
        ASSERT_NE(kept, nullptr) << checks.raw;
        EXPECT_EQ(kept->at("ok"), Json(false)) << checks.raw;
        if (refusal.warned) EXPECT_EQ(kept->at("message").as_string(), refusal.capabilities) << checks.raw;

        // Filled for jobs that are expected to fail; otherwise it stays empty and contains none of
        // the provider's words in the search below.
        std::string recorded;
        if (!refusal.launch.empty()) {
            const std::string job = submit(profile);
            EXPECT_EQ(wait_end(job), "failed") << describe(job);
            EXPECT_EQ(without_ids(stored_failure(job)), refusal.launch) << describe(job);
            recorded = write_json(events(job));
        } else if (!refusal.waits_in.empty()) {
            const std::string job = submit(profile);
            // The end states are in the set so that a job which ends by mistake stops the wait at
            // once and is reported with its state, instead of being polled until the limit of 180
            // seconds.
            EXPECT_EQ(wait_state(job, {refusal.waits_in, "failed", "succeeded", "canceled"}), refusal.waits_in)
                << describe(job);
            // Still there a while later: nothing runs it.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_EQ(state_of(job), refusal.waits_in) << describe(job);
        }
        // Searches the raw replies and stored events rather than single fields, so a provider's
        // text is found wherever it turns up, including in a field that no check above reads.
        for (const char* words : PROVIDER_WORDS) {
            EXPECT_THAT(capabilities.body, ::testing::Not(::testing::HasSubstr(words)));
            EXPECT_THAT(preflight.body, ::testing::Not(::testing::HasSubstr(words)));
            EXPECT_THAT(recorded, ::testing::Not(::testing::HasSubstr(words)));
        }
        // The server is a member of the fixture and would outlive `dir`, whose directory it works
        // in, so it is stopped before the iteration ends.
        server.reset();
    }
    stand_in::shared_gcp().set_storage_settings(Json::object());
    shared_aws().set_settings(Json::object({{"owner", Json(AWS_OWNER)}}));
    stand_in::shared_kube().hook("settings", Json::object({{"deny", Json::array()}}));
    // The unknown region was looked up on the silent name server alone.
    shared_aws().host_map->queries_received();
}

// The launcher in headless Chromium, against the real program and the
// Google stand-in: a bucket gone after the profile's live check passed is
// named, and the launch stays disabled (web-ui/e2e/cloud-target.e2e.js; the
// stand-in lives as long as this process).
TEST_F(CloudRefusals, TheLauncherNeverCallsATargetWithoutItsBucketReady) {
    qt::TempDir dir;
    const fs::path program = dir.path() / "control-plane";
    stand_in::shared_gcp().write_launcher(program, PROGRAM);
    std::string credentials;
    // Keeps what follows the first "=", so "GOOGLE_APPLICATION_CREDENTIALS=/tmp/x/key.json" gives
    // "/tmp/x/key.json".
    for (const std::string& entry : gcp_credentials(dir.path()))
        credentials = entry.substr(entry.find('=') + 1);
    const fs::path web_ui = fs::path(QUVELA_SOURCE_DIR) / "web-ui";
    process::Options options;
    options.executable = QUVELA_NODE;
    // These paths are relative and are resolved against the working directory set below, the
    // web-ui directory of the source tree.
    options.arguments = {"node_modules/vitest/vitest.mjs", "run", "--config", "vitest.e2e.config.js",
                         "e2e/cloud-target.e2e.js"};
    options.working_directory = web_ui;
    process::Environment environment = process::inherited_environment();
    // Drops QUVELA_ settings inherited from the shell that runs the tests. It must come before the
    // loop below, whose own variables begin with the same prefix and would be erased too.
    std::erase_if(environment, [](const auto& entry) { return entry.first.starts_with("QUVELA_"); });
    const fs::path build = QUVELA_BINARY_DIR;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"QUVELA_E2E_CLOUD_PROGRAM", program.string()},
             {"QUVELA_E2E_GCP_CREDENTIALS", credentials},
             {"QUVELA_E2E_GCP_STORAGE_SETTINGS", (stand_in::shared_gcp().dir / "gcs-settings.json").string()},
             {"QUVELA_E2E_GCP_CONFIG", write_json(gcp_config(), JsonFormat::compact_utf8())},
             {"QUVELA_WEB_UI_DIST", (build / "web-ui" / "dist").string()},
             {"QUVELA_BUILD_DIR", build.string()},
             {"QUVELA_E2E_ARTIFACTS", (build / "web-ui" / "e2e-artifacts").string()},
             {"QUVELA_CHROMIUM", "/usr/bin/chromium"}})
        process::set_variable(environment, name, value);
    options.environment = std::move(environment);
    options.standard_output = process::Stream::pipe();
    // Errors go into the same pipe as the normal output, so run.output holds both in one text for
    // the failure messages and for the search for "1 passed".
    options.standard_error = process::Stream::merged();
    const process::Completed run = process::run(options, {.time_limit = std::chrono::minutes(6)});
    // Comes before the expectations and puts back the storage settings that the browser run may
    // have changed.
    stand_in::shared_gcp().set_storage_settings(Json::object());
    EXPECT_EQ(run.exit_status, 0) << run.output;
    // The file's one case ran: it is skipped without the variables above.
    EXPECT_THAT(run.output, ::testing::HasSubstr("1 passed")) << run.output;
}

}  // namespace
}  // namespace quvela::e2e::refusals
