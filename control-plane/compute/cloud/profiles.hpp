// What the `config` of an aws_batch, gcp_batch or azure_batch compute profile
// holds: three closed records with their defaults and rules, and the union
// of them that the managed-batch backend and its collaborators pass around.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "compute/protocol/contract_records.hpp"
#include "domain/record.hpp"

namespace quvela::compute::cloud {

namespace rules {
// Each throws ValueError with its message; the texts are the users'.
void aws_region(std::string& value);
void gcp_region(std::string& value);
void sdk_profile(std::string& value);
void aws_identifier(std::string& value);
void s3_bucket(std::string& value);
void gcs_bucket(std::string& value);
void object_prefix(std::string& value);
// Accepts an absolute path or one bare name; a relative path with a slash, such as "bin/entry", is
// refused.
void bootstrap_command(std::string& value);
void expected_bucket_owner(std::string& value);
void cloudwatch_log_group(std::string& value);
void gcp_project_id(std::string& value);
void default_image(std::string& value);
void gcp_service_account_email(std::string& value);
void gcp_compute_value(std::string& value);
// Also normalizes: the URL loses one trailing slash, so code that appends a path must supply the
// slash itself.
void azure_batch_account_url(std::string& value);
void azure_blob_account_url(std::string& value);
void azure_pool_id(std::string& value);
void azure_blob_container(std::string& value);
}  // namespace rules

// A letter or digit, then up to 1023 of letters, digits and ".", "_", ":",
// "/", "@", "+", "-": what a provider job id must look like.
bool is_identifier(std::string_view value);

enum class PlatformCapability { EC2, FARGATE };
// The argument only selects the overload by its type. The texts stand in the enumerators' order
// and their count is part of the return type, so a new enumerator needs both a text here and a
// count of 3.
constexpr domain::EnumTable<PlatformCapability, 2> enum_table(PlatformCapability) {
    return {"PlatformCapability", {"EC2", "FARGATE"}};
}

enum class ProvisioningModel { STANDARD, SPOT };
constexpr domain::EnumTable<ProvisioningModel, 2> enum_table(ProvisioningModel) {
    return {"ProvisioningModel", {"STANDARD", "SPOT"}};
}

// A std::string is not implicitly built from a string_view, so the records initialize their
// members from these two constants with braces; `=` would not compile.
inline constexpr std::string_view DEFAULT_OBJECT_PREFIX = "quvela";
inline constexpr std::string_view DEFAULT_BOOTSTRAP_COMMAND = "quvela-cloud-entrypoint";

// Settings for AWS Batch. A config must give the region, queue, definition and bucket. The other
// members keep the initial values below when it leaves them out, so changing one of those values
// changes what such a config means.
struct AwsBatchProfileConfig {
    std::string region;
    std::optional<std::string> sdk_profile;
    std::string job_queue;
    std::string job_definition;
    std::string s3_bucket;
    std::string object_prefix{DEFAULT_OBJECT_PREFIX};
    std::string bootstrap_command{DEFAULT_BOOTSTRAP_COMMAND};
    // Unset stays distinct from either capability; no default is chosen here.
    std::optional<PlatformCapability> platform_capability;
    std::optional<std::string> expected_bucket_owner;
    std::string cloudwatch_log_group = "/aws/batch/job";
    // Only this record has the setting, so the accessors over the union do not offer it. Zero is
    // allowed, while the two settings below have minimums above zero.
    double submission_reconcile_seconds = 30;
    double poll_interval_seconds = 5;
    double cancel_timeout_seconds = 60;

    bool operator==(const AwsBatchProfileConfig&) const = default;
    // Ties each JSON name to a member and its limits. A length limit is reported ahead of the
    // pattern check: an empty job_queue gives "String should have at least 1 character", not the
    // message of aws_identifier.
    static constexpr auto schema() {
        using R = AwsBatchProfileConfig;
        using domain::field;
        // The check of an optional member meets only a value that is present: a config without
        // sdk_profile reads with the member unset, although the pattern itself would refuse an
        // empty text.
        return domain::record<R>(
            "AwsBatchProfileConfig", field("region", &R::region, {.required = true, .check = rules::aws_region}),
            field("sdk_profile", &R::sdk_profile, {.max_length = 128, .check = rules::sdk_profile}),
            field("job_queue", &R::job_queue,
                  {.required = true, .min_length = 1, .max_length = 1024, .check = rules::aws_identifier}),
            field("job_definition", &R::job_definition,
                  {.required = true, .min_length = 1, .max_length = 1024, .check = rules::aws_identifier}),
            field("s3_bucket", &R::s3_bucket,
                  {.required = true, .min_length = 3, .max_length = 63, .check = rules::s3_bucket}),
            field("object_prefix", &R::object_prefix, {.max_length = 1024, .check = rules::object_prefix}),
            field("bootstrap_command", &R::bootstrap_command,
                  {.max_length = 1024, .check = rules::bootstrap_command}),
            field("platform_capability", &R::platform_capability),
            field("expected_bucket_owner", &R::expected_bucket_owner, {.check = rules::expected_bucket_owner}),
            field("cloudwatch_log_group", &R::cloudwatch_log_group,
                  {.min_length = 1, .max_length = 512, .check = rules::cloudwatch_log_group}),
            field("submission_reconcile_seconds", &R::submission_reconcile_seconds, {.ge = 0, .le = 300}),
            field("poll_interval_seconds", &R::poll_interval_seconds, {.ge = 0.05, .le = 300}),
            field("cancel_timeout_seconds", &R::cancel_timeout_seconds, {.ge = 0.1, .le = 900}));
    }
};

// Settings for GCP Batch. It names a container image and, if wanted, a machine and accelerator
// type, where the AWS record names a queue and a job definition. Required are project_id, region,
// gcs_bucket and default_image.
struct GcpBatchProfileConfig {
    std::string project_id;
    std::string region;
    std::string gcs_bucket;
    std::string object_prefix{DEFAULT_OBJECT_PREFIX};
    // Must end in "@sha256:" and 64 hex digits, which ties the config to one image content; a tag
    // alone, as in "worker:latest", is refused.
    std::string default_image;
    std::optional<std::string> service_account_email;
    // This and accelerator_type are checked for characters and length only, not for whether such a
    // type exists.
    std::optional<std::string> machine_type;
    std::optional<std::string> accelerator_type;
    ProvisioningModel provisioning_model = ProvisioningModel::STANDARD;
    std::string bootstrap_command{DEFAULT_BOOTSTRAP_COMMAND};
    double poll_interval_seconds = 5;
    double cancel_timeout_seconds = 60;

    bool operator==(const GcpBatchProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = GcpBatchProfileConfig;
        using domain::field;
        // The length limits of project_id repeat those inside its pattern and so decide the
        // message: the 5-letter "abcde" is reported as too short, while "a2345-", with 6
        // characters, gets the pattern's message for its final hyphen.
        return domain::record<R>(
            "GcpBatchProfileConfig",
            field("project_id", &R::project_id,
                  {.required = true, .min_length = 6, .max_length = 30, .check = rules::gcp_project_id}),
            field("region", &R::region, {.required = true, .check = rules::gcp_region}),
            field("gcs_bucket", &R::gcs_bucket,
                  {.required = true, .min_length = 3, .max_length = 63, .check = rules::gcs_bucket}),
            field("object_prefix", &R::object_prefix, {.max_length = 1024, .check = rules::object_prefix}),
            field("default_image", &R::default_image,
                  {.required = true, .min_length = 1, .max_length = 2048, .check = rules::default_image}),
            field("service_account_email", &R::service_account_email,
                  {.max_length = 254, .check = rules::gcp_service_account_email}),
            field("machine_type", &R::machine_type, {.max_length = 255, .check = rules::gcp_compute_value}),
            field("accelerator_type", &R::accelerator_type, {.max_length = 255, .check = rules::gcp_compute_value}),
            field("provisioning_model", &R::provisioning_model),
            field("bootstrap_command", &R::bootstrap_command,
                  {.max_length = 1024, .check = rules::bootstrap_command}),
            field("poll_interval_seconds", &R::poll_interval_seconds, {.ge = 0.05, .le = 300}),
            field("cancel_timeout_seconds", &R::cancel_timeout_seconds, {.ge = 0.1, .le = 900}));
    }
};

// Settings for Azure Batch. The config itself states the pool's CPUs, memory and GPUs; the schema
// holds them to ranges and does not compare them with the actual pool.
struct AzureBatchProfileConfig {
    std::string account_url;       // without a trailing "/"
    std::string blob_account_url;  // without a trailing "/"
    std::string pool_id;
    // Zero here is only a starting value: the schema requires the field and sets a minimum of 1.
    std::int64_t pool_cpus = 0;
    double pool_memory_gib = 0;
    // Zero is within this field's range, so a config may leave it out.
    std::int64_t pool_gpus = 0;
    std::string blob_container;
    std::string object_prefix{DEFAULT_OBJECT_PREFIX};
    std::string default_image;
    std::string bootstrap_command{DEFAULT_BOOTSTRAP_COMMAND};
    double poll_interval_seconds = 5;
    double cancel_timeout_seconds = 60;

    bool operator==(const AzureBatchProfileConfig&) const = default;
    static constexpr auto schema() {
        using R = AzureBatchProfileConfig;
        using domain::field;
        // Missing fields are reported in the order of this list, which the tests compare. The two
        // URL checks rewrite the text they are given, so the record ends up with the normalized
        // form.
        return domain::record<R>(
            "AzureBatchProfileConfig",
            field("account_url", &R::account_url,
                  {.required = true, .min_length = 1, .max_length = 2048, .check = rules::azure_batch_account_url}),
            field("blob_account_url", &R::blob_account_url,
                  {.required = true, .min_length = 1, .max_length = 2048, .check = rules::azure_blob_account_url}),
            field("pool_id", &R::pool_id,
                  {.required = true, .min_length = 1, .max_length = 64, .check = rules::azure_pool_id}),
            field("pool_cpus", &R::pool_cpus, {.required = true, .min = 1, .max = 4096}),
            field("pool_memory_gib", &R::pool_memory_gib, {.required = true, .gt = 0, .le = 65536}),
            field("pool_gpus", &R::pool_gpus, {.min = 0, .max = 64}),
            field("blob_container", &R::blob_container,
                  {.required = true, .min_length = 3, .max_length = 63, .check = rules::azure_blob_container}),
            field("object_prefix", &R::object_prefix, {.max_length = 1024, .check = rules::object_prefix}),
            field("default_image", &R::default_image,
                  {.required = true, .min_length = 1, .max_length = 2048, .check = rules::default_image}),
            field("bootstrap_command", &R::bootstrap_command,
                  {.max_length = 1024, .check = rules::bootstrap_command}),
            field("poll_interval_seconds", &R::poll_interval_seconds, {.ge = 0.05, .le = 300}),
            field("cancel_timeout_seconds", &R::cancel_timeout_seconds, {.ge = 0.1, .le = 900}));
    }
};

// Exactly one of the three; code that needs the provider tells them apart
// by which record it holds.
using ManagedProfileConfig = std::variant<AwsBatchProfileConfig, GcpBatchProfileConfig, AzureBatchProfileConfig>;

// Whether `type` is one of the three managed-batch types.
bool is_managed_batch_type(ComputeBackendType type);
// Reads `config` as the record of `type` (ValidationError with every
// failing field); ArgumentError for a type that is not a managed-batch one.
ManagedProfileConfig read_managed_config(ComputeBackendType type, const Json& config);
// The configuration's JSON form.
Json managed_config_json(const ManagedProfileConfig& config);

// What every configuration has, whatever its provider.
const std::string& object_prefix_of(const ManagedProfileConfig& config);
// Like object_prefix_of, returns a reference into `config`, so the result must not be kept beyond
// the configuration's life.
const std::string& bootstrap_command_of(const ManagedProfileConfig& config);
// In seconds. The schemas keep it from 0.05 to 300, but a record filled in by code, without a
// read, is not held to that.
double poll_interval_of(const ManagedProfileConfig& config);
double cancel_timeout_of(const ManagedProfileConfig& config);

}  // namespace quvela::compute::cloud

// Keeps each including file from instantiating these readers implicitly; the program must hold one
// explicit instantiation definition for each. They stand at global scope because a template of
// quvela::domain cannot be explicitly instantiated from inside quvela::compute::cloud.
extern template struct quvela::domain::RecordIo<quvela::compute::cloud::AwsBatchProfileConfig>;
extern template struct quvela::domain::RecordIo<quvela::compute::cloud::GcpBatchProfileConfig>;
extern template struct quvela::domain::RecordIo<quvela::compute::cloud::AzureBatchProfileConfig>;
