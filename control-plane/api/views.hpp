// The reply records the routes build beyond the domain records: jobs and
// artifacts as their run specification describes them, the job export, the
// support bundle, the custom-site submission reviews and the Globus
// transport's readiness.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "domain/enums.hpp"
#include "domain/record.hpp"
#include "domain/records.hpp"
#include "portable/json.hpp"

namespace quvela::api {

// A Job with what its run specification says: mode, workflow and version.
struct JobView : domain::Job, domain::RunSpecSummary {
    // The job and the run specification must belong together; nothing here compares them, and a
    // mismatched pair would give a view that describes the wrong run.
    static JobView of(const domain::Job& job, const domain::RunSpec& run_spec);

    bool operator==(const JobView&) const = default;
    static constexpr auto schema() {
        using R = JobView;
        // Joins the fields of both bases into one record, Job's first. A field added to either
        // base's schema comes along without a change here.
        return domain::record<R>("JobView", domain::splice<R, domain::Job>(),
                                 domain::splice<R, domain::RunSpecSummary>());
    }
};

// Appends to_json_text of the view of a job from the job's text in its
// written form (domain::in_written_form) and its run's summary.
void append_job_view_json(std::string& out, std::string_view job_json, const domain::RunSpecSummary& run_spec);

// An Artifact with the mode of the run that made it; only a real run's
// artifacts are scientific evidence.
struct ArtifactView {
    // Starts as the current schema version, but of() replaces it with the version the artifact
    // itself carries.
    std::string schema_version{domain::SCHEMA_VERSION};
    Uuid id;
    Uuid job_id;
    Uuid attempt_id;
    std::string logical_name;
    std::string artifact_type;
    // nullopt says that no media type is known, which stays distinct from an empty string.
    std::optional<std::string> media_type;
    std::int64_t size_bytes = 0;
    std::string sha256;
    // Each location is optional on its own, so an artifact may have a local copy, a remote one,
    // both or neither.
    std::optional<std::string> local_uri;
    std::optional<std::string> remote_uri;
    domain::ArtifactSyncState sync_state = domain::ArtifactSyncState::not_started;
    // The defaults of this field and scientific_evidence do not follow from each other. of() sets
    // both from one mode, and the schema marks both as required, so a written record has to name
    // them.
    domain::ExecutionMode execution_mode = domain::ExecutionMode::real;
    bool scientific_evidence = false;

    // The mode is a separate argument because it is a property of the run; the caller must pass
    // that of the run which made the artifact.
    static ArtifactView of(const domain::Artifact& artifact, domain::ExecutionMode mode);

    bool operator==(const ArtifactView&) const = default;
    static constexpr auto schema() {
        using R = ArtifactView;
        using domain::field;
        // The uris, media type, sync state, id and schema version are not marked required; the
        // other fields are, including size_bytes, although its member has a default of 0.
        return domain::record<R>(
            "ArtifactView", domain::schema_version_field<R>(), field("id", &R::id),
            field("job_id", &R::job_id, {.required = true}), field("attempt_id", &R::attempt_id, {.required = true}),
            field("logical_name", &R::logical_name, {.required = true}),
            field("artifact_type", &R::artifact_type, {.required = true}), field("media_type", &R::media_type),
            field("size_bytes", &R::size_bytes, {.required = true}), field("sha256", &R::sha256, {.required = true}),
            field("local_uri", &R::local_uri), field("remote_uri", &R::remote_uri),
            field("sync_state", &R::sync_state), field("execution_mode", &R::execution_mode, {.required = true}),
            field("scientific_evidence", &R::scientific_evidence, {.required = true}));
    }
};

// One job with everything needed to read it on its own: its view, the full run specification, its
// attempts and its artifacts. The mode and evidence flag are repeated at the top level, and the
// struct does not tie them to those inside `job` or `artifacts`, so whoever fills it must keep
// them in step.
struct JobExport {
    // A literal for the export's own format, separate from domain::SCHEMA_VERSION, which
    // ArtifactView starts from. A change of one does not move the other.
    std::string schema_version = "1.0";
    std::string export_kind = "quvela_job_export";
    domain::ExecutionMode execution_mode = domain::ExecutionMode::real;
    bool scientific_evidence = false;
    JobView job;
    domain::RunSpec run_spec;
    // Attempts and artifacts are not marked required, so a job that has none yet is exported with
    // empty lists.
    std::vector<domain::JobAttempt> attempts;
    std::vector<ArtifactView> artifacts;

    bool operator==(const JobExport&) const = default;
    static constexpr auto schema() {
        using R = JobExport;
        using domain::field;
        // Only the job and its run specification are marked required. The mode and the evidence
        // flag are not, unlike in ArtifactView, so their member defaults matter here.
        return domain::record<R>("JobExport", field("schema_version", &R::schema_version),
                                 field("export_kind", &R::export_kind), field("execution_mode", &R::execution_mode),
                                 field("scientific_evidence", &R::scientific_evidence),
                                 field("job", &R::job, {.required = true}),
                                 field("run_spec", &R::run_spec, {.required = true}),
                                 field("attempts", &R::attempts), field("artifacts", &R::artifacts));
    }
};

// Describes an installation mostly by numbers: projects, compute profiles and jobs appear only as
// counts, and events are the only records included in full. A field added here ends up in a bundle
// meant for support, so it should keep to that pattern.
struct SupportBundle {
    std::string schema_version = "1.0";
    std::string export_kind = "quvela_support_bundle";
    // Has no default text, so it stays empty until the builder of the bundle sets it.
    std::string application_version;
    // The default is evaluated anew for each object, so it holds the moment the bundle was
    // constructed, not the moment it is written out.
    Time created_at = utc_now();
    std::int64_t database_schema = 0;
    std::int64_t project_count = 0;
    std::int64_t compute_profile_count = 0;
    std::int64_t job_count = 0;
    std::vector<domain::JobEvent> events;
    // This is a statement about the content and does no work itself: the struct redacts nothing,
    // so the events must be redacted before they are put in.
    std::string redaction_policy = "credential-values-redacted-config-excluded";

    bool operator==(const SupportBundle&) const = default;
    static constexpr auto schema() {
        using R = SupportBundle;
        using domain::field;
        return domain::record<R>(
            "SupportBundle", field("schema_version", &R::schema_version), field("export_kind", &R::export_kind),
            field("application_version", &R::application_version), field("created_at", &R::created_at),
            field("database_schema", &R::database_schema), field("project_count", &R::project_count),
            field("compute_profile_count", &R::compute_profile_count), field("job_count", &R::job_count),
            field("events", &R::events), field("redaction_policy", &R::redaction_policy));
    }
};

// What a user approves before a custom-site wrapper runs: where and how it
// runs, and exactly which wrapper. Nothing secret of the profile.
struct CustomSubmissionReview {
    Uuid profile_id;
    domain::ComputeBackendType backend_type = domain::ComputeBackendType::custom;
    std::string ssh_target;
    // 22 is the standard SSH port.
    std::int64_t port = 22;
    // nullopt when the connection uses no jump host.
    std::optional<std::string> proxy_jump;
    std::string remote_root;
    std::string remote_workspace_pattern;
    std::string adapter_id;
    std::string wrapper_version;
    std::string wrapper_sha256;
    // The position gives each command its meaning. The schema asks for exactly four entries but
    // cannot tell whether they are in order, and the empty default does not meet that length, so
    // the list must be filled.
    std::vector<std::string> wrapper_commands;  // probe, submit, status, cancel
    std::string transport = "OpenSSH + checksum-verified SFTP";
    bool approval_required = true;

    bool operator==(const CustomSubmissionReview&) const = default;
    static constexpr auto schema() {
        using R = CustomSubmissionReview;
        using domain::field;
        // Only profile_id is marked required. The length limits on wrapper_commands are the only
        // other constraint set here.
        return domain::record<R>(
            "CustomSubmissionReview", field("profile_id", &R::profile_id, {.required = true}),
            field("backend_type", &R::backend_type), field("ssh_target", &R::ssh_target), field("port", &R::port),
            field("proxy_jump", &R::proxy_jump), field("remote_root", &R::remote_root),
            field("remote_workspace_pattern", &R::remote_workspace_pattern), field("adapter_id", &R::adapter_id),
            field("wrapper_version", &R::wrapper_version), field("wrapper_sha256", &R::wrapper_sha256),
            field("wrapper_commands", &R::wrapper_commands, {.min_length = 4, .max_length = 4}),
            field("transport", &R::transport), field("approval_required", &R::approval_required));
    }
};

// A review bound to one staged attempt, valid until it expires.
struct ExactCustomSubmissionReview {
    // The fields down to approval_required repeat CustomSubmissionReview instead of inheriting it.
    // A change there has to be made here too, in the struct, the schema and of().
    Uuid profile_id;
    domain::ComputeBackendType backend_type = domain::ComputeBackendType::custom;
    std::string ssh_target;
    std::int64_t port = 22;
    std::optional<std::string> proxy_jump;
    std::string remote_root;
    std::string remote_workspace_pattern;
    std::string adapter_id;
    std::string wrapper_version;
    std::string wrapper_sha256;
    std::vector<std::string> wrapper_commands;
    std::string transport = "OpenSSH + checksum-verified SFTP";
    bool approval_required = true;
    // From here on the fields tie the review to one attempt. of() leaves them alone, so a review
    // fresh from it names no attempt yet.
    Uuid review_id;
    Uuid run_spec_id;
    Uuid attempt_id;
    // The hash, the fingerprint and the remote path are not marked required, unlike the three ids,
    // so a missing one is not refused by the schema and simply stays empty.
    std::string manifest_sha256;
    std::string staging_fingerprint;
    std::string remote_path;
    // The default is the time of construction, so a review whose expiry was never set has no time
    // left. The caller must set a later time for it to be usable.
    Time expires_at = utc_now();

    // Copies what the user was shown into a new object; changing the source afterwards does not
    // change the copied wrapper hash or commands.
    static ExactCustomSubmissionReview of(const CustomSubmissionReview& review);

    bool operator==(const ExactCustomSubmissionReview&) const = default;
    static constexpr auto schema() {
        using R = ExactCustomSubmissionReview;
        using domain::field;
        // Lists the shared fields first, in the same order and with the same limits as
        // CustomSubmissionReview, followed by those that bind the review to its attempt.
        return domain::record<R>(
            "ExactCustomSubmissionReview", field("profile_id", &R::profile_id, {.required = true}),
            field("backend_type", &R::backend_type), field("ssh_target", &R::ssh_target), field("port", &R::port),
            field("proxy_jump", &R::proxy_jump), field("remote_root", &R::remote_root),
            field("remote_workspace_pattern", &R::remote_workspace_pattern), field("adapter_id", &R::adapter_id),
            field("wrapper_version", &R::wrapper_version), field("wrapper_sha256", &R::wrapper_sha256),
            field("wrapper_commands", &R::wrapper_commands, {.min_length = 4, .max_length = 4}),
            field("transport", &R::transport), field("approval_required", &R::approval_required),
            field("review_id", &R::review_id, {.required = true}),
            field("run_spec_id", &R::run_spec_id, {.required = true}),
            field("attempt_id", &R::attempt_id, {.required = true}),
            field("manifest_sha256", &R::manifest_sha256), field("staging_fingerprint", &R::staging_fingerprint),
            field("remote_path", &R::remote_path), field("expires_at", &R::expires_at));
    }
};

// The defaults describe a transport that cannot be used, so a check that stops early leaves a
// record claiming nothing. Availability and authentication are separate flags, because an
// installed client may still lack a login.
struct GlobusTransportReadiness {
    bool available = false;
    bool authenticated = false;
    // The optional fields keep "not known" apart from an empty text, while message and
    // artifact_filesystem_root are plain strings and are empty until set.
    std::optional<std::string> executable;
    std::optional<std::string> version;
    std::optional<std::string> identity;
    std::string message;
    std::string artifact_filesystem_root;

    bool operator==(const GlobusTransportReadiness&) const = default;
    static constexpr auto schema() {
        using R = GlobusTransportReadiness;
        using domain::field;
        // No field is marked required here, so each one may fall back to its member default.
        return domain::record<R>(
            "GlobusTransportReadiness", field("available", &R::available),
            field("authenticated", &R::authenticated), field("executable", &R::executable),
            field("version", &R::version), field("identity", &R::identity), field("message", &R::message),
            field("artifact_filesystem_root", &R::artifact_filesystem_root));
    }
};

}  // namespace quvela::api

// Keeps the files that include this header from instantiating the record code themselves;
// views.cpp holds the single copy. The lines stand outside quvela::api because an explicit
// instantiation must be in a namespace that encloses its template, and RecordIo belongs to
// quvela::domain.
extern template struct quvela::domain::RecordIo<quvela::api::JobView>;
extern template struct quvela::domain::RecordIo<quvela::api::ArtifactView>;
extern template struct quvela::domain::RecordIo<quvela::api::JobExport>;
extern template struct quvela::domain::RecordIo<quvela::api::SupportBundle>;
extern template struct quvela::domain::RecordIo<quvela::api::CustomSubmissionReview>;
extern template struct quvela::domain::RecordIo<quvela::api::ExactCustomSubmissionReview>;
extern template struct quvela::domain::RecordIo<quvela::api::GlobusTransportReadiness>;
