/*
 * Reads small JSON configurations through read_managed_config and checks the resulting record or
 * the errors it reports. Three builders supply a config with only the required fields of one
 * provider, `with` sets one field in it, and first_error turns the outcome into text. Separate
 * tests cover the defaults, the rewriting of Azure URLs, a table of limits for single fields, and
 * the list of missing fields. Message texts are compared exactly, so rewording a rule means
 * changing the table here too.
 */
#include "compute/cloud/profiles.hpp"

#include <gtest/gtest.h>

namespace quvela::compute::cloud {
namespace {

// default_image accepts exactly 64 hex digits after "sha256:", so a shorter or longer run would
// make every GCP and Azure base config fail.
const std::string IMAGE = "registry.example/quvela/worker@sha256:" + std::string(64, 'a');

// Holds just the required fields, so the defaults test sees what a read fills in, and a table case
// can lay an error on the one field it changed. A field that becomes required must be added here,
// or the AWS cases that expect success fail.
Json aws_minimal() {
    return Json::object({{"region", "us-east-1"},
                         {"job_queue", "queue"},
                         {"job_definition", "definition:3"},
                         {"s3_bucket", "quvela-stage"}});
}
Json gcp_minimal() {
    return Json::object(
        {{"project_id", "quvela-project"}, {"region", "us-central1"}, {"gcs_bucket", "stage"}, {"default_image", IMAGE}});
}
// pool_gpus is absent because it has a default, and the defaults test relies on its absence.
Json azure_minimal() {
    return Json::object({{"account_url", "https://acct.eastus.batch.azure.com"},
                         {"blob_account_url", "https://acct.blob.core.windows.net"},
                         {"pool_id", "pool-1"},
                         {"pool_cpus", 8},
                         {"pool_memory_gib", 32},
                         {"blob_container", "stage"},
                         {"default_image", IMAGE}});
}

// Returns a copy of `base` with `key` set: overwritten in place if present, otherwise appended.
// Appending serves optional fields such as sdk_profile, which the minimal configs lack, and the
// unknown field "surprise". The config is taken by value, so calls can be nested to set two
// fields.
Json with(Json base, const std::string& key, Json value) {
    JsonObject members = base.as_object();
    bool replaced = false;
    // The comma operator puts both assignments under the `if`. `value` is copied rather than
    // moved, because the loop goes on after a match.
    for (auto& [k, v] : members)
        if (k == key) v = value, replaced = true;
    // Without this condition a replaced key would stand in the object twice.
    if (!replaced) members.emplace_back(key, std::move(value));
    return Json(std::move(members));
}

// The first field error of reading `config` as `type`, as "loc: message",
// or "" when it reads.
std::string first_error(ComputeBackendType type, const Json& config) {
    try {
        // The record is dropped; only the outcome counts. Another exception, such as the
        // ArgumentError for an unmanaged type, is not caught here and fails the test.
        read_managed_config(type, config);
        return "";
    } catch (const ValidationError& error) {
        // The parts of the location are joined with dots. Calling front() relies on a
        // ValidationError carrying at least one error.
        std::string loc;
        for (const std::string& part : error.errors().front().loc) loc += (loc.empty() ? "" : ".") + part;
        return loc + ": " + error.errors().front().msg;
    }
}

TEST(ManagedProfiles, DefaultsFillWhatTheUserLeftOut) {
    // std::get throws if the variant holds another record, so each of these reads also checks that
    // the backend type chose the right one.
    const auto aws = std::get<AwsBatchProfileConfig>(read_managed_config(ComputeBackendType::aws_batch, aws_minimal()));
    EXPECT_EQ(aws.object_prefix, "quvela");
    EXPECT_EQ(aws.bootstrap_command, "quvela-cloud-entrypoint");
    EXPECT_EQ(aws.cloudwatch_log_group, "/aws/batch/job");
    EXPECT_EQ(aws.submission_reconcile_seconds, 30);
    EXPECT_EQ(aws.poll_interval_seconds, 5);
    EXPECT_EQ(aws.cancel_timeout_seconds, 60);
    // Holds only if all three are unset; a failure does not tell which one was set.
    EXPECT_FALSE(aws.platform_capability || aws.expected_bucket_owner || aws.sdk_profile);
    const auto gcp = std::get<GcpBatchProfileConfig>(read_managed_config(ComputeBackendType::gcp_batch, gcp_minimal()));
    EXPECT_EQ(gcp.provisioning_model, ProvisioningModel::STANDARD);
    EXPECT_EQ(gcp.cancel_timeout_seconds, 60);
    const auto azure =
        std::get<AzureBatchProfileConfig>(read_managed_config(ComputeBackendType::azure_batch, azure_minimal()));
    EXPECT_EQ(azure.pool_gpus, 0);
    EXPECT_EQ(azure.poll_interval_seconds, 5);
}

TEST(ManagedProfiles, AzureUrlsLoseOnlyATrailingSlashAndKeepTheirCase) {
    // The host is lower-cased only for matching, so these mixed-case URLs pass and must come back
    // as typed, less the final slash.
    const Json config = with(with(azure_minimal(), "account_url", "https://Acct.EastUS.Batch.Azure.com/"),
                             "blob_account_url", "https://ACCT.blob.core.windows.net/");
    const auto azure = std::get<AzureBatchProfileConfig>(read_managed_config(ComputeBackendType::azure_batch, config));
    EXPECT_EQ(azure.account_url, "https://Acct.EastUS.Batch.Azure.com");
    EXPECT_EQ(azure.blob_account_url, "https://ACCT.blob.core.windows.net");
}

TEST(ManagedProfiles, EachRuleAtItsBounds) {
    using T = ComputeBackendType;
    // One field to set in the base config of `type`, with the text first_error must give. `value`
    // is Json so that a case can offer a number, a boolean or a text to any field.
    struct Case {
        T type;
        std::string field;
        Json value;
        std::string error;  // "" accepted
    };
    // The longest accepted region: one first character and 62 more. The table appends a "c" to
    // make 64, which must fail.
    const std::string region_63 = "a" + std::string(62, 'b');
    // 1 + 1023 characters fill both the schema's max_length and the identifier pattern. One more
    // breaks both, and the expected text shows that the length limit is reported first.
    const std::string id_1024 = "a" + std::string(1023, 'b');
    // Some cases stand on either side of a limit, such as 0.05 and 0.04 at a minimum of 0.05.
    // Others fix which message wins: ".." is reported as an unsafe path although it is no safe
    // name either. The NUL case passes a length of 7, because a string made from the literal alone
    // would stop after "entry". An integer field takes 4.0 and refuses 4.5. The "%2E" host is
    // refused because the host is matched while still encoded, and no host pattern admits "%".
    const std::vector<Case> cases = {
        {T::aws_batch, "region", "us-east-1", ""},
        {T::aws_batch, "region", "us-east-1\n", "region: invalid AWS region"},
        {T::aws_batch, "region", "u", "region: invalid AWS region"},
        {T::aws_batch, "region", region_63, ""},
        {T::aws_batch, "region", region_63 + "c", "region: invalid AWS region"},
        {T::aws_batch, "region", "US-EAST-1", "region: invalid AWS region"},
        {T::gcp_batch, "region", "-us", "region: invalid GCP region"},
        {T::aws_batch, "sdk_profile", "dev_profile.1", ""},
        {T::aws_batch, "sdk_profile", "_dev", "sdk_profile: invalid AWS SDK profile name"},
        {T::aws_batch, "sdk_profile", std::string(129, 'a'), "sdk_profile: String should have at most 128 characters"},
        {T::aws_batch, "job_queue", "arn:aws:batch:us-east-1:123456789012:job-queue/q+1@x", ""},
        {T::aws_batch, "job_queue", id_1024, ""},
        {T::aws_batch, "job_queue", id_1024 + "b", "job_queue: String should have at most 1024 characters"},
        {T::aws_batch, "job_definition", "def inition", "job_definition: AWS identifier contains unsupported characters"},
        {T::aws_batch, "job_queue", "", "job_queue: String should have at least 1 character"},
        {T::aws_batch, "s3_bucket", "my.bucket-1", ""},
        {T::aws_batch, "s3_bucket", "-bucket", "s3_bucket: invalid S3 bucket name"},
        {T::aws_batch, "s3_bucket", "bucket.", "s3_bucket: invalid S3 bucket name"},
        {T::gcp_batch, "gcs_bucket", "Bucket", "gcs_bucket: invalid GCS bucket name"},
        {T::aws_batch, "object_prefix", "team/quvela", ""},
        {T::aws_batch, "object_prefix", "team//quvela", "object_prefix: object prefix must be a normalized relative path"},
        {T::aws_batch, "object_prefix", "team/./quvela", "object_prefix: object prefix must be a normalized relative path"},
        {T::aws_batch, "object_prefix", "team/../quvela", "object_prefix: object prefix must be a normalized relative path"},
        {T::aws_batch, "object_prefix", "team/", "object_prefix: object prefix must be a normalized relative path"},
        {T::aws_batch, "object_prefix", "/team", "object_prefix: object prefix must be a normalized relative path"},
        {T::aws_batch, "bootstrap_command", "/opt/quvela/bin/quvela-cloud-entrypoint", ""},
        {T::aws_batch, "bootstrap_command", "entry.v2", ""},
        {T::aws_batch, "bootstrap_command", "bin/entry",
         "bootstrap_command: bootstrap_command must be an absolute path or safe executable name"},
        {T::aws_batch, "bootstrap_command", "/opt/../entry", "bootstrap_command: bootstrap_command contains an unsafe path"},
        {T::aws_batch, "bootstrap_command", "..", "bootstrap_command: bootstrap_command contains an unsafe path"},
        {T::aws_batch, "bootstrap_command", std::string("entry\0x", 7),
         "bootstrap_command: bootstrap_command contains an unsafe path"},
        {T::aws_batch, "bootstrap_command", "/opt//entry",
         "bootstrap_command: bootstrap_command absolute path contains unsafe characters"},
        {T::aws_batch, "bootstrap_command", "/opt/en try",
         "bootstrap_command: bootstrap_command absolute path contains unsafe characters"},
        {T::aws_batch, "platform_capability", "FARGATE", ""},
        {T::aws_batch, "expected_bucket_owner", "123456789012", ""},
        {T::aws_batch, "expected_bucket_owner", "12345678901",
         "expected_bucket_owner: expected_bucket_owner must be a 12-digit AWS account ID"},
        {T::aws_batch, "cloudwatch_log_group", "/aws/batch/job#1", ""},
        {T::aws_batch, "cloudwatch_log_group", "/aws/batch job", "cloudwatch_log_group: invalid CloudWatch Logs group name"},
        {T::aws_batch, "submission_reconcile_seconds", 0, ""},
        {T::aws_batch, "submission_reconcile_seconds", 300.5,
         "submission_reconcile_seconds: Input should be less than or equal to 300"},
        {T::aws_batch, "poll_interval_seconds", 0.05, ""},
        {T::aws_batch, "poll_interval_seconds", 0.04, "poll_interval_seconds: Input should be greater than or equal to 0.05"},
        {T::aws_batch, "cancel_timeout_seconds", 900, ""},
        {T::gcp_batch, "project_id", "a2345-", "project_id: invalid GCP project ID"},
        {T::gcp_batch, "project_id", "abcdef", ""},
        {T::gcp_batch, "project_id", "abcde", "project_id: String should have at least 6 characters"},
        {T::gcp_batch, "default_image", "registry.example/worker:latest",
         "default_image: default_image must use an immutable sha256 digest"},
        {T::gcp_batch, "default_image", "registry.example/worker@sha256:" + std::string(64, 'F'), ""},
        {T::gcp_batch, "service_account_email", "runner@quvela-project.iam.gserviceaccount.com", ""},
        {T::gcp_batch, "service_account_email", "runner@quvela-project.iam.gserviceaccount.com.evil",
         "service_account_email: invalid GCP service account email"},
        {T::gcp_batch, "service_account_email", "ru@quvela-project.iam.gserviceaccount.com",
         "service_account_email: invalid GCP service account email"},
        {T::gcp_batch, "machine_type", "n2-standard-8", ""},
        {T::gcp_batch, "accelerator_type", "nvidia tesla", "accelerator_type: GCP compute value contains unsupported characters"},
        {T::gcp_batch, "provisioning_model", "SPOT", ""},
        {T::azure_batch, "account_url", "https://acct.eastus.batch.azure.com/", ""},
        {T::azure_batch, "account_url", "https://acct.eastus.batch.azure.com/jobs",
         "account_url: account_url must be a public Azure Batch HTTPS endpoint"},
        {T::azure_batch, "account_url", "https://acct.eastus.batch.azure.com?x=1",
         "account_url: account_url must be a public Azure Batch HTTPS endpoint"},
        {T::azure_batch, "account_url", "https://acct.eastus.batch.azure.com#f",
         "account_url: account_url must be a public Azure Batch HTTPS endpoint"},
        {T::azure_batch, "account_url", "https://user:pw@acct.eastus.batch.azure.com",
         "account_url: account_url must be a public Azure Batch HTTPS endpoint"},
        {T::azure_batch, "account_url", "https://acct.eastus.batch.azure.com.evil.example",
         "account_url: account_url must be a public Azure Batch HTTPS endpoint"},
        {T::azure_batch, "account_url", "https://acct.batch.azure.com",
         "account_url: account_url must be a public Azure Batch HTTPS endpoint"},
        {T::azure_batch, "account_url", "http://acct.eastus.batch.azure.com",
         "account_url: account_url must be a public Azure Batch HTTPS endpoint"},
        {T::azure_batch, "account_url", "https://acct%2Eeastus.batch.azure.com",
         "account_url: account_url must be a public Azure Batch HTTPS endpoint"},
        {T::azure_batch, "blob_account_url", "https://abc.blob.core.windows.net", ""},
        {T::azure_batch, "blob_account_url", "https://ab.blob.core.windows.net",
         "blob_account_url: blob_account_url must be a public Azure HTTPS Blob account endpoint"},
        {T::azure_batch, "blob_account_url", "https://acct.blob.core.windows.net/container",
         "blob_account_url: blob_account_url must be a public Azure HTTPS Blob account endpoint"},
        {T::azure_batch, "pool_id", "pool_1-a", ""},
        {T::azure_batch, "pool_id", "pool.1", "pool_id: invalid Azure Batch pool ID"},
        {T::azure_batch, "pool_cpus", 4.0, ""},
        {T::azure_batch, "pool_cpus", 4.5, "pool_cpus: Input should be a valid integer, got a number with a fractional part"},
        {T::azure_batch, "pool_cpus", 4097, "pool_cpus: Input should be less than or equal to 4096"},
        {T::azure_batch, "pool_memory_gib", 0, "pool_memory_gib: Input should be greater than 0"},
        {T::azure_batch, "pool_gpus", 65, "pool_gpus: Input should be less than or equal to 64"},
        {T::azure_batch, "blob_container", "stage-1", ""},
        {T::azure_batch, "blob_container", "stage.1", "blob_container: invalid Azure Blob container name"},
        {T::azure_batch, "surprise", true, "surprise: Extra inputs are not permitted"},
    };
    for (const Case& test : cases) {
        // Names the case in any failure message. Writing the value as JSON shows a newline or NUL
        // as an escape.
        SCOPED_TRACE(test.field + " = " + write_json(test.value, JsonFormat::compact_ascii()));
        // Anything that is neither AWS nor GCP gets the Azure base, so a fourth type in the table
        // would need its own branch.
        const Json base = test.type == T::aws_batch   ? aws_minimal()
                          : test.type == T::gcp_batch ? gcp_minimal()
                                                      : azure_minimal();
        // EXPECT rather than ASSERT lets the loop go on, so one run shows every failing case.
        EXPECT_EQ(first_error(test.type, with(base, test.field, test.value)), test.error);
    }
}

TEST(ManagedProfiles, MissingRequiredFieldsAreEachReported) {
    try {
        // An empty object breaks all the required fields at once; a reader that stopped at the
        // first would yield a list of one.
        read_managed_config(ComputeBackendType::azure_batch, Json::object());
        // Reached only if the read did not throw; without it the test would then pass with nothing
        // compared.
        FAIL();
    } catch (const ValidationError& error) {
        std::vector<std::string> missing;
        // Joining the name and the kind of error in one text lets the whole list, its order
        // included, be compared at once. The first part of the location is enough because these
        // fields are at the top level.
        for (const FieldError& e : error.errors()) missing.push_back(e.loc.front() + " " + e.type);
        // Follows the order of the Azure schema. Fields with defaults, such as pool_gpus and
        // object_prefix, must not appear, and a new required field belongs here at its place in
        // the schema.
        EXPECT_EQ(missing, (std::vector<std::string>{"account_url missing", "blob_account_url missing",
                                                     "pool_id missing", "pool_cpus missing", "pool_memory_gib missing",
                                                     "blob_container missing", "default_image missing"}));
    }
}

}  // namespace
}  // namespace quvela::compute::cloud
