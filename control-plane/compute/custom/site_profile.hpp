// A custom site's profile and its wrapper protocol: the strict profile
// configuration that names the site's four role wrappers and pins their
// reviewed identity, the exact bytes an administrator signs with Ed25519,
// and the three JSON envelopes the wrappers answer with, each bound to that
// identity before anything in it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "compute/scheduler/profile_fields.hpp"
#include "compute/ssh/connection.hpp"
#include "domain/record.hpp"

namespace quvela::compute::custom {

inline constexpr std::string_view ATTESTATION_TAG = "QUVELA-CUSTOM-WRAPPER-ATTESTATION-V1";
inline constexpr std::string_view ENVELOPE_SCHEMA_VERSION = "1.0";

namespace checks {
void adapter_id(std::string& value);
void wrapper_version(std::string& value);
void lower_sha256(std::string& value);
void must_be_true(bool& value);
void attestation_key_id(std::string& value);
void attestation_signature(std::string& value);
void envelope_schema_version(std::string& value);
void envelope_sha256(std::string& value);
void provider_job_id(std::string& value);
void text_values(Json& value);
}  // namespace checks

// The four roles, in the order their commands are checked and shown.
inline constexpr std::string_view WRAPPER_ROLES[] = {"probe", "submit", "status", "cancel"};
// "quvela-site-ROLE", optionally "-" and a suffix of 1 to 64 of [a-z0-9._-]
// that begins with a letter or digit.
bool is_role_command(std::string_view command, std::string_view role);

struct CustomSiteProfileConfig : scheduler::SchedulerProfileFields {
    std::string adapter_id;
    std::string wrapper_version;
    std::string wrapper_sha256;  // lower case once read
    bool wrapper_reviewed = false;
    std::optional<std::string> attestation_key_id;
    std::optional<std::string> attestation_public_key_file;
    std::optional<std::string> attestation_public_key_sha256;  // lower case once read
    std::optional<std::string> attestation_signature;          // as given
    std::string probe_command = "quvela-site-probe";
    std::string submit_command = "quvela-site-submit";
    std::string status_command = "quvela-site-status";
    std::string cancel_command = "quvela-site-cancel";

    bool has_wrapper_attestation() const { return attestation_signature.has_value(); }
    // probe, submit, status, cancel.
    std::vector<std::string> wrapper_commands() const;

    bool operator==(const CustomSiteProfileConfig&) const = default;
    static constexpr auto schema();
};

void check_role_commands(const CustomSiteProfileConfig& config);
void check_attestation_complete(const CustomSiteProfileConfig& config);

constexpr auto CustomSiteProfileConfig::schema() {
    using R = CustomSiteProfileConfig;
    using domain::field;
    return scheduler::scheduler_profile_record<R>(
               "CustomSiteProfileConfig",
               field("adapter_id", &R::adapter_id,
                     {.required = true, .min_length = 1, .max_length = 128, .check = checks::adapter_id}),
               field("wrapper_version", &R::wrapper_version,
                     {.required = true, .min_length = 5, .max_length = 64, .check = checks::wrapper_version}),
               field("wrapper_sha256", &R::wrapper_sha256, {.required = true, .check = checks::lower_sha256}),
               field("wrapper_reviewed", &R::wrapper_reviewed, {.required = true, .check = checks::must_be_true}),
               field("attestation_key_id", &R::attestation_key_id,
                     {.min_length = 1, .max_length = 128, .check = checks::attestation_key_id}),
               field("attestation_public_key_file", &R::attestation_public_key_file),
               field("attestation_public_key_sha256", &R::attestation_public_key_sha256,
                     {.check = checks::lower_sha256}),
               field("attestation_signature", &R::attestation_signature,
                     {.min_length = 1, .max_length = 512, .check = checks::attestation_signature}),
               field("probe_command", &R::probe_command), field("submit_command", &R::submit_command),
               field("status_command", &R::status_command), field("cancel_command", &R::cancel_command))
        .checks(check_role_commands, check_attestation_complete);
}

// A profile's config read as a custom-site configuration (ValidationError).
CustomSiteProfileConfig read_site_config(const Json& config);

// The four lines an administrator signs, each ended by a line feed; the
// digest in lower case.
std::string wrapper_attestation_message(std::string_view adapter_id, std::string_view wrapper_version,
                                        std::string_view wrapper_sha256);

// Strict Base64 of something: the standard alphabet, "=" padding exactly as
// needed, no white space or other characters; nothing when the text is
// empty or breaks the rules.
std::optional<std::string> decode_strict_base64(std::string_view text);

// ------------------------------------------------------------------ envelopes

struct CustomSiteDiscovery {
    std::string schema_version;
    std::string adapter_id;
    std::string wrapper_version;
    std::string wrapper_sha256;
    std::optional<std::string> operating_system;
    std::string scheduler;
    std::vector<std::string> queues;
    std::vector<std::string> accelerators;
    Json engines = Json::object();
    std::set<std::string> features;
    std::vector<std::string> warnings;

    bool operator==(const CustomSiteDiscovery&) const = default;
    static constexpr auto schema() {
        using R = CustomSiteDiscovery;
        using domain::field;
        return domain::record<R>(
            "CustomSiteDiscovery",
            field("schema_version", &R::schema_version, {.required = true, .check = checks::envelope_schema_version}),
            field("adapter_id", &R::adapter_id, {.required = true, .check = checks::adapter_id}),
            field("wrapper_version", &R::wrapper_version, {.required = true, .check = checks::wrapper_version}),
            field("wrapper_sha256", &R::wrapper_sha256, {.required = true, .check = checks::envelope_sha256}),
            field("operating_system", &R::operating_system, {.max_length = 255}),
            field("scheduler", &R::scheduler, {.required = true, .min_length = 1, .max_length = 255}),
            field("queues", &R::queues), field("accelerators", &R::accelerators),
            field("engines", &R::engines, {.check = checks::text_values}), field("features", &R::features),
            field("warnings", &R::warnings));
    }
};

struct CustomSiteSubmission {
    std::string schema_version;
    std::string adapter_id;
    std::string wrapper_version;
    std::string wrapper_sha256;
    std::string provider_job_id;
    std::string provider_state = "SUBMITTED";

    bool operator==(const CustomSiteSubmission&) const = default;
    static constexpr auto schema() {
        using R = CustomSiteSubmission;
        using domain::field;
        return domain::record<R>(
            "CustomSiteSubmission",
            field("schema_version", &R::schema_version, {.required = true, .check = checks::envelope_schema_version}),
            field("adapter_id", &R::adapter_id, {.required = true, .check = checks::adapter_id}),
            field("wrapper_version", &R::wrapper_version, {.required = true, .check = checks::wrapper_version}),
            field("wrapper_sha256", &R::wrapper_sha256, {.required = true, .check = checks::envelope_sha256}),
            field("provider_job_id", &R::provider_job_id,
                  {.required = true, .min_length = 1, .max_length = 256, .check = checks::provider_job_id}),
            field("provider_state", &R::provider_state, {.max_length = 255}));
    }
};

struct CustomSiteStatus {
    std::string schema_version;
    std::string adapter_id;
    std::string wrapper_version;
    std::string wrapper_sha256;
    std::string provider_job_id;
    std::string provider_state = "SUBMITTED";
    std::int64_t sequence = 1;
    JobState state = JobState::submitted;
    std::optional<std::int64_t> exit_code;
    std::string message;

    bool operator==(const CustomSiteStatus&) const = default;
    static constexpr auto schema() {
        using R = CustomSiteStatus;
        using domain::field;
        return domain::record<R>(
            "CustomSiteStatus",
            field("schema_version", &R::schema_version, {.required = true, .check = checks::envelope_schema_version}),
            field("adapter_id", &R::adapter_id, {.required = true, .check = checks::adapter_id}),
            field("wrapper_version", &R::wrapper_version, {.required = true, .check = checks::wrapper_version}),
            field("wrapper_sha256", &R::wrapper_sha256, {.required = true, .check = checks::envelope_sha256}),
            field("provider_job_id", &R::provider_job_id,
                  {.required = true, .min_length = 1, .max_length = 256, .check = checks::provider_job_id}),
            field("provider_state", &R::provider_state, {.max_length = 255}),
            field("sequence", &R::sequence, {.required = true, .min = 1}),
            field("state", &R::state, {.required = true}), field("exit_code", &R::exit_code),
            field("message", &R::message, {.max_length = 4000}));
    }
};

// One wrapper's standard output read as its envelope and bound to the
// profile's reviewed identity. ValueError with the protocol's texts: an
// invalid document, another adapter, another version, another digest.
CustomSiteDiscovery read_discovery(std::string_view output, const CustomSiteProfileConfig& config);
CustomSiteSubmission read_submission(std::string_view output, const CustomSiteProfileConfig& config);
CustomSiteStatus read_status_document(std::string_view output, const CustomSiteProfileConfig& config);

}  // namespace quvela::compute::custom

extern template struct quvela::domain::RecordIo<quvela::compute::custom::CustomSiteProfileConfig>;
extern template struct quvela::domain::RecordIo<quvela::compute::custom::CustomSiteDiscovery>;
extern template struct quvela::domain::RecordIo<quvela::compute::custom::CustomSiteSubmission>;
extern template struct quvela::domain::RecordIo<quvela::compute::custom::CustomSiteStatus>;
