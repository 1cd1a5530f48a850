/*
 * Pins the JSON that the AWS, Google Cloud and Azure builders make from one sample job, along with
 * the helpers they share. The fixtures fit together: the job builds under each of the three
 * configurations as they stand, so a test can change one field and blame the outcome on it. Whole
 * requests are compared as text in the builders' own key order and again by digest, which covers
 * the canonical form. Refusals are compared by their message.
 */
#include "compute/cloud/requests.hpp"

#include <gtest/gtest.h>

#include "compute/cloud/aws/requests.hpp"
#include "compute/cloud/azure/requests.hpp"
#include "compute/cloud/gcp/requests.hpp"

namespace quvela::compute::cloud {
namespace {

// Serves as the default image of the Google Cloud and Azure configurations. It shows up in a
// request when the job names no container of its own.
const std::string WORKER_IMAGE = "registry.example/quvela/worker@sha256:" + std::string(64, 'a');
const std::string STAGE_ID = "22222222-2222-4222-8222-222222222222";

// The values are picked so that each conversion shows: 0.1 GiB must become 103 MiB, 90 minutes
// 5400 seconds, and 2 CPUs 2000 milli-CPUs at Google Cloud. The node count keeps its default,
// which the builders accept.
StagedJob sample_staged_job() {
    StagedJob staged;
    staged.id = Uuid::parse_or_throw("33333333-3333-4333-8333-333333333333");
    staged.run_spec_id = Uuid::parse_or_throw("44444444-4444-4444-8444-444444444444");
    staged.command.executable = "python3";
    staged.command.arguments = {"workflow/entrypoint.py"};
    // The two escaped bytes are the UTF-8 form of é. The compact text keeps the letter, while the
    // digest is taken over its ASCII escape, so both ways of writing it are covered.
    staged.command.environment = Json::object({{"OMP_NUM_THREADS", "2"}, {"QUVELA_LABEL", "caf\xc3\xa9"}});
    staged.resources.cpus = 2;
    staged.resources.memory_gib = 0.1;
    staged.resources.gpus = 1;
    staged.resources.walltime_minutes = 90;
    return staged;
}

// The second id is random on each call, so a builder that let it into a request would fail the
// golden texts. The manifest digest is given in upper case, and the requests must carry it in
// lower case.
CloudStage stage_at(const std::string& uri) {
    return {Uuid::parse_or_throw(STAGE_ID), Uuid::random_v4(), uri, std::string(64, 'C')};
}

// Both optional fields, the bucket owner and the platform capability, are set so that the golden
// request contains them; a later test clears them to see their keys go.
AwsBatchProfileConfig aws_config() {
    AwsBatchProfileConfig p;
    p.region = "us-east-1";
    p.job_queue = "queue";
    p.job_definition = "definition:3";
    p.s3_bucket = "bucket";
    p.expected_bucket_owner = "123456789012";
    p.platform_capability = PlatformCapability::FARGATE;
    return p;
}
// The accelerator type has to be set because the sample job asks for one GPU, and the builder
// refuses GPUs without it.
GcpBatchProfileConfig gcp_config() {
    GcpBatchProfileConfig p;
    p.project_id = "quvela-project";
    p.region = "us-central1";
    p.gcs_bucket = "gbucket";
    p.default_image = WORKER_IMAGE;
    p.machine_type = "n2-standard-8";
    p.accelerator_type = "nvidia-tesla-t4";
    p.provisioning_model = ProvisioningModel::SPOT;
    p.service_account_email = "runner@quvela-project.iam.gserviceaccount.com";
    return p;
}
// The pool's capacity equals the sample job's needs exactly: 2 CPUs, 0.1 GiB and 1 GPU. The job
// just fits, so raising a need or lowering the capacity by one step brings the refusal.
AzureBatchProfileConfig azure_config() {
    AzureBatchProfileConfig p;
    p.account_url = "https://acct.eastus.batch.azure.com";
    p.blob_account_url = "https://acct.blob.core.windows.net";
    p.pool_id = "pool-1";
    p.pool_cpus = 2;
    p.pool_memory_gib = 0.1;
    p.pool_gpus = 1;
    p.blob_container = "stage";
    p.default_image = WORKER_IMAGE;
    return p;
}

// Keys are not sorted here, unlike in the digest's form, so the expected texts also fix the order
// in which the builders add them.
std::string compact(const Json& json) { return write_json(json, JsonFormat::compact_utf8()); }

// Each expected text and digest was written by Python from the tables of
// the three requests (json.dumps; the digest over sort_keys, no spaces,
// ensure_ascii).
TEST(ProviderRequests, GoldenRequestsAndDigests) {
    const StagedJob staged = sample_staged_job();
    const Json aws = aws::build_batch_request(staged, stage_at("s3://bucket/quvela/stages/" + STAGE_ID), aws_config());
    // The job name takes all 32 digits of the job's id, whereas the run spec's id keeps its
    // hyphens in the tag. Resource amounts are JSON strings in this request, but the timeout is a
    // number.
    EXPECT_EQ(compact(aws),
              R"({"jobName":"quvela-33333333333343338333333333333333","jobQueue":"queue","jobDefinition":"definition:3",)"
              R"("containerOverrides":{"command":["quvela-cloud-entrypoint","--stage-uri",)"
              R"("s3://bucket/quvela/stages/22222222-2222-4222-8222-222222222222","--manifest-sha256",)"
              R"("cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","--expected-bucket-owner",)"
              R"("123456789012","--","python3","workflow/entrypoint.py"],"environment":[{"name":"OMP_NUM_THREADS",)"
              R"("value":"2"},{"name":"QUVELA_LABEL","value":"café"}],"resourceRequirements":[{"type":"VCPU",)"
              R"("value":"2"},{"type":"MEMORY","value":"103"},{"type":"GPU","value":"1"}]},"timeout":)"
              R"({"attemptDurationSeconds":5400},"retryStrategy":{"attempts":1},"tags":{"quvela:run-spec-id":)"
              R"("44444444-4444-4444-8444-444444444444"},"platformCapabilities":["FARGATE"]})");
    EXPECT_EQ(request_digest(aws), "f7143a0de6ab73fb63ab9cf1895317837309df7f3b4bcbe5fe33a6657999d251");

    // Works on a copy, so that the Azure request further down is still built from the job without
    // a container and shows the default image.
    StagedJob in_container = staged;
    in_container.environment.mode = domain::EnvironmentMode::container;
    in_container.environment.container_image = "docker.io/library/worker:1";
    in_container.environment.container_digest = "sha256:" + std::string(64, 'b');
    const Json gcp =
        gcp::build_batch_request(in_container, stage_at("gs://gbucket/quvela/stages/" + STAGE_ID), gcp_config());
    // The image is the tag and the separate digest joined by '@'. The job id uses only the first
    // 24 digits of the job's id, and the label holds the run spec's id without hyphens.
    EXPECT_EQ(compact(gcp),
              R"({"parent":"projects/quvela-project/locations/us-central1","jobId":"quvela-333333333333433383333333",)"
              R"("job":{"taskGroups":[{"taskCount":1,"taskSpec":{"runnables":[{"container":{"imageUri":)"
              R"("docker.io/library/worker:1@sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
              R"("commands":["quvela-cloud-entrypoint","--stage-uri",)"
              R"("gs://gbucket/quvela/stages/22222222-2222-4222-8222-222222222222","--manifest-sha256",)"
              R"("cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","--","python3",)"
              R"("workflow/entrypoint.py"]}}],"computeResource":{"cpuMilli":2000,"memoryMib":103},)"
              R"("maxRunDuration":"5400s","maxRetryCount":0,"environment":{"variables":{"OMP_NUM_THREADS":"2",)"
              R"("QUVELA_LABEL":"café"}}}}],"allocationPolicy":{"instances":[{"policy":{"machineType":)"
              R"("n2-standard-8","provisioningModel":"SPOT","accelerators":[{"type":"nvidia-tesla-t4","count":1}]}}],)"
              R"("serviceAccount":{"email":"runner@quvela-project.iam.gserviceaccount.com"}},"labels":)"
              R"({"quvela-run-spec":"44444444444444448444444444444444"},"logsPolicy":{"destination":"CLOUD_LOGGING"}}})");
    EXPECT_EQ(request_digest(gcp), "781fd17db0532aaa6f1b354b4d95bb1de7077294e6724d4ebb327632d003c1c7");

    const Json azure = azure::build_batch_request(
        staged, stage_at("https://acct.blob.core.windows.net/stage/quvela/stages/" + STAGE_ID), azure_config());
    // The sample job names no container, so the profile's default image appears, with the digest
    // it already carries.
    EXPECT_EQ(compact(azure),
              R"({"accountUrl":"https://acct.eastus.batch.azure.com","poolId":"pool-1",)"
              R"("jobId":"quvela-333333333333433383333333","taskId":"main","containerImage":)"
              R"("registry.example/quvela/worker@sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
              R"("commandArgv":["quvela-cloud-entrypoint","--stage-uri",)"
              R"("https://acct.blob.core.windows.net/stage/quvela/stages/22222222-2222-4222-8222-222222222222",)"
              R"("--manifest-sha256","cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","--",)"
              R"("python3","workflow/entrypoint.py"],"environment":{"OMP_NUM_THREADS":"2","QUVELA_LABEL":"café"},)"
              R"("constraints":{"maxWallClockTimeSeconds":5400,"maxTaskRetryCount":0},"resources":{"cpus":2,)"
              R"("memoryMiB":103,"gpus":1},"metadata":{"runSpecId":"44444444-4444-4444-8444-444444444444"}})");
    EXPECT_EQ(request_digest(azure), "2662de180d6e5c6306225d5389de4f2a5fabca285f79d37cb270d09200da18ef");
    // Pure: built again, byte for byte the same.
    EXPECT_EQ(compact(aws::build_batch_request(staged, stage_at("s3://bucket/quvela/stages/" + STAGE_ID), aws_config())),
              compact(aws));
}

TEST(ProviderRequests, WithoutGpusOrOptionalFieldsTheirKeysAreAbsent) {
    StagedJob staged = sample_staged_job();
    staged.resources.gpus = 0;
    AwsBatchProfileConfig aws = aws_config();
    aws.expected_bucket_owner.reset();
    aws.platform_capability.reset();
    const Json request = aws::build_batch_request(staged, stage_at("s3://b/p"), aws);
    EXPECT_EQ(compact(request.at("containerOverrides").at("resourceRequirements")),
              R"([{"type":"VCPU","value":"2"},{"type":"MEMORY","value":"103"}])");
    // The golden text has platformCapabilities as the last key, so the last key is the one to look
    // at.
    EXPECT_FALSE(request.as_object().back().first == "platformCapabilities");
    const auto& command = request.at("containerOverrides").at("command").as_array();
    EXPECT_EQ(std::count(command.begin(), command.end(), Json("--expected-bucket-owner")), 0);

    // The accelerator type stays set here. With no GPUs requested the policy must still have no
    // accelerators, so the GPU count decides and not the profile.
    GcpBatchProfileConfig gcp = gcp_config();
    gcp.machine_type.reset();
    gcp.service_account_email.reset();
    const Json job = gcp::build_batch_request(staged, stage_at("gs://b/p"), gcp).at("job");
    // Comparing the whole policy shows that machineType, accelerators and serviceAccount are left
    // out, not written as null or empty.
    EXPECT_EQ(compact(job.at("allocationPolicy")), R"({"instances":[{"policy":{"provisioningModel":"SPOT"}}]})");
    EXPECT_EQ(job.at("taskGroups").as_array()[0].at("taskSpec").at("runnables").as_array()[0].at("container").at(
                  "imageUri"),
              Json(WORKER_IMAGE));
}

TEST(ProviderRequests, MemoryRoundsUpToWholeMebibytes) {
    // 0.0009765625 is exactly 1/1024, so the product is exactly 1 and must not be rounded to 2,
    // while 0.001 gives 1.024 and must be. Whole GiB values pass through unchanged.
    for (const auto& [gib, mib] : std::vector<std::pair<double, std::int64_t>>{
             {0.1, 103}, {1.0, 1024}, {0.0009765625, 1}, {0.001, 2}, {65536, 67108864}})
        EXPECT_EQ(memory_mib(gib), mib) << gib;
}

TEST(ProviderRequests, SelectedImage) {
    struct Case {
        domain::EnvironmentMode mode;
        std::optional<std::string> image;
        std::optional<std::string> digest;
        std::string expected;
    };
    const std::string digest = "sha256:" + std::string(64, 'd');
    // The second case has an image but another mode, which shows that the mode decides first. In
    // the last case the image has its own digest of e's, which wins over the separate digest of
    // d's.
    const std::vector<Case> cases = {
        {domain::EnvironmentMode::native, std::nullopt, std::nullopt, "default"},
        {domain::EnvironmentMode::modules_conda, "ignored:1", std::nullopt, "default"},
        {domain::EnvironmentMode::container, "repo/tool:1", std::nullopt, "repo/tool:1"},
        {domain::EnvironmentMode::container, "repo/tool:1", digest, "repo/tool:1@" + digest},
        {domain::EnvironmentMode::container, "repo/tool@sha256:" + std::string(64, 'e'), digest,
         "repo/tool@sha256:" + std::string(64, 'e')},
    };
    for (const Case& test : cases) {
        StagedJob staged = sample_staged_job();
        staged.environment.mode = test.mode;
        staged.environment.container_image = test.image;
        staged.environment.container_digest = test.digest;
        EXPECT_EQ(_selected_image(staged, "default"), test.expected);
    }
}

TEST(ProviderRequests, RefusalsReachNoProvider) {
    struct Case {
        std::string name;
        // Gets references to the case's own job and profiles and alters them in place; the AWS
        // configuration is not offered, as no case varies it.
        std::function<void(StagedJob&, AzureBatchProfileConfig&, GcpBatchProfileConfig&)> change;
        std::string aws, gcp, azure;  // "" builds
    };
    // A limit that belongs to one provider must leave the others building: the missing accelerator
    // type stops only Google Cloud, and the pool's capacity only Azure. The last case lowers the
    // pool's GPUs to 0 instead of raising the job's need.
    const std::vector<Case> cases = {
        {"two nodes", [](StagedJob& s, auto&, auto&) { s.resources.nodes = 2; },
         "AWS Batch multi-node mode is not released for this workflow",
         "Google Cloud Batch currently supports one VM per logical job",
         "Azure Batch currently supports one node per logical job"},
        {"GPUs without an accelerator", [](StagedJob&, auto&, GcpBatchProfileConfig& g) { g.accelerator_type.reset(); },
         "", "GCP GPU jobs require accelerator_type", ""},
        {"one CPU too many", [](StagedJob& s, auto&, auto&) { s.resources.cpus = 3; }, "", "",
         "Azure Batch request exceeds the declared pool node capacity"},
        {"more memory", [](StagedJob& s, auto&, auto&) { s.resources.memory_gib = 0.2; }, "", "",
         "Azure Batch request exceeds the declared pool node capacity"},
        {"one GPU too many", [](StagedJob&, AzureBatchProfileConfig& a, auto&) { a.pool_gpus = 0; }, "", "",
         "Azure Batch request exceeds the declared pool node capacity"},
    };
    // Gives the refusal's message, or empty text if the request was built. Only ValueError is
    // caught, so an exception of another kind escapes and fails the test instead of passing for a
    // refusal.
    auto refusal = [](const std::function<void()>& build) -> std::string {
        try {
            build();
            return "";
        } catch (const ValueError& error) {
            return error.what();
        }
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Made afresh for each case, so that one case's change cannot reach the next.
        StagedJob staged = sample_staged_job();
        AzureBatchProfileConfig azure = azure_config();
        GcpBatchProfileConfig gcp = gcp_config();
        test.change(staged, azure, gcp);
        // One URI serves all three builders, since the cases that expect empty text build with it
        // whichever provider is asked.
        const CloudStage stage = stage_at("s3://b/p");
        EXPECT_EQ(refusal([&] { aws::build_batch_request(staged, stage, aws_config()); }), test.aws);
        EXPECT_EQ(refusal([&] { gcp::build_batch_request(staged, stage, gcp); }), test.gcp);
        EXPECT_EQ(refusal([&] { azure::build_batch_request(staged, stage, azure); }), test.azure);
    }
}

TEST(ProviderRequests, JobNamesHaveTheirFixedLengths) {
    const StagedJob staged = sample_staged_job();
    const CloudStage stage = stage_at("s3://b/p");
    // "quvela-" is 7 characters: with all 32 digits of the id that makes 39, and with the first 24
    // it makes 31.
    EXPECT_EQ(aws::build_batch_request(staged, stage, aws_config()).at("jobName").as_string().size(), 39u);
    EXPECT_EQ(gcp::build_batch_request(staged, stage, gcp_config()).at("jobId").as_string().size(), 31u);
    EXPECT_EQ(azure::build_batch_request(staged, stage, azure_config()).at("jobId").as_string().size(), 31u);
}

}  // namespace
}  // namespace quvela::compute::cloud
